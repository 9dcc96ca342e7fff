#include "platform/http_request.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace orvane::platform {
namespace {

constexpr char kUserAgent[] = "Quillon";

std::mutex gTrustMutex;
std::string gTrustFile;

void GlobalInit() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct CurlHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

struct Transfer {
  CURL* easy = nullptr;
  HttpResponse* response = nullptr;
  std::uint64_t maxBytes = 0;
  std::atomic<std::uint64_t>* progress = nullptr;
  bool tooLarge = false;
  // Set once the headers of the final answer are complete (not a 1xx, not a redirect being
  // followed): from then on a failure only cuts the body short.
  bool answered = false;
  bool sawLocation = false;
  // Each wait has its own limit: the clock restarts whenever bytes move either way.
  std::uint32_t idleLimitMs = 0;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool idleExpired = false;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->response->body.append(data, n);
  if (t->progress) t->progress->store(t->response->body.size());
  if (t->maxBytes != 0 && t->response->body.size() > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (StartsWithNoCase(line, "HTTP/")) {
    t->answered = false;
    t->sawLocation = false;
  } else if (StartsWithNoCase(line, "location:")) {
    t->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    const bool followed = code >= 300 && code < 400 && t->sawLocation;
    t->answered = !interim && !followed;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastActivity = now;
    return 0;
  }
  if (t->idleLimitMs != 0 &&
      now - t->lastActivity > std::chrono::milliseconds(t->idleLimitMs)) {
    t->idleExpired = true;
    return 1;
  }
  return 0;
}

// The address must be absolute http or https with a host; nothing is escaped or added.
bool SplitUrl(const std::string& url, bool* secure) {
  CURLU* parts = curl_url();
  if (!parts) return false;
  bool ok = curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    const std::string_view s(scheme);
    ok = (s == "http" || s == "https") && host[0] != '\0';
    *secure = s == "https";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parts);
  // curl accepts an address without a scheme by guessing one; an absolute address is required.
  return ok && (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://"));
}

std::string RequestFailed(long code) { return "request failed (error " + std::to_string(code) + ")"; }

}  // namespace

HttpResponse HttpRequest(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, std::uint32_t timeoutMs, std::uint64_t maxBytes,
                         std::atomic<std::uint64_t>* progress) {
  HttpResponse response;
  bool secure = false;
  if (!SplitUrl(url, &secure)) {
    response.error = "invalid url";
    return response;
  }

  // A header line is sent as it is: a line break inside one (a token from a server's answer, say)
  // would add lines of its own choosing to the request, and a NUL would cut it short unseen.
  for (const std::string& line : headers) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      response.error = "could not open request";
      return response;
    }
  }

  GlobalInit();
  CurlHandle handle;
  if (!handle.easy) {
    response.error = "could not open request";
    return response;
  }
  CURL* easy = handle.easy;

  Transfer transfer;
  transfer.easy = easy;
  transfer.response = &response;
  transfer.maxBytes = maxBytes;
  transfer.progress = progress;
  transfer.idleLimitMs = timeoutMs;

  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Redirects are followed as the system HTTP layer does by default: at most 10, and never from
  // https down to http.
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https"));
  if (timeoutMs != 0) set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs)));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  {
    std::lock_guard<std::mutex> lock(gTrustMutex);
    if (!gTrustFile.empty()) {
      set(curl_easy_setopt(easy, CURLOPT_CAINFO, gTrustFile.c_str()));
      set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    }
  }

  if (method == "GET" && body.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD" && body.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
    if (method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  // Only the caller's lines go out beyond the request line, host, agent and body length: curl's
  // own Accept and Expect lines are suppressed, and no Content-Type is invented for a body.
  bool hasAccept = false, hasExpect = false, hasContentType = false;
  for (const std::string& line : headers) {
    hasAccept = hasAccept || StartsWithNoCase(line, "accept:");
    hasExpect = hasExpect || StartsWithNoCase(line, "expect:");
    hasContentType = hasContentType || StartsWithNoCase(line, "content-type:");
    handle.headers = curl_slist_append(handle.headers, line.c_str());
  }
  if (!hasAccept) handle.headers = curl_slist_append(handle.headers, "Accept:");
  if (!hasExpect) handle.headers = curl_slist_append(handle.headers, "Expect:");
  if (!hasContentType) handle.headers = curl_slist_append(handle.headers, "Content-Type:");
  if (!handle.headers) ok = false;
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers));
  if (!ok) {
    response.error = "could not open request";
    return response;
  }

  CURLcode rc = curl_easy_perform(easy);
  if (transfer.tooLarge) {
    response.status = 0;
    response.body.clear();
    response.error = "the answer is larger than expected";
    return response;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.idleExpired) rc = CURLE_OPERATION_TIMEDOUT;
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  // A redirect that may not be followed (https down to http) is itself the answer.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) transfer.answered = true;
  if (rc != CURLE_OK && !transfer.answered) {
    response.body.clear();
    response.error = RequestFailed(rc);
    return response;
  }
  response.status = static_cast<int>(code);
  // A read that fails midway leaves the body as far as it came; the caller checks its length.
  return response;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < text.size(); ++j) {
      const auto cc = static_cast<unsigned char>(text[i + j]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      i += j;  // the lead byte and the continuation bytes that belonged to it
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += need + 1;
  }
  return out;
}

void SetHttpTrustFile(std::string path) {
  std::lock_guard<std::mutex> lock(gTrustMutex);
  gTrustFile = std::move(path);
}

}  // namespace orvane::platform
