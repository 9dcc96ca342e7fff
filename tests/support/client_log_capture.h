// Keeps the client's log lines (spdlog's default logger) for the tests that look for one. While the
// capture lives it is the default logger; the previous one comes back when it goes. Where code under
// test may still log after the test (a worker thread let go), a capture can instead use one sink
// added to the default logger once and kept, so nothing that thread logs through ever goes away.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class ClientLogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  // Lines below `level` are dropped, as the program's own logger would.
  explicit ClientLogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("client_log_capture", sink_);
    logger->set_level(level);
    spdlog::set_default_logger(std::move(logger));
    Register();
  }
  // The kept sink: lines from this capture's construction on, at the default logger's own level.
  struct KeptSink {};
  explicit ClientLogCapture(KeptSink) : sink_(TheKeptSink()) {
    {
      std::lock_guard<std::mutex> lock(sink_->linesLock);
      sink_->lines.clear();
    }
    Register();
  }
  ~ClientLogCapture() {
    {
      std::lock_guard<std::mutex> lock(Live().lock);
      Live().captures.erase(std::find(Live().captures.begin(), Live().captures.end(), this));
    }
    if (previous_) spdlog::set_default_logger(previous_);
  }
  ClientLogCapture(const ClientLogCapture&) = delete;
  ClientLogCapture& operator=(const ClientLogCapture&) = delete;

  // Lines whose text contains `text`.
  int Count(const std::string& text) { return CountIf([&](const Line& l) { return Contains(l.text, text); }); }
  // Lines whose text is `text`.
  int CountExact(const std::string& text) { return CountIf([&](const Line& l) { return l.text == text; }); }
  // Lines whose "<level> <text>" (e.g. "warning Haptics: ...") contains `text`.
  int CountLeveled(const std::string& text) {
    return CountIf([&](const Line& l) { return Contains(Leveled(l), text); });
  }
  // A line of exactly this level and text.
  bool Has(spdlog::level::level_enum level, const std::string& text) {
    return CountIf([&](const Line& l) { return l.level == level && l.text == text; }) > 0;
  }

  // For lines written by another thread: until at least `count` lines contain `text` (as Count
  // and CountLeveled match), or the time-out.
  bool WaitFor(const std::string& text, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntilCount([&](const Line& l) { return Contains(l.text, text); }, count, timeout);
  }
  bool WaitForLeveled(const std::string& text, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntilCount([&](const Line& l) { return Contains(Leveled(l), text); }, count, timeout);
  }

  // Every line's text, one a line, for failure messages.
  std::string All() {
    std::lock_guard<std::mutex> lock(sink_->linesLock);
    std::string all;
    for (const Line& line : sink_->lines) all += line.text + "\n";
    return all;
  }
  // Every line after the seconds since the first line, one a line: for failure messages of
  // tests that bound how long a step takes, to show which of its steps took the time.
  std::string Timed() {
    std::lock_guard<std::mutex> lock(sink_->linesLock);
    std::string all;
    if (sink_->lines.empty()) return all;
    const auto first = sink_->lines.front().at;
    char stamp[32];
    for (const Line& line : sink_->lines) {
      std::snprintf(stamp, sizeof stamp, "+%.3f ", std::chrono::duration<double>(line.at - first).count());
      all += stamp + line.text + "\n";
    }
    return all;
  }
  // What Timed gives of every capture alive now, each headed by how long ago its first line came:
  // for a test program's own report when a case runs past its time.
  static std::string LiveTimed() {
    std::lock_guard<std::mutex> lock(Live().lock);
    std::string all;
    char head[96];
    for (ClientLogCapture* capture : Live().captures) {
      double ago = 0;
      {
        std::lock_guard<std::mutex> linesLock(capture->sink_->linesLock);
        if (!capture->sink_->lines.empty()) {
          ago = std::chrono::duration<double>(std::chrono::steady_clock::now() - capture->sink_->lines.front().at).count();
        }
      }
      std::snprintf(head, sizeof head, "-- a capture whose first line came %.3f s ago:\n", ago);
      all += head + capture->Timed();
    }
    return all.empty() ? "-- none\n" : all;
  }
  // Seconds from the first line that contains `from` to the first line after it that contains `to`;
  // -1 when either is missing.
  double SecondsBetween(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(sink_->linesLock);
    auto start = std::find_if(sink_->lines.begin(), sink_->lines.end(),
                              [&](const Line& l) { return Contains(l.text, from); });
    if (start == sink_->lines.end()) return -1;
    auto end = std::find_if(start + 1, sink_->lines.end(), [&](const Line& l) { return Contains(l.text, to); });
    if (end == sink_->lines.end()) return -1;
    return std::chrono::duration<double>(end->at - start->at).count();
  }
  // Every line as "<level> <text>", one a line: for tests that compare the whole log.
  std::string AllLeveled() {
    std::lock_guard<std::mutex> lock(sink_->linesLock);
    std::string all;
    for (const Line& line : sink_->lines) all += Leveled(line) + "\n";
    return all;
  }
  // Forgets the lines so far, so a test can look at one step's lines alone.
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->linesLock);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex linesLock;
    std::condition_variable added;
    std::vector<Line> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard<std::mutex> lock(linesLock);
        lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), std::chrono::steady_clock::now()});
      }
      added.notify_all();
    }
    void flush_() override {}
  };

  struct LiveCaptures {
    std::mutex lock;
    std::vector<ClientLogCapture*> captures;
  };
  static LiveCaptures& Live() {
    static LiveCaptures live;
    return live;
  }
  void Register() {
    std::lock_guard<std::mutex> lock(Live().lock);
    Live().captures.push_back(this);
  }

  static std::shared_ptr<Sink> TheKeptSink() {
    static const std::shared_ptr<Sink> sink = [] {
      auto made = std::make_shared<Sink>();
      spdlog::default_logger()->sinks().push_back(made);
      return made;
    }();
    return sink;
  }
  static bool Contains(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }
  static std::string Leveled(const Line& line) {
    spdlog::string_view_t name = spdlog::level::to_string_view(line.level);
    return std::string(name.data(), name.size()) + " " + line.text;
  }

  template <typename Match>
  int CountLocked(const Match& match) {
    int n = 0;
    for (const Line& line : sink_->lines) n += match(line) ? 1 : 0;
    return n;
  }
  template <typename Match>
  int CountIf(const Match& match) {
    std::lock_guard<std::mutex> lock(sink_->linesLock);
    return CountLocked(match);
  }
  template <typename Match>
  bool WaitUntilCount(const Match& match, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(sink_->linesLock);
    return sink_->added.wait_for(lock, timeout, [&] { return CountLocked(match) >= count; });
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
