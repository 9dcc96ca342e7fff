/*
 * Turns source text into tokens by moving pos_ along a string_view. line_, line_begin_ and
 * at_line_start_ track each token's line, its column and whether it begins a line. next() first
 * skips blanks and comments and returns newline and end tokens directly. Otherwise it picks
 * read_number, read_quoted or read_punct by the first character, and each reader advances pos_
 * past what it accepts. Unfinished comments and literals never stop lexing; only the first one's
 * line is kept. The free functions decode literal spellings and check UTF-8.
 */
#include "client/fxkit/fx_lexer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace fxkit {

namespace {

bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Longest spellings first so that "<<=" wins over "<<" and "<".
constexpr std::string_view kPuncts[] = {
    "<<=", ">>=", "...", "::", "##", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
};

}  // namespace

// first_line lets the line count start at a number other than 1. Columns are always 1-based,
// counted from line_begin_.
lexer::lexer(std::string_view source, std::uint32_t first_line) : src_(source), line_(first_line) {}

void lexer::skip_space(token& t) {
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    // A bare '\n' is not skipped here, because next() turns it into a tok::newline token.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
      t.space_before = true;
    } else if (c == '\\' && pos_ + 1 < src_.size() &&
               (src_[pos_ + 1] == '\n' || (src_[pos_ + 1] == '\r' && pos_ + 2 < src_.size() && src_[pos_ + 2] == '\n'))) {
      // A line splice: the logical line goes on, the physical line count does not stop.
      pos_ += src_[pos_ + 1] == '\n' ? 2 : 3;
      ++line_;
      line_begin_ = pos_;
      t.space_before = true;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      // The loop stops before the '\n', so the line end still becomes a token.
      t.space_before = true;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
      pos_ += 2;
      const std::uint32_t start_line = line_;
      for (;;) {
        if (pos_ + 1 >= src_.size()) {
          pos_ = src_.size();
          if (!unterminated_) unterminated_line_ = start_line;
          unterminated_ = true;
          break;
        }
        if (src_[pos_] == '*' && src_[pos_ + 1] == '/') {
          pos_ += 2;
          break;
        }
        // Line breaks inside a block comment count lines but produce no newline token.
        if (src_[pos_] == '\n') {
          ++line_;
          line_begin_ = pos_ + 1;
        }
        ++pos_;
      }
      t.space_before = true;
    } else {
      break;
    }
  }
}

token lexer::next() {
  token t;
  skip_space(t);
  t.line = line_;
  t.col = static_cast<std::uint32_t>(pos_ - line_begin_ + 1);
  // line_start is read before the flag is cleared below. So the first token after a newline, or at
  // the very beginning, gets it.
  t.line_start = at_line_start_;
  if (pos_ >= src_.size()) {
    t.kind = tok::end;
    return t;
  }
  at_line_start_ = false;
  const std::size_t begin = pos_;
  const char c = src_[pos_];
  if (c == '\n') {
    ++pos_;
    ++line_;
    line_begin_ = pos_;
    at_line_start_ = true;
    t.kind = tok::newline;
    return t;
  }
  if (IsIdentStart(c)) {
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
    t.kind = tok::identifier;
  } else if (std::isdigit(static_cast<unsigned char>(c)) ||
             (c == '.' && pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
    // A dot followed by a digit, as in ".5", also starts a number.
    t.kind = read_number();
  } else if (c == '"' || c == '\'') {
    t.kind = read_quoted();
  } else {
    t.kind = read_punct();
  }
  t.text.assign(src_.substr(begin, pos_ - begin));
  return t;
}

// A preprocessing number: digits, letters, dots, and signs after an exponent letter.
tok lexer::read_number() {
  const std::size_t begin = pos_;
  const char c = src_[pos_];
  bool is_float = false;
  // In a hex number 'e' is a digit, so 0x1e stays an integer.
  const bool hex = c == '0' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X');
  while (pos_ < src_.size()) {
    char d = src_[pos_];
    if (IsIdentChar(d) || d == '.') {
      if (d == '.') is_float = true;
      if (!hex && (d == 'e' || d == 'E')) {
        is_float = true;
        // The sign after an exponent letter joins the number, so "1e-3" is one token. Any
        // identifier character also joins it, so "3x" is one token.
        if (pos_ + 1 < src_.size() && (src_[pos_ + 1] == '+' || src_[pos_ + 1] == '-')) ++pos_;
      }
      ++pos_;
    } else {
      break;
    }
  }
  std::string_view text = src_.substr(begin, pos_ - begin);
  // A trailing f or h makes an integral spelling float, so "1h" is a float. Hex is excluded
  // because F is a digit there.
  if (!hex && !is_float && (text.back() == 'f' || text.back() == 'F' || text.back() == 'h' || text.back() == 'H'))
    is_float = true;
  if (is_float) return tok::float_literal;
  return (text.back() == 'u' || text.back() == 'U') ? tok::uint_literal : tok::int_literal;
}

// A string or character literal, ended by its quote or, unterminated, by the end of the line.
tok lexer::read_quoted() {
  const char c = src_[pos_];
  ++pos_;
  while (pos_ < src_.size() && src_[pos_] != c && src_[pos_] != '\n') {
    // A backslash consumes the next character, so an escaped quote does not end the literal. A
    // newline is never consumed this way.
    if (src_[pos_] == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] != '\n') ++pos_;
    ++pos_;
  }
  if (pos_ < src_.size() && src_[pos_] == c) {
    ++pos_;
  } else {
    if (!unterminated_) unterminated_line_ = line_;
    unterminated_ = true;
  }
  // A character literal becomes an int_literal token; parse_int_literal reads its value from the
  // quoted spelling.
  return c == '"' ? tok::string_literal : tok::int_literal;
}

