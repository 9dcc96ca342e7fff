#include "client/diagnostics/session_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/client_log_capture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// The counter runs in microseconds so that crafted gaps are whole ticks.
constexpr double kTicksPerSecond = 1'000'000.0;
constexpr std::int64_t kStart = 1'000'000'000;

// A session log on a hand-driven counter, with a scratch data folder and the log lines kept.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-sessions-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (oldXdg_)
      setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  fs::path SessionsFolder() const { return root_ / "Quillon" / "sessions"; }

  // Presents a frame gapUs after the previous one (the first one 1 ms after the start).
  void Frame(std::int64_t gapUs, bool real = true) {
    now_ += gapUs;
    log.OnFrame(now_, real);
  }
  void Frames(int count, std::int64_t gapUs, bool real = true) {
    for (int i = 0; i < count; ++i) Frame(gapUs, real);
  }

  std::int64_t now_ = kStart;
  SessionLog log{[this] { return now_; }, [] { return kTicksPerSecond; }};
  fs::path root_;
  std::optional<std::string> oldXdg_;
  testsupport::ClientLogCapture log_{spdlog::level::info};
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SessionLogTest, FrameRateAndLowsFromTheHistogram) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::int64_t>> gaps;  // count x gap in microseconds
    std::uint64_t frames;
    float avgFps;
    float low1;
    float low01;
  };
  const Case cases[] = {
      {"no gap", {}, 0, 0.0f, 0.0f, 0.0f},
      // 50 gaps: both lows are the slowest gap, counted as the middle of its bucket (33.35 ms).
      {"fifty gaps",
       {{49, 16'670}, {1, 33'370}},
       50,
       float(1000.0 * 50 / (49 * 16.67 + 33.37)),
       float(1000.0 / 33.35),
       float(1000.0 / 33.35)},
      // Gaps of 499.9 ms and more share the last bucket: 800 ms counts as 499.95 ms.
      {"very long gap",
       {{9, 10'050}, {1, 800'000}},
       10,
       float(1000.0 * 10 / (9 * 10.05 + 800.0)),
       float(1000.0 / 499.95),
       float(1000.0 / 499.95)},
      // 1000 gaps: the 1 % low takes the ten slowest across two buckets, the 0.1 % low the slowest.
      {"thousand gaps",
       {{990, 10'050}, {5, 40'050}, {5, 60'050}},
       1000,
       float(1000.0 * 1000 / (990 * 10.05 + 5 * 40.05 + 5 * 60.05)),
       float(10 * 1000.0 / (5 * 60.05 + 5 * 40.05)),
       float(1000.0 / 60.05)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Start("PS5", false);
    Frame(1000);
    // Generated pictures count as frames just the same.
    bool real = false;
    for (auto [count, gap] : c.gaps)
      for (int i = 0; i < count; ++i) Frame(gap, real = !real);
    SessionSummary s = log.Finish();
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.frames, c.frames);
    EXPECT_FLOAT_EQ(s.avgFps, c.avgFps);
    EXPECT_FLOAT_EQ(s.low1Fps, c.low1);
    EXPECT_FLOAT_EQ(s.low01Fps, c.low01);
  }
}

TEST_F(SessionLogTest, StutterDetection) {
  struct Step {
    int count;
    std::int64_t gapUs;
    bool real = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t count;
    std::vector<float> listedMs;
    std::vector<double> listedAt;  // empty: not checked
  };
  std::vector<Step> fiftyOneRuns = {{10, 16'700}};
  for (int i = 0; i < 51; ++i) {
    fiftyOneRuns.push_back({1, 100'000});
    fiftyOneRuns.push_back({70, 16'700});  // 1.169 s apart: every stutter a run of its own
  }
  // A second stutter within 1 s of the 51st belongs to that unlisted run, not to the 50th entry.
  fiftyOneRuns.back() = {10, 16'700};
  fiftyOneRuns.push_back({1, 200'000});
  const std::vector<float> fiftyTimes100(50, 100.0f);
  std::vector<Step> withGenerated;
  for (int i = 0; i < 10; ++i) {
    withGenerated.push_back({1, 16'700, false});
    withGenerated.push_back({1, 16'700});
  }
  withGenerated.push_back({5, 16'700, false});
  withGenerated.push_back({1, 16'700});

  const Case cases[] = {
      {"first real gap seeds the average", {{1, 100'000}, {1, 16'700}}, 0, {}, {}},
      {"45 ms is under the 50 ms floor", {{10, 16'700}, {1, 45'000}}, 0, {}, {}},
      {"51 ms is a stutter", {{10, 16'700}, {1, 51'000}}, 1, {51.0f}, {(1000 + 10 * 16'700) / kTicksPerSecond}},
      // Generated pictures in between: the real gap runs from real picture to real picture, here
      // 33.4 ms and then 100.2 ms.
      {"generated pictures between real ones", withGenerated, 1, {100.2f}, {}},
      // Had the 1 s gap entered the average (40 ms), the limit would be above 110 ms 1.2 s later.
      {"the average ignores a stutter's gap",
       {{10, 40'000}, {1, 1'000'000}, {30, 40'000}, {1, 110'000}},
       2,
       {1000.0f, 110.0f},
       {}},
      // Stutters under 1 s apart merge into the first entry with the largest gap; one 1.5 s after
      // the last starts a new entry.
      {"runs merge",
       {{10, 16'700}, {1, 100'000}, {10, 16'700}, {1, 150'000}, {10, 16'700}, {1, 120'000}, {90, 16'700}, {1, 80'000}},
       2,
       {150.0f, 80.0f},
       {(1000 + 10 * 16'700) / kTicksPerSecond,
        (1000 + 10 * 16'700 + 100'000 + 10 * 16'700 + 150'000 + 10 * 16'700 + 120'000 + 90 * 16'700) /
            kTicksPerSecond}},
      {"only fifty are listed", fiftyOneRuns, 51, fiftyTimes100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Start("PS5", false);
    Frame(1000);
    for (const Step& step : c.steps) Frames(step.count, step.gapUs, step.real);
    SessionSummary s = log.Finish();
    EXPECT_EQ(s.stutterCount, c.count);
    ASSERT_EQ(s.stutters.size(), c.listedMs.size());
    for (std::size_t i = 0; i < s.stutters.size(); ++i) {
      EXPECT_FLOAT_EQ(s.stutters[i].ms, c.listedMs[i]) << i;
      if (!c.listedAt.empty()) {
        EXPECT_DOUBLE_EQ(s.stutters[i].at, c.listedAt[i]) << i;
      }
    }
  }
}

TEST_F(SessionLogTest, SampleFigures) {
  struct Case {
    const char* name;
    std::vector<float> latencies;
    float avg;
    float p99;
    float worst;
  };
  std::vector<float> two_hundred;
  for (int i = 1; i <= 200; ++i) two_hundred.push_back(static_cast<float>(i));
  std::shuffle(two_hundred.begin(), two_hundred.end(), std::mt19937(7));
  const Case cases[] = {
      {"no latency known", {-1.0f, -1.0f}, -1.0f, -1.0f, -1.0f},
      // Ten samples: the 99th percentile is the largest.
      {"ten", {4, 9, 1, 7, 10, 2, 8, 3, 6, 5}, 5.5f, 10.0f, 10.0f},
      // Samples without latency are left out of the latency figures only.
      {"mixed", {-1.0f, 12.0f, -1.0f, 20.0f}, 16.0f, 20.0f, 20.0f},
      // 200 samples: element 198 of the sorted list.
      {"two hundred", two_hundred, 100.5f, 199.0f, 200.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Start("PS5", false);
    for (float latency : c.latencies) {
      SessionSample sample;
      sample.clientLatency = latency;
      log.AddSample(sample, "", "", "");
    }
    SessionSummary s = log.Finish();
    EXPECT_FLOAT_EQ(s.avgLatency, c.avg);
    EXPECT_FLOAT_EQ(s.p99Latency, c.p99);
    EXPECT_FLOAT_EQ(s.worstLatency, c.worst);
  }

  log.Start("Living room", false);
  SessionSample a{60.0f, 20.0f, 10.0f, 30.0f, 0.5f, 2.0f, 1};
  SessionSample b{58.0f, 22.0f, 14.0f, 20.0f, 2.5f, 2.0f, 6};
  log.AddSample(a, "Game One", "Lanczos-3", "Off");
  log.AddSample(b, "", "AMD FSR 1", "2x");  // an empty game keeps the previous name
  now_ += 12'000'000;
  SessionSummary s = log.Finish();
  EXPECT_EQ(s.console, "Living room");
  EXPECT_EQ(s.game, "Game One");
  EXPECT_EQ(s.upscaler, "AMD FSR 1");
  EXPECT_EQ(s.frameGen, "2x");
  EXPECT_FLOAT_EQ(s.ping, 12.0f);
  EXPECT_FLOAT_EQ(s.bitrate, 25.0f);
  EXPECT_FLOAT_EQ(s.lossAvg, 1.5f);
  EXPECT_FLOAT_EQ(s.lossPeak, 2.5f);
  EXPECT_EQ(s.framesSkipped, 6u);
  EXPECT_DOUBLE_EQ(s.durationS, 12.0);
  EXPECT_TRUE(std::regex_match(s.startedAt, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << s.startedAt;
}

TEST_F(SessionLogTest, WritesTheCsvFileWithSummaryFooter) {
  log.Start("Living room PS5", true);
  ASSERT_FALSE(log.Finish().csvPath.empty());  // the folder is made on demand
  fs::remove_all(SessionsFolder());
  log_.Clear();

  log.Start("Living room PS5", true);
  Frame(1000);
  Frames(19, 16'650);
  Frame(120'050);  // one stutter, 0.31735 s after the start

  now_ = kStart + 500'000;
  log.AddSample({60.0f, -1.0f, 12.5f, 20.25f, 0.5f, 2.25f, 3}, "Foo, \"Bar\"", "AMD FSR 1", "Off");
  now_ = kStart + 1'000'000;
  log.AddSample({59.5f, 25.5f, 13.5f, 19.75f, 1.5f, 2.75f, 4}, "", "AMD FSR 1", "2x");
  now_ = kStart + 120'000'000;
  SessionSummary s = log.Finish();

  ASSERT_TRUE(s.valid);
  ASSERT_FALSE(s.csvPath.empty());
  EXPECT_EQ(s.csvPath.parent_path(), SessionsFolder());
  EXPECT_TRUE(std::regex_match(s.csvPath.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.csv)")))
      << s.csvPath;
  EXPECT_EQ(ReadFile(s.csvPath),
            "time_s,fps,client_latency_ms,ping_ms,bitrate_mbps,packet_loss_pct,decode_ms,frames_skipped,game,"
            "upscaler,frame_generation\r\n"
            "0.5,60.0,-1.00,12.5,20.25,0.50,2.25,3,\"Foo, \"\"Bar\"\"\",AMD FSR 1,Off\r\n"
            "1.0,59.5,25.50,13.5,19.75,1.50,2.75,4,,AMD FSR 1,2x\r\n"
            "# summary: duration 120 s, game \"Foo, \"\"Bar\"\"\", avg fps 45.8, 1% low 8.3, 0.1% low 8.3, latency avg "
            "25.50 p99 25.50 worst 25.50 ms, ping 13.0 ms, loss avg 1.00% peak 1.50%, bitrate 20.0 Mbps, "
            "stutters 1, frames skipped 4\r\n"
            "# stutter at 0.3 s: 120 ms\r\n");
  std::string lines = log_.AllLeveled();
  EXPECT_NE(lines.find("info Session log: " + s.csvPath.string() + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("info Session summary: 2 min of Foo, \"Bar\", 45.8 fps avg, 1% low 8.3, latency avg 25.5 / "
                       "p99 25.5 / worst 25.5 ms, ping 13.0 ms, loss avg 1.00% peak 1.50%, 20.0 Mbps, 1 stutters, "
                       "4 frames skipped\n"),
            std::string::npos)
      << lines;
}

// A game name comes from PSN presence or the user's typing: whatever it holds, the footer stays
// comment lines and adds no rows.
TEST_F(SessionLogTest, FooterQuotesTheGameAndStaysOneCommentLine) {
  log.Start("PS5", true);
  now_ = kStart + 500'000;
  log.AddSample({60.0f, 10.0f, 5.0f, 20.0f, 0.0f, 1.0f, 0}, "Evil\r\n1.0,60.0,1,1,1,1,1,0,x,y,z\nTitle", "", "");
  now_ = kStart + 20'000'000;
  SessionSummary s = log.Finish();
  ASSERT_FALSE(s.csvPath.empty());
  const std::string text = ReadFile(s.csvPath);
  const std::size_t footer = text.find("# summary: ");
  ASSERT_NE(footer, std::string::npos) << text;
  EXPECT_EQ(text.substr(footer, text.find("\r\n", footer) + 2 - footer),
            "# summary: duration 20 s, game \"Evil  1.0,60.0,1,1,1,1,1,0,x,y,z Title\", avg fps 0.0, 1% low 0.0, "
            "0.1% low 0.0, latency avg 10.00 p99 10.00 worst 10.00 ms, ping 5.0 ms, loss avg 0.00% peak 0.00%, "
            "bitrate 20.0 Mbps, stutters 0, frames skipped 0\r\n");
  EXPECT_EQ(text.find("\r\n", footer) + 2, text.size()) << "nothing after the summary line: " << text;
}

TEST_F(SessionLogTest, WithoutCsvNothingIsWrittenButTheSummaryIsLogged) {
  log.Start("PS5", false);
  Frame(1000);
  Frame(16'700);
  now_ += 9'900'000;
  SessionSummary s = log.Finish();
  EXPECT_TRUE(s.valid);
  EXPECT_TRUE(s.csvPath.empty());
  EXPECT_NEAR(s.durationS, 9.9177, 1e-9);
  EXPECT_FALSE(fs::exists(SessionsFolder()));
  std::string lines = log_.AllLeveled();
  EXPECT_EQ(lines.find("Session log:"), std::string::npos) << lines;
  EXPECT_NE(lines.find("info Session summary: 0 min, "), std::string::npos) << lines;
}

TEST_F(SessionLogTest, UnwritableFolderStillMeasures) {
  fs::create_directories(SessionsFolder().parent_path());
  std::ofstream(SessionsFolder()) << "a file where the folder belongs";
  log.Start("PS5", true);
  EXPECT_TRUE(log.active());
  log.AddSample({60.0f, 10.0f, 5.0f, 20.0f, 0.0f, 1.0f, 0}, "Game", "", "");
  SessionSummary s = log.Finish();
  EXPECT_TRUE(s.valid);
  EXPECT_TRUE(s.csvPath.empty());
  EXPECT_FLOAT_EQ(s.avgLatency, 10.0f);
  std::string lines = log_.AllLeveled();
  EXPECT_NE(lines.find("warning Could not create session log " + (SessionsFolder() / "").string()), std::string::npos)
      << lines;
}

TEST_F(SessionLogTest, InactiveAndRestartedLogs) {
  SessionSummary empty = log.Finish();
  EXPECT_FALSE(empty.valid);
  EXPECT_FLOAT_EQ(empty.avgLatency, -1.0f);
  EXPECT_FLOAT_EQ(empty.p99Latency, -1.0f);
  EXPECT_FLOAT_EQ(empty.worstLatency, -1.0f);
  EXPECT_TRUE(empty.console.empty());

  // Nothing counts while inactive.
  Frame(1000);
  Frame(16'700);
  log.AddSample({60.0f, 10.0f, 5.0f, 20.0f, 0.0f, 1.0f, 0}, "Game", "", "");
  log.Start("PS5", true);
  SessionSummary s = log.Finish();
  EXPECT_EQ(s.frames, 0u);
  EXPECT_FLOAT_EQ(s.avgLatency, -1.0f);
  EXPECT_TRUE(s.game.empty());
  EXPECT_FALSE(log.active());
  EXPECT_FALSE(log.Finish().valid);

  // A second start drops the first log's figures and leaves its file without a footer.
  fs::remove_all(SessionsFolder());
  log.Start("PS5", true);
  Frame(1000);
  Frame(16'700);
  log.AddSample({60.0f, 10.0f, 5.0f, 20.0f, 0.0f, 1.0f, 0}, "Game", "", "");
  fs::path first = SessionsFolder() / fs::directory_iterator(SessionsFolder())->path().filename();
  log.Start("PS4", false);
  SessionSummary second = log.Finish();
  EXPECT_EQ(second.console, "PS4");
  EXPECT_EQ(second.frames, 0u);
  EXPECT_TRUE(second.game.empty());
  std::string text = ReadFile(first);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("# summary"), std::string::npos);
}

TEST(CsvFieldTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"Astro Bot", "Astro Bot"},
      {"Ratchet & Clank: Rift Apart", "Ratchet & Clank: Rift Apart"},
      {"Hello, world", "\"Hello, world\""},
      {"The \"Game\"", "\"The \"\"Game\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane
