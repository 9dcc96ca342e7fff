// A library log that keeps every line, for tests that look for a log text.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/log.h"

struct LogCapture {
    KestrinLog log;
    std::mutex mutex;
    std::vector<std::string> lines;

    // Hands this object to the log as user data for Cb, so the object has to outlive every use of
    // log; mask chooses which lines reach Cb, all of them by default.
    explicit LogCapture(uint32_t mask = KESTRIN_LOG_ALL) { kestrin_log_init(&log, mask, &LogCapture::Cb, this); }

    // The level argument is ignored; each line is copied into lines under the mutex that Contains
    // and All also take.
    static void Cb(uint32_t, const char *line, void *user) {
        auto *self = static_cast<LogCapture *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }

    // Matches substrings, not whole lines, so an empty text is found as soon as any line exists
    // and never in an empty log.
    bool Contains(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    }

    // Each line is followed by a newline; the result is printed when an expectation fails.
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string &line : lines) all += line + "\n";
        return all;
    }
};
