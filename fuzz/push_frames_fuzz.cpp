// The push-notification websocket as its server can drive it: the whole answer to the upgrade
// request and the frames after it, over a real loopback connection, read by the websocket client
// and turned into notifications the way the push thread does (with the session message an OFFER
// exchange acknowledges). The input is everything the server sends before it closes; each
// "{accept}" in it becomes the Sec-WebSocket-Accept value the request asks for, so the fuzzer
// starts past the handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <json-c/json.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "platform/websocket_client.h"
#include "services/push_websocket.h"
#include "services/session_message.h"

using namespace orvane::platform;

namespace {

std::string AcceptFor(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A loopback server that answers each connection with the current input, then closes it.
class Server {
 public:
  Server() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Run(); }).detach();
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/np/pushNotification"; }

  void SetAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void Run() {
    for (;;) {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;  // the fuzzer's timer
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos) return;
    const std::size_t start = at + name.size();
    const std::string accept = AcceptFor(request.substr(start, request.find("\r\n", start) - start));
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      answer = answer_;
    }
    for (std::size_t pos = 0; (pos = answer.find("{accept}", pos)) != std::string::npos; pos += accept.size())
      answer.replace(pos, 8, accept);
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // The client reads to the end before it closes; waiting for that keeps the end orderly.
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0 || (n < 0 && errno == EINTR);) {
    }
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

// The push thread's handling of one text or binary frame.
void Notify(KestrinLog* log, json_tokener* tok, const char* payload, std::size_t len) {
  KestrinHolepunchNotification* node = nullptr;
  if (!kestrin_push_frame_notification(log, tok, payload, len, &node) || !node) return;
  if (node->type == KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED) {
    if (json_object* message_json = kestrin_session_message_get_payload(log, node->json)) {
      KestrinHolepunchMessage* message = nullptr;
      kestrin_session_message_parse(log, message_json, &message);
      kestrin_session_message_free(message);
      json_object_put(message_json);
    }
  }
  json_object_put(node->json);
  free(node->raw);
  free(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  KestrinLog* log = fuzz::QuietLibraryLog();
  server.SetAnswer(std::string(reinterpret_cast<const char*>(data), size));

  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  quillon_ws_set_url(curl, server.Url().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  QuillonWs* ws = nullptr;
  long status = 0;
  if (quillon_ws_connect(curl, nullptr, &ws, &status) == CURLE_OK) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock);
    json_tokener* tok = json_tokener_new();
    // The push thread's frame buffer.
    std::string buffer(KESTRIN_PUSH_FRAME_BUFFER_SIZE, '\0');
    for (;;) {
      std::size_t len = 0;
      int flags = 0;
      const CURLcode code = quillon_ws_recv(ws, buffer.data(), buffer.size(), &len, &flags);
      if (code == CURLE_AGAIN) {
        pollfd pfd{sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, 10000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        continue;
      }
      if (code != CURLE_OK) break;
      fuzz::Check(len <= buffer.size());
      if (flags & QUILLON_WS_CLOSE) break;
      if (flags & (QUILLON_WS_TEXT | QUILLON_WS_BINARY)) Notify(log, tok, buffer.data(), len);
    }
    json_tokener_free(tok);
    quillon_ws_free(ws);
  }
  curl_easy_cleanup(curl);
  return 0;
}
