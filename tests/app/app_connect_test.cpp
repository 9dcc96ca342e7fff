// Beginning and ending a stream where no engine, window or GPU is needed to tell the outcome: the
// refusals and their notices, a disconnect without a session, and a wake that never comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client/app/app.h"
#include "platform/qpc_clock.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class AppConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-connect-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    app_.settingsPath = dir_ / "settings.json";
    console_.nickname = "Living room";
    console_.mac = "A1B2C3D4E5F6";
    console_.target = 1000100;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  App app_;
  RegisteredConsole console_;
};

TEST_F(AppConnect, RefusedWithoutADecoderOrAnEngine) {
  app_.Connect(console_, "192.168.1.20", nullptr);
  EXPECT_EQ(app_.session, nullptr);
  EXPECT_EQ(app_.noticeText,
            "No video decoder was found on this PC, so a stream cannot be shown. Its decoders come with FFmpeg's "
            "libavcodec (Debian package libavcodec59).");
  EXPECT_TRUE(app_.noticeIsError);

  // With a decoder but no engine: the session's own reason, and no session left behind.
  app_.decodeCaps.h264 = true;
  app_.pendingWake = App::PendingWake{console_, "192.168.1.20", 0, 0};
  app_.Connect(console_, "192.168.1.20", nullptr);
  EXPECT_EQ(app_.session, nullptr);
  EXPECT_FALSE(app_.pendingWake.has_value());
  EXPECT_EQ(app_.noticeText, "Could not connect: the connection engine is not running");
  EXPECT_TRUE(app_.noticeIsError);
  // The internet preparation reaches the same road.
  EXPECT_TRUE(app_.hasVideoDecoder());
}

TEST_F(AppConnect, DisconnectWithoutASessionStillEndsEverything) {
  app_.sessionLog.Start("test", false);
  app_.streamMenuOpen = true;
  app_.heldPicture = true;
  app_.pinText = "1234";
  app_.Disconnect();
  EXPECT_FALSE(app_.sessionLog.active());
  EXPECT_FALSE(app_.streamMenuOpen);
  EXPECT_FALSE(app_.heldPicture);
  EXPECT_TRUE(app_.pinText.empty());
  EXPECT_TRUE(fs::exists(app_.settingsPath));
  EXPECT_EQ(app_.noticeText, "Disconnected.");
  EXPECT_FALSE(app_.noticeIsError);
}

TEST_F(AppConnect, WakeThatNeverComesGivesUp) {
  const std::int64_t now = platform::QpcNow();
  app_.pendingWake = App::PendingWake{console_, "192.168.1.20", now - 1, now};
  app_.CheckWake();
  EXPECT_FALSE(app_.pendingWake.has_value());
  EXPECT_EQ(app_.noticeText, "The console did not wake up within 30 seconds.");
  EXPECT_TRUE(app_.noticeIsError);
  // Nothing pending: nothing happens.
  app_.SetNotice("quiet", false);
  app_.CheckWake();
  EXPECT_EQ(app_.noticeText, "quiet");
}

}  // namespace
}  // namespace orvane
