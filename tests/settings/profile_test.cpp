/*
 * Tests the sealed profile store. SaveProfile turns ProfileData into one-line JSON, seals it with
 * the per-user DataProtection key and puts it in place by way of a temporary file. LoadProfile
 * unseals and parses onto defaults, returning an empty profile with one logged warning when the
 * file cannot be unsealed or parsed. The fixture moves both XDG_CONFIG_HOME and XDG_DATA_HOME into
 * a scratch folder, so the profile and its key live there, and captures the log for exact
 * comparison. The cases cover round trips and the JSON form, per-field validation, foreign or
 * damaged files, failed saves, oversized files, the App save notice, and the lookup and key-hex
 * helpers.
 */
#include "client/settings/profile.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "platform/data_folder.h"
#include "platform/data_protection.h"
#include "tests/support/client_log_capture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

// A private data folder ($XDG_CONFIG_HOME in a scratch folder) and the log captured as text.
class ProfileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, which is why it is given the writable buffer; a null
  // result stops the test before any variable is changed.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillon-profile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The previous values are saved so TearDown can restore them, or unset them if they were
    // absent, for later tests in the same process.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The protection key lives in the data-home: keep it in the scratch folder too.
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (oldXdg_)
      setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    if (oldDataHome_)
      setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    // Removing the whole scratch folder also removes the key file, so each test starts without a
    // key.
    fs::remove_all(root_);
  }

  // The lines logged since the last call, as "<level> <text>" lines.
  std::string TakeLog() {
    std::string text = log_.AllLeveled();
    log_.Clear();
    return text;
  }
  static std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteBytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static platform::DataProtection UserKey() { return platform::DataProtection::ForUser(platform::DataFolder()); }
  // Seals a plain text the way the client does and puts it where the profile lives.
  void WriteSealed(std::string_view plain) {
    const auto blob = UserKey().Protect(plain);
    ASSERT_FALSE(blob.empty());
    WriteBytes(ProfileFilePath(), std::string(blob.begin(), blob.end()));
  }
  // An unsealing failure yields "<not sealed>", so a comparison fails with readable text instead
  // of throwing on an empty optional.
  std::string PlainOnDisk() const {
    const std::string bytes = ReadBytes(ProfileFilePath());
    return UserKey()
        .Unprotect(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        .value_or("<not sealed>");
  }

  // Each byte is first + i*17 modulo 256. Key(0x00) gives 00 11 22 … ff, and Key(0xf0) gives f0 01
  // 12 …, because 0xf0 + 17 wraps to 0x01. Both sequences appear in the expected JSON below.
  static ConsoleKey Key(uint8_t first) {
    ConsoleKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i * 17);
    return k;
  }
  static ProfileData Sample() {
    ProfileData p;
    // The negative presence expiry checks that signed values round-trip.
    p.psn = {"AAECAwQFBgc=", "access", "refresh", 1765000000, "presence-access", "presence-refresh", -5};
    p.consoles.push_back({"Wohnzimmer-PS5 \xc3\xbc", "a1b2c3d4e5f6", "192.168.1.20", 1000100, Key(0x00),
                          Key(0xf0), 2, 12345678});
    // An rp_key_type of 0xffffffff must come back as 4294967295 rather than -1, and the upper-case
    // mac is stored as given.
    p.consoles.push_back({"PS4 Pro", "0011223344AA", "10.0.0.7", 0, Key(0x80), Key(0x7f), 0xffffffffu, 0});
    return p;
  }

  fs::path root_;
  std::optional<std::string> oldXdg_;
  std::optional<std::string> oldDataHome_;
  // The capture records info level and above, so TakeLog sees warnings and errors.
  testsupport::ClientLogCapture log_{spdlog::level::info};
};

