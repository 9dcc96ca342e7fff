#pragma once

// What a JSON library error may say in a log line or a notice. The library's parse errors quote
// the last text they read, which in an answer of a sign-in server or in profile.dat is a piece of
// a token; that quote never leaves here.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "client/settings/log_text.h"

namespace orvane {

// A parse error as "JSON parse error <id> at byte <n>"; any other exception's own text, bounded.
inline std::string JsonErrorText(const std::exception& e) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return "JSON parse error " + std::to_string(parse->id) + " at byte " + std::to_string(parse->byte);
  }
  return LogText(e.what());
}

}  // namespace orvane
