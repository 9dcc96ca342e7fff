#pragma once

// Splits effect source into tokens for the preprocessor and the parser. Both see the same token
// kinds; the preprocessor keeps line breaks as tokens, the parser reads "#line" and "#pragma"
// lines of the preprocessed text as markers.

#include <cstdint>
#include <string>
#include <string_view>

namespace fxkit {

enum class tok : std::uint8_t {
  end,
  newline,
  identifier,
  int_literal,
  uint_literal,
  float_literal,
  string_literal,  // text holds the quoted spelling; value() of the lexer gives the contents
  punct,           // text holds the spelling
  invalid,
};

struct token {
  tok kind = tok::end;
  std::string text;
  std::uint32_t line = 1;
  std::uint32_t col = 1;
  bool space_before = false;  // white space or a comment separated it from the previous token
  bool line_start = false;    // first token of its line
};

class lexer {
 public:
  explicit lexer(std::string_view source, std::uint32_t first_line = 1);

  // The next token; a tok::invalid token carries the offending character and stops nothing.
  token next();
  // False when a block comment or a literal ran to the end of the text.
  bool unterminated() const { return unterminated_; }
  std::uint32_t unterminated_line() const { return unterminated_line_; }
  std::uint32_t line() const { return line_; }
  // Skips to the end of the current line and returns its text (after the current position).
  std::string rest_of_line();

 private:
  void skip_space(token& t);
  tok read_number();
  tok read_quoted();
  tok read_punct();
  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_;
  std::size_t line_begin_ = 0;
  bool at_line_start_ = true;
  bool unterminated_ = false;
  std::uint32_t unterminated_line_ = 0;
};

// Decodes a string literal's spelling ("..." with C escapes) into its bytes.
std::string unquote(std::string_view spelling);
// Reads a numeric literal; false when it is malformed.
bool parse_int_literal(std::string_view text, std::uint64_t& value, bool& is_unsigned);
bool parse_float_literal(std::string_view text, double& value);
// A character string holds valid UTF-8 (overlong forms, surrogates and values past U+10FFFF are
// invalid). On failure `bad_line` is the 1-based line of the first bad byte.
bool valid_utf8(std::string_view text, std::uint32_t& bad_line);

}  // namespace fxkit