// A default ProfileData still writes every key: an empty console list and empty or zero psn
// fields, in byte order.
constexpr const char* kEmptyJson =
    R"({"consoles":[],"psn":{"access_token":"","access_token_expiry":0,"account_id":"",)"
    R"("presence_access_token":"","presence_refresh_token":"","presence_token_expiry":0,)"
    R"("refresh_token":""}})";

// LoadProfile logs this same single line for every file it cannot unseal.
constexpr const char* kDecryptLine =
    "warning Profile could not be decrypted (created by another user?) - starting fresh\n";

TEST_F(ProfileTest, SavesSealedAndLoadsBack) {
  const ProfileData sample = Sample();
  // PlainOnDisk unseals the result with UserKey(), which shows that the forms without an explicit
  // key use that same per-user key.
  ASSERT_TRUE(SaveProfile(sample, ProfileFilePath()));
  EXPECT_EQ(LoadProfile(ProfileFilePath()), sample);
  EXPECT_EQ(TakeLog(), "");

  // Only the sealed blob reaches the disk, and nothing is left beside it.
  const std::string bytes = ReadBytes(ProfileFilePath());
  // The sealed file starts with a fixed four-byte header, and none of the plain text may appear
  // after it.
  EXPECT_EQ(bytes.substr(0, 4), "QDPB");
  for (const char* secret : {"access", "refresh", "a1b2c3d4e5f6", "Wohnzimmer", "consoles"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(fs::path(ProfileFilePath()).concat(".tmp")));

  // One line, keys in byte order, non-ASCII kept as itself, unsigned numbers as unsigned.
  EXPECT_EQ(PlainOnDisk(),
            R"({"consoles":[{"console_pin":12345678,"last_host":"192.168.1.20","mac":"a1b2c3d4e5f6",)"
            R"("nickname":"Wohnzimmer-PS5 )"
            "\xc3\xbc"
            R"(","regist_key":"00112233445566778899aabbccddeeff",)"
            R"("rp_key":"f00112233445566778899aabbccddeef","rp_key_type":2,"target":1000100},)"
            R"({"console_pin":0,"last_host":"10.0.0.7","mac":"0011223344AA","nickname":"PS4 Pro",)"
            R"("regist_key":"8091a2b3c4d5e6f708192a3b4c5d6e7f","rp_key":"7f90a1b2c3d4e5f60718293a4b5c6d7e",)"
            R"("rp_key_type":4294967295,"target":0}],)"
            R"("psn":{"access_token":"access","access_token_expiry":1765000000,"account_id":"AAECAwQFBgc=",)"
            R"("presence_access_token":"presence-access","presence_refresh_token":"presence-refresh",)"
            R"("presence_token_expiry":-5,"refresh_token":"refresh"}})");

  ASSERT_TRUE(SaveProfile(ProfileData{}, ProfileFilePath()));
  EXPECT_EQ(PlainOnDisk(), kEmptyJson);
  EXPECT_EQ(LoadProfile(ProfileFilePath()), ProfileData{});
}

TEST_F(ProfileTest, ReadsOntoDefaultsAndDropsOnlyConsolesWithBadKeys) {
  // The upper-case rp_key is accepted on read; the final part of this test checks that it is
  // written back in lower case.
  const std::string good =
      R"({"mac":"aa","regist_key":"000102030405060708090a0b0c0d0e0f","rp_key":"000102030405060708090A0B0C0D0E0F"})";
  // The unknown "extra" member is ignored, and psn fields that are not given keep their defaults.
  const std::string account = R"("psn":{"account_id":"me","access_token_expiry":7,"extra":[1]})";
  ProfileData withGood;
  withGood.consoles.push_back({});
  withGood.consoles[0].mac = "aa";
  // Both keys of the good console decode to the bytes 0 through 15.
  for (uint8_t i = 0; i < 16; ++i) withGood.consoles[0].regist_key[i] = withGood.consoles[0].rp_key[i] = i;
  ProfileData withAccount;
  withAccount.psn.account_id = "me";
  withAccount.psn.access_token_expiry = 7;
  ProfileData both = withGood;
  both.psn = withAccount.psn;

  struct Case {
    const char* what;
    std::string json;
    ProfileData expected;
    std::string log;
  };
  const ProfileData none;
  const std::string corrupt = "warning Profile is corrupt (";
  // A console with a malformed or missing key is dropped alone. In the 31-digit case, the first
  // console goes and the good one stays, so the result equals both. A wrong JSON type anywhere
  // rejects the whole file, which loads empty with a warning.
  const Case cases[] = {
      {"good console and account", "{\"consoles\":[" + good + "]," + account + "}", both, ""},
      {"no consoles", "{" + account + "}", withAccount, ""},
      {"no psn", "{\"consoles\":[" + good + "]}", withGood, ""},
      {"empty object", "{}", none, ""},
      {"31-digit regist_key",
       "{\"consoles\":[{\"regist_key\":\"000102030405060708090a0b0c0d0e0\",\"rp_key\":"
       "\"000102030405060708090a0b0c0d0e0f\"}," +
           good + "]," + account + "}",
       both, ""},
      {"33-digit rp_key",
       "{\"consoles\":[" + good +
           ",{\"regist_key\":\"000102030405060708090a0b0c0d0e0f\",\"rp_key\":"
           "\"000102030405060708090a0b0c0d0e0f0\"}]," +
           account + "}",
       both, ""},
      {"non-hex key",
       "{\"consoles\":[{\"regist_key\":\"zz0102030405060708090a0b0c0d0e0f\",\"rp_key\":"
       "\"000102030405060708090a0b0c0d0e0f\"}]}",
       none,
       ""},
      {"missing rp_key", "{\"consoles\":[{\"regist_key\":\"000102030405060708090a0b0c0d0e0f\"}]}", none, ""},
      {"psn is an array", "{\"consoles\":[" + good + "],\"psn\":[]}", none, corrupt},
      {"target is a string", "{\"consoles\":[{\"target\":\"5\"}]," + account + "}", none, corrupt},
      {"mac is a number", "{\"consoles\":[{\"mac\":5}]}", none, corrupt},
      // Numbers the client never writes: integers only, as a fraction or a number beyond 64 bits
      // has no integer value.
      {"target beyond 64 bits", "{\"consoles\":[{\"target\":1022222222222222222210}]}", none, corrupt},
      {"target with a fraction", "{\"consoles\":[" + good.substr(0, good.size() - 1) + ",\"target\":2.5}]}", none,
       corrupt},
      {"expiry with an exponent", "{\"psn\":{\"access_token_expiry\":1e300}}", none, corrupt},
      {"pin is a boolean", "{\"consoles\":[{\"console_pin\":true}]}", none, corrupt},
      {"consoles is an object", "{\"consoles\":{\"a\":" + good + "}}", none, corrupt},
      {"console is a string", "{\"consoles\":[\"x\"]}", none, corrupt},
      {"root is an array", "[]", none, corrupt},
      {"not JSON", "consoles", none, corrupt},
      {"text after the value", "{} {}", none, corrupt},
      {"a comment", "{/* no */}", none, corrupt},
  };
  for (const Case& c : cases) {
    // Each case replaces the profile file, so no case sees the file of an earlier one.
    WriteSealed(c.json);
    EXPECT_EQ(LoadProfile(ProfileFilePath()), c.expected) << c.what;
    const std::string log = TakeLog();
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.what;
    } else {
      // rfind at position 0 tests for a prefix, because the text after "(" can vary. The newline
      // count then requires exactly one logged line.
      EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.what << ": " << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
    }
  }

  // Keys read in upper case are written back in lower case.
  WriteSealed("{\"consoles\":[" + good + "]}");
  // Loading and saving once rewrites the upper-case key in lower case.
  ASSERT_TRUE(SaveProfile(LoadProfile(ProfileFilePath()), ProfileFilePath()));
  EXPECT_NE(PlainOnDisk().find("\"rp_key\":\"000102030405060708090a0b0c0d0e0f\""), std::string::npos);
}

