// The virtual host's mapping of request paths onto its folder and its content types.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/webview.h"

namespace fs = std::filesystem;
using orvane::platform::MapVirtualHostPath;
using orvane::platform::MimeTypeFor;

namespace {

// The ui folder holds a page and a nested file whose name has a space; outside it lie a settings
// file and links to it and to the parent folder.
TEST(VirtualHostPath, ServesFilesOfTheFolderAndNothingElse) {
  std::string pattern = (fs::temp_directory_path() / "quillon-vhost-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern, ui = root / "ui";
  fs::create_directories(ui / "img");
  std::ofstream(ui / "index.html") << "x";
  std::ofstream(ui / "img" / "a b.png") << "x";
  std::ofstream(root / "settings.json") << "{}";
  fs::create_symlink(root / "settings.json", ui / "link.json");
  fs::create_directory_symlink(root, ui / "up");

  // Accepted paths are percent-decoded with runs of slashes collapsed; refused are folders, dot
  // segments plain or encoded, encoded slashes, backslashes or NUL, bad or cut-off escapes, links
  // leading out and missing files.
  struct Case {
    const char* path;
    const char* expected;  // relative to ui, or nullptr for refused
  } cases[] = {
      {"/index.html", "index.html"},
      {"/img/a%20b.png", "img/a b.png"},
      {"//img///a%20b.png", "img/a b.png"},
      {"/", nullptr},
      {"/img", nullptr},  // a folder, not a file
      {"/../settings.json", nullptr},
      {"/%2e%2e/settings.json", nullptr},
      {"/..%2fsettings.json", nullptr},
      {"/img/..%5c..%5csettings.json", nullptr},
      {"/./index.html", nullptr},
      {"/index.html%00.png", nullptr},
      {"/bad%zzescape", nullptr},
      {"/trailing%2", nullptr},
      {"/link.json", nullptr},        // a link out of the folder
      {"/up/settings.json", nullptr},  // a folder link out of it
      {"/missing.html", nullptr},
  };
  for (const auto& c : cases) {
    auto mapped = MapVirtualHostPath(ui, c.path);
    if (c.expected == nullptr) {
      EXPECT_FALSE(mapped.has_value()) << c.path << " -> " << mapped.value_or("");
    } else {
      ASSERT_TRUE(mapped.has_value()) << c.path;
      // Compared to the canonical path, since the mapped result comes back with links resolved.
      EXPECT_EQ(*mapped, fs::canonical(ui / c.expected)) << c.path;
    }
  }
  fs::remove_all(root);
}

TEST(VirtualHostPath, ContentTypesByExtension) {
  // Extensions match regardless of case, text types carry a utf-8 charset, and a name without one
  // falls back to application/octet-stream.
  EXPECT_EQ(MimeTypeFor("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(MimeTypeFor("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeTypeFor("s.css"), "text/css; charset=utf-8");
  EXPECT_EQ(MimeTypeFor("i.svg"), "image/svg+xml");
  EXPECT_EQ(MimeTypeFor("f.woff2"), "font/woff2");
  EXPECT_EQ(MimeTypeFor("noext"), "application/octet-stream");
}

}  // namespace
