#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/settings/settings_store.h"
#include "settings_test_util.h"
#include "tests/support/client_log_capture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SettingsStoreTest : public ::testing::Test {
 protected:
  fs::path SettingsPath() const { return dir_.path() / "Quillon" / "settings.json"; }
  fs::path BadPath() const { return dir_.path() / "Quillon" / "settings.bad.json"; }
  fs::path TempPath() const { return dir_.path() / "Quillon" / "settings.json.tmp"; }
  void WriteSettings(const std::string& bytes) {
    fs::create_directories(SettingsPath().parent_path());
    test::WriteBytes(SettingsPath(), bytes);
  }

  test::ScratchDir dir_;
  testsupport::ClientLogCapture log_{spdlog::level::info};
};

TEST_F(SettingsStoreTest, MissingFolderGivesDefaultsAndTheFirstSaveCreatesIt) {
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), Settings{});
  EXPECT_GT(log_.CountLeveled("info No settings file at " + SettingsPath().string() + ", using defaults"), 0)
      << log_.AllLeveled();
  EXPECT_FALSE(fs::exists(SettingsPath().parent_path()));

  ASSERT_TRUE(SaveSettingsFile(Settings{}, SettingsPath()));
  const std::string golden = test::ReadBytes(fs::path(QUILLON_TEST_DATA_DIR) / "default_settings.json");
  EXPECT_EQ(test::ReadBytes(SettingsPath()), golden);
}

TEST_F(SettingsStoreTest, SavedFileReadsBackEqualAndLeavesNoTemporaryFile) {
  Settings s;
  s.preset = Preset::Turbo;
  s.ui.theme = "system";
  s.games["game"].name = "Game";
  s.recentGames.push_back(RecentGame{"Game", "CUSA00001", "aa:bb:cc:dd:ee:ff", 1700000000, ""});
  ASSERT_TRUE(SaveSettingsFile(s, SettingsPath()));
  s.audio.muted = true;
  ASSERT_TRUE(SaveSettingsFile(s, SettingsPath()));
  EXPECT_FALSE(fs::exists(TempPath()));

  const std::string bytes = test::ReadBytes(SettingsPath());
  EXPECT_EQ(bytes.substr(0, 13), "{\r\n  \"audio\":");
  for (std::size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1)) {
    ASSERT_EQ(bytes[i - 1], '\r') << "bare line feed at " << i;
  }
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), s);
}

// A number that is not finite in memory is written as the nearest finite one, never as null:
// one null would make the next start refuse the whole file.
TEST_F(SettingsStoreTest, NumbersThatAreNotFiniteAreSavedAsFiniteOnes) {
  struct Case {
    float held;
    float read;
  } cases[] = {
      {std::numeric_limits<float>::infinity(), FLT_MAX},
      {-std::numeric_limits<float>::infinity(), -FLT_MAX},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const Case& c : cases) {
    Settings s;
    s.preset = Preset::Story;
    s.post.sharpness = c.held;
    s.effects.chain.push_back(EffectEntry{"A.fx", true, {{"k", {c.held, 0.5f}}}});
    ASSERT_TRUE(SaveSettingsFile(s, SettingsPath()));
    EXPECT_EQ(test::ReadBytes(SettingsPath()).find("null"), std::string::npos) << c.held;
    const Settings read = LoadSettingsFile(SettingsPath());
    EXPECT_FALSE(fs::exists(BadPath())) << c.held;
    EXPECT_EQ(read.preset, Preset::Story) << c.held;
    EXPECT_EQ(read.post.sharpness, c.read) << c.held;
    ASSERT_EQ(read.effects.chain.size(), 1u) << c.held;
    EXPECT_EQ(read.effects.chain[0].values.at("k"), (std::vector<float>{c.read, 0.5f})) << c.held;
  }
}

