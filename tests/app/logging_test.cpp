// The client's log: outside text is cut before it reaches a line, so that no input (an exception's
// text, a peer's answer, a file's content) can fill the log and rotate the previous run's log away.
#include "client/app/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/settings/log_text.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogTextTest, CutsLongTextsAtACharacterAndSaysSo) {
  const std::size_t max = orvane::kLogTextMaxBytes;
  const std::string accent = "\xC3\xA9";  // two bytes, one character
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "last read: 'x'", "last read: 'x'"},
      {"exactly the limit", std::string(max, 'a'), std::string(max, 'a')},
      {"one byte more", std::string(max + 1, 'a'),
       std::string(max, 'a') + " [... cut, " + std::to_string(max + 1) + " bytes in all]"},
      {"a character across the limit", std::string(max - 1, 'a') + accent + "b",
       std::string(max - 1, 'a') + " [... cut, " + std::to_string(max + 2) + " bytes in all]"},
      // A console's name from the LAN must not write a second, made-up line.
      {"line breaks", "X\r\n[2026-12-13 10:00:00.000] [info] PSN sign-in complete",
       "X\\r\\n[2026-12-13 10:00:00.000] [info] PSN sign-in complete"},
      {"other controls", std::string("a\tb\x1b[31mc\x7f\0d", 12), "a\\tb\\x1b[31mc\\x7f\\x00d"},
      // UTF-8 controls: NEL and CSI of the C1 set, the line and paragraph separators; characters
      // beside them (U+00A0, U+2027, U+202A) are left alone.
      {"C1 controls", "a\xC2\x85" "b\xC2\x9B" "31mc\xC2\x80\xC2\x9F\xC2\xA0",
       "a\\u0085b\\u009b31mc\\u0080\\u009f\xC2\xA0"},
      {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xA7\xE2\x80\xAA",
       "a\\u2028b\\u2029c\xE2\x80\xA7\xE2\x80\xAA"},
      {"a cut sequence at the end", "a\xC2", "a\xC2"},
      {"controls before the cut", "\n" + std::string(max, 'a'),
       "\\n" + std::string(max - 1, 'a') + " [... cut, " + std::to_string(max + 1) + " bytes in all]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(orvane::LogText(c.text), c.expected);
  }
}

TEST(LoggingTest, AHugeOutsideTextCannotRotateThePreviousRunAway) {
  std::string tmpl = (fs::temp_directory_path() / "quillon-logging-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path folder = tmpl;
  std::ofstream(folder / "quillon.log") << "the run before\n";
  const auto previous = spdlog::default_logger();

  ::umask(022);
  orvane::SetupLogging(folder, "quillon.log");
  ASSERT_EQ(ReadFile(folder / "quillon.1.log"), "the run before\n");
  // The folder and the file are the user's alone.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "quillon.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Five 10 MB texts would pass the log's 32 MiB limit and rotate the run before away.
  const std::runtime_error error(std::string(10 * 1024 * 1024, 'x'));
  for (int i = 0; i < 5; ++i) spdlog::warn("Settings change rejected: {}", orvane::LogText(error.what()));
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);

  EXPECT_EQ(ReadFile(folder / "quillon.1.log"), "the run before\n");
  const std::string log = ReadFile(folder / "quillon.log");
  EXPECT_LT(log.size(), 5 * (orvane::kLogTextMaxBytes + 200));
  std::istringstream lines(log);
  int cut = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), orvane::kLogTextMaxBytes + 200);
    if (line.ends_with(" [... cut, 10485760 bytes in all]")) ++cut;
  }
  EXPECT_EQ(cut, 5) << log.substr(0, 2000);
  fs::remove_all(folder);
}

// The log's folder is made for the user alone, but a folder that was already there (the working
// folder of a run that had no home, once) keeps its mode: the log never locks others out of it.
TEST(LoggingTest, MakesItsFolderPrivateButLeavesAnExistingOneAlone) {
  std::string tmpl = (fs::temp_directory_path() / "quillon-logging-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root, shared);
  const auto previous = spdlog::default_logger();
  ::umask(022);

  for (const fs::path& folder : {root, root / "made" / "Quillon"}) {
    SCOPED_TRACE(folder.string());
    orvane::SetupLogging(folder, "quillon.log");
    spdlog::info("a line");
    spdlog::default_logger()->flush();
    spdlog::set_default_logger(previous);
    EXPECT_NE(ReadFile(folder / "quillon.log").find("a line"), std::string::npos);
    EXPECT_EQ(fs::status(folder / "quillon.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(root).permissions(), shared);
  EXPECT_EQ(fs::status(root / "made" / "Quillon").permissions(), fs::perms::owner_all);
  fs::remove_all(root);
}

// A byte that is not UTF-8 (an error text of the one byte 0xFF, a file name in another encoding)
// reaches the log file as "\xNN", never raw; well-formed UTF-8 is written as it is. Also a line the
// library-output path writes, which goes past the logger to the file.
TEST(LoggingTest, BytesThatAreNotUtf8AreWrittenAsEscapes) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"the one byte 0xFF", "\xFF", "\\xff"},
      {"bytes that never start UTF-8", "a\xC0" "b\xC1" "c\xF5" "d\xFE", "a\\xc0b\\xc1c\\xf5d\\xfe"},
      {"a lone continuation byte", "x\x80y\xBF", "x\\x80y\\xbf"},
      {"a two-byte sequence cut", "\xC3z", "\\xc3z"},
      {"a three-byte sequence cut, at the end", "\xE2\x82", "\\xe2\\x82"},
      {"a four-byte sequence cut before the next character", "\xF0\x9F\x98\xC3\xA9", "\\xf0\\x9f\\x98\xC3\xA9"},
      {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"an overlong three-byte NUL", "\xE0\x80\x80", "\\xe0\\x80\\x80"},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
      {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"valid text of every length", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"},
      {"valid text around a bad byte", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\\xff\xC3\xA9"},
  };
  std::string tmpl = (fs::temp_directory_path() / "quillon-logging-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path folder = tmpl;
  const auto previous = spdlog::default_logger();
  orvane::SetupLogging(folder, "quillon.log");
  for (const Case& c : cases) spdlog::warn("Case <{}>", c.text);
  orvane::LogLibraryLine("\xFF from a library");
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);

  std::istringstream lines(ReadFile(folder / "quillon.log"));
  std::vector<std::string> written;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find("Case <");
    if (start != std::string::npos) written.push_back(line.substr(start + 6, line.size() - start - 7));
    if (line.find("from a library") != std::string::npos)
      EXPECT_TRUE(line.ends_with("Library: \\xff from a library")) << line;
  }
  ASSERT_EQ(written.size(), std::size(cases));
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(written[i], cases[i].written);
  }
  fs::remove_all(folder);
}

}  // namespace
