// A gateway's UPnP answers as far as this side reads them: discovery finds the gateway through the
// local SSDP daemon, fetches its device description, asks its connection status and external
// address (miniupnpc's parsers), then the engine reads the address and maps a port. The gateway
// is a loopback HTTP server answering with the input's pieces.
//
// Input: a status byte (bit n set: answer n is an HTTP 500), then pieces as in datagram_input.h:
// the device description, the status answer, the external address answer, the mapping answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/datagram_input.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "services/upnp.h"

namespace {

int Listen(int family, const sockaddr* addr, socklen_t len) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, addr, len) != 0 || listen(fd, 16) != 0) std::abort();
  return fd;
}

// The answers of the current input, read by the server threads.
struct Script {
  std::mutex mutex;
  std::vector<std::string> answers;
  std::uint8_t failing = 0;
};
Script script;

bool ReadRequest(int c, std::string* request) {
  char buf[4096];
  for (;;) {
    std::size_t head_end = request->find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      std::size_t at = request->find("Content-Length:");
      if (at == std::string::npos) at = request->find("content-length:");
      if (at != std::string::npos && at < head_end) length = std::strtoul(request->c_str() + at + 15, nullptr, 10);
      if (request->size() >= head_end + 4 + length) return true;
    }
    pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request->append(buf, static_cast<std::size_t>(n));
  }
}

void Http(int fd) {
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    if (ReadRequest(c, &request)) {
      int index = 4;
      if (request.compare(0, 4, "GET ") == 0) index = 0;
      else if (request.find("#GetStatusInfo") != std::string::npos) index = 1;
      else if (request.find("#GetExternalIPAddress") != std::string::npos) index = 2;
      else if (request.find("#AddPortMapping") != std::string::npos) index = 3;
      std::string body;
      bool fail = true;
      {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (index < static_cast<int>(script.answers.size())) {
          body = script.answers[index];
          fail = script.failing & (1u << index);
        }
      }
      std::string reply = std::string(fail ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 200 OK") +
                          "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(c);
  }
}

// The local SSDP daemon: one gateway, at the HTTP server's description.
void Ssdp(int fd, std::string location) {
  auto put = [](std::string& out, const std::string& s) {
    out.push_back(static_cast<char>(s.size()));
    out += s;
  };
  std::string answer(1, '\1');
  put(answer, location);
  put(answer, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  put(answer, "uuid:fuzz-igd::urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[512];
    pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1 && recv(c, buf, sizeof buf, 0) > 0)
      (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
}

// Started once: the servers live as long as the process.
const char* SsdpPath() {
  static std::string path = [] {
    sockaddr_in http = {};
    http.sin_family = AF_INET;
    http.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int http_fd = Listen(AF_INET, reinterpret_cast<sockaddr*>(&http), sizeof http);
    socklen_t len = sizeof http;
    getsockname(http_fd, reinterpret_cast<sockaddr*>(&http), &len);
    std::thread(Http, http_fd).detach();

    const std::string socket_path = (fuzz::ScratchFolder() / "ssdp.sock").string();
    sockaddr_un unix_addr = {};
    unix_addr.sun_family = AF_UNIX;
    std::snprintf(unix_addr.sun_path, sizeof unix_addr.sun_path, "%s", socket_path.c_str());
    int ssdp_fd = Listen(AF_UNIX, reinterpret_cast<sockaddr*>(&unix_addr), sizeof unix_addr);
    std::thread(Ssdp, ssdp_fd, "http://127.0.0.1:" + std::to_string(ntohs(http.sin_port)) + "/desc.xml").detach();
    return socket_path;
  }();
  return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.failing = data[0];
    script.answers.clear();
    for (const std::vector<std::uint8_t>& piece : fuzz::SplitDatagrams(data + 1, size - 1, 4))
      script.answers.emplace_back(piece.begin(), piece.end());
  }
  KestrinLog* log = fuzz::QuietLibraryLog();
  KestrinMutex mutex;
  KestrinCond cond;
  kestrin_mutex_init(&mutex);
  kestrin_cond_init(&cond);
  KestrinHolepunchUpnp upnp;
  kestrin_holepunch_upnp_init(&upnp, log, &mutex, &cond);
  kestrin_holepunch_upnp_set_discovery_socket(&upnp, SsdpPath());
  upnp.data = static_cast<IGDdatas*>(std::calloc(1, sizeof(IGDdatas)));
  upnp.urls = static_cast<UPNPUrls*>(std::calloc(1, sizeof(UPNPUrls)));
  if (kestrin_upnp_get_valid_igd(log, &upnp) == KESTRIN_ERR_SUCCESS) {
    char address[KESTRIN_UPNP_ADDR_SIZE];
    if (kestrin_upnp_get_external_address(log, upnp.urls, upnp.data, address))
      fuzz::Check(std::memchr(address, '\0', sizeof address) != nullptr);
    kestrin_upnp_add_mapping(log, &upnp, 9296, 9296);
  }
  if (upnp.urls) FreeUPNPUrls(upnp.urls);
  std::free(upnp.urls);
  std::free(upnp.data);
  kestrin_cond_fini(&cond);
  kestrin_mutex_fini(&mutex);
  return 0;
}