// settings.json names the user's consoles and games: the file and a folder the save makes are
// the user's alone.
TEST_F(SettingsStoreTest, TheFileAndItsNewFolderArePrivate) {
  ::umask(022);
  ASSERT_TRUE(SaveSettingsFile(Settings{}, SettingsPath()));
  EXPECT_EQ(fs::status(SettingsPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(SettingsPath().parent_path()).permissions(), fs::perms::owner_all);
}

TEST_F(SettingsStoreTest, InvalidBytesInTextsAreSavedAsReplacementCharacters) {
  Settings s;
  s.ui.theme = std::string("da\xFFrk");
  ASSERT_TRUE(SaveSettingsFile(s, SettingsPath()));
  EXPECT_EQ(LoadSettingsFile(SettingsPath()).ui.theme, "da\xEF\xBF\xBDrk");
}

TEST_F(SettingsStoreTest, PartialFileKeepsEveryOtherDefault) {
  WriteSettings("{\"stream\": {\"codec\": \"h264\"}, \"checkUpdates\": false}");
  Settings expected;
  expected.stream.codec = Codec::H264;
  expected.checkUpdates = false;
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), expected);
  EXPECT_FALSE(fs::exists(BadPath()));
}

TEST_F(SettingsStoreTest, InvalidFilesGiveDefaultsAndAreKeptAsBadCopies) {
  const std::string cases[] = {
      "",
      "{} {}",
      "// settings\n{}",
      "{\"preset\": \"turbo\",}",
      "{\"stream\": 5}",
      "{\"stream\": {\"hdr\": 1}}",
      "{\"ui\": {\"theme\": \"\xC3\x28\"}}",  // ill-formed UTF-8
      "[{\"preset\": \"turbo\"}]",
  };
  // One bad file is kept: a later one takes its place.
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    WriteSettings(content);
    EXPECT_EQ(LoadSettingsFile(SettingsPath()), Settings{});
    EXPECT_EQ(test::ReadBytes(BadPath()), content);
    EXPECT_FALSE(fs::exists(SettingsPath())) << "the file is moved aside";
  }
  EXPECT_GT(log_.CountLeveled("warning Settings file is invalid ([json.exception."), 0) << log_.AllLeveled();
  EXPECT_GT(log_.CountLeveled("), using defaults. The old file is kept as settings.bad.json"), 0) << log_.AllLeveled();
}

// A file larger than any real settings file (a sync tool's conflict copy, another program's
// output) is refused unread: even a valid document past the limit gives the defaults. One just
// within the limit is read.
TEST_F(SettingsStoreTest, OversizedFileIsRefusedUnread) {
  const std::string head = "{\"checkUpdates\": false, \"padding\": \"";
  const std::string tail = "\"}";
  const std::string fits = head + std::string(kMaxSettingsFileBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), kMaxSettingsFileBytes);
  WriteSettings(fits);
  EXPECT_FALSE(LoadSettingsFile(SettingsPath()).checkUpdates);
  EXPECT_FALSE(fs::exists(BadPath()));

  WriteSettings(head + std::string(kMaxSettingsFileBytes, 'x') + tail);
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), Settings{});
  EXPECT_TRUE(log_.Has(spdlog::level::warn, "Settings file is invalid (the file is larger than 4194304 bytes), using "
                                            "defaults. The old file is kept as settings.bad.json"))
      << log_.AllLeveled().substr(0, 2000);
}

// The bytes this process has read and written so far (/proc/self/io).
struct IoCount {
  std::uint64_t read = 0, written = 0;
};
IoCount ProcessIo() {
  std::ifstream in("/proc/self/io");
  IoCount count;
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") count.read = value;
    if (key == "wchar:") count.written = value;
  }
  return count;
}

