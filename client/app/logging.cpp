#include "client/app/logging.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "client/settings/log_text.h"
#include "platform/data_folder.h"

namespace orvane {

namespace {

constexpr std::size_t kMaxLogBytes = 32u * 1024u * 1024u;
constexpr std::size_t kRotatedFiles = 1;

// Writes to standard error, where the debugger shows a program's output, but only while one is
// attached: a normal run stays silent. Whether a debugger is there is looked up at most once a second.
class DebuggerSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto now = std::chrono::steady_clock::now();
    if (!checked_ || now - lastCheck_ >= std::chrono::seconds(1)) {
      attached_ = DebuggerAttached();
      lastCheck_ = now;
      checked_ = true;
    }
    if (!attached_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  bool checked_ = false;
  bool attached_ = false;
  std::chrono::steady_clock::time_point lastCheck_;
};

// Every line leaves as valid UTF-8: a byte that is not (from a file name, a device's or a peer's
// text, a library's message) is written as "\xNN" rather than raw. Lines that are valid, nearly all
// of them, are passed on as they are.
class Utf8EscapingFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    spdlog::memory_buf_t line;
    lines_.format(msg, line);
    const std::string_view text(line.data(), line.size());
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    std::string escaped;
    escaped.reserve(text.size() + 16);
    AppendUtf8Escaped(text, escaped);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Utf8EscapingFormatter>(); }

 private:
  spdlog::pattern_formatter lines_;
};

}  // namespace

void LogLibraryLine(std::string_view line) {
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (!logger || !logger->should_log(spdlog::level::debug)) return;
  const std::string text = "Library: " + LogText(std::string(line));
  const spdlog::details::log_msg message(logger->name(), spdlog::level::debug, text);
  for (const spdlog::sink_ptr& sink : logger->sinks()) {
    if (dynamic_cast<DebuggerSink*>(sink.get()) != nullptr || !sink->should_log(message.level)) continue;
    sink->log(message);
  }
}

bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}

void SetupLogging(const std::filesystem::path& folder, const std::filesystem::path& fileName) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<DebuggerSink>());
  try {
    namespace fs = std::filesystem;
    // The log names the user's consoles, games and account: a folder made here is theirs alone
    // (files a later rotation makes are covered by it), and so is the file opened now. A folder
    // that was there keeps its mode: it may be shared, and is not ours to lock.
    if (platform::MakeDataFolder(folder)) {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / fileName).string(), kMaxLogBytes,
                                                                             kRotatedFiles, true));
      std::error_code ignored;
      fs::permissions(folder / fileName, fs::perms::owner_read | fs::perms::owner_write, ignored);
    }
  } catch (const std::exception&) {
    // Without a file the log still reaches a debugger; the run itself must not stop for it.
  }
  auto logger = std::make_shared<spdlog::logger>("orvane", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<Utf8EscapingFormatter>());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace orvane
