// ctest: LABELS browser TIMEOUT 600
// The two PSN sign-ins as the user starts them, with the real sign-in window in headless Chromium
// and a loopback OAuth server: their guards, notices and task slots, the device-uid question off
// the main thread, and the presence account copied when the code arrives.

#include "client/ui/sign_in_flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "client/psn/psn_presence_auth.h"
#include "client/psn/psn_remote_play_auth.h"
#include "tests/psn/psn_test_peer.h"
#include "tests/ui/browser_test_support.h"

namespace fs = std::filesystem;
using uitest::PumpUntil;
using orvane::PsnAccount;
using orvane::SignInFlow;
using orvane::SignInResult;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// A wait that takes in the sign-in browser's start and its first page: tens of seconds on a busy
// machine (its first start makes its profile).
constexpr int kBrowserStartMs = 120000;

namespace {

class SignInFlowTest : public ::testing::Test {
 protected:
  SignInFlowTest()
      : peer_([this](const HttpRequest& r) { return Answer(r); }),
        window_([] {
          orvane::platform::WebViewRuntime runtime;
          runtime.headless = true;
          runtime.extraArgs = {uitest::TrustedKeyArgument(orvane::psntest::Pki().tls())};
          return runtime;
        }()) {}

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-signinflow-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    orvane::PsnConfig config = orvane::CurrentPsnConfig();
    config.redirectHost = "redirect.quillon.test";
    orvane::SetPsnConfig(config);

    flow_.host.window = &window_;
    flow_.host.psnTask = &psnTask_;
    flow_.host.presenceTask = &presenceTask_;
    flow_.host.newDeviceUid = [this] { return uid_.get_future().get(); };
    flow_.host.currentAccount = [this] { return account_; };
    flow_.host.setNotice = [this](const std::string& text, bool error) { notices_.push_back({text, error}); };
    flow_.host.flash = [this](const std::string& text, double seconds) {
      flashes_.push_back(text);
      EXPECT_EQ(seconds, 2.0);
    };
  }
  void TearDown() override {
    try {
      uid_.set_value("");  // a question still waiting ends now
    } catch (const std::future_error&) {
    }
    window_.Close();
    orvane::platform::RunWebViewEvents();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  HttpReply Answer(const HttpRequest& r) {
    if (r.path.rfind("/2.0/oauth/authorize", 0) == 0) {
      return closeByHand_ ? orvane::psntest::Reply(200, "<p>Sign in</p>")
                          : uitest::Redirect(orvane::PsnRemotePlayRedirect() + "?code=RP-1");
    }
    if (r.path.find("/authorize") != std::string::npos) {
      return closeByHand_ ? orvane::psntest::Reply(200, "<p>Sign in</p>")
                          : uitest::Redirect(orvane::PsnPresenceRedirect() + "?code=PR-1");
    }
    if (r.method == "POST" && r.path == "/2.0/oauth/token") {
      return orvane::psntest::Reply(200, R"({"access_token":"tok","refresh_token":"ref","expires_in":1200})");
    }
    if (r.method == "POST") {
      return orvane::psntest::Reply(200, R"({"access_token":"ptok","refresh_token":"pref","expires_in":600})");
    }
    return orvane::psntest::Reply(200, R"({"user_id":"1"})");
  }

  // Closes the open sign-in window as its user would.
  void CloseByHand() {
    ASSERT_TRUE(PumpUntil([&] { return window_.webview != nullptr && peer_.Count() > 0; }, kBrowserStartMs));
    // A close that reaches the page while it is between two documents can be lost; the user
    // then closes it again.
    for (int attempt = 0; attempt < 3 && window_.IsOpen(); ++attempt) {
      window_.webview->CallDevToolsProtocolMethod("Page.close", "{}", [](auto, auto&) {});
      PumpUntil([&] { return !window_.IsOpen(); }, 10000);
    }
    ASSERT_FALSE(window_.IsOpen());
    PumpUntil([] { return false; }, 300);
  }

  fs::path root_;
  orvane::psntest::PsnTestPeer peer_;
  orvane::PsnLoginWindow window_;
  std::future<SignInResult> psnTask_, presenceTask_;
  std::promise<std::string> uid_;
  PsnAccount account_;
  bool closeByHand_ = false;
  std::vector<std::pair<std::string, bool>> notices_;
  std::vector<std::string> flashes_;
  SignInFlow flow_;  // last: it waits for its uid question before the rest goes
};

TEST_F(SignInFlowTest, RemotePlaySignInAsksTheUidOffTheMainThreadAndStartsTheExchange) {
  flow_.StartPsnLogin();
  // The engine has not answered yet, and the main thread is already back.
  EXPECT_TRUE(flow_.AwaitingDeviceUid());
  EXPECT_TRUE(flow_.Busy());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], std::make_pair(std::string("Sign in on Sony's page in the window that opened..."), false));
  flow_.StartPsnLogin();  // a second "signIn" meanwhile does nothing
  flow_.StartPresenceLogin();
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_FALSE(window_.IsOpen());

  uid_.set_value("00ff");
  ASSERT_TRUE(PumpUntil([&] { return psnTask_.valid(); }, kBrowserStartMs)) << ::testing::PrintToString(notices_);
  EXPECT_EQ(notices_.back(), std::make_pair(std::string("Finishing sign-in..."), false));
  ASSERT_GE(peer_.Requests().size(), 1u);
  EXPECT_NE(peer_.Requests()[0].path.find("&duid=00ff"), std::string::npos);

  // An exchange not yet collected keeps both sign-ins from starting again.
  flow_.StartPsnLogin();
  flow_.StartPresenceLogin();
  EXPECT_FALSE(window_.IsOpen());
  EXPECT_FALSE(flow_.AwaitingDeviceUid());
  SignInResult result = psnTask_.get();
  EXPECT_EQ(result.first, "");
  EXPECT_EQ(result.second.access_token, "tok");
  EXPECT_EQ(result.second.account_id, "AQAAAAAAAAA=");
  EXPECT_TRUE(result.second.presence_refresh_token.empty());
  EXPECT_FALSE(flow_.Busy());
}

