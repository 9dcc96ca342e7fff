/*
 * Measures one streaming session. Start resets every counter and, if asked, opens a CSV named
 * after the local time in the data folder's "sessions" folder. OnFrame files each frame gap into a
 * 0.1 ms histogram and looks for stutters among real pictures. AddSample accumulates latency,
 * ping, bitrate and loss and writes one CSV row per call. Finish turns it all into a
 * SessionSummary, logs it, appends summary comment lines to the CSV and closes the file. Calls
 * outside Start..Finish do nothing, because active_ gates them. The clock and its frequency are
 * passed in as functions.
 */
#include "client/diagnostics/session_log.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/qpc_clock.h"
#include "platform/data_folder.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

// Histogram bucket width: bucket i holds gaps from i × 0.1 ms up to (i + 1) × 0.1 ms, and the last
// bucket also takes every longer gap.
constexpr double kBucketMs = 0.1;
// A real-picture gap is a stutter only beyond this many times the running average and this floor.
constexpr double kStutterFactor = 2.5;
constexpr double kStutterFloorMs = 50.0;
// Stutters closer together than this are one run.
constexpr double kStutterMergeSeconds = 1.0;

// The frame rate over the slowest share of the gaps, walked down from the slowest bucket; each
// gap counts as the middle of its bucket.
float LowFromHistogram(const std::vector<std::uint32_t>& histogram, std::uint64_t gapCount, double share) {
  // The walk runs from the longest bucket down until enough gaps are taken. For example, need = 1
  // with the longest gap in bucket 333 gives a sum of 33.35 ms and a low of about 30.0 fps. Gaps
  // clamped into the last bucket count as its middle.
  std::uint64_t need = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(share * static_cast<double>(gapCount)));
  std::uint64_t taken = 0;
  double sum = 0.0;
  for (std::size_t i = histogram.size(); i-- > 0 && taken < need;) {
    std::uint64_t take = std::min<std::uint64_t>(need - taken, histogram[i]);
    sum += static_cast<double>(take) * (static_cast<double>(i) + 0.5) * kBucketMs;
    taken += take;
  }
  return sum > 0.0 ? static_cast<float>(static_cast<double>(taken) * 1000.0 / sum) : 0.0f;
}

// A text in the summary comment: quoted as in the rows, and kept on the comment's own line, since a
// reader takes whatever follows a line break for a row.
std::string FooterField(const std::string& text) {
  // Line breaks become spaces before quoting, so the whole field stays inside the "#" comment
  // line.
  std::string oneLine = text;
  for (char& c : oneLine) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return CsvField(oneLine);
}

}  // namespace

std::filesystem::path SessionLogFolder() { return platform::DataFolder() / "sessions"; }

std::string CsvField(const std::string& text) {
  // Line breaks are quoted too: a game name from the network must not be able to start a row.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string LocalTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  // strftime returns 0 when the text does not fit, which yields an empty string.
  std::size_t length = std::strftime(buffer, sizeof(buffer), format, &local);
  return std::string(buffer, length);
}

SessionLog::SessionLog() : SessionLog(platform::QpcNow, platform::QpcFrequency) {}

SessionLog::SessionLog(std::function<std::int64_t()> now, std::function<double()> ticksPerSecond)
    : now_(std::move(now)), frequency_(std::move(ticksPerSecond)) {}

SessionLog::~SessionLog() = default;

void SessionLog::Start(const std::string& label, bool writeCsv) {
  // A session still running is dropped without a summary; only its file is closed.
  Close();
  // The frequency is read once per session and used for every gap and timestamp.
  ticksPerSecond_ = frequency_();
  start_ = now_();
  // Zero stands for "no frame yet" and "no stutter yet" in OnFrame.
  lastFrame_ = 0;
  lastRealFrame_ = 0;
  lastStutter_ = 0;

  gapHistogram_.assign(kBuckets, 0);
  gapCount_ = 0;
  gapSum_ = 0.0;
  realGapAverage_ = 0.0;
  latencySamples_.clear();
  pingSum_ = bitrateSum_ = lossSum_ = 0.0;
  lossPeak_ = 0.0f;
  sampleCount_ = 0;
  framesSkipped_ = 0;

  summary_ = SessionSummary{};
  summary_.console = label;
  summary_.startedAt = LocalTimeText("%Y-%m-%d %H:%M");
  active_ = true;

  // Without a CSV, the session is still measured and summarised.
  if (!writeCsv) return;

  std::filesystem::path folder;
  try {
    folder = SessionLogFolder();
  } catch (const std::filesystem::filesystem_error& e) {
    // Without a folder the session is still measured; only the file is missing.
    spdlog::warn("Could not create session log {}", LogText(e.what()));
    return;
  }
  std::error_code ignored;
  // Errors are ignored here; if the folder is missing, the fopen below fails and is reported.
  std::filesystem::create_directories(folder, ignored);

  std::filesystem::path path = folder / (LocalTimeText("%Y-%m-%d_%H-%M-%S") + ".csv");
  summary_.csvPath = path;
  // Binary mode with explicit CR LF: the file's lines end that way on every system.
  csv_.reset(std::fopen(path.c_str(), "wb"));
  if (!csv_) {
    spdlog::warn("Could not create session log {}", path.string());
    // Cleared so the summary does not name a file that was never created.
    summary_.csvPath.clear();
    return;
  }
  std::fputs(
      "time_s,fps,client_latency_ms,ping_ms,bitrate_mbps,packet_loss_pct,decode_ms,frames_skipped,game,upscaler,"
      "frame_generation\r\n",
      csv_.get());
  spdlog::info("Session log: {}", path.string());
}

