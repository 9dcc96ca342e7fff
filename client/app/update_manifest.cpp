/*
 * Fetches and checks the update manifest, a small JSON document naming the newest version, its
 * installer address, checksum, size, product page and notes. FetchUpdateManifest runs one GET
 * request and passes a 200 body to ParseUpdateManifest. The parser reads each field leniently,
 * then runs the checks in a fixed order and stops at the first failure, leaving ok false and
 * naming the failure in error. ParseVersion and CompareVersions decide whether the manifest's
 * version is newer than the running one and whether the update is required. No state is kept
 * between calls.
 */
#include "client/app/update_manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "platform/http_request.h"

namespace orvane {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string StringOrEmpty(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only lower-case hex is accepted here, so ParseUpdateManifest lower-cases the published checksum
// before this check.
bool IsUsableChecksum(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

// The page is opened in the user's browser, so it must stay on the site and carry nothing that
// could break out of a quoted address.
bool IsUsablePage(const std::string& page) {
  // Space, both quote marks, angle brackets, backslash, caret, pipe and backtick; any one of them
  // sends the page to the fallback.
  static constexpr std::string_view kRefused = " \"'<>\\^|`";
  return StartsWith(page, kUpdateSitePrefix) && page.size() <= kMaxPageBytes &&
         page.find_first_of(kRefused) == std::string::npos;
}

}  // namespace

// "1.20.3" gives {1, 20, 3}. "", ".1", "1.", "1..2" and "v1" each give an empty list, because a
// dot must have digits on both sides and any other character is refused.
std::vector<std::uint32_t> ParseVersion(const std::string& text) {
  if (text.empty() || text.size() > 32) return {};
  std::vector<std::uint32_t> parts;
  std::uint32_t value = 0;
  int digits = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      // At most six digits per component, so a value stays below 10^6 and cannot overflow the
      // 32-bit part.
      if (++digits > 6) return {};
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    } else if (c == '.') {
      if (digits == 0) return {};
      parts.push_back(value);
      value = 0;
      digits = 0;
    } else {
      return {};
    }
  }
  if (digits == 0) return {};
  parts.push_back(value);
  return parts;
}

// An unparsable text yields an empty list and so compares as all zeros. "1.2" equals "1.2.0", and
// "1.10" is newer than "1.9" because components compare as numbers, not as text.
int CompareVersions(const std::string& a, const std::string& b) {
  const std::vector<std::uint32_t> va = ParseVersion(a);
  const std::vector<std::uint32_t> vb = ParseVersion(b);
  const std::size_t n = std::max(va.size(), vb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < va.size() ? va[i] : 0;
    const std::uint32_t y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsAllowedInstallerUrl(const std::string& url, bool allowLocal) {
  if (url.size() < 16 || url.size() > 300) return false;
  if (!StartsWith(url, kUpdateSitePrefix) && !(allowLocal && StartsWith(url, kLoopbackInstallerPrefix))) return false;
  // Only letters, digits, '-', '.', '/', ':' and '_' pass, so a query, a percent escape or a space
  // rejects the address.
  const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
    return IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
  return plain && url.find("..") == std::string::npos && EndsWith(url, ".exe");
}

UpdateInfo ParseUpdateManifest(const std::string& body, const std::string& runningVersion, bool allowLocal) {
  UpdateInfo info;
  // With exceptions off, malformed input parses to a discarded value, which fails the object test
  // below rather than throwing.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false,
                                                   /*ignore_comments=*/false);
  if (!doc.is_object()) {
    info.error = "not a JSON object";
    return info;
  }

  info.version = StringOrEmpty(doc, "version");
  info.url = StringOrEmpty(doc, "url");
  info.sha256 = StringOrEmpty(doc, "sha256");
  info.page = StringOrEmpty(doc, "page");
  // A negative, fractional or non-numeric size leaves size at 0, which then fails the size check.
  if (auto it = doc.find("size"); it != doc.end() && it->is_number_unsigned()) info.size = it->get<std::uint64_t>();
  for (char& c : info.sha256) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // The checks run in this order, and only the first failure is reported.
  if (ParseVersion(info.version).empty()) {
    info.error = "no usable version";
    return info;
  }
  if (!IsAllowedInstallerUrl(info.url, allowLocal)) {
    info.error = std::string("the installer address is not on ") + kUpdateSiteHost;
    return info;
  }
  if (!IsUsableChecksum(info.sha256)) {
    info.error = "no usable checksum";
    return info;
  }
  if (info.size == 0 || info.size > kMaxInstallerSize) {
    info.error = "no usable size";
    return info;
  }

  // A bad page is replaced, not fatal, because the installer checks have already passed.
  if (!IsUsablePage(info.page)) info.page = kDefaultProductPage;

  // Non-string entries are skipped. Each text is cut to kMaxNoteBytes bytes, empty texts are
  // dropped without counting, and at most kMaxNotes are kept.
  if (auto it = doc.find("notes"); it != doc.end() && it->is_array()) {
    for (const nlohmann::json& note : *it) {
      if (info.notes.size() >= kMaxNotes) break;
      if (!note.is_string()) continue;
      std::string text = note.get<std::string>();
      if (text.size() > kMaxNoteBytes) text.resize(kMaxNoteBytes);
      if (!text.empty()) info.notes.push_back(std::move(text));
    }
  }

  const std::string requiredBelow = StringOrEmpty(doc, "required_below");
  info.available = CompareVersions(info.version, runningVersion) > 0;
  // Running "1.0.0" against version "1.2" with required_below "1.1" gives available and required.
  // A missing or unparsable required_below never makes an update required.
  info.required = info.available && !ParseVersion(requiredBelow).empty() &&
                  CompareVersions(runningVersion, requiredBelow) < 0;
  info.ok = true;
  return info;
}

UpdateInfo FetchUpdateManifest(const std::string& url, const std::string& runningVersion, bool allowLocal) {
  const platform::HttpResponse response =
      platform::HttpRequest("GET", url, {"Accept: application/json"}, "", kManifestTimeoutMs, kManifestSizeLimit, nullptr);
  if (response.status == 200) return ParseUpdateManifest(response.body, runningVersion, allowLocal);
  UpdateInfo info;
  // A status of 0 means the request got no answer, so the transport's own error text is used
  // instead.
  info.error = response.status != 0 ? "the server answered " + std::to_string(response.status) : response.error;
  return info;
}

}  // namespace orvane
