// Preloaded into the client programs the tests start: a library let go of with dlclose stays
// mapped until the process ends. The leak checker runs at exit and can only name the library of an
// allocation whose library is still there; a driver or codec library unloaded before then (the
// Vulkan loader lets go of its driver and layers when the instance ends) would show as an unknown
// module that no suppression can name, while a leak of our own code is still reported as before.
#include <stddef.h>

int dlclose(void* handle) {
  (void)handle;
  return 0;
}
