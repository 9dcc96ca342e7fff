#pragma once

// A look at JSON text before it is parsed: the parser recurses once per level, so text from a page
// or a browser that nests without end must be refused before it gets there.

#include <string>

namespace orvane::platform {

// Whether `text` nests arrays and objects deeper than `limit` (strings are skipped).
bool NestsDeeperThan(const std::string& text, int limit);

}  // namespace orvane::platform
