// Quillon: plays the games of the user's own console on this PC.

#include "client/app/entry_modes.h"

int main(int argc, char** argv) { return orvane::RunEntry(argc, argv); }
