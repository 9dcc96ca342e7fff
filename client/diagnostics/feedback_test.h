#pragma once

// "--feedbacktest": plays a short script of rumble, trigger and haptic-tone steps on the connected
// controller, without a console, and records every controller state that arrives meanwhile (its
// motion values and the number of the running step) into a CSV file.
//
// The script is steps separated by "," whose fields are separated by ":":
//   rumble:<left>:<right>:<ms>   rstart:<left>:<right>   rstop   wait:<ms>   trig
//   tone:<hz>:<percent>:<ms>
// A step word must match exactly; an unknown one keeps its number and does nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace platform {
class HidSystem;
class PlaybackAudioApi;
}  // namespace platform

constexpr int kFeedbackTestDone = 0;
constexpr int kFeedbackTestNoController = 2;
constexpr int kFeedbackTestNoHapticsDevice = 3;

// The longest wait or tone one step may ask for. A longer one is cut to this (with a warning), so a
// mistyped number cannot keep the test running for days.
constexpr double kFeedbackStepLimitMs = 60000.0;

// One recorded controller state.
struct FeedbackSample {
  double ms = 0;     // since the test started
  std::int32_t step = -1;  // the running step; -1 before the first and after the last
  float ax = 0, ay = 0, az = 0;  // accelerometer, g
  float gx = 0, gy = 0, gz = 0;  // gyroscope, rad/s
};

// Runs the script on the machine's controller and haptics device; returns the exit code
// (kFeedbackTestDone, kFeedbackTestNoController or kFeedbackTestNoHapticsDevice).
int RunFeedbackTest(const std::string& script, const std::filesystem::path& csvPath);
// The same on the given HID system and playback devices (both outlive the call).
int RunFeedbackTest(const std::string& script, const std::filesystem::path& csvPath, platform::HidSystem& hid,
                    platform::PlaybackAudioApi& audio);

// Milliseconds of the performance counter.
double NowMs();
// The pieces between delimiters: an empty piece between adjacent delimiters counts, a final
// delimiter adds none.
std::vector<std::string> SplitText(std::string_view text, char delimiter);
// The decimal number at the start of a field (leading blanks skipped; sign, fraction and exponent
// allowed); 0 when the field does not start with one.
double LeadingNumber(std::string_view field);
// A step's duration from its field: whole milliseconds (the fraction dropped), 0 for a negative or
// missing number, at most kFeedbackStepLimitMs.
double FeedbackStepMs(std::string_view field);
// Block `block` of a tone: 30 stereo frames (60 samples, left and right equal) at 3000 Hz.
std::vector<std::int16_t> ToneBlock(double frequencyHz, double amplitudePercent, int block);
// The CSV text: header and one line per sample, CR LF line ends.
std::string FeedbackCsv(const std::vector<FeedbackSample>& samples);

}  // namespace orvane
