// The library's log for fuzz targets: every level on, printed nowhere, so the formatting of each
// log line still runs over the hostile input.
#pragma once

#include "kestrin/log.h"

namespace fuzz {

inline KestrinLog* QuietLibraryLog() {
  static KestrinLog log;
  static const bool done = [] {
    kestrin_log_init(&log, KESTRIN_LOG_ALL, [](uint32_t, const char*, void*) {}, nullptr);
    return true;
  }();
  (void)done;
  return &log;
}

}  // namespace fuzz
