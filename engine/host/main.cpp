// orvane-engine: a program without a window that the client starts and drives over its standard
// input (client messages) and standard output (engine messages). It reads no option but
// "--version" and no environment variable: everything else comes from the client's messages.
#include "host/engine_main.h"

int main(int argc, char **argv) { return RunEngine(argc, argv, EngineOptions{}); }
