// The controller feedback test: its script reading, its tone and CSV, and whole runs against an SDL
// virtual controller and a made-up DualSense audio device.
#include "client/diagnostics/feedback_test.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/controllers/controller_test_support.h"
#include "tests/controllers/fake_playback_audio.h"
#include "tests/controllers/virtual_pad.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

TEST(FeedbackScript, SplitsLikeTheScriptSays) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"rstop", {"rstop"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"a, b", {"a", " b"}},  // fields are not trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(SplitText(c.text, ','), c.pieces) << c.text;
}

TEST(FeedbackScript, NumbersAreTheDecimalAtTheFieldsStart) {
  struct Case {
    const char* field;
    double value;
  } cases[] = {
      {"250", 250},  {"  12.5ms", 12.5}, {"-3", -3},     {"+7", 7},      {"1e3", 1000}, {".5", 0.5},
      {"", 0},       {"abc", 0},         {"0x10", 0},    {"inf", 0},     {"nan", 0},    {"-", 0},
      {". 5", 0},    {"1e", 1},          {"\t4:", 4},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(LeadingNumber(c.field), c.value) << c.field;

  // Step durations: whole milliseconds, nothing negative, nothing beyond the limit.
  EXPECT_EQ(FeedbackStepMs("95.9"), 95);
  EXPECT_EQ(FeedbackStepMs("-20"), 0);
  EXPECT_EQ(FeedbackStepMs("x"), 0);
  EXPECT_EQ(FeedbackStepMs("1000000000000"), kFeedbackStepLimitMs);
  EXPECT_EQ(FeedbackStepMs("1e400"), kFeedbackStepLimitMs);
}

TEST(FeedbackScript, ToneBlocksFollowTheSine) {
  std::vector<std::int16_t> first = ToneBlock(100, 100, 0);
  ASSERT_EQ(first.size(), 60u);
  EXPECT_EQ(first[0], 0);
  for (std::size_t i = 0; i < first.size(); i += 2) EXPECT_EQ(first[i], first[i + 1]);  // both channels
  // Block 1, frame 5 is sample 35: sin(35/3000 x 100 x 2π) x 100 x 327.67, truncated.
  std::vector<std::int16_t> second = ToneBlock(100, 100, 1);
  EXPECT_EQ(second[10], static_cast<std::int16_t>(std::sin(35.0 / 3000 * 100 * 2 * M_PI) * 32767.0));
  // At 100 % the wave reaches at most 32767; far above it is clipped, not wrapped.
  int highest = 0;
  for (int j = 0; j < 100; ++j) {
    for (std::int16_t v : ToneBlock(750, 100, j)) highest = std::max<int>(highest, v);
  }
  EXPECT_LE(highest, 32767);
  EXPECT_EQ(ToneBlock(750, 300, 0)[2], 32767);  // sample 1 at 750 Hz is the crest
  EXPECT_EQ(ToneBlock(750, -300, 0)[2], -32768);
}

TEST(FeedbackScript, CsvHasTheHeaderAndOneLinePerSample) {
  std::vector<FeedbackSample> samples(2);
  samples[0] = {1.23456, -1, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  samples[1] = {2000.5, 3, -0.125f, 0.5f, 0.25f, 1.5f, -2.0f, 0.000004f};
  EXPECT_EQ(FeedbackCsv(samples),
            "ms,step,ax,ay,az,gx,gy,gz\r\n"
            "1.235,-1,0.00000,1.00000,0.00000,0.00000,0.00000,0.00000\r\n"
            "2000.500,3,-0.12500,0.50000,0.25000,1.50000,-2.00000,0.00000\r\n");
}

class FeedbackRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");  // only the test's own virtual controllers
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    std::string tmpl = (fs::temp_directory_path() / "quillon-feedback-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    csv = dir / "feedbacktest.csv";
  }
  void TearDown() override {
    pad.reset();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    fs::remove_all(dir);
  }
  // On the test's main thread, as the program runs it (SDL keeps per-thread state for the thread that
  // starts its audio).
  int Run(const std::string& script) { return RunFeedbackTest(script, csv, hid, audio); }
  std::vector<std::string> CsvLines() {
    std::ifstream in(csv, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return SplitText(text.str(), '\n');
  }

  ctrltest::LogCapture log;
  ctrltest::FakeHidSystem hid;
  ctrltest::FakeAudio audio;
  std::unique_ptr<ctrltest::VirtualPad> pad;
  fs::path dir;
  fs::path csv;
};

TEST_F(FeedbackRunTest, PlaysTheScriptOnTheControllerAndRecordsItsStates) {
  pad = std::make_unique<ctrltest::VirtualPad>("Virtual DualSense", 0x054C, 0x0CE6);
  // Step 2 waits long enough for the test to press a button while it runs; step 3 is no word.
  std::atomic<bool> pressed{false};
  std::atomic<bool> ran{false};
  std::thread presser([&] {
    if (!log.WaitFor("info Feedback test on Virtual DualSense (SDL): rumble:200:100.9:40,trig,wait:700,bogus")) return;
    if (!ctrltest::WaitUntil([&] { return pad->EffectCount() >= 3; })) return;
    // Pressed and let go again and again until the run ends: a loaded machine may start this
    // thread late in step 2, or find step 1 not yet over, and one of the presses lands inside step 2.
    for (bool down = true; !ran; down = !down) {
      pad->Button(0, down);
      pressed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int code = Run("rumble:200:100.9:40,trig,wait:700,bogus");
  ran = true;
  presser.join();
  ASSERT_TRUE(pressed);
  ASSERT_EQ(code, kFeedbackTestDone);

  // The motors got the script's strengths (left in byte 3, right in byte 2, the fraction dropped)
  // and were stopped after it; "trig" sent the triggers-off block.
  std::vector<std::vector<std::uint8_t>> blocks = pad->Effects();
  auto at = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b[3] == 200 && b[2] == 100; });
  ASSERT_NE(at, blocks.end());
  EXPECT_TRUE(std::any_of(at, blocks.end(), [](const auto& b) { return b[2] == 0 && b[3] == 0 && b[10] == 5 && b[21] == 5; }));

  std::vector<std::string> lines = CsvLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ms,step,ax,ay,az,gx,gy,gz\r");
  EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(), [](const std::string& l) { return SplitText(l, ',')[1] == "2"; }))
      << "the press during the wait is recorded with its step";
  EXPECT_EQ(log.Count("info Feedback test: " + std::to_string(lines.size() - 1) + " samples written to " +
                      csv.string()),
            1);
}

TEST_F(FeedbackRunTest, AToneStepPlaysWholeBlocksOnTheHapticsDevice) {
  pad = std::make_unique<ctrltest::VirtualPad>("Virtual DualSense", 0x054C, 0x0CE6);
  audio.devices = {"DualSense Wireless Controller"};
  audio.channels["DualSense Wireless Controller"] = 4;
  ASSERT_EQ(Run("tone:200:50:95"), kFeedbackTestDone);
  // 95 ms is nine blocks of 30 frames, the signal on channels 3 and 4.
  std::size_t frames = 0;
  for (const auto& put : audio.puts) frames += put.size() / 4;
  EXPECT_EQ(frames, 9u * 30u);
  EXPECT_TRUE(fs::exists(csv));
}

TEST_F(FeedbackRunTest, ToneWithoutTheAudioDeviceEndsWithThreeAndNoCsv) {
  pad = std::make_unique<ctrltest::VirtualPad>("Virtual Pad", 0x1234, 0x0001);
  ASSERT_EQ(Run("wait:10,tone:200:50:100"), kFeedbackTestNoHapticsDevice);
  EXPECT_EQ(log.Count("error Feedback test: no DualSense audio device"), 1);
  EXPECT_FALSE(fs::exists(csv));
}

TEST_F(FeedbackRunTest, NoControllerEndsWithTwoAndNoCsv) {
  ASSERT_EQ(Run("rumble:255:255:100"), kFeedbackTestNoController);
  EXPECT_EQ(log.Count("error Feedback test: no controller found"), 1);
  EXPECT_FALSE(fs::exists(csv));
}

}  // namespace
