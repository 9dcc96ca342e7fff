// The files a compile of an effect reads, as the chain notes them to know whether a compile
// stopped at a limit would read anything new.
#include "client/effects/effect_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

class EffectSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("effect_sources_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "effects" / "sub");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::vector<fs::path> Folders() const { return {root_ / "effects", root_ / "effects" / "sub"}; }
  std::vector<std::string> Names(const EffectSources& sources) const {
    std::vector<std::string> names;
    for (const auto& file : sources.files) names.push_back(fs::relative(file.path, root_).string());
    return names;
  }
  fs::path root_;
};

TEST_F(EffectSourcesTest, FollowsIncludesAsTheCompilerFindsThem) {
  // Nested includes found in either folder, each file once however often it is named (a file that
  // includes itself included); a file no folder has, or only outside them, is not one it reads.
  Write("effects/main.fx",
        "#include \"a.fxh\"\n  #  include <b.fxh>\n// #include \"commented.fxh\"\n"
        "#include \"missing.fxh\"\n#include \"../outside/secret.fxh\"\nfloat x;\n");
  Write("effects/a.fxh", "#include \"b.fxh\"\n#include \"a.fxh\"\n");
  Write("effects/sub/b.fxh", "#include \"a.fxh\"\n");
  Write("effects/commented.fxh", "");
  Write("outside/secret.fxh", "");
  const EffectSources sources = NoteEffectSources(root_ / "effects" / "main.fx", Folders());
  EXPECT_TRUE(sources.complete);
  std::vector<std::string> names = Names(sources);
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"effects/main.fx", "effects/a.fxh", "effects/sub/b.fxh"}));
  EXPECT_TRUE(EffectSourcesUnchanged(sources));

  // A change deep down, or a file gone, is a change.
  Write("effects/sub/b.fxh", "#include \"a.fxh\"\n// edited\n");
  EXPECT_FALSE(EffectSourcesUnchanged(sources));
  const EffectSources again = NoteEffectSources(root_ / "effects" / "main.fx", Folders());
  EXPECT_TRUE(EffectSourcesUnchanged(again));
  fs::remove(root_ / "effects" / "a.fxh");
  EXPECT_FALSE(EffectSourcesUnchanged(again));
}

TEST_F(EffectSourcesTest, AnIncludeItCannotTellIsNeverTakenAsUnchanged) {
  struct Case {
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"#include \"a.fxh\"\n", true},
      {"\xEF\xBB\xBF#include \"a.fxh\"\r\n", true},
      {"#define FILE \"a.fxh\"\n#include FILE\n", false},
      {"#include \"dir\\\\a.fxh\"\n", false},
      {"#include \"a.fxh\n", false},
  };
  Write("effects/a.fxh", "");
  for (const Case& c : cases) {
    Write("effects/main.fx", c.text);
    const EffectSources sources = NoteEffectSources(root_ / "effects" / "main.fx", Folders());
    EXPECT_EQ(sources.complete, c.complete) << c.text;
    EXPECT_EQ(EffectSourcesUnchanged(sources), c.complete) << c.text;
    if (c.complete) EXPECT_EQ(sources.files.size(), 2u) << c.text;
  }
  EXPECT_FALSE(EffectSourcesUnchanged(NoteEffectSources(root_ / "effects" / "none.fx", Folders())));
}

TEST_F(EffectSourcesTest, AnIncludeNameThatWouldNowFindAnotherFileIsAChange) {
  // The files it read are all as they were, but the compiler would now read another one for a
  // name: each is a change. Each case starts from main.fx including "a.fxh", found in sub/.
  struct Case {
    const char* name;
    std::function<void()> before;  // how the folders are when the compile is noted
    std::function<void()> change;
  };
  const fs::path sub = root_ / "effects" / "sub";
  const Case cases[] = {
      {"a link pointed at another file of the same size and time",
       [&] {
         Write("effects/sub/one.fxh", "float a;\n");
         Write("effects/sub/two.fxh", "float b;\n");
         fs::last_write_time(sub / "two.fxh", fs::last_write_time(sub / "one.fxh"));
         fs::create_symlink("one.fxh", sub / "a.fxh");
       },
       [&] {
         fs::remove(sub / "a.fxh");
         fs::create_symlink("two.fxh", sub / "a.fxh");
       }},
      {"the same name added to an earlier folder", [&] { Write("effects/sub/a.fxh", ""); },
       [&] { Write("effects/a.fxh", ""); }},
      {"a name no folder had, added", [] {}, [&] { Write("effects/sub/a.fxh", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "effects");
    fs::create_directories(sub);
    Write("effects/main.fx", "#include \"a.fxh\"\n");
    c.before();
    const EffectSources sources = NoteEffectSources(root_ / "effects" / "main.fx", Folders());
    ASSERT_TRUE(sources.complete);
    ASSERT_TRUE(EffectSourcesUnchanged(sources));
    c.change();
    EXPECT_FALSE(EffectSourcesUnchanged(sources));
    EXPECT_TRUE(EffectSourcesUnchanged(NoteEffectSources(root_ / "effects" / "main.fx", Folders())));
  }
}

TEST_F(EffectSourcesTest, NamesOfWhatIsNoFileAreLookedForInVain) {
  // A folder, a fifo (which a read would wait on for ever) and a link leading out of the folders at
  // an include's name, ".." and absolute names: none is a file the compiler reads, none is opened.
  fs::create_directories(root_ / "effects" / "dir.fxh");
  ASSERT_EQ(::mkfifo((root_ / "effects" / "pipe.fxh").c_str(), 0600), 0);
  Write("outside/secret.fxh", "");
  fs::create_symlink(root_ / "outside" / "secret.fxh", root_ / "effects" / "out.fxh");
  Write("effects/main.fx",
        "#include \"dir.fxh\"\n#include \"pipe.fxh\"\n#include \"out.fxh\"\n#include "
        "\"../outside/secret.fxh\"\n#include \"" +
            (root_ / "outside" / "secret.fxh").string() + "\"\n");
  const EffectSources sources = NoteEffectSources(root_ / "effects" / "main.fx", Folders());
  EXPECT_TRUE(sources.complete);
  EXPECT_EQ(Names(sources), std::vector<std::string>{"effects/main.fx"});
  EXPECT_TRUE(EffectSourcesUnchanged(sources));
}

}  // namespace
}  // namespace orvane
