/*
 * Runs a scripted rumble, trigger and tone test on a controller while recording its motion.
 * RunFeedbackTest waits for a controller, splits the script into steps on "," and fields on ":",
 * and carries out each step through GamepadInput or, for tones, HapticsOutput. Meanwhile a
 * pad-state sink passes every arriving state to a Recording, which stamps it with the time since
 * the start and the running step. The step number is atomic and the sample list is guarded by a
 * mutex. The sink is removed and the input stopped before the samples are read and written out as
 * CSV. The number parsers are lenient: a field that does not start with a decimal number reads as
 * 0.
 */
#include "client/diagnostics/feedback_test.h"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "client/controllers/gamepad_input.h"
#include "client/controllers/haptics_output.h"
#include "client/settings/log_text.h"
#include "platform/dualsense_audio.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

constexpr int kToneBlockMs = 10;
// Each block holds 10 ms of the haptic signal, so PlayTone queues one block per 10 ms of wall
// time.
constexpr int kToneBlockFrames = HapticsOutput::kSignalRate * kToneBlockMs / 1000;  // 30

// Zero or negative durations return at once, so an empty or malformed duration field makes a step
// take no time.
void SleepMs(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

void LogError(const std::string& text) { spdlog::error("{}", text); }

// A missing field reads as an empty view and so as 0 ms. The warning fires only when the value was
// really cut: "90000" gives 60000 and a warning, while "60000" or "60000.9" truncate to exactly
// the limit and stay silent.
double StepMs(const std::vector<std::string>& fields, std::size_t index, int step) {
  std::string_view field = index < fields.size() ? std::string_view(fields[index]) : std::string_view();
  double ms = FeedbackStepMs(field);
  if (ms == kFeedbackStepLimitMs && std::trunc(LeadingNumber(field)) > kFeedbackStepLimitMs) {
    spdlog::warn("Feedback test: step {} asks for {} ms; cut to {} ms", step, LeadingNumber(field),
                 kFeedbackStepLimitMs);
  }
  return ms;
}

// A rumble strength: a whole number 0-255.
std::uint8_t Strength(const std::vector<std::string>& fields, std::size_t index) {
  // A missing field is strength 0; the "not above zero" test turns negative values into 0. The
  // cast truncates fractions and the min caps large values: "127.9" gives 127, "300" gives 255.
  double v = index < fields.size() ? LeadingNumber(fields[index]) : 0.0;
  if (!(v > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(v, 255.0));
}

// Everything the sample callback touches; lives until the input has stopped publishing.
struct Recording {
  // The lock guards samples only; step is atomic so the script loop can change it without taking
  // the lock.
  std::mutex lock;
  std::vector<FeedbackSample> samples;
  double start = 0;
  std::atomic<std::int32_t> step{-1};

  // The time and step are read before the lock is taken, so the lock is held just for the
  // push_back.
  void Add(const ove::PadState& s) {
    FeedbackSample sample;
    sample.ms = NowMs() - start;
    sample.step = step.load();
    sample.ax = s.accel_x;
    sample.ay = s.accel_y;
    sample.az = s.accel_z;
    sample.gx = s.gyro_x;
    sample.gy = s.gyro_y;
    sample.gz = s.gyro_z;
    std::lock_guard<std::mutex> guard(lock);
    samples.push_back(sample);
  }
};

bool WaitForController(GamepadInput& input) {
  // Polls up to 100 times at 50 ms (about 5 s), waiting until both the input and its status report
  // a connection; after that only the input's own flag decides.
  for (int i = 0; i < 100; ++i) {
    if (input.connected() && input.GetStatus().connected) return true;
    SleepMs(50);
  }
  return input.connected();
}

// Plays one tone step; false when there is no DualSense audio device.
bool PlayTone(HapticsOutput& haptics, const std::vector<std::string>& fields, int step) {
  // Update runs before isOpen is tested, so the test sees the device as it stands after the
  // update.
  haptics.Update(true);
  if (!haptics.isOpen()) {
    LogError("Feedback test: no DualSense audio device");
    return false;
  }
  double frequency = fields.size() > 1 ? LeadingNumber(fields[1]) : 0.0;
  double amplitude = fields.size() > 2 ? LeadingNumber(fields[2]) : 0.0;
  // Whole 10 ms blocks only: 255 ms plays 25 blocks (250 ms), and anything under 10 ms plays none.
  int blocks = static_cast<int>(StepMs(fields, 3, step) / kToneBlockMs);
  double t0 = NowMs();
  // Each block is queued and then the loop waits until (j + 1) × 10 ms have passed since t0.
  // Measuring from t0 keeps the queue in step with real time instead of adding up sleep overshoot.
  for (int j = 0; j < blocks; ++j) {
    std::vector<std::int16_t> block = ToneBlock(frequency, amplitude, j);
    haptics.Queue(block.data(), block.size() * sizeof(std::int16_t));
    while (NowMs() - t0 < static_cast<double>(j + 1) * kToneBlockMs) SleepMs(1);
  }
  return true;
}

// The path's UTF-8 form goes through LogText, the same as other logged text.
std::string PathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return LogText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

void WriteCsv(const std::filesystem::path& path, const std::vector<FeedbackSample>& samples) {
  std::string text = FeedbackCsv(samples);
  // Binary mode keeps the CR LF line ends as FeedbackCsv wrote them; trunc replaces an older file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // The run itself succeeded; the user still learns that its record is missing.
  if (!out) LogError("Feedback test: could not write " + PathText(path));
}

}  // namespace

double NowMs() { return platform::QpcTicksToMs(platform::QpcNow()); }

// Examples: "a,,b," gives "a", "", "b"; ",a" gives "", "a"; empty text gives no pieces.
std::vector<std::string> SplitText(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(delimiter, begin);
    if (end == std::string_view::npos) end = text.size();
    pieces.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

double LeadingNumber(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' || field[i] == '\r' ||
                              field[i] == '\v' || field[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  // from_chars accepts neither leading blanks nor '+', so blanks and the sign are handled here and
  // the sign is applied at the end; " -2.5e3ms" gives -2500.
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  // Only decimal digits start a number here: no hexadecimal, no "inf" or "nan".
  auto digit = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '9'; };
  // The character after the sign must be a digit, or a '.' followed by a digit, so ".5" parses but
  // "." and ".x" give 0.
  if (!digit(i) && !(i < field.size() && field[i] == '.' && digit(i + 1))) return 0.0;
  double value = 0;
  auto [end, ec] = std::from_chars(field.data() + i, field.data() + field.size(), value, std::chars_format::general);
  (void)end;
  // For example, "1e999" becomes HUGE_VAL, which FeedbackStepMs then cuts to the limit and
  // Strength caps at 255.
  if (ec == std::errc::result_out_of_range) value = HUGE_VAL;  // the only way a decimal can fail here
  else if (ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

double FeedbackStepMs(std::string_view field) {
  // Truncation comes before the sign test, so "0.7" becomes 0 and the step takes no time.
  double ms = std::trunc(LeadingNumber(field));
  if (!(ms > 0)) return 0;  // negative, zero or not a number
  return std::min(ms, kFeedbackStepLimitMs);
}

std::vector<std::int16_t> ToneBlock(double frequencyHz, double amplitudePercent, int block) {
  std::vector<std::int16_t> samples(2 * kToneBlockFrames);
  for (int k = 0; k < kToneBlockFrames; ++k) {
    // n counts frames from the start of the tone, not the block, so consecutive blocks continue
    // the sine without a phase jump: block 2 starts at frame 60.
    double n = static_cast<double>(block) * kToneBlockFrames + k;
    // The percentage scales to the 16-bit range: 100 % gives a peak of 32767 and 50 % about 16383.
    double value = std::sin(n / HapticsOutput::kSignalRate * frequencyHz * 2 * std::numbers::pi) * amplitudePercent *
                   327.67;
    // Above 100 % the wave would leave the 16-bit range; it is clipped rather than wrapped.
    if (!(value == value)) value = 0;
    value = std::clamp(value, -32768.0, 32767.0);
    auto sample = static_cast<std::int16_t>(value);
    // Interleaved stereo: each frame holds the same sample twice, left then right.
    samples[2 * k] = sample;
    samples[2 * k + 1] = sample;
  }
  return samples;
}

std::string FeedbackCsv(const std::vector<FeedbackSample>& samples) {
  std::string text = "ms,step,ax,ay,az,gx,gy,gz\r\n";
  // 64 bytes per row is only a size estimate to avoid repeated growth.
  text.reserve(text.size() + samples.size() * 64);
  char line[256];
  for (const FeedbackSample& s : samples) {
    int n = std::snprintf(line, sizeof line, "%.3f,%d,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f\r\n", s.ms, s.step,
                          static_cast<double>(s.ax), static_cast<double>(s.ay), static_cast<double>(s.az),
                          static_cast<double>(s.gx), static_cast<double>(s.gy), static_cast<double>(s.gz));
    // snprintf returns the length it would have written. Clamping to the buffer's capacity keeps
    // the append inside the buffer if a row was cut, and a negative result (an encoding error)
    // adds nothing.
    if (n > 0) text.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
  }
  return text;
}

int RunFeedbackTest(const std::string& script, const std::filesystem::path& csvPath) {
  return RunFeedbackTest(script, csvPath, platform::HidSystem::System(), platform::PlaybackAudioApi::Sdl());
}

int RunFeedbackTest(const std::string& script, const std::filesystem::path& csvPath, platform::HidSystem& hid,
                    platform::PlaybackAudioApi& audio) {
  // The audio subsystem is shut down at the end only if this call managed to start it.
  bool audioStarted = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  // Declared outside the inner scope so the samples outlive the input and haptics objects and can
  // be written after they are gone.
  Recording recording;
  int code = kFeedbackTestDone;
  {
    // Destroyed last, after the sink is emptied and the input stopped (the scope's end).
    HapticsOutput haptics(audio, platform::QpcNow);
    GamepadInput input(hid);
    // Set before the sink is installed, so every sample's ms counts from this moment.
    recording.start = NowMs();
    input.SetPadStateSink([&recording](const ove::PadState& s) { recording.Add(s); });
    input.Start(true);

    // The sink is cleared before the input stops, so the callback stops feeding the recording
    // before it is torn down. finish runs on every path before the scope ends, which lets samples
    // be read below without the lock.
    auto finish = [&] {
      input.SetPadStateSink(nullptr);
      input.Stop();
      haptics.Close();
    };

    if (!WaitForController(input)) {
      LogError("Feedback test: no controller found");
      finish();
      code = kFeedbackTestNoController;
    } else {
      // The step is still -1 during this pause, so the states recorded here form a lead-in before
      // step 0.
      SleepMs(1200);
      spdlog::info("Feedback test on {}: {}", LogText(input.GetStatus().name), LogText(script));
      std::vector<std::string> steps = SplitText(script, ',');
      // Only a tone step can change code, so a missing haptics device stops the rest of the
      // script.
      for (std::size_t i = 0; i < steps.size() && code == kFeedbackTestDone; ++i) {
        // Clamped so the int conversion cannot overflow on an absurdly long script.
        int step = static_cast<int>(std::min<std::size_t>(i, INT32_MAX));
        std::vector<std::string> fields = SplitText(steps[i], ':');
        recording.step.store(step);
        // An empty step, such as one between ",,", has no matching word; it still uses up a step
        // number and does nothing.
        const std::string word = fields.empty() ? std::string() : fields[0];
        if (word == "rumble") {
          // A timed rumble: the motors run for the step's duration and are then stopped. rstart
          // leaves them running until an rstop.
          input.SetRumble(Strength(fields, 1), Strength(fields, 2));
          SleepMs(StepMs(fields, 3, step));
          input.SetRumble(0, 0);
        } else if (word == "rstart") {
          input.SetRumble(Strength(fields, 1), Strength(fields, 2));
        } else if (word == "rstop") {
          input.SetRumble(0, 0);
        } else if (word == "wait") {
          SleepMs(StepMs(fields, 1, step));
        } else if (word == "trig") {
          input.ClearTriggerEffects();
        } else if (word == "tone") {
          if (!PlayTone(haptics, fields, step)) code = kFeedbackTestNoHapticsDevice;
        }
      }
      if (code != kFeedbackTestDone) {
        finish();
      } else {
        // After the last step, 300 ms more of states are recorded with step -1.
        recording.step.store(-1);
        SleepMs(300);
        finish();
      }
    }
  }
  if (audioStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  // When the run failed, no CSV is written.
  if (code != kFeedbackTestDone) return code;

  // No lock is needed here: the input has stopped and its sink is cleared.
  WriteCsv(csvPath, recording.samples);
  spdlog::info("Feedback test: {} samples written to {}", recording.samples.size(),
               PathText(csvPath));
  return kFeedbackTestDone;
}

}  // namespace orvane
