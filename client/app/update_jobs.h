#pragma once

// The updater's control side: when the update manifest is fetched, the detached check thread, and
// the update state that the launcher page and the failure notices show. The App operations of this
// side (App::PollUpdate, App::StartUpdateCheck, App::UpdateStateJson, ...) live in update_jobs.cpp;
// the installer itself is installer_download.h's.

#include <cstdint>
#include <memory>
#include <string>

#include "client/app/app.h"

namespace orvane {

// Automatic checks come at most this often, counted from the start of the last check.
inline constexpr double kUpdateRecheckSeconds = 86400.0;

// Body of the detached check thread: fetches and checks the manifest at `url`, then hands the
// result over through `job`.
void UpdateCheckThread(std::shared_ptr<App::UpdateJob<UpdateInfo>> job, std::string url, bool allowLocal);

// The value of an environment variable of 1 to 511 bytes; empty when it is unset, empty or longer.
std::string ReadEnvVar(const std::string& name);

// The counter the updater times its checks with (QpcNow unless replaced).
std::int64_t UpdateClockNow();
// Replaces that counter, for tests that must cross a day; null goes back to QpcNow.
void SetUpdateClock(std::int64_t (*now)());

}  // namespace orvane
