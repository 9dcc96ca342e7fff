// ctest: LABELS browser TIMEOUT 180
// The launcher page host against real headless Chromium: the page from the "ui" folder, messages
// both ways, the user-data folder, and each way creation can fail raising the failed flag.

#include "client/ui/web_ui.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/client_log_capture.h"

namespace fs = std::filesystem;
using orvane::WebUi;

namespace {

class WebUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-webui-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ui_ = root_ / "ui";
    fs::create_directories(ui_);
    std::ofstream(ui_ / "index.html") << R"(<script>
      const w = window.chrome.webview;
      w.addEventListener('message', (e) => w.postMessage({got: e.data}));
      w.postMessage({cmd: 'ready', origin: location.origin});
      w.postMessage('bare');
    </script>)";
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    runtime_.headless = true;
    // The browser's start on a loaded machine can take longer than a user's ever does.
    runtime_.answerTimeoutMs = 120000;
  }
  void TearDown() override {
    page_.reset();
    orvane::platform::RunWebViewEvents();
    std::error_code error;  // a browser still starting may write into its folder meanwhile
    fs::remove_all(root_, error);
  }

  static bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      orvane::platform::RunWebViewEvents();
      if (done()) return true;
      orvane::platform::WaitWebViewEvents(50);
    }
    return done();
  }

  bool Create() {
    page_ = std::make_unique<WebUi>(runtime_);
    return page_->Create(&window_, ui_, [this](const std::string& text) {
      EXPECT_EQ(std::this_thread::get_id(), main_);
      messages_.push_back(text);
    }, [](int, bool, bool, bool) { return false; });
  }

  bool Received(const std::string& text) {
    return std::find(messages_.begin(), messages_.end(), text) != messages_.end();
  }

  fs::path root_, ui_;
  orvane::platform::WebViewRuntime runtime_;
  orvane::platform::NativeWindow window_;  // never opened: headless pages need no real window
  std::unique_ptr<WebUi> page_;
  std::vector<std::string> messages_;
  std::thread::id main_ = std::this_thread::get_id();
  testsupport::ClientLogCapture log_;
};

TEST_F(WebUiTest, ShowsThePageAndCarriesMessagesBothWays) {
  ASSERT_TRUE(Create());
  ASSERT_TRUE(PumpUntil([&] { return Received(R"({"cmd":"ready","origin":"https://launcher.quillon"})"); },
                        runtime_.answerTimeoutMs))
      << ::testing::PrintToString(messages_) << log_.All();
  EXPECT_TRUE(page_->webview != nullptr);
  EXPECT_FALSE(page_->failed);
  EXPECT_EQ(log_.Count("Launcher UI started"), 1);
  // A bare string arrives as a JSON string literal, quotes and all.
  EXPECT_TRUE(PumpUntil([&] { return Received("\"bare\""); }));
  EXPECT_TRUE(fs::is_directory(root_ / "config" / "Quillon" / "WebView2"));

  page_->Post(R"({"type":"state","state":{"version":"1.0.0"}})");
  EXPECT_TRUE(PumpUntil([&] { return Received(R"({"got":{"type":"state","state":{"version":"1.0.0"}}})"); }));

  // A second Create while the page exists changes nothing.
  const int generation = page_->generation;
  EXPECT_TRUE(page_->Create(&window_, ui_, {}, {}));
  EXPECT_EQ(page_->generation, generation);
  EXPECT_TRUE(page_->onMessage != nullptr);
}

TEST_F(WebUiTest, ADestroyedPageIgnoresItsLateCompletions) {
  ASSERT_TRUE(Create());
  page_->Destroy();
  PumpUntil([] { return false; }, 4000);
  EXPECT_EQ(page_->webview, nullptr);
  EXPECT_EQ(page_->controller, nullptr);
  EXPECT_FALSE(page_->failed);
  EXPECT_EQ(log_.Count("Launcher UI started"), 0);
}

TEST_F(WebUiTest, EachCreationFailureRaisesTheFailedFlag) {
  // No index.html.
  fs::remove(ui_ / "index.html");
  EXPECT_FALSE(Create());
  EXPECT_TRUE(page_->failed);
  EXPECT_EQ(page_->window, nullptr);
  EXPECT_EQ(log_.Count("Launcher UI files missing (" + ui_.string() + ")"), 1);
  std::ofstream(ui_ / "index.html") << "<p>x</p>";

  // No browser program.
  runtime_.browserPath = (root_ / "none").string();
  EXPECT_FALSE(Create());
  EXPECT_TRUE(page_->failed);
  EXPECT_EQ(page_->window, nullptr);
  EXPECT_EQ(log_.Count("Launcher UI: WebView2 runtime not installed (0x80070002)"), 1);

  // A browser that ends at once.
  fs::path fake = root_ / "fake-browser";
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  runtime_.browserPath = fake.string();
  EXPECT_TRUE(Create());
  EXPECT_FALSE(page_->failed);
  EXPECT_TRUE(PumpUntil([&] { return page_->failed; }));
  EXPECT_EQ(log_.Count("Launcher UI: WebView2 runtime unavailable (0x8007006d)"), 1);

  // A browser that answers its start-up check and then ends.
  std::ofstream(fake) << "#!/bin/sh\nhead -c 1 <&3 >/dev/null\nprintf '{\"id\":1,\"result\":{}}\\0' >&4\nsleep 1\n";
  EXPECT_TRUE(Create());
  EXPECT_TRUE(PumpUntil([&] { return page_->failed; }));
  EXPECT_EQ(log_.Count("Launcher UI: could not create the browser (0x8007006d)"), 1);
  EXPECT_EQ(page_->webview, nullptr);
}

}  // namespace