// A refused file is moved aside whole, however large it is: renamed within the folder, never
// copied, so that every byte of it can be had back and a huge (even sparse) file costs what a
// small one does. The start reads no more than the limit and writes nothing; the first save then
// writes the defaults and nothing else.
TEST_F(SettingsStoreTest, ARefusedFileIsMovedAsideWholeAndCheaply) {
  constexpr std::size_t k50MB = 50'000'000;
  constexpr std::uint64_t kSparse = std::uint64_t{2} << 30;
  // Marks at a few places in the sparse file, to tell its ranges from plain zeros.
  const std::pair<std::uint64_t, std::string> marks[] = {
      {0, "{\"stream\": {\"bitrateKbps\": 23456}}"},
      {kSparse / 3, "middle mark"},
      {kSparse - 8, "end mark"},
  };
  struct Case {
    const char* what;
    std::string bytes;  // empty: the sparse file
  };
  const Case cases[] = {
      {"a valid object, then 50 MB of blanks", "{\"stream\": {\"bitrateKbps\": 23456}}" + std::string(k50MB, ' ')},
      {"a 50 MB string under an unknown key", "{\"stream\": {\"bitrateKbps\": 23456}, \"notes\": \"" +
                                                 std::string(k50MB, 'n') + "\"}"},
      {"a 50 MB array", "[" + [&] {
         std::string items;
         items.reserve(k50MB);
         while (items.size() < k50MB) items += "23456, ";
         return items;
       }() + "0]"},
      {"a sparse 2 GiB file", ""},
  };
  const std::string defaults = test::ReadBytes(fs::path(QUILLON_TEST_DATA_DIR) / "default_settings.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(SettingsPath().parent_path());
    if (!c.bytes.empty()) {
      WriteSettings(c.bytes);
    } else {
      WriteSettings("");
      fs::resize_file(SettingsPath(), kSparse);
      std::fstream out(SettingsPath(), std::ios::binary | std::ios::in | std::ios::out);
      for (const auto& [at, text] : marks) out.seekp(static_cast<std::streamoff>(at)).write(text.data(), text.size());
    }
    struct stat before {};
    ASSERT_EQ(::stat(SettingsPath().c_str(), &before), 0);

    const IoCount start = ProcessIo();
    EXPECT_EQ(LoadSettingsFile(SettingsPath()), Settings{});
    const IoCount end = ProcessIo();
    EXPECT_LE(end.read - start.read, kMaxSettingsFileBytes + 64 * 1024) << "the start reads more than the limit";
    EXPECT_LE(end.written - start.written, 4096u) << "the start writes what it read";

    // The very file, not a copy: the same inode, as large and as sparse as it was.
    struct stat after {};
    ASSERT_EQ(::stat(BadPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    if (!c.bytes.empty()) {
      EXPECT_TRUE(test::ReadBytes(BadPath()) == c.bytes) << "settings.bad.json is not the refused file";
    } else {
      std::ifstream in(BadPath(), std::ios::binary);
      for (const auto& [at, text] : marks) {
        std::string read(text.size() + 8, '?');
        in.seekg(static_cast<std::streamoff>(at)).read(read.data(), static_cast<std::streamsize>(read.size()));
        read.resize(static_cast<std::size_t>(in.gcount()));
        in.clear();
        const std::string expected = (text + std::string(8, '\0')).substr(0, std::min<std::uint64_t>(text.size() + 8, kSparse - at));
        EXPECT_TRUE(read == expected) << "at " << at;
      }
    }
    EXPECT_FALSE(fs::exists(SettingsPath())) << "moved aside, not left to be saved over";

    ASSERT_TRUE(SaveSettingsFile(Settings{}, SettingsPath()));
    EXPECT_EQ(test::ReadBytes(SettingsPath()), defaults);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(SettingsPath().parent_path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.bad.json", "settings.json"}));
  }
}

// A parser's complaint can quote the text it read; the warning carries only the start of it.
TEST_F(SettingsStoreTest, TheWarningQuotesOnlyTheStartOfAHugeComplaint) {
  WriteSettings("{\"ui\": {\"theme\": \"" + std::string(3 * 1024 * 1024, 'x'));  // never closed
  log_.Clear();
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), Settings{});
  ASSERT_EQ(log_.CountLeveled("warning Settings file is invalid ("), 1);
  const std::string line = log_.AllLeveled();
  EXPECT_LT(line.size(), 2000u) << line.substr(0, 2000);
  EXPECT_NE(line.find(" [... cut, "), std::string::npos) << line.substr(0, 2000);
}

TEST_F(SettingsStoreTest, AFailedMoveAsideStillGivesDefaultsAndSaysSo) {
  WriteSettings("not json");
  fs::create_directories(BadPath() / "occupied");
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), Settings{});
  EXPECT_TRUE(fs::is_directory(BadPath()));
  EXPECT_EQ(test::ReadBytes(SettingsPath()), "not json");
  EXPECT_EQ(log_.CountLeveled("), using defaults. It could not be kept as settings.bad.json ("), 1)
      << log_.AllLeveled();
  EXPECT_EQ(log_.CountLeveled("The old file is kept as settings.bad.json"), 0) << log_.AllLeveled();
}

