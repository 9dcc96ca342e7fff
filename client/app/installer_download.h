#pragma once

// The installer of an available update: downloaded on a detached thread, accepted only when its
// size and SHA-256 match the manifest, written into the system's temporary folder and started
// there with silent-install arguments. The App operations (App::DownloadUpdate,
// App::LaunchInstaller, App::OpenProductPage) live in installer_download.cpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "client/app/app.h"

namespace orvane {

inline constexpr std::uint32_t kInstallerTimeoutMs = 30000;
// Handed to the installer, split at spaces into its arguments.
inline constexpr char kInstallerArguments[] = "/SILENT /CLOSEAPPLICATIONS /NORESTART";

// Each download gets a folder of its own in the temporary folder, made afresh with this prefix and
// open to this user alone: the temporary folder may be shared with other users, and nothing they
// leave there can then stand in the installer's way.
inline constexpr char kInstallerFolderPrefix[] = "Quillon-update-";

// A new, empty, private download folder; sets `error` when none can be made.
std::filesystem::path MakeInstallerFolder(std::error_code& error);

// Removes the installers of `version` (spent once that version runs) that earlier runs left in the
// temporary folder, and the download folders that are empty after that. Failures are ignored.
void RemoveSpentInstallers(const std::string& version);

// "Quillon-Setup-" + version + ".exe". Only a version that passes ParseVersion (digits and single
// dots) may name a file: anything else could lead the path out of the temporary folder.
std::string InstallerFileName(const std::string& version);
bool IsUsableInstallerVersion(const std::string& version);

// Body of the detached download thread: runs DownloadInstaller on its own copies and hands the
// outcome over through `job`. `bytes` is shared with the App, so it stays valid whoever ends first.
void InstallerDownloadThread(std::shared_ptr<App::UpdateJob<std::string>> job, UpdateInfo info,
                             std::filesystem::path path, std::shared_ptr<std::atomic<std::uint64_t>> bytes);

// Downloads the installer that `info` names, checks its size and SHA-256 against `info` and only
// then writes it to `path`, executable by this user alone. Blocking. Returns the empty text on
// success, else the user-facing reason; `bytes` counts the body bytes received so far.
std::string DownloadInstaller(const UpdateInfo& info, const std::filesystem::path& path,
                              std::atomic<std::uint64_t>* bytes);

// SHA-256 of `data` as 64 lower-case hexadecimal digits; empty when hashing fails.
std::string Sha256Hex(std::string_view data);

}  // namespace orvane