void SessionLog::OnFrame(std::int64_t qpc, bool realFrame) {
  if (!active_) return;
  if (lastFrame_ != 0) {
    // Gap in milliseconds: at 10 MHz, 166,667 ticks are 16.67 ms.
    double gap = static_cast<double>(qpc - lastFrame_) * 1000.0 / ticksPerSecond_;
    // A counter that went back would give a negative bucket; it counts as the shortest gap.
    double bucket = std::floor(std::max(0.0, gap) / kBucketMs);
    // Gaps beyond the histogram's range all fall into the last bucket.
    std::size_t index = bucket >= static_cast<double>(kBuckets - 1) ? kBuckets - 1 : static_cast<std::size_t>(bucket);
    ++gapHistogram_[index];
    ++gapCount_;
    gapSum_ += gap;
  }
  lastFrame_ = qpc;
  // Generated pictures count toward the gap histogram but never toward stutters.
  if (!realFrame) return;

  if (lastRealFrame_ != 0) {
    double gap = static_cast<double>(qpc - lastRealFrame_) * 1000.0 / ticksPerSecond_;
    double average = realGapAverage_;
    // The threshold is the larger of 2.5 × the average and 50 ms. An average of 16.7 ms needs a
    // gap over 50 ms; an average of 33.3 ms needs one over 83.25 ms. While the average is still 0,
    // the first real gap only seeds it.
    if (average > 0.0 && gap > std::max(kStutterFactor * average, kStutterFloorMs)) {
      // A stutter within 1 s of the previous one joins its run. lastStutter_ moves with every
      // stutter, so a chain of stutters each under 1 s apart stays one run however long it lasts.
      bool sameRun =
          lastStutter_ != 0 && static_cast<double>(qpc - lastStutter_) / ticksPerSecond_ < kStutterMergeSeconds;
      if (sameRun) {
        // Only a listed run takes the gap: past the list's end the last entry is another run.
        if (!summary_.stutters.empty() && summary_.stutters.size() == summary_.stutterCount)
          summary_.stutters.back().ms = std::max(summary_.stutters.back().ms, static_cast<float>(gap));
      } else {
        // Every run is counted, but only the first kMaxListedStutters are listed. An entry's time
        // is the last real frame before the gap, when the gap began.
        ++summary_.stutterCount;
        if (summary_.stutters.size() < kMaxListedStutters)
          summary_.stutters.push_back({SecondsSince(lastRealFrame_), static_cast<float>(gap)});
      }
      lastStutter_ = qpc;
      // The average follows the steady picture rate, so a stutter's gap stays out of it.
    } else {
      // A 5 % exponential average; the first real gap seeds it directly.
      realGapAverage_ = average > 0.0 ? 0.95 * average + 0.05 * gap : gap;
    }
  }
  lastRealFrame_ = qpc;
}

void SessionLog::AddSample(const SessionSample& sample, const std::string& game, const std::string& upscaler,
                           const std::string& frameGen) {
  if (!active_) return;
  // Negative latencies mean "none" and are left out of the average and the percentiles.
  if (sample.clientLatency >= 0.0f) latencySamples_.push_back(sample.clientLatency);
  pingSum_ += sample.ping;
  bitrateSum_ += sample.bitrate;
  lossSum_ += sample.packetLoss;
  lossPeak_ = std::max(lossPeak_, sample.packetLoss);
  ++sampleCount_;
  // The sample carries a running total, so the latest value replaces the previous one.
  framesSkipped_ = sample.framesSkipped;

  // An empty game name keeps the last known one, while the upscaler and frame generation texts
  // always take the newest value.
  if (!game.empty()) summary_.game = game;
  summary_.upscaler = upscaler;
  summary_.frameGen = frameGen;

  if (!csv_) return;
  // Each row's time is counted in seconds from Start.
  std::fprintf(csv_.get(), "%.1f,%.1f,%.2f,%.1f,%.2f,%.2f,%.2f,%llu,%s,%s,%s\r\n", SecondsSince(now_()),
               static_cast<double>(sample.fps), static_cast<double>(sample.clientLatency),
               static_cast<double>(sample.ping), static_cast<double>(sample.bitrate),
               static_cast<double>(sample.packetLoss), static_cast<double>(sample.decodeMs),
               static_cast<unsigned long long>(sample.framesSkipped), CsvField(game).c_str(),
               CsvField(upscaler).c_str(), CsvField(frameGen).c_str());
}