// A bench run leaves an invalid file where it is (and the bad copy of an earlier run with it), and
// says it is kept.
TEST_F(SettingsStoreTest, AnInvalidFileCanBeLeftWhereItIs) {
  WriteSettings("not json");
  test::WriteBytes(BadPath(), "an earlier bad copy");
  std::string kept;
  EXPECT_EQ(LoadSettingsFile(SettingsPath(), &kept, /*setAsideInvalid=*/false), Settings{});
  EXPECT_EQ(test::ReadBytes(SettingsPath()), "not json");
  EXPECT_EQ(test::ReadBytes(BadPath()), "an earlier bad copy");
  EXPECT_NE(kept.find("it is invalid"), std::string::npos) << kept;
}

// A settings.json that is a link is saved through only to a regular file that, like the link, is
// this user's; anything else is refused and left exactly as it was.
TEST_F(SettingsStoreTest, ALinkIsSavedThroughOnlyToARegularFileOfThisUsers) {
  struct Row {
    const char* what;
    bool saved;
  };
  Settings changed;
  changed.preset = Preset::Turbo;
  const std::string userText = SettingsFileText(Settings{});
  // Another file system: the temporary file goes beside the target, so the move stays on it.
  const bool shm = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
  const bool root = ::geteuid() == 0;  // only root can give a file or a link to another user
  for (const Row& row : {Row{"a file of mine elsewhere", true}, Row{"a file of mine on another file system", true},
                         Row{"a file of another user's", false}, Row{"a link of another user's", false},
                         Row{"a folder", false}, Row{"a device", false}, Row{"a loop of links", false}}) {
    SCOPED_TRACE(row.what);
    const std::string what = row.what;
    if ((what.find("another file system") != std::string::npos && !shm) ||
        (what.find("another user") != std::string::npos && !root)) {
      continue;
    }
    test::ScratchDir elsewhere;
    fs::path target = elsewhere.path() / "quillon.json";
    if (what.find("another file system") != std::string::npos) {
      target = fs::path("/dev/shm") / ("quillon-settings-test-" + std::to_string(::getpid()) + ".json");
    }
    if (what == "a folder") target = elsewhere.path();
    if (what == "a device") target = "/dev/null";
    if (what == "a loop of links") target = SettingsPath();
    const bool regular = what != "a folder" && what != "a device" && what != "a loop of links";
    if (regular) {
      test::WriteBytes(target, userText);
      ::chmod(target.c_str(), 0644);
      if (what == "a file of another user's") ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    fs::remove(SettingsPath());
    fs::create_directories(SettingsPath().parent_path());
    fs::create_symlink(target, SettingsPath());
    if (what == "a link of another user's") ASSERT_EQ(::lchown(SettingsPath().c_str(), 65534, 65534), 0);
    struct stat before {};
    ::stat(target.c_str(), &before);

    EXPECT_EQ(SaveSettingsFile(changed, SettingsPath()), row.saved);
    EXPECT_TRUE(fs::is_symlink(SettingsPath())) << "the link stays";
    EXPECT_FALSE(fs::exists(TempPath()));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), what == "a loop of links" ? -1 : 0);
    if (regular) {
      EXPECT_EQ(test::ReadBytes(target), row.saved ? SettingsFileText(changed) : userText);
      EXPECT_EQ(after.st_mode, before.st_mode) << "the target keeps its rights";
      EXPECT_FALSE(fs::exists(fs::path(target).concat(".tmp")));
      if (target.parent_path() == "/dev/shm") fs::remove(target);
    } else if (what != "a loop of links") {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// Reading one of these neither waits nor takes them for a missing file: they are kept as found.
TEST_F(SettingsStoreTest, WhatIsNoRegularFileIsKeptAndNotWaitedOn) {
  for (const char* target : {"/dev/zero", "/dev/null", "loop"}) {
    SCOPED_TRACE(target);
    fs::remove(SettingsPath());
    fs::create_directories(SettingsPath().parent_path());
    fs::create_symlink(std::string(target) == "loop" ? SettingsPath() : fs::path(target), SettingsPath());
    std::string kept;
    EXPECT_EQ(LoadSettingsFile(SettingsPath(), &kept), Settings{});
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(fs::is_symlink(SettingsPath()));
    EXPECT_FALSE(fs::exists(BadPath()));
  }
}

TEST_F(SettingsStoreTest, EffectChainsAreCleanedOnLoad) {
  WriteSettings(R"({
    "effects": {"chain": [
      {"file": "a.fx", "on": false},
      {"file": "\"a.fx\"", "on": true},
      {"file": "\"\""},
      {"file": ""},
      {"file": "\"\"b.fx\""},
      {"file": "A.fx"},
      {"file": "../up.fx"}
    ]},
    "games": {"g": {"effects": {"chain": [{"file": "x.fx"}, {"file": "\"x.fx"}]}}}
  })");
  const Settings s = LoadSettingsFile(SettingsPath());
  ASSERT_EQ(s.effects.chain.size(), 4u);
  EXPECT_EQ(s.effects.chain[0], (EffectEntry{"a.fx", false, {}}));
  EXPECT_EQ(s.effects.chain[1].file, "b.fx");
  EXPECT_EQ(s.effects.chain[2].file, "A.fx");
  EXPECT_EQ(s.effects.chain[3].file, "../up.fx");
  ASSERT_EQ(s.games.at("g").effects.chain.size(), 1u);
  EXPECT_EQ(s.games.at("g").effects.chain[0].file, "x.fx");
}

TEST_F(SettingsStoreTest, AFailedReplaceLeavesTheOldFileIntact) {
  Settings old;
  old.preset = Preset::Story;
  ASSERT_TRUE(SaveSettingsFile(old, SettingsPath()));
  const std::string before = test::ReadBytes(SettingsPath());

  Settings changed = old;
  changed.preset = Preset::Turbo;
  const auto failingReplace = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  EXPECT_FALSE(SaveSettingsFile(changed, SettingsPath(), failingReplace));
  EXPECT_EQ(test::ReadBytes(SettingsPath()), before);
  EXPECT_TRUE(fs::exists(TempPath())) << "the temporary file stays behind";
  EXPECT_GT(log_.CountLeveled("error Could not replace " + SettingsPath().string() + " ("), 0) << log_.AllLeveled();
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), old);

  // The next save that can replace the file puts the new settings in place.
  EXPECT_TRUE(SaveSettingsFile(changed, SettingsPath()));
  EXPECT_FALSE(fs::exists(TempPath()));
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), changed);
}

