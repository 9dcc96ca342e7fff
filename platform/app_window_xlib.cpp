#include "platform/app_window.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <spdlog/spdlog.h>

// Last: Xlib's macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <X11/Xlib.h>

namespace orvane::platform {

namespace {

// The process that set the handler. A process forked from it keeps the handler: SDL shows its
// message boxes in such a process, with a connection of its own, and waits for it to end.
std::atomic<pid_t> g_client{0};

// Xlib calls this when its connection to the X server breaks: the server ended (the user logged
// out, it crashed) or it cut this client off. Xlib's own handler would then call exit(), which runs
// the process's static destructors (the log's among them) while the engine's reader, the decoders
// and the other threads still run and use them: the client then crashed, or could wait for ever.
// Nothing more can be shown anyway, so the process ends here without them. Its engine and browsers
// were started to be killed when it ends.
int EndProcess(Display* display) {
  // In a forked process (a message box's) the client itself goes on: nothing is said for it, and
  // the log's lock may have been held by one of the client's other threads at the fork, which the
  // forked process does not have, so it would wait for it for ever (and the client with it).
  if (getpid() != g_client.load()) _exit(1);
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  spdlog::error("The connection to the X server {} was lost; Quillon ends", name != nullptr ? name : "");
  spdlog::default_logger_raw()->flush();
  std::fprintf(stderr, "Quillon: the connection to the X server %s was lost\n", name != nullptr ? name : "");
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

void NativeWindow::EndOnLostDisplay() {
  g_client.store(getpid());
  XSetIOErrorHandler(EndProcess);
}

}  // namespace orvane::platform