TEST_F(ProfileTest, RefusesWhatIsNotThisUsersSealedProfile) {
  const std::string plain = ProfileToJson(Sample());
  const auto sealed = UserKey().Protect(plain);
  // A DataProtection on a different key file seals the same text into a blob this user's key must
  // refuse.
  const auto foreign = platform::DataProtection(root_ / "other-user" / "protection.key").Protect(plain);
  ASSERT_FALSE(sealed.empty());
  ASSERT_FALSE(foreign.empty());
  std::string flipped(sealed.begin(), sealed.end());
  // Changing one bit of the middle byte must be enough to make unsealing fail.
  flipped[flipped.size() / 2] ^= 0x04;

  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"another user's key", std::string(foreign.begin(), foreign.end())},
      {"one flipped byte", flipped},
      {"cut short", std::string(sealed.begin(), sealed.end() - 1)},
      {"plain JSON", plain},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    WriteBytes(ProfileFilePath(), c.bytes);
    EXPECT_EQ(LoadProfile(ProfileFilePath()), ProfileData{}) << c.what;
    EXPECT_EQ(TakeLog(), kDecryptLine) << c.what;
    // LoadProfile never rewrites or deletes an unreadable file; it stays until the next save.
    EXPECT_EQ(ReadBytes(ProfileFilePath()), c.bytes) << "the old file stays until a save: " << c.what;
  }

  // Without the user's key nothing can be read either.
  WriteBytes(ProfileFilePath(), std::string(sealed.begin(), sealed.end()));
  fs::remove(UserKey().KeyFile());
  EXPECT_EQ(LoadProfile(ProfileFilePath()), ProfileData{});
  EXPECT_EQ(TakeLog(), kDecryptLine);

  // A missing file is a first start: no log line.
  fs::remove(ProfileFilePath());
  // A missing file is told apart from an unreadable one: it loads empty and logs nothing.
  EXPECT_EQ(LoadProfile(ProfileFilePath()), ProfileData{});
  EXPECT_EQ(TakeLog(), "");

  // The first save after a fresh start writes a file that loads.
  ASSERT_TRUE(SaveProfile(Sample(), ProfileFilePath()));
  // The key file was removed above, yet this save and load still succeed.
  EXPECT_EQ(LoadProfile(ProfileFilePath()), Sample());
}

TEST_F(ProfileTest, FailedSavesLeaveTheOldFileWhole) {
  ASSERT_TRUE(SaveProfile(Sample(), ProfileFilePath()));
  const std::string before = ReadBytes(ProfileFilePath());
  const fs::path tmp = fs::path(ProfileFilePath()).concat(".tmp");

  // The replacing move fails (as a crash just before it would leave things).
  const auto failingReplace = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::io_error);
  };
  ProfileData changed = Sample();
  changed.consoles.pop_back();
  // The failed replace returns false, keeps the old file byte for byte and removes the temporary
  // file.
  EXPECT_FALSE(SaveProfile(changed, ProfileFilePath(), UserKey(), failingReplace));
  EXPECT_EQ(ReadBytes(ProfileFilePath()), before);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(LoadProfile(ProfileFilePath()), Sample());

  // A temporary file cut short by a crash is neither read nor in the way of the next save.
  WriteBytes(tmp, before.substr(0, before.size() / 2));
  EXPECT_EQ(LoadProfile(ProfileFilePath()), Sample());
  ASSERT_TRUE(SaveProfile(changed, ProfileFilePath()));
  EXPECT_EQ(LoadProfile(ProfileFilePath()), changed);
  EXPECT_FALSE(fs::exists(tmp));

  // Sealing fails (the key file is unusable): logged, and the file is not touched.
  const std::string current = ReadBytes(ProfileFilePath());
  const fs::path key = UserKey().KeyFile();
  // A directory with the key file's name makes sealing fail. The key is never restored, because
  // TearDown removes the whole folder.
  fs::rename(key, fs::path(key).concat(".saved"));
  fs::create_directory(key);
  // Clears earlier log lines so only the sealing error is compared.
  TakeLog();
  EXPECT_FALSE(SaveProfile(Sample(), ProfileFilePath()));
  EXPECT_EQ(TakeLog(), "error Could not encrypt profile\n");
  EXPECT_EQ(ReadBytes(ProfileFilePath()), current);
}

