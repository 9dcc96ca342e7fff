#pragma once

// The session log: measures one stream session (frame-gap histogram, stutters in the decoded
// pictures, the periodic statistics samples), optionally writes the samples as a CSV file into
// the data folder's "sessions" folder, and ends with a summary for the log, the file and the
// launcher.
//
// Main thread only (frame loop, status feed, disconnect, shutdown); no lock.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// One statistics sample, taken about every 0.5 s while a session is connected.
struct SessionSample {
  float fps = 0.0f;
  float clientLatency = -1.0f;      // ms; -1 when none is known
  float ping = 0.0f;                // ms
  float bitrate = 0.0f;             // Mbit/s since the previous sample
  float packetLoss = 0.0f;          // %
  float decodeMs = -1.0f;           // -1 when none
  std::uint64_t framesSkipped = 0;  // since the log started
};

struct SessionSummary {
  struct Stutter {
    double at = 0.0;  // s from the start of the log to the real picture before the gap
    float ms = 0.0f;  // the gap; for a merged run its largest gap
  };

  bool valid = false;
  std::string console;
  std::string game;
  std::string startedAt;  // local time, "%Y-%m-%d %H:%M"
  std::string upscaler;
  std::string frameGen;
  double durationS = 0.0;
  std::uint64_t frames = 0;  // frame gaps measured
  std::uint64_t framesSkipped = 0;
  float avgFps = 0.0f;
  float low1Fps = 0.0f;
  float low01Fps = 0.0f;
  float avgLatency = -1.0f;
  float p99Latency = -1.0f;
  float worstLatency = -1.0f;
  float ping = 0.0f;
  float bitrate = 0.0f;
  float lossAvg = 0.0f;
  float lossPeak = 0.0f;
  std::vector<Stutter> stutters;  // at most kMaxListedStutters, in order of time
  std::uint32_t stutterCount = 0;
  std::filesystem::path csvPath;  // empty when no file was written
};

// Data folder / "sessions". Throws std::filesystem::filesystem_error when there is no user
// folder and the current directory cannot be read either.
std::filesystem::path SessionLogFolder();

// The text as one CSV field: quoted, with inner quotes doubled, when it holds a comma, a double
// quote or a line break; otherwise unchanged.
std::string CsvField(const std::string& text);

// The current local time by strftime's conventions, at most 63 characters.
std::string LocalTimeText(const char* format);

class SessionLog {
 public:
  static constexpr std::size_t kBuckets = 5000;  // of 0.1 ms
  static constexpr std::size_t kMaxListedStutters = 50;

  // Reads the client's counter.
  SessionLog();
  // With another counter and its frequency (read at every Start).
  SessionLog(std::function<std::int64_t()> now, std::function<double()> ticksPerSecond);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Begins a new log (an open file is closed without a footer). With writeCsv the samples also go
  // into a new CSV file; a file that cannot be made is logged and the session is measured anyway.
  void Start(const std::string& label, bool writeCsv);
  // Once per presented frame with a new picture; realFrame: a decoded one, not a generated one.
  void OnFrame(std::int64_t qpc, bool realFrame);
  void AddSample(const SessionSample& sample, const std::string& game, const std::string& upscaler,
                 const std::string& frameGen);
  // Ends the log and returns its summary; an empty one (valid false) when it was not active.
  SessionSummary Finish();
  // Closes the CSV file without a footer.
  void Close();
  double SecondsSince(std::int64_t qpc) const;

  bool active() const { return active_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::function<std::int64_t()> now_;
  std::function<double()> frequency_;

  bool active_ = false;
  double ticksPerSecond_ = 1.0;
  std::int64_t start_ = 0;
  std::int64_t lastFrame_ = 0;
  std::int64_t lastRealFrame_ = 0;
  std::int64_t lastStutter_ = 0;
  std::vector<std::uint32_t> gapHistogram_;
  std::uint64_t gapCount_ = 0;
  double gapSum_ = 0.0;
  double realGapAverage_ = 0.0;
  std::vector<float> latencySamples_;
  double pingSum_ = 0.0;
  double bitrateSum_ = 0.0;
  double lossSum_ = 0.0;
  float lossPeak_ = 0.0f;
  std::uint32_t sampleCount_ = 0;
  std::uint64_t framesSkipped_ = 0;
  SessionSummary summary_;
  std::unique_ptr<std::FILE, FileCloser> csv_;
};

}  // namespace orvane
