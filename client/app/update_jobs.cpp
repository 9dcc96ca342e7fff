#include "client/app/update_jobs.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "client/app/installer_download.h"
#include "client/settings/log_text.h"
#include "platform/qpc_clock.h"

namespace orvane {
namespace {

constexpr char kUpdateUrlVariable[] = "ORVANE_UPDATE_URL";
// Environment values are read into a buffer of this size, terminator included.
constexpr std::size_t kEnvBufferBytes = 512;
constexpr double kBytesPerMebibyte = 1048576.0;

std::atomic<std::int64_t (*)()> gClock{nullptr};

}  // namespace

std::int64_t UpdateClockNow() {
  std::int64_t (*now)() = gClock.load();
  return now ? now() : platform::QpcNow();
}

void SetUpdateClock(std::int64_t (*now)()) { gClock.store(now); }

std::string ReadEnvVar(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return {};
  const std::size_t length = std::strlen(value);
  if (length == 0 || length >= kEnvBufferBytes) return {};
  return std::string(value, length);
}

void UpdateCheckThread(std::shared_ptr<App::UpdateJob<UpdateInfo>> job, std::string url, bool allowLocal) {
  UpdateInfo info = FetchUpdateManifest(url, kRunningVersion, allowLocal);
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    job->result = std::move(info);
    job->done = true;
  }
  job.reset();  // after the unlock: the last reference takes the mutex with it
}

double App::SecondsSinceUpdateCheck(std::int64_t ticks) {
  // The frequency is asked for each time rather than kept.
  return static_cast<double>(UpdateClockNow() - ticks) / platform::QpcFrequency();
}

void App::PollUpdate() {
  if (!updateCheckJob) {
    if (settings.checkUpdates && session == nullptr && updatePhase.empty() &&
        (lastUpdateCheck == 0 || SecondsSinceUpdateCheck(lastUpdateCheck) > kUpdateRecheckSeconds)) {
      lastUpdateCheck = UpdateClockNow();
      StartUpdateCheck();
    }
  } else if (!updateDownloadJob && updatePhase != "starting") {
    // While a download runs, updateInfo is the update it fetches (its size measures the progress,
    // its version names the installer): a check that ends meanwhile waits to be collected.
    std::unique_lock<std::mutex> lock(updateCheckJob->mutex);
    if (updateCheckJob->done) {
      UpdateInfo result = std::move(updateCheckJob->result);
      lock.unlock();
      updateChecked = true;
      updateLastOk = result.ok;
      updateCheckError = result.ok ? std::string() : result.error;
      if (result.ok) {
        if (!(updateInfo.ok && updateInfo.version == result.version)) {
          const char* suffix = result.required ? " (needed)" : result.available ? " (newer than this one)" : "";
          spdlog::info("Update check: newest version {}{}", LogText(result.version), suffix);
        }
        updateInfo = std::move(result);
        if (updatePhase == "failed") {
          updatePhase.clear();
          updateError.clear();
        }
      } else {
        spdlog::info("Update check: no answer ({})", LogText(result.error));
      }
      updateCheckJob.reset();
    }
  }

  if (updateDownloadJob) {
    std::unique_lock<std::mutex> lock(updateDownloadJob->mutex);
    if (updateDownloadJob->done) {
      std::string result = updateDownloadJob->result;
      lock.unlock();
      updateDownloadJob.reset();
      if (!result.empty()) {
        updatePhase = "failed";
        updateError = std::move(result);
      } else {
        LaunchInstaller();
      }
    }
  }
}

void App::StartUpdateCheck() {
  if (updateCheckJob || updateDownloadJob || updatePhase == "starting") return;

  if (!oldInstallersRemoved) {
    // A download of the running version is an installer that has done its work. Once per run, with
    // the first check, whether the page or the daily rule starts it.
    oldInstallersRemoved = true;
    RemoveSpentInstallers(kRunningVersion);
  }

  const bool bench = benchMode >= 0;
  std::string url = kDefaultManifestUrl;
  if (bench) {
    url = ReadEnvVar(kUpdateUrlVariable);
    if (url.empty()) return;
  }

  lastUpdateCheck = UpdateClockNow();
  auto job = std::make_shared<UpdateJob<UpdateInfo>>();
  updateCheckJob = job;
  try {
    std::thread(UpdateCheckThread, std::move(job), std::move(url), bench).detach();
  } catch (const std::system_error& e) {
    // Without the thread nothing would ever clear the job, and no check would start again.
    spdlog::warn("Update check: could not start ({})", LogText(e.what()));
    updateCheckJob.reset();
  }
}

std::string App::UpdateNoticeText() const {
  if (!(updateInfo.ok && updateInfo.available)) return {};
  return " Quillon " + updateInfo.version +
         (updateInfo.required ? " is needed to keep playing: see the Play page." : " is available and may fix this.");
}

nlohmann::json App::UpdateStateJson() const {
  const bool available = updateInfo.ok && updateInfo.available;
  nlohmann::json state = {
      {"checking", updateCheckJob != nullptr},
      {"checked", updateChecked},
      {"ok", updateLastOk},
      {"available", available},
      {"phase", updatePhase},
      {"error", updateError},
      {"checkError", updateCheckError},
  };
  if (available) {
    const double size = static_cast<double>(updateInfo.size);
    const double bytes = static_cast<double>(updateBytes->load());
    state["version"] = updateInfo.version;
    state["notes"] = updateInfo.notes;
    state["required"] = updateInfo.required;
    // std::round takes halves away from zero.
    state["sizeMb"] = std::round(size / kBytesPerMebibyte * 10.0) / 10.0;
    state["progress"] = updateInfo.size > 0 ? std::min(bytes / size, 1.0) : 0.0;
  }
  return state;
}

}  // namespace orvane