TEST_F(ProfileTest, InvalidUtf8IsReplacedNotFatal) {
  ProfileData p = Sample();
  p.consoles[0].nickname = "Bad \xff\xfe name \xc3";
  ASSERT_TRUE(SaveProfile(p, ProfileFilePath()));
  const ProfileData back = LoadProfile(ProfileFilePath());
  ASSERT_EQ(back.consoles.size(), 2u);
  // Each invalid sequence becomes one three-byte replacement sequence: two for \xff\xfe and one
  // for the trailing lone \xc3. The rest of the profile is unaffected.
  EXPECT_EQ(back.consoles[0].nickname, "Bad \xef\xbf\xbd\xef\xbf\xbd name \xef\xbf\xbd");
  EXPECT_EQ(back.psn, p.psn);
}

// A file past the limit is not read at all: even a genuine sealed profile that large counts as one
// that cannot be unsealed, and the file stays as it was.
TEST_F(ProfileTest, OversizedFileCountsAsUnreadableAndIsLeftAlone) {
  ProfileData big = Sample();
  // A nickname of the limit's length alone pushes the sealed file past kMaxProfileFileBytes, as
  // the assertion below confirms.
  big.consoles[0].nickname = std::string(kMaxProfileFileBytes, 'n');
  WriteSealed(ProfileToJson(big));
  const std::string before = ReadBytes(ProfileFilePath());
  ASSERT_GT(before.size(), kMaxProfileFileBytes);
  TakeLog();
  EXPECT_EQ(LoadProfile(ProfileFilePath()), ProfileData{});
  EXPECT_EQ(TakeLog(), "warning Profile could not be decrypted (created by another user?) - starting fresh\n");
  // A plain == keeps a failure from printing both large strings in full.
  EXPECT_TRUE(ReadBytes(ProfileFilePath()) == before);
}

// A huge file in the profile's place (here a sparse 2 GiB one) is never read whole nor copied: the
// first save moves that very file aside, every byte of it, and writes the new profile.
TEST_F(ProfileTest, AHugeFileIsMovedAsideWholeByTheFirstSave) {
  const fs::path path = ProfileFilePath();
  WriteBytes(path, "head");
  // 2 << 30 is 2147483648 bytes. The zeros added after "head" need not take disk blocks, so
  // st_blocks shows whether anything was copied.
  fs::resize_file(path, std::uint64_t{2} << 30);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  bool unopened = false;
  // The flag reports that an existing file could not be opened, unlike a missing file.
  EXPECT_EQ(LoadProfile(path, &unopened), ProfileData{});
  EXPECT_TRUE(unopened);

  ASSERT_TRUE(SaveProfile(Sample(), path));
  struct stat kept {};
  ASSERT_EQ(::stat(KeptProfilePath(path, 1).c_str(), &kept), 0);
  // The same inode, size and block count show that the file was renamed aside, not copied or
  // rewritten.
  EXPECT_EQ(kept.st_ino, before.st_ino);
  EXPECT_EQ(kept.st_size, before.st_size);
  EXPECT_EQ(kept.st_blocks, before.st_blocks);
  std::string head(4, '?');
  std::ifstream(KeptProfilePath(path, 1), std::ios::binary).read(head.data(), 4);
  EXPECT_EQ(head, "head");
  EXPECT_EQ(LoadProfile(path, &unopened), Sample());
  // The kept file remains unreadable, so every later load still reports it through the flag.
  EXPECT_TRUE(unopened) << "the kept file still does not open";
}