// The longest punctuator at the current position, or one invalid character.
tok lexer::read_punct() {
  // The first match is the longest one, because longer spellings come first in kPuncts.
  for (std::string_view p : kPuncts) {
    if (src_.substr(pos_, p.size()) == p) {
      pos_ += p.size();
      return tok::punct;
    }
  }
  static constexpr std::string_view kSingles = "{}[]()<>;:,.?!~+-*/%^&|=#";
  const char c = src_[pos_];
  tok kind = kSingles.find(c) != std::string_view::npos ? tok::punct : tok::invalid;
  // Keep a whole UTF-8 sequence together so that the message shows the character.
  ++pos_;
  while (kind == tok::invalid && pos_ < src_.size() && (static_cast<unsigned char>(src_[pos_]) & 0xC0) == 0x80) ++pos_;
  return kind;
}

// pos_ is left on the '\n', so the next call to next() still returns the newline token.
std::string lexer::rest_of_line() {
  std::size_t end = pos_;
  while (end < src_.size() && src_[end] != '\n') ++end;
  std::string text(src_.substr(pos_, end - pos_));
  pos_ = end;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t first = text.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string unquote(std::string_view s) {
  std::string out;
  if (s.size() < 2) return out;
  // The first and last characters are dropped as quotes without being checked.
  s = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        unsigned value = 0;
        int digits = 0;
        // \x reads at most two hex digits, so "\x41g" gives 'A' then 'g', and a bare "\x" gives a
        // zero byte.
        while (i + 1 < s.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
          char h = s[++i];
          value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
          ++digits;
        }
        out += static_cast<char>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          int digits = 1;
          // An octal escape reads up to three digits, so "\101" gives 65 and "\0" gives a zero
          // byte.
          while (i + 1 < s.size() && digits < 3 && s[i + 1] >= '0' && s[i + 1] <= '7') {
            value = value * 8 + static_cast<unsigned>(s[++i] - '0');
            ++digits;
          }
          out += static_cast<char>(value);
        } else {
          // Any other escape gives the character itself, as with \" or \\.
          out += e;
        }
    }
  }
  return out;
}

bool parse_int_literal(std::string_view text, std::uint64_t& value, bool& is_unsigned) {
  is_unsigned = false;
  if (text.size() >= 2 && text.front() == '\'') {
    std::string bytes = unquote(text);
    value = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
    // A character literal must be exactly one byte after unescaping: 'A' gives 65, while 'ab'
    // fails.
    return bytes.size() == 1;
  }
  // u, U, l and L suffixes are stripped in any order, and any u marks the literal unsigned, so
  // "10uL" gives unsigned 10.
  while (!text.empty() && (text.back() == 'u' || text.back() == 'U' || text.back() == 'l' || text.back() == 'L')) {
    if (text.back() == 'u' || text.back() == 'U') is_unsigned = true;
    text.remove_suffix(1);
  }
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (std::isdigit(static_cast<unsigned char>(c))) d = c - '0';
    else if (std::isxdigit(static_cast<unsigned char>(c))) d = std::tolower(c) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    // A value past 64 bits is rejected instead of wrapping.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  value = v;
  return true;
}

bool parse_float_literal(std::string_view text, double& value) {
  std::string s(text);
  while (!s.empty() && (s.back() == 'f' || s.back() == 'F' || s.back() == 'h' || s.back() == 'H' || s.back() == 'l' || s.back() == 'L'))
    s.pop_back();
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(s.c_str(), &end);
  // The literal counts only if strtod consumes the whole spelling. "1.5h" becomes 1.5 once its
  // suffix is stripped.
  return end == s.c_str() + s.size();
}

bool valid_utf8(std::string_view text, std::uint32_t& bad_line) {
  std::uint32_t line = 1;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0x80 to 0xC1 and 0xF5 upward are rejected at once. Continuation bytes cannot
    // start a sequence, and 0xC0 and 0xC1 could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else { bad_line = line; return false; }
    if (i + len > n) { bad_line = line; return false; }
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) { bad_line = line; return false; }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong 3- and 4-byte forms are caught by their value: E0 80 80 decodes to 0, which is
    // below 0x800, so it fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      bad_line = line;
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace fxkit
