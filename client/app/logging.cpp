#include "client/app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "client/settings/log_text.h"
#include "platform/data_folder.h"

namespace orvane {

namespace {

constexpr std::size_t kMaxLogBytes = 32u * 1024u * 1024u;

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

// The log file of a mode, and the one of the run before kept as "<name>.1.<ext>". It is opened
// without waiting (a pipe there would hold the start for good) and without following a link (the
// log must not land in a file elsewhere), and used only when it is a regular file; the rights are
// set on what was opened, never by name.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(std::filesystem::path file, int fd, std::size_t size) : file_(std::move(file)), fd_(fd), size_(size) {}
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The sink, or null with `problem` saying why the file cannot be used.
  static std::shared_ptr<LogFileSink> Open(const std::filesystem::path& file, std::string& problem) {
    std::size_t size = 0;
    int fd = OpenExisting(file, size, problem);
    if (fd == -1 && problem.empty()) fd = CreateNew(file, problem);
    if (fd < 0) return nullptr;
    auto sink = std::make_shared<LogFileSink>(file, fd, size);
    // The run before keeps its log; where it cannot be moved, this run goes on at its end.
    if (size > 0) sink->Rotate();
    // The file this run writes is the user's alone, whatever the umask let through.
    ::fchmod(sink->fd_, S_IRUSR | S_IWUSR);
    return sink;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() > kMaxLogBytes) Rotate();
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0 && fd_ >= 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk costs log lines, never the run
      data += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  // The file that is there: -1 with `problem` empty when there is none, -2 with `problem` set when
  // what is there cannot be the log.
  static int OpenExisting(const std::filesystem::path& file, std::size_t& size, std::string& problem) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) return -1;
      problem = error == ELOOP    ? "it is a link"
                : error == ENXIO  ? "it is a named pipe"
                : error == EISDIR ? "it is a folder"
                                  : std::error_code(error, std::generic_category()).message();
      return -2;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      problem = S_ISFIFO(st.st_mode) ? "it is a named pipe" : "it is not a regular file";
      ::close(fd);
      return -2;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<std::size_t>(st.st_size);
    return fd;
  }

  static int CreateNew(const std::filesystem::path& file, std::string& problem) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      problem = std::error_code(errno, std::generic_category()).message();
      return -2;
    }
    // Whatever the umask let through: the log names the user's consoles, games and account.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    return fd;
  }

  std::filesystem::path RotatedName() const {
    std::filesystem::path rotated = file_.parent_path() / file_.stem();
    rotated += ".1";
    rotated += file_.extension();
    return rotated;
  }

  // Moves the file to its rotated name and goes on in a new one; where either step fails, goes
  // on where it was.
  void Rotate() {
    const std::filesystem::path rotated = RotatedName();
    if (std::rename(file_.c_str(), rotated.c_str()) != 0) return;
    std::string ignored;
    const int fresh = CreateNew(file_, ignored);
    if (fresh < 0) return;
    ::close(fd_);
    fd_ = fresh;
    size_ = 0;
  }

  std::filesystem::path file_;
  int fd_ = -1;
  std::size_t size_ = 0;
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

std::string SetupLogging(const std::filesystem::path& folder, const std::filesystem::path& fileName) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<DebuggerSink>());
  std::string problem;
  try {
    // The log names the user's consoles, games and account: a folder made here is theirs alone,
    // and so is every log file. A folder that was there keeps its mode: it may be shared, and is
    // not ours to lock.
    if (platform::MakeDataFolder(folder)) {
      if (auto file = LogFileSink::Open(folder / fileName, problem)) sinks.push_back(std::move(file));
    } else {
      problem = "the data folder cannot be made";
    }
  } catch (const std::exception& e) {
    // Without a file the log still reaches a debugger; the run itself must not stop for it.
    problem = e.what();
  }
  auto logger = std::make_shared<spdlog::logger>("orvane", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<Utf8EscapingFormatter>());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
  if (problem.empty()) return {};
  const std::string said = "The log file " + (folder / fileName).string() + " cannot be used (" + problem +
                           "), so this run keeps no log; the file is left as it is.";
  spdlog::warn("{}", LogText(said));
  return said;
}

}  // namespace orvane