TEST_F(SignInFlowTest, PresenceSignInCopiesTheAccountWhenTheCodeArrives) {
  account_.account_id = "AQAAAAAAAAA=";
  account_.refresh_token = "old";
  flow_.StartPresenceLogin();
  EXPECT_TRUE(window_.IsOpen());
  EXPECT_TRUE(notices_.empty());  // no notice, no uid question
  account_.refresh_token = "refreshed meanwhile";
  ASSERT_TRUE(PumpUntil([&] { return presenceTask_.valid(); }, kBrowserStartMs));
  SignInResult result = presenceTask_.get();
  EXPECT_EQ(result.first, "");
  EXPECT_EQ(result.second.refresh_token, "refreshed meanwhile");
  EXPECT_EQ(result.second.presence_refresh_token, "pref");
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(flashes_.empty());
}

TEST_F(SignInFlowTest, ClosingEitherWindowIsACancelNotAnError) {
  closeByHand_ = true;
  uid_.set_value("");  // no engine answer: the sign-in goes ahead without a uid
  flow_.StartPsnLogin();
  CloseByHand();
  EXPECT_EQ(peer_.Requests()[0].path.substr(peer_.Requests()[0].path.size() - 6), "&duid=");
  EXPECT_EQ(notices_.back(), std::make_pair(std::string("Sign-in: sign-in cancelled"), false));
  EXPECT_FALSE(psnTask_.valid());

  flow_.StartPresenceLogin();
  CloseByHand();
  EXPECT_EQ(flashes_, std::vector<std::string>({"Game detection: sign-in cancelled"}));
  EXPECT_EQ(notices_.back(), std::make_pair(std::string("Game detection sign-in: sign-in cancelled"), false));
  EXPECT_FALSE(presenceTask_.valid());
  EXPECT_FALSE(flow_.Busy());
}

}  // namespace
