// ctest: LABELS browser TIMEOUT 300
// The PSN sign-in window in real headless Chromium against a loopback OAuth server with a test
// certificate: the authorization page redirects with a code (https and the presence client's own
// scheme, also where the page itself goes there), the code reaches the callback once, after the
// window is gone, and the code exchange completes against the same server; closing the window,
// look-alike redirect addresses and browsers that cannot start end as they should.

#include "client/ui/psn_login_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/psn/psn_presence_auth.h"
#include "client/psn/psn_remote_play_auth.h"
#include "tests/psn/psn_test_peer.h"
#include "tests/ui/browser_test_support.h"

namespace fs = std::filesystem;
using uitest::PumpUntil;
using orvane::PsnLoginWindow;
using testsupport::HttpReply;
using testsupport::HttpRequest;

namespace {

class PsnLoginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-signin-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    runtime_.headless = true;
    runtime_.extraArgs = {uitest::TrustedKeyArgument(orvane::psntest::Pki().tls())};
    orvane::PsnConfig config = orvane::CurrentPsnConfig();
    config.redirectHost = "redirect.quillon.test";
    orvane::SetPsnConfig(config);
  }
  void TearDown() override {
    window_.reset();
    orvane::platform::RunWebViewEvents();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  // Opens the window; every callback is recorded with whether the window was still there.
  bool Open(const std::string& url, const std::string& redirect) {
    if (!window_) window_ = std::make_unique<PsnLoginWindow>(runtime_);
    return window_->Open(nullptr, url, redirect, [this](const std::string& code, const std::string& error) {
      results_.push_back({code, error});
      openDuringCallback_ = window_->IsOpen() || window_->controller != nullptr;
      EXPECT_EQ(std::this_thread::get_id(), main_);
    });
  }

  // Waits for the first result, then a moment more to see that no second one follows. A fatal
  // failure when none came: callers wrap it in ASSERT_NO_FATAL_FAILURE so that the test ends there.
  void WaitForResult() {
    ASSERT_TRUE(PumpUntil([&] { return !results_.empty(); })) << "no result";
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(results_.size(), 1u);
    EXPECT_FALSE(openDuringCallback_);
    EXPECT_FALSE(window_->IsOpen());
  }

  fs::path root_;
  orvane::platform::WebViewRuntime runtime_;
  std::unique_ptr<PsnLoginWindow> window_;
  std::vector<std::pair<std::string, std::string>> results_;
  bool openDuringCallback_ = true;
  std::thread::id main_ = std::this_thread::get_id();
};