SessionSummary SessionLog::Finish() {
  // Without an active session, this returns a default summary and nothing is written.
  if (!active_) return SessionSummary{};
  active_ = false;
  std::int64_t now = now_();

  SessionSummary s = summary_;
  s.valid = true;
  s.durationS = SecondsSince(now);
  // This counts gaps, which is one fewer than the frames seen.
  s.frames = gapCount_;
  s.framesSkipped = framesSkipped_;

  if (gapCount_ > 0 && gapSum_ > 0.0) {
    // Average rate is gaps over total time: 600 gaps summing 10,000 ms give 60 fps.
    s.avgFps = static_cast<float>(1000.0 * static_cast<double>(gapCount_) / gapSum_);
    s.low1Fps = LowFromHistogram(gapHistogram_, gapCount_, 0.01);
    s.low01Fps = LowFromHistogram(gapHistogram_, gapCount_, 0.001);
  }

  if (!latencySamples_.empty()) {
    double sum = 0.0;
    for (float v : latencySamples_) sum += v;
    std::size_t n = latencySamples_.size();
    s.avgLatency = static_cast<float>(sum / static_cast<double>(n));
    std::vector<float> sorted = latencySamples_;
    std::sort(sorted.begin(), sorted.end());
    // The p99 index is floor(0.99 × n), clamped to the last index: n = 50 picks index 49 (the
    // worst), and n = 1000 picks index 990.
    s.p99Latency = sorted[std::min(n - 1, static_cast<std::size_t>(0.99 * static_cast<double>(n)))];
    s.worstLatency = sorted.back();
  }

  if (sampleCount_ > 0) {
    // Averages per AddSample call, not per unit of time.
    s.ping = static_cast<float>(pingSum_ / sampleCount_);
    s.bitrate = static_cast<float>(bitrateSum_ / sampleCount_);
    s.lossAvg = static_cast<float>(lossSum_ / sampleCount_);
    s.lossPeak = lossPeak_;
  }

  spdlog::info(
      "Session summary: {:.0f} min{}, {:.1f} fps avg, 1% low {:.1f}, latency avg {:.1f} / p99 {:.1f} / worst {:.1f} "
      "ms, "
      "ping {:.1f} ms, loss avg {:.2f}% peak {:.2f}%, {:.1f} Mbps, {} stutters, {} frames skipped",
      s.durationS / 60.0, s.game.empty() ? std::string() : " of " + LogText(s.game), s.avgFps, s.low1Fps, s.avgLatency,
      s.p99Latency, s.worstLatency, s.ping, s.lossAvg, s.lossPeak, s.bitrate, s.stutterCount, s.framesSkipped);

  if (csv_) {
    // "%%" prints a literal percent sign. The summary and stutter lines start with "#", so they
    // sit below the rows as comments.
    std::fprintf(csv_.get(),
                 "# summary: duration %.0f s, game %s, avg fps %.1f, 1%% low %.1f, 0.1%% low %.1f, latency avg %.2f "
                 "p99 %.2f worst %.2f ms, ping %.1f ms, loss avg %.2f%% peak %.2f%%, bitrate %.1f Mbps, stutters %u, "
                 "frames skipped %llu\r\n",
                 s.durationS, s.game.empty() ? "unknown" : FooterField(s.game).c_str(), static_cast<double>(s.avgFps),
                 static_cast<double>(s.low1Fps), static_cast<double>(s.low01Fps), static_cast<double>(s.avgLatency),
                 static_cast<double>(s.p99Latency), static_cast<double>(s.worstLatency), static_cast<double>(s.ping),
                 static_cast<double>(s.lossAvg), static_cast<double>(s.lossPeak), static_cast<double>(s.bitrate),
                 static_cast<unsigned>(s.stutterCount), static_cast<unsigned long long>(s.framesSkipped));
    for (const SessionSummary::Stutter& stutter : s.stutters)
      std::fprintf(csv_.get(), "# stutter at %.1f s: %.0f ms\r\n", stutter.at, static_cast<double>(stutter.ms));
  }
  // The file is closed only after the footer lines are written.
  Close();
  return s;
}

void SessionLog::Close() { csv_.reset(); }

// Seconds since Start, using the frequency read there.
double SessionLog::SecondsSince(std::int64_t qpc) const { return static_cast<double>(qpc - start_) / ticksPerSecond_; }

}  // namespace orvane