TEST_F(ProfileTest, SaveConsolesTellsTheUserWhenItFails) {
  App app;
  app.profile = Sample();
  app.profilePath = ProfileFilePath();
  EXPECT_TRUE(app.SaveConsoles());
  EXPECT_EQ(app.noticeText, "");
  EXPECT_EQ(LoadProfile(app.profilePath), app.profile);

  // The folder cannot be made: its place is taken by a file.
  WriteBytes(root_ / "blocked", "x");
  app.profilePath = root_ / "blocked" / "profile.dat";
  TakeLog();
  EXPECT_FALSE(app.SaveConsoles());
  EXPECT_EQ(app.noticeText, "Could not save your account/console data.");
  EXPECT_TRUE(app.noticeIsError);
  // The same text is logged as a warning and shown to the user as an error notice.
  EXPECT_EQ(TakeLog(), "warning Could not save your account/console data.\n");
}

TEST(ProfileDataTest, FindConsoleIgnoresLetterCaseAndTakesTheFirst) {
  ProfileData p;
  // Entries two and three differ only in letter case, so a lookup must return the earlier one.
  for (const auto& [nickname, mac] : {std::pair{"one", "a1b2c3d4e5f6"}, std::pair{"two", "00AA11BB22CC"},
                                      std::pair{"three", "00aa11bb22cc"}}) {
    p.consoles.emplace_back();
    p.consoles.back().nickname = nickname;
    p.consoles.back().mac = mac;
  }
  struct Case {
    const char* mac;
    const char* nickname;  // null: not found
  };
  const Case cases[] = {
      {"a1b2c3d4e5f6", "one"}, {"A1B2C3D4E5F6", "one"},  {"00aa11bb22cc", "two"},
      {"00Aa11Bb22cC", "two"}, {"a1b2c3d4e5f", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    const RegisteredConsole* found = p.FindConsole(c.mac);
    if (c.nickname == nullptr) {
      EXPECT_EQ(found, nullptr) << c.mac;
    } else {
      ASSERT_NE(found, nullptr) << c.mac;
      EXPECT_EQ(found->nickname, c.nickname);
    }
  }
  // The returned pointer refers into consoles, so a write through it changes the stored entry. It
  // stays valid only while the vector is not resized.
  p.FindConsole("A1B2C3D4E5F6")->last_host = "10.1.1.1";
  EXPECT_EQ(p.consoles[0].last_host, "10.1.1.1");
}

TEST(ProfileDataTest, KeyHexTakesExactlyThirtyTwoHexDigits) {
  ConsoleKey key{};
  // Each byte is 0xf0 - i*15, running from f0 at i = 0 down to 0x0f at i = 15, as in the expected
  // hex.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xf0 - i * 15);
  const std::string hex = KeyToHex(key);
  EXPECT_EQ(hex, "f0e1d2c3b4a5968778695a4b3c2d1e0f");

  struct Case {
    std::string text;
    bool ok;
  };
  // Only exactly 32 hex digits are accepted, in either case. A missing or extra digit, a leading
  // space or sign, a 0x prefix or a non-hex letter is refused.
  const Case cases[] = {
      {hex, true},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F", true},
      {hex.substr(1), false},
      {hex + "0", false},
      {" 0e1d2c3b4a5968778695a4b3c2d1e0f", false},
      {"+0e1d2c3b4a5968778695a4b3c2d1e0f", false},
      {"0x0e1d2c3b4a5968778695a4b3c2d1e0", false},
      {"f0e1d2c3b4a5968778695a4b3c2d1e0g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ConsoleKey parsed{};
    EXPECT_EQ(ParseKeyHex(c.text, parsed), c.ok) << c.text;
    // The output is compared only after a successful parse.
    if (c.ok) {
      EXPECT_EQ(parsed, key) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane
