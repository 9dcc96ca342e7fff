// The browser's side of the DevTools pipe, as a browser (or a page script through the bindings)
// can write it: the input goes down the pipe the browser host reads, after the host has created
// its page, and every message it holds is dispatched as the browser's would be. The messages it
// makes the host act on (requests for the virtual host, navigations, new windows, bindings) reach
// their handlers on the main thread.
//
// The "browser" is a script that joins the host's pipe to two FIFOs of this process: one carries
// the host's commands (answered here as the browser would), the other this process's messages.
// Before each input the page's execution context is made anew, so that the bindings are heard. A
// file outside the served folder (and a link to it inside) must never be served.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "platform/webview.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace orvane::platform;

constexpr const char* kTarget = "T1";
constexpr const char* kSession = "S1";
constexpr const char* kSecret = "{\"secret\":\"not-for-the-page\"}";

std::string Base64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

class FakeBrowser {
 public:
  FakeBrowser() {
    const fs::path folder = fuzz::ScratchFolder();
    const fs::path commands = folder / "commands", answers = folder / "answers";
    if (mkfifo(commands.c_str(), 0600) != 0 || mkfifo(answers.c_str(), 0600) != 0) std::abort();
    // Read and write ends of our own, so that neither open waits for the script.
    commands_ = open(commands.c_str(), O_RDWR | O_CLOEXEC);
    answers_ = open(answers.c_str(), O_RDWR | O_CLOEXEC);
    if (commands_ < 0 || answers_ < 0) std::abort();
    const fs::path script = folder / "browser";
    std::ofstream(script) << "#!/bin/sh\ncat <&3 >'" << commands.string() << "' &\nexec cat '" << answers.string()
                          << "' >&4\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(folder / "ui" / "sub");
    std::ofstream(folder / "ui" / "index.html") << "<!doctype html><p>page</p>";
    std::ofstream(folder / "ui" / "sub" / "style.css") << "p { color: red }";
    // Outside the served folder, also behind a link inside it: its text must never be served.
    std::ofstream(folder / "secret.json") << kSecret;
    fs::create_symlink(folder / "secret.json", folder / "ui" / "link.json");
    reader_ = std::thread([this] { AnswerCommands(); });
    reader_.detach();

    WebViewRuntime runtime;
    runtime.browserPath = script.string();
    runtime.headless = true;
    std::shared_ptr<WebViewEnvironment> env;
    bool envDone = false;
    if (CreateWebViewEnvironment(runtime, folder / "profile",
                                 [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                                   envDone = true;
                                   if (r == kWebViewOk) env = std::move(e);
                                 }) != kWebViewOk)
      std::abort();
    Pump([&] { return envDone; });
    if (!env) std::abort();
    bool ctlDone = false;
    if (env->CreateController(nullptr, [&](WebViewResult r, std::shared_ptr<WebViewController> c) {
          ctlDone = true;
          if (r == kWebViewOk) controller_ = std::move(c);
        }) != kWebViewOk)
      std::abort();
    Pump([&] { return ctlDone; });
    if (!controller_) std::abort();
    webview_ = controller_->CoreWebView();
    webview_->SetVirtualHostNameToFolderMapping("quillon.app", folder / "ui");
    webview_->OnWebMessageReceived([](const std::string&) {});
    webview_->OnNavigationStarting(
        [](NavigationStartingArgs& args) { args.cancel = args.uri.find("cancel") != std::string::npos; });
    webview_->OnNewWindowRequested([](NewWindowRequestedArgs& args) { args.handled = args.uri.size() % 2 == 0; });
    webview_->OnLaunchingExternalUriScheme([](LaunchingExternalUriSchemeArgs& args) { args.cancel = true; });
    controller_->OnAcceleratorKeyPressed([](AcceleratorKeyArgs& args) { args.handled = args.virtualKey == 'Q'; });
    controller_->OnClosed([] {});
  }

  // Writes `bytes` down the host's pipe (a NUL ends the last message) and returns once the host has
  // dispatched all of it and run the events it queued.
  void Deliver(const std::string& bytes) {
    bool synced = false;
    WebViewResult syncCode = kWebViewOk;
    webview_->CallDevToolsProtocolMethod("Fuzz.sync", "{}", [&](WebViewResult code, const std::string&) {
      synced = true;
      syncCode = code;
    });
    const json cleared = {{"method", "Runtime.executionContextsCleared"}, {"sessionId", kSession}};
    const json created = {
        {"method", "Runtime.executionContextCreated"},
        {"sessionId", kSession},
        {"params",
         {{"context",
           {{"id", 1}, {"origin", "https://quillon.app"}, {"auxData", {{"frameId", kTarget}, {"isDefault", true}}}}}}}};
    Write(cleared.dump() + '\0' + created.dump() + '\0' + bytes + '\0');
    int syncId;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, std::chrono::seconds(5), [this] { return syncId_ >= 0; })) {
        RunWebViewEvents();
        std::fprintf(stderr, "sync command never came: synced %d code %x\n", synced, syncCode);
        std::abort();
      }
      syncId = syncId_;
      syncId_ = -1;
    }
    Write(json{{"id", syncId}, {"result", json::object()}}.dump() + '\0');
    Pump([&] { return synced; });
  }

 private:
  template <typename Done>
  static void Pump(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) std::abort();
      RunWebViewEvents();
      if (!done()) WaitWebViewEvents(50);
    }
  }

  void Write(const std::string& text) {
    std::lock_guard lock(writeMutex_);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(answers_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;  // the fuzzer's timer
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  // The browser's answers to the host's commands; the sync command is answered by Deliver.
  void AnswerCommands() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(commands_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\0')) != std::string::npos; buffer.erase(0, end + 1)) {
        const json command = json::parse(buffer.substr(0, end), nullptr, false);
        if (!command.is_object() || !command.contains("id")) continue;
        const int id = command["id"].get<int>();
        const std::string method = command.value("method", std::string());
        json result = json::object();
        if (method == "Fuzz.sync") {
          std::lock_guard lock(mutex_);
          syncId_ = id;
          wake_.notify_all();
          continue;
        }
        if (method == "Fetch.fulfillRequest") {
          const json& params = command["params"];
          fuzz::Check(Base64Decode(params.value("body", std::string())).find("not-for-the-page") == std::string::npos);
        }
        if (method == "Target.getTargets") result = {{"targetInfos", {{{"type", "page"}, {"targetId", kTarget}}}}};
        if (method == "Target.attachToTarget") result = {{"sessionId", kSession}};
        if (method == "Page.addScriptToEvaluateOnNewDocument") result = {{"identifier", "1"}};
        Write(json{{"id", id}, {"result", result}}.dump() + '\0');
      }
    }
  }

  int commands_ = -1, answers_ = -1;
  std::thread reader_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int syncId_ = -1;
  std::shared_ptr<WebViewController> controller_;
  std::shared_ptr<WebView> webview_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: the host's threads and the script live until the process ends.
  static FakeBrowser* browser = new FakeBrowser;
  browser->Deliver(std::string(fuzz::AsText(data, size)));
  return 0;
}