// A file larger than the reader takes would cost every setting at the next start: such a save fails
// and the old file stays as it was.
TEST_F(SettingsStoreTest, SettingsLargerThanTheReaderTakesAreNotSaved) {
  Settings old;
  old.preset = Preset::Story;
  ASSERT_TRUE(SaveSettingsFile(old, SettingsPath()));
  const std::string before = test::ReadBytes(SettingsPath());

  Settings huge = old;
  huge.effects.chain.push_back(EffectEntry{std::string(kMaxSettingsFileBytes, 'x'), true, {}});
  EXPECT_FALSE(SaveSettingsFile(huge, SettingsPath()));
  EXPECT_EQ(test::ReadBytes(SettingsPath()), before);
  EXPECT_FALSE(fs::exists(TempPath()));
  EXPECT_GT(log_.CountLeveled("error Settings not saved: "), 0) << log_.AllLeveled();
  EXPECT_EQ(LoadSettingsFile(SettingsPath()), old);
}

TEST_F(SettingsStoreTest, AnUnwritableTemporaryFileFailsWithoutTouchingTheOldFile) {
  ASSERT_TRUE(SaveSettingsFile(Settings{}, SettingsPath()));
  const std::string before = test::ReadBytes(SettingsPath());
  fs::create_directories(TempPath() / "occupied");
  Settings changed;
  changed.audio.muted = true;
  EXPECT_FALSE(SaveSettingsFile(changed, SettingsPath()));
  EXPECT_EQ(test::ReadBytes(SettingsPath()), before);
  EXPECT_GT(log_.CountLeveled("error Could not write settings to " + TempPath().string()), 0) << log_.AllLeveled();
}

