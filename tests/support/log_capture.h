// A library log that keeps every line, for tests that look for a log text.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/log.h"

struct LogCapture {
    KestrinLog log;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<uint32_t> levels;  // each line's level

    explicit LogCapture(uint32_t mask = KESTRIN_LOG_ALL) { kestrin_log_init(&log, mask, &LogCapture::Cb, this); }

    static void Cb(uint32_t level, const char *line, void *user) {
        auto *self = static_cast<LogCapture *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
        self->levels.push_back(level);
    }

    // Lines of one level that hold the text.
    size_t CountAt(uint32_t level, const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t count = 0;
        for (size_t i = 0; i < lines.size(); i++)
            if (levels[i] == level && lines[i].find(text) != std::string::npos) count++;
        return count;
    }

    size_t Count(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
            return line.find(text) != std::string::npos;
        }));
    }

    bool Contains(const std::string &text) { return Count(text) > 0; }

    // Library threads may still be writing lines.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
        levels.clear();
    }

    // For lines written by another thread: checked every 20 ms until the time-out.
    bool WaitFor(const std::string &text, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!Contains(text)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string All() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string &line : lines) all += line + "\n";
        return all;
    }
};
