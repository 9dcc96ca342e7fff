// The error box's text, wrapped so that the box fits a small screen: a second start's text was
// one line of 1,437 pixels.
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

TEST(MessageBox, LongTextsAreWrappedAtSpaces) {
  struct Case {
    const char* what;
    std::string text;
    std::string wrapped;  // at 20 columns
  };
  const Case cases[] = {
      {"short", "Quillon is running.", "Quillon is running."},
      {"at spaces", "Quillon is already running but is not answering.",
       "Quillon is already\nrunning but is not\nanswering."},
      {"own breaks kept", "First line.\n\nQuillon is already running.", "First line.\n\nQuillon is already\nrunning."},
      {"a long path", "See /home/someone/.config/Quillon/quillon.log now",
       "See\n/home/someone/.confi\ng/Quillon/quillon.lo\ng now"},
      {"characters, not bytes",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 abcdefghij",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\nabcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WrapForBox(c.text, 20), c.wrapped);
  }
}

}  // namespace
}  // namespace orvane::platform