TEST_F(SettingsStoreTest, TryReadSettingsChangesTheTargetOnlyOnSuccess) {
  Settings live;
  live.audio.volume = 0.5f;

  json changed = SettingsToJson(live);
  changed["/preset"_json_pointer] = "smooth";
  Settings target = live;
  ASSERT_TRUE(TryReadSettings(changed, target));
  EXPECT_EQ(target.preset, Preset::Smooth);
  EXPECT_EQ(target.audio.volume, 0.5f);

  json refused = SettingsToJson(live);
  refused["/stream"_json_pointer] = 5;
  target = live;
  EXPECT_FALSE(TryReadSettings(refused, target));
  EXPECT_EQ(target, live);
  EXPECT_GT(log_.CountLeveled(
                "warning Settings change rejected: [json.exception.type_error.306] cannot use value() with number"),
            0)
      << log_.AllLeveled();
}

TEST(NormalizeGameName, Table) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\xE2\x84\xA2", ""},
      {"  The  Game\xC2\xAE Part II ", "the game part ii"},
      {"A\xE2\x84\xA2" "B", "ab"},
      {"\xC3\x84", "\xC3\x84"},                          // non-ASCII letters keep their case
      {"Game\xC2\xA9\t\r\nOne", "game one"},
      {"X \xC2\xA9 Y", "x y"},
      {"\xC2", "\xC2"},                                  // a lone lead byte is copied
      {"\xE2\x84", "\xE2\x84"},
      {"THE GAME", "the game"},
      {"\vtrail\f", "trail"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeGameName(c.name), c.key) << c.name;
}

TEST(TextConversion, WideToUtf8AndUtf8ToPath) {
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideToUtf8(u"Quillon \u00DC\u20AC"), "Quillon \xC3\x9C\xE2\x82\xAC");
  EXPECT_EQ(WideToUtf8(u"\U0001F3AE"), "\xF0\x9F\x8E\xAE");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(WideToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  EXPECT_TRUE(Utf8ToPath("").empty());
  EXPECT_EQ(Utf8ToPath("dir/f\xC3\xBC.json").string(), "dir/f\xC3\xBC.json");
  EXPECT_EQ(Utf8ToPath("a\xFF" "b").string(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8ToPath("\xE2\x82").string(), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToPath("\xED\xA0\x80").string(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
}

}  // namespace
}  // namespace orvane
