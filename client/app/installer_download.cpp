#include "client/app/installer_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_request.h"
#include "client/app/update_jobs.h"
#include "platform/child_process.h"
#include "platform/shell_open.h"
#include "client/settings/log_text.h"

namespace orvane {
namespace {

constexpr char kInstallerArgsVariable[] = "ORVANE_UPDATE_ARGS";

constexpr char kDownloadFailed[] = "The download did not work.";
constexpr char kNotPublished[] = "The downloaded file was not the published one, so it was not used.";
constexpr char kNotSaved[] = "The installer could not be saved.";
constexpr char kNotStarted[] = "The system did not start the installer.";
constexpr char kBadVersion[] = "The update's version cannot name the installer file, so it was not downloaded.";

// The installer reads its arguments as a command line; here they become one argument per word.
std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Writes the whole body into a file made afresh for it. The temporary folder may be shared with
// other users, so the name must not already exist (a link planted there is never followed), and
// the file is readable, writable and executable by this user only.
bool WriteInstaller(const std::filesystem::path& path, const std::string& body) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  const char* data = body.data();
  std::size_t left = body.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

bool IsDownloadFolderName(const std::string& name) {
  return name.size() > sizeof(kInstallerFolderPrefix) - 1 && name.rfind(kInstallerFolderPrefix, 0) == 0;
}

}  // namespace

std::filesystem::path MakeInstallerFolder(std::error_code& error) {
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::string pattern = (temp / (std::string(kInstallerFolderPrefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {  // mode 0700, a name nobody else holds
    error.assign(errno, std::generic_category());
    return {};
  }
  return pattern;
}

void RemoveSpentInstallers(const std::string& version) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return;
  const std::string fileName = InstallerFileName(version);
  std::filesystem::remove(temp / fileName, error);  // where earlier versions kept it
  for (std::filesystem::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path folder = it->path();
    if (!IsDownloadFolderName(folder.filename().string())) continue;
    // Only a real folder of this user: never a link, never someone else's.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    std::error_code ignored;
    std::filesystem::remove(folder / fileName, ignored);
    std::filesystem::remove(folder, ignored);  // only when nothing else is left in it
  }
}

bool IsUsableInstallerVersion(const std::string& version) { return !ParseVersion(version).empty(); }

std::string InstallerFileName(const std::string& version) { return "Quillon-Setup-" + version + ".exe"; }

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string DownloadInstaller(const UpdateInfo& info, const std::filesystem::path& path,
                              std::atomic<std::uint64_t>* bytes) {
  bytes->store(0);
  // The size limit makes a longer answer fail as a request, before it is all in memory.
  const platform::HttpResponse response = platform::HttpRequest("GET", info.url, {}, "", kInstallerTimeoutMs, info.size, bytes);
  if (response.status != 200) {
    spdlog::warn("Update: download failed ({} {})", response.status, LogText(response.error));
    return kDownloadFailed;
  }
  if (response.body.size() != info.size) {
    spdlog::error("Update: the downloaded file is not the published one ({} bytes, {} expected; the checksum {})",
                  response.body.size(), info.size, "was not compared");
    return kNotPublished;
  }
  if (Sha256Hex(response.body) != info.sha256) {
    spdlog::error("Update: the downloaded file is not the published one ({} bytes, {} expected; the checksum {})",
                  response.body.size(), info.size, "differs");
    return kNotPublished;
  }
  if (!WriteInstaller(path, response.body)) {
    spdlog::error("Update: could not write the installer to the temporary folder");
    return kNotSaved;
  }
  return {};
}

void InstallerDownloadThread(std::shared_ptr<App::UpdateJob<std::string>> job, UpdateInfo info,
                             std::filesystem::path path, std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  std::string result = DownloadInstaller(info, path, bytes.get());
  // A download that failed leaves nothing of its own folder behind.
  if (!result.empty() && IsDownloadFolderName(path.parent_path().filename().string())) {
    std::error_code ignored;
    std::filesystem::remove_all(path.parent_path(), ignored);
  }
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    job->result = std::move(result);
    job->done = true;
  }
  job.reset();  // after the unlock: the last reference takes the mutex with it
}

void App::DownloadUpdate() {
  if (!(updateInfo.ok && updateInfo.available) || session != nullptr || updateDownloadJob ||
      updatePhase == "starting") {
    return;
  }
  if (!IsUsableInstallerVersion(updateInfo.version)) {
    spdlog::error("Update: the version text cannot name the installer file");
    updatePhase = "failed";
    updateError = kBadVersion;
    return;
  }

  const std::string fileName = InstallerFileName(updateInfo.version);
  std::error_code error;
  const std::filesystem::path folder = MakeInstallerFolder(error);
  installerPath = error ? std::filesystem::path(fileName) : folder / fileName;
  if (error) {
    updatePhase = "failed";
    updateError = kNotSaved;
    return;
  }

  updatePhase = "downloading";
  updateError.clear();
  updateBytes->store(0);
  auto job = std::make_shared<UpdateJob<std::string>>();
  updateDownloadJob = job;
  spdlog::info("Update: downloading {} ({} bytes)", LogText(updateInfo.version), updateInfo.size);
  try {
    std::thread(InstallerDownloadThread, std::move(job), updateInfo, installerPath, updateBytes).detach();
  } catch (const std::system_error& e) {
    // Without the thread nothing would ever finish the job, and the phase would stay "downloading".
    spdlog::warn("Update: download failed (0 {})", LogText(e.what()));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    updateDownloadJob.reset();
    updatePhase = "failed";
    updateError = kDownloadFailed;
  }
}

void App::LaunchInstaller() {
  updatePhase = "starting";
  // The installer's new client must be able to take the single-instance name.
  singleInstanceMutex.reset();

  std::string arguments = kInstallerArguments;
  if (benchMode >= 0) {
    const std::string extra = ReadEnvVar(kInstallerArgsVariable);
    if (!extra.empty()) arguments += " " + extra;
  }

  const int error = platform::StartDetached(installerPath.string(), SplitArguments(arguments));
  if (error == 0) {
    spdlog::info("Update: installer for {} started, closing", LogText(updateInfo.version));
    quitRequested = true;
    return;
  }
  spdlog::error("Update: the system did not start the installer (error {})", error);
  updatePhase = "failed";
  updateError = kNotStarted;
  if (benchMode < 0 && createSingleInstanceMutex) singleInstanceMutex = createSingleInstanceMutex();
}

void App::OpenProductPage() {
  const std::string page = updateInfo.ok ? updateInfo.page : std::string(kDefaultProductPage);
  // Whether a browser shows it is not ours to report.
  platform::OpenInBrowser(page);
}

}  // namespace orvane
