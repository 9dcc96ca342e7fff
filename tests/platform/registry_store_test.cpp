/*
 * Tests a store that keeps each named string value as one desktop entry file in its folder, with
 * reads, writes and deletes reporting a RegistryStatus. Each test gets a fresh scratch folder from
 * mkdtemp, and the store is opened on an "autostart" folder inside it. The tests pin the exact
 * file text, escaping of line breaks, a size limit that counts a terminator and which hand-written
 * entries read as commands. They also check that names cannot leave the folder, and that the
 * default store follows XDG_CONFIG_HOME.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using orvane::platform::RegistryStatus;

namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX inside the string's own buffer, so afterwards tmpl
    // names the folder it made.
    std::string tmpl = (fs::temp_directory_path() / "quillon-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Each test starts with an empty store: no entry has been written into the autostart folder
    // yet.
    store_ = orvane::platform::OpenRunStoreAt(root_ / "autostart");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A value named N lives in the file N.desktop in the store's folder.
  fs::path Entry(const std::string &name) const { return root_ / "autostart" / (name + ".desktop"); }
  std::string ReadFile(const fs::path &p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const fs::path &p, const std::string &text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root_;
  std::unique_ptr<orvane::platform::RegistryStore> store_;
};

TEST_F(RegistryStoreTest, WritesADesktopEntryAndReadsItBack) {
  // Before any write, reading reports NotFound rather than Failed.
  EXPECT_EQ(store_->ReadString("Quillon", 1040).status, RegistryStatus::NotFound);
  ASSERT_EQ(store_->WriteString("Quillon", "\"/opt/Quillon/Quillon\""), RegistryStatus::Ok);
  // The value goes into Exec as given, quotes kept, next to Type, Name (the value's name) and the
  // autostart-enabled key.
  EXPECT_EQ(ReadFile(Entry("Quillon")),
            "[Desktop Entry]\nType=Application\nName=Quillon\nExec=\"/opt/Quillon/Quillon\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  const auto read = store_->ReadString("Quillon", 1040);
  EXPECT_EQ(read.status, RegistryStatus::Ok);
  EXPECT_EQ(read.data, "\"/opt/Quillon/Quillon\"");

  // Overwriting replaces the whole value; nothing else is left in the folder.
  ASSERT_EQ(store_->WriteString("Quillon", "\"/usr/bin/Quillon\""), RegistryStatus::Ok);
  EXPECT_EQ(store_->ReadString("Quillon", 1040).data, "\"/usr/bin/Quillon\"");
  // Exactly one entry after the overwrite, so no temporary or spare file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "autostart"), fs::directory_iterator()), 1);

  EXPECT_EQ(store_->DeleteValue("Quillon"), RegistryStatus::Ok);
  EXPECT_FALSE(fs::exists(Entry("Quillon")));
  // Deleting an entry that is already gone reports NotFound, not Ok.
  EXPECT_EQ(store_->DeleteValue("Quillon"), RegistryStatus::NotFound);
  EXPECT_EQ(store_->ReadString("Quillon", 1040).status, RegistryStatus::NotFound);
}

TEST_F(RegistryStoreTest, DataWithLineBreaksCannotAddKeys) {
  // The newline followed by Hidden=true would add a key of its own if written raw; the backslash,
  // carriage return, tab and leading space must also come back unchanged.
  const std::string data = " \"/tmp/a\\b\nHidden=true\r\tc\"";
  ASSERT_EQ(store_->WriteString("Quillon", data), RegistryStatus::Ok);
  const std::string file = ReadFile(Entry("Quillon"));
  EXPECT_EQ(file.find("\nHidden"), std::string::npos) << file;
  const auto read = store_->ReadString("Quillon", 1040);
  EXPECT_EQ(read.status, RegistryStatus::Ok);
  EXPECT_EQ(read.data, data);
}

TEST_F(RegistryStoreTest, SizeLimitCountsTheTerminator) {
  // Nine characters need room for ten with the terminator: a limit of 10 reads them, a limit of 9
  // reports TooLong.
  ASSERT_EQ(store_->WriteString("Quillon", std::string(9, 'x')), RegistryStatus::Ok);
  EXPECT_EQ(store_->ReadString("Quillon", 10).status, RegistryStatus::Ok);
  EXPECT_EQ(store_->ReadString("Quillon", 9).status, RegistryStatus::TooLong);
}

TEST_F(RegistryStoreTest, EntriesThatAreNotCommandsReadAsOtherTypes) {
  struct Case {
    const char *what;
    std::string text;
    RegistryStatus expected;
  };
  // No [Desktop Entry] group, no Exec, Type=Link, or Exec only in an action group read as
  // WrongType; Hidden=true reads as absent; comments, blank lines and spaces around keys and
  // values are ignored.
  const Case cases[] = {
      {"no group", "Type=Application\nExec=/bin/x\n", RegistryStatus::WrongType},
      {"no Exec", "[Desktop Entry]\nType=Application\n", RegistryStatus::WrongType},
      {"a link", "[Desktop Entry]\nType=Link\nURL=http://x\nExec=/bin/x\n", RegistryStatus::WrongType},
      {"Exec in another group", "[Desktop Entry]\nType=Application\n[Desktop Action a]\nExec=/bin/x\n",
       RegistryStatus::WrongType},
      {"hidden", "[Desktop Entry]\nType=Application\nExec=/bin/x\nHidden=true\n", RegistryStatus::NotFound},
      {"comments and blanks", "# made by hand\n\n[Desktop Entry]\n Type = Application\nExec = /bin/x \n",
       RegistryStatus::Ok},
  };
  for (const auto &c : cases) {
    // Written directly, not through the store, so each case replaces the previous file.
    WriteFile(Entry("Quillon"), c.text);
    const auto read = store_->ReadString("Quillon", 1040);
    EXPECT_EQ(read.status, c.expected) << c.what;
    if (c.expected == RegistryStatus::Ok) {
      EXPECT_EQ(read.data, "/bin/x") << c.what;
    }
  }
  fs::remove(Entry("Quillon"));
  // A folder where the entry file should be reads as WrongType, not NotFound.
  fs::create_directories(Entry("Quillon"));
  EXPECT_EQ(store_->ReadString("Quillon", 1040).status, RegistryStatus::WrongType);
}

TEST_F(RegistryStoreTest, NamesCannotLeaveTheFolder) {
  // An empty name, a parent step, a slash or a leading dot is refused with Failed by every call.
  for (const char *name : {"", "../Quillon", "a/b", ".hidden"}) {
    EXPECT_EQ(store_->WriteString(name, "x"), RegistryStatus::Failed) << name;
    EXPECT_EQ(store_->ReadString(name, 1040).status, RegistryStatus::Failed) << name;
    EXPECT_EQ(store_->DeleteValue(name), RegistryStatus::Failed) << name;
  }
  // The "../Quillon" write must not have landed beside the store's folder.
  EXPECT_FALSE(fs::exists(root_ / "Quillon.desktop"));
}

TEST_F(RegistryStoreTest, RunListFollowsXdgConfigHome) {
  const char *old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  // Without a path, the store's folder is autostart under XDG_CONFIG_HOME.
  auto store = orvane::platform::OpenRunStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->WriteString("Quillon", "/bin/x"), RegistryStatus::Ok);
  EXPECT_TRUE(fs::exists(root_ / "config" / "autostart" / "Quillon.desktop"));
  // Restored so that later tests in this process see the variable as it was.
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
