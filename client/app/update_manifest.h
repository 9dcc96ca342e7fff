#pragma once

// The update manifest: one small JSON document on the maker's download site that says which
// version is current, where its installer is and how to check it. Everything here is stateless and
// may run on any thread; the fetch runs on the update-check thread.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// The client's own version text; the start-up log line carries the same.
inline constexpr char kRunningVersion[] = "1.0.0";

// The maker's download site. Installers are only ever taken from under kUpdateSitePrefix.
inline constexpr char kUpdateSiteHost[] = "downloads.quillon.app";
inline constexpr char kUpdateSitePrefix[] = "https://downloads.quillon.app/";
inline constexpr char kDefaultManifestUrl[] = "https://downloads.quillon.app/downloads/quillon.json";
inline constexpr char kDefaultProductPage[] = "https://downloads.quillon.app/quillon";
// Accepted for installers only when local addresses are allowed (bench mode).
inline constexpr char kLoopbackInstallerPrefix[] = "http://127.0.0.1:";

inline constexpr std::uint64_t kManifestSizeLimit = 65536;
inline constexpr std::uint32_t kManifestTimeoutMs = 10000;
inline constexpr std::uint64_t kMaxInstallerSize = 268435456;  // 256 MiB
inline constexpr std::size_t kMaxNotes = 6;
inline constexpr std::size_t kMaxNoteBytes = 200;
inline constexpr std::size_t kMaxPageBytes = 200;

// The result of one update check. The App keeps one; the download thread works on a copy.
struct UpdateInfo {
  bool ok = false;         // fetched and passed every check
  bool available = false;  // the manifest's version is newer than the running one
  bool required = false;   // the running version is below "required_below"; implies available
  std::string version;     // as published
  std::string url;         // installer address
  std::string sha256;      // 64 lower-case hexadecimal digits
  std::string page;        // product page for this version
  std::uint64_t size = 0;  // installer size in bytes, 1 to kMaxInstallerSize
  std::vector<std::string> notes;
  std::string error;       // why ok is false; empty when ok
};

// Fetches the manifest at `url` and checks it; blocks for at most the manifest time-out.
UpdateInfo FetchUpdateManifest(const std::string& url, const std::string& runningVersion, bool allowLocal);
// Checks one manifest document; never throws.
UpdateInfo ParseUpdateManifest(const std::string& body, const std::string& runningVersion, bool allowLocal);
// True only for an address this client will download an installer from.
bool IsAllowedInstallerUrl(const std::string& url, bool allowLocal);
// Components of a version text, most significant first; empty for a text that is not a version.
std::vector<std::uint32_t> ParseVersion(const std::string& text);
// -1 when a is older than b, 0 when equal, 1 when newer; missing components count as 0.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace orvane