TEST(PsnLoginWindowRules, RedirectTestAndPlacement) {
  struct Case {
    const char* uri;
    const char* prefix;
    bool redirect;
  } cases[] = {
      {"https://redirect.quillon.test/remoteplay/redirect?code=a", "https://redirect.quillon.test/remoteplay/redirect", true},
      {"https://redirect.quillon.test.evil.example/remoteplay/redirect?code=a",
       "https://redirect.quillon.test/remoteplay/redirect", false},
      {"com.scee.psxandroid.scecompcall://redirect?code=a", "com.scee.psxandroid.scecompcall://redirect", true},
      {"com.scee.psxandroid.scecompcall://redirect/?code=a", "com.scee.psxandroid.scecompcall://redirect", true},
      {"com.scee.psxandroid.scecompcall://redirect", "com.scee.psxandroid.scecompcall://redirect", true},
      {"com.scee.psxandroid.scecompcall://redirect.evil.example?code=a", "com.scee.psxandroid.scecompcall://redirect",
       false},
      {"com.scee.psxandroid.scecompcall://redirector?code=a", "com.scee.psxandroid.scecompcall://redirect", false},
      {"COM.scee.psxandroid.scecompcall://redirect?code=a", "com.scee.psxandroid.scecompcall://redirect", false},
      {"https://anything.example/", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PsnLoginWindow::IsRedirect(c.uri, c.prefix), c.redirect) << c.uri;

  using orvane::platform::WindowRect;
  EXPECT_EQ(PsnLoginWindow::Placement(WindowRect{0, 0, 1920, 1040}, 96), (WindowRect{700, 140, 520, 760}));
  EXPECT_EQ(PsnLoginWindow::Placement(WindowRect{0, 0, 2560, 1400}, 144), (WindowRect{890, 130, 780, 1140}));
  // A work area lower than the window: exactly as high, from its top.
  EXPECT_EQ(PsnLoginWindow::Placement(WindowRect{100, 30, 1280, 700}, 96), (WindowRect{480, 30, 520, 700}));
  EXPECT_EQ(PsnLoginWindow::Placement(WindowRect{0, 0, 1024, 768}, 0).width, 520);
}

TEST_F(PsnLoginWindowTest, HttpsRedirectDeliversTheCodeOnceAndTheExchangeCompletes) {
  orvane::psntest::PsnTestPeer peer([](const HttpRequest& r) {
    if (r.path.rfind("/2.0/oauth/authorize", 0) == 0) {
      return uitest::Redirect(orvane::PsnRemotePlayRedirect() + "?code=RP-CODE-1&state=x");
    }
    if (r.method == "POST") return orvane::psntest::Reply(200, R"({"access_token":"tok-1","refresh_token":"ref-1","expires_in":1200})");
    return orvane::psntest::Reply(200, R"({"user_id":"1"})");
  });
  orvane::PsnConfig config = orvane::CurrentPsnConfig();
  config.redirectHost = "redirect.quillon.test";
  orvane::SetPsnConfig(config);

  ASSERT_TRUE(Open(orvane::PsnRemotePlayAuthorizeUrl("00ff"), orvane::PsnRemotePlayRedirect()));
  EXPECT_TRUE(window_->IsOpen());
  // A second opening while the window is open keeps the first callback.
  bool secondCalled = false;
  EXPECT_TRUE(window_->Open(nullptr, "https://elsewhere.invalid/", "x", [&](auto&, auto&) { secondCalled = true; }));
  ASSERT_NO_FATAL_FAILURE(WaitForResult());
  EXPECT_EQ(results_[0], std::make_pair(std::string("RP-CODE-1"), std::string()));
  EXPECT_FALSE(secondCalled);
  const auto requests = peer.Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_NE(requests[0].path.find("&duid=00ff"), std::string::npos);

  // The code exchange against the same server.
  orvane::PsnAccount account;
  EXPECT_EQ(orvane::PsnRemotePlayExchangeCode(results_[0].first, account), "");
  EXPECT_EQ(account.access_token, "tok-1");
  EXPECT_EQ(account.account_id, "AQAAAAAAAAA=");
  EXPECT_TRUE(fs::is_directory(root_ / "config" / "Quillon" / "WebView2" / "SignIn"));
}

TEST_F(PsnLoginWindowTest, CustomSchemeRedirectDeliversThePresenceCode) {
  orvane::psntest::PsnTestPeer peer([](const HttpRequest& r) {
    if (r.path.find("/authorize") != std::string::npos) return uitest::Redirect(orvane::PsnPresenceRedirect() + "?code=PR-CODE-2");
    return orvane::psntest::Reply(200, R"({"access_token":"ptok","refresh_token":"pref","expires_in":600})");
  });
  ASSERT_TRUE(Open(orvane::PsnPresenceAuthorizeUrl(), orvane::PsnPresenceRedirect()));
  ASSERT_NO_FATAL_FAILURE(WaitForResult());
  EXPECT_EQ(results_[0], std::make_pair(std::string("PR-CODE-2"), std::string()));
  orvane::PsnAccount account;
  EXPECT_EQ(orvane::PsnPresenceExchangeCode(results_[0].first, account), "");
  EXPECT_EQ(account.presence_refresh_token, "pref");
}

// The authorization page itself goes to the presence client's scheme (no server redirect, so no
// request the browser could hold): by script, by a link the user clicks, by a refresh, by a form.
// A look-alike address goes first where a row has one; the real redirect follows it a second later
// (or by a second click), and only its code may come back.
// A look-alike the user clicks is handed to the system, and the browser may first ask whether to
// open it: Chromium 156 shows its own modal prompt ("Open xdg-open?") over the page, and mouse input
// waits behind it until the user answers. The click on the real link after it is therefore made by
// the page's script as a user gesture, which such a prompt does not hold back.
TEST_F(PsnLoginWindowTest, NavigationsThePageStartsToTheCustomSchemeDeliverTheCode) {
  const std::string real = orvane::PsnPresenceRedirect() + "?code=GOOD";
  const std::string lookAlike = orvane::PsnPresenceRedirect() + ".evil.example/?code=STOLEN";
  const std::string link = "<a style='display:block;height:40px' id='%ID%' href='%URL%'>sign in</a>";
  auto linkTo = [&](const std::string& id, const std::string& url) {
    std::string html = link;
    html.replace(html.find("%ID%"), 4, id);
    html.replace(html.find("%URL%"), 5, url);
    return html;
  };
  struct Click {
    std::string id;
    bool mouse;  // the mouse, as the user clicks; otherwise the element's click() as a user gesture
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<Click> clicks;  // elements clicked in turn, a second apart
  } cases[] = {
      {"script", "<script>location.href = '" + real + "';</script>", {}},
      {"link", linkTo("real", real), {{"real", true}}},
      {"refresh", "<meta http-equiv='refresh' content='0;url=" + real + "'>", {}},
      {"form",
       "<form id='f' action='" + orvane::PsnPresenceRedirect() +
           "'><input name='code' value='GOOD'></form><script>document.getElementById('f').submit();</script>",
       {}},
      {"script after a look-alike",
       "<script>location.href = '" + lookAlike + "'; setTimeout(() => { location.href = '" + real +
           "'; }, 1000);</script>",
       {}},
      {"link after a look-alike", linkTo("fake", lookAlike) + linkTo("real", real), {{"fake", true}, {"real", false}}},
  };

  orvane::psntest::PsnTestPeer peer;
  const uitest::Pump pump = [](const std::function<bool()>& done) { return PumpUntil(done); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SetHandler([page = c.body](const HttpRequest& r) {
      testsupport::HttpReply reply = orvane::psntest::Reply(404, "{}");
      if (r.path.find("/authorize") == std::string::npos) return reply;
      reply.status = 200;
      reply.content_type = "text/html; charset=utf-8";
      reply.body = "<!doctype html><html><body>" + page + "</body></html>";
      return reply;
    });
    results_.clear();
    openDuringCallback_ = true;
    ASSERT_TRUE(Open(orvane::PsnPresenceAuthorizeUrl(), orvane::PsnPresenceRedirect()));
    for (std::size_t i = 0; i < c.clicks.size(); ++i) {
      ASSERT_TRUE(PumpUntil([&] { return window_->webview != nullptr; }));
      const std::string find = "document.getElementById('" + c.clicks[i].id + "')";
      ASSERT_TRUE(PumpUntil([&] { return uitest::EvalInPage(*window_->webview, "!!" + find, pump) == true; }));
      if (c.clicks[i].mouse) {
        uitest::ClickElement(*window_->webview, find, pump);
      } else {
        uitest::CallDevTools(*window_->webview, "Runtime.evaluate",
                             {{"expression", find + ".click()"}, {"userGesture", true}}, pump);
      }
      if (i + 1 < c.clicks.size()) {
        PumpUntil([&] { return !results_.empty(); }, 1000);
        ASSERT_TRUE(results_.empty()) << results_[0].first;
      }
    }
    ASSERT_NO_FATAL_FAILURE(WaitForResult());
    EXPECT_EQ(results_[0], std::make_pair(std::string("GOOD"), std::string()));
  }
}

TEST_F(PsnLoginWindowTest, ARedirectWithoutACodeSaysSo) {
  orvane::psntest::PsnTestPeer peer([](const HttpRequest&) {
    return uitest::Redirect(orvane::PsnPresenceRedirect() + "?error=access_denied&code=");
  });
  ASSERT_TRUE(Open(orvane::PsnPresenceAuthorizeUrl(), orvane::PsnPresenceRedirect()));
  ASSERT_NO_FATAL_FAILURE(WaitForResult());
  EXPECT_EQ(results_[0], std::make_pair(std::string(), std::string(PsnLoginWindow::kNoCode)));
}

TEST_F(PsnLoginWindowTest, ALookAlikeRedirectIsNotTakenAndClosingCancels) {
  orvane::psntest::PsnTestPeer peer([](const HttpRequest& r) {
    if (r.path.find("/authorize") != std::string::npos) {
      return uitest::Redirect(orvane::PsnPresenceRedirect() + ".evil.example/?code=STOLEN");
    }
    return orvane::psntest::Reply(404, "{}");
  });
  ASSERT_TRUE(Open(orvane::PsnPresenceAuthorizeUrl(), orvane::PsnPresenceRedirect()));
  ASSERT_TRUE(PumpUntil([&] { return peer.Count() >= 1; }));
  PumpUntil([&] { return !results_.empty(); }, 2000);
  EXPECT_TRUE(results_.empty());
  ASSERT_TRUE(window_->IsOpen());
  ASSERT_TRUE(PumpUntil([&] { return window_->webview != nullptr; }));

  // The user closes the window. The page's session refuses a close while the browser swaps the
  // page the failed look-alike load left ("Not attached to an active page"): the close is asked
  // again, as a user presses it again. Should the cancel not come, the browser's last answer to
  // the close says whether the close itself was refused.
  // An answer may come after a failed wait has ended the test: it is kept where it outlives it.
  struct CloseAnswer {
    bool came = false;
    bool refused = false;
    std::string text = "none";
  };
  auto closeAnswer = std::make_shared<CloseAnswer>();
  const auto askToClose = [&] {
    *closeAnswer = CloseAnswer{};
    window_->webview->CallDevToolsProtocolMethod(
        "Page.close", "{}", [closeAnswer](orvane::platform::WebViewResult code, const std::string& text) {
          closeAnswer->came = true;
          closeAnswer->refused = code == orvane::platform::kWebViewFailed;
          closeAnswer->text = std::to_string(code) + " " + text;
        });
  };
  askToClose();
  for (int refusals = 0; refusals < 20; ++refusals) {
    PumpUntil([&] { return !results_.empty() || (closeAnswer->came && closeAnswer->refused); });
    if (!results_.empty() || !closeAnswer->refused || !window_->webview) break;
    PumpUntil([] { return false; }, 250);
    askToClose();
  }
  ASSERT_NO_FATAL_FAILURE(WaitForResult()) << "the browser's answer to the close: " << closeAnswer->text;
  EXPECT_EQ(results_[0], std::make_pair(std::string(), std::string(PsnLoginWindow::kCancelled)));
}

TEST_F(PsnLoginWindowTest, ClosingTheClientEndsTheWindowWithoutACallback) {
  orvane::psntest::PsnTestPeer peer([](const HttpRequest&) { return orvane::psntest::Reply(200, "<p>Sign in</p>"); });
  ASSERT_TRUE(Open(orvane::PsnPresenceAuthorizeUrl(), orvane::PsnPresenceRedirect()));
  ASSERT_TRUE(PumpUntil([&] { return peer.Count() >= 1; }));
  window_->Close();
  EXPECT_FALSE(window_->IsOpen());
  PumpUntil([] { return false; }, 1000);
  EXPECT_TRUE(results_.empty());
  // A late result of the closed window changes nothing either.
  window_->Finish("late", "");
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(results_.empty());
}

TEST_F(PsnLoginWindowTest, BrowsersThatCannotStartEndTheFlowWithTheirTexts) {
  runtime_.browserPath = (root_ / "none").string();
  EXPECT_FALSE(Open("https://x.invalid/", "https://y.invalid/"));
  ASSERT_NO_FATAL_FAILURE(WaitForResult());
  EXPECT_EQ(results_.back().second, PsnLoginWindow::kNotInstalled);
  // A program that cannot be run: the system's reason.
  runtime_.browserPath = root_.string();
  window_.reset();
  results_.clear();
  EXPECT_FALSE(Open("https://x.invalid/", "https://y.invalid/"));
  ASSERT_NO_FATAL_FAILURE(WaitForResult());
  EXPECT_EQ(results_.back().second, std::string(PsnLoginWindow::kNoStart) + ": " + std::strerror(EACCES));

  // Browsers that start and then fail a step: each text says what happened.
  struct Case {
    const char* what;
    const char* script;
    std::string text;
  };
  const Case cases[] = {
      {"ends at once", "exit 0\n", PsnLoginWindow::kBrowserEnded},
      {"never answers", "sleep 30\n", PsnLoginWindow::kNoAnswer},
      {"ends while the page is made", "read -r -d '' m <&3; printf '{\"id\":1,\"result\":{}}\\0' >&4; sleep 1\n",
       PsnLoginWindow::kBrowserEnded},
      {"refuses to make the page",
       "read -r -d '' m <&3; printf '{\"id\":1,\"result\":{}}\\0' >&4\n"
       "read -r -d '' m <&3; printf '{\"id\":2,\"error\":{\"message\":\"no\"}}\\0' >&4; sleep 30\n",
       PsnLoginWindow::kNoBrowser},
  };
  const fs::path fake = root_ / "fake-browser";
  runtime_.browserPath = fake.string();
  runtime_.answerTimeoutMs = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(fake) << "#!/bin/bash\n" << c.script;
    fs::permissions(fake, fs::perms::owner_all);
    window_.reset();
    results_.clear();
    EXPECT_TRUE(Open("https://x.invalid/", "https://y.invalid/"));
    ASSERT_NO_FATAL_FAILURE(WaitForResult());
    EXPECT_EQ(results_.back().second, c.text);
  }
}

}  // namespace
