/*
 * Turns effect source into one preprocessed text with "#line" markers, so the parser can still
 * report positions in the real files. append_file and append_string hand a file to process, which
 * cuts it into tokens. Each line starting with '#' goes to directive, while each run of text lines
 * between directives goes through expand and then emit. An "#include" runs process again on the
 * included file. Macro expansion shares the macro tables, the per-macro disabled_ counters and the
 * expansions_ and tokens_made_ totals across files. The output cursor (out_file_, out_line_,
 * out_col_, out_line_start_) decides when a "#line" marker is needed. The first call to error sets
 * failed_, after which no further work is done.
 */
#include "client/fxkit/fx_preprocessor.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace fxkit {

namespace {

// Bounds on macro work, so that self-feeding definitions end in an error.
constexpr std::uint64_t kMaxExpansions = 500'000;
// Checked in two ways: against the size of one expand call's output, and against tokens_made_, the
// running total of tokens every substitution has produced.
constexpr std::uint64_t kMaxTokensMade = 1'000'000;

bool IsPunct(const token& t, std::string_view s) {
  return t.kind == tok::punct && t.text == s;
}

// Puts a backslash before each backslash and double quote, so a\b"c becomes a\\b\"c. Used for the
// __FILE__ string, the file names in "#line" markers and string literals that are stringized.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Compares paths component by component: base /a/b holds /a/b/c and /a/b itself, but not /a/bc,
// because "bc" is not "b". The end check comes before each dereference, so a child shorter than
// the base returns false.
bool Within(const std::filesystem::path& child, const std::filesystem::path& base) {
  auto c = child.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (b->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *b) return false;
  }
  return true;
}

// Reads a file of at most `limit` bytes; `too_large` tells the two failures apart.
bool ReadLimited(const std::filesystem::path& path, std::size_t limit, std::string& out, bool& too_large) {
  // Reset first, so a caller that only looks at too_large after a failure never sees a stale
  // value.
  too_large = false;
  std::error_code ec;
  // The size is checked before the file is opened, so an oversized file is never read at all.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  if (size > limit) {
    too_large = true;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Trims the buffer to the bytes actually read, which is shorter when the file shrank after its
  // size was taken.
  out.resize(static_cast<std::size_t>(in.gcount()));
  // A file that grew while it was read is cut at the limit it was accepted with.
  return true;
}

// The file an "#include" line names, "file" or <file>; empty when it names none.
std::string IncludeName(const std::vector<token>& line) {
  // line[0] is '#' and line[1] is "include". A string literal is unquoted. For the <...> form, the
  // tokens up to '>' are joined, with one space wherever the source had one: "<lib/noise.fxh>"
  // gives "lib/noise.fxh". With no '>' the result is empty.
  std::string name;
  if (line.size() >= 3 && line[2].kind == tok::string_literal) {
    name = unquote(line[2].text);
  } else if (line.size() >= 4 && IsPunct(line[2], "<")) {
    std::size_t i = 3;
    for (; i < line.size() && !IsPunct(line[i], ">"); ++i) {
      if (i > 3 && line[i].space_before) name += ' ';
      name += line[i].text;
    }
    if (i == line.size()) name.clear();
  }
  return name;
}

// Only files inside an include folder may be read: a name with "..", an absolute name or a link
// that leads out of the folder is looked for in vain. Empty when no folder has the file.
std::filesystem::path FindInclude(const std::vector<std::filesystem::path>& folders, const std::string& name) {
  // The name is read as UTF-8, and a name with a root is refused outright. Folders are tried in
  // the order add_include_path gave them, and the first that holds a regular file wins.
  // weakly_canonical resolves ".." and links, so the Within test runs on the real location.
  std::filesystem::path rel = std::filesystem::u8path(name);
  if (rel.has_root_name() || rel.has_root_directory()) return {};
  for (const auto& folder : folders) {
    std::error_code ec;
    auto base = std::filesystem::weakly_canonical(folder, ec);
    if (ec) continue;
    auto candidate = std::filesystem::weakly_canonical(folder / rel, ec);
    if (ec || !Within(candidate, base)) continue;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

// Whether a file says "#pragma once" on a line of its own (not in a comment or a string).
bool HasPragmaOnce(const std::string& text) {
  // The cheap substring test skips the lexer for files that cannot contain the directive. The
  // lexer then keeps comments and strings from matching.
  if (text.find("#pragma once") == std::string::npos) return false;
  lexer l(text);
  for (token t = l.next(); t.kind != tok::end; t = l.next()) {
    if (t.line_start && IsPunct(t, "#")) {
      token p = l.next();
      token o = l.next();
      if (p.text == "pragma" && o.text == "once") return true;
    }
  }
  return false;
}

// A directive's words after its name, as written: "#error text", "#pragma text".
std::string DirectiveText(const std::vector<token>& line) {
  // Starts after '#' and the directive's name, and turns any run of spacing into one space:
  // "#error  bad   value" gives "bad value".
  std::string s;
  for (std::size_t i = 2; i < line.size(); ++i) {
    if (i > 2 && line[i].space_before) s += ' ';
    s += line[i].text;
  }
  return s;
}

// The two names every C-style preprocessor gives: the file being read and the line.
void ReplaceBuiltinName(token& t, const std::string& file) {
  // Macro tokens are rescanned with the call's position (see substitute), so __LINE__ inside a
  // macro gives the line of the call.
  if (t.text == "__FILE__") {
    t.kind = tok::string_literal;
    t.text = "\"" + Escape(file) + "\"";
  } else if (t.text == "__LINE__") {
    t.kind = tok::int_literal;
    t.text = std::to_string(t.line);
  }
}

// The integer expression of "#if" and "#elif" after macro expansion, evaluated as it is read:
// 64-bit arithmetic that wraps instead of overflowing, names that are no macros count as 0. The
// first fault is kept as the reason and the rest of the reading yields zeros.
class if_expression {
 public:
  explicit if_expression(std::vector<token> tokens) : e_(std::move(tokens)) {}

  // False with `why` set when the expression is malformed.
  bool evaluate(std::int64_t& value, std::string& why) {
    // An empty expression still yields 0, but it is reported as a fault. Tokens left over after a
    // complete expression are a fault too.
    value = e_.empty() ? 0 : ternary();
    if (e_.empty()) fail("#if without an expression");
    if (!bad_ && pos_ != e_.size()) fail("unexpected '" + e_[pos_].text + "' in #if expression");
    why = why_;
    return !bad_;
  }

 private:
  // Returns 0 so that callers can write "return fail(...)" and parsing winds down on zeros. Only
  // the first message is kept.
  std::int64_t fail(const std::string& m) {
    if (!bad_) why_ = m;
    bad_ = true;
    return 0;
  }
  const token* peek() const { return pos_ < e_.size() ? &e_[pos_] : nullptr; }
  bool accept(std::string_view p) {
    if (pos_ < e_.size() && IsPunct(e_[pos_], p)) {
      ++pos_;
      return true;
    }
    return false;
  }

  // ternary := binary(0) [ '?' ternary ':' ternary ]
  std::int64_t ternary() {
    // depth_ counts both ternary and unary frames, so parentheses, unary operators and nested '?'
    // all count towards the limit.
    if (++depth_ > preprocessor::kMaxExpressionDepth) return fail(TooDeep());
    std::int64_t c = binary(0);
    // Both branches are parsed in full, so that pos_ moves past them whichever one is chosen.
    if (accept("?")) {
      std::int64_t a = ternary();
      if (!accept(":")) return fail("expected ':' in #if expression");
      std::int64_t b = ternary();
      c = c ? a : b;
    }
    --depth_;
    return c;
  }

  // binary(level) := binary(level + 1) { operator-of-level binary(level + 1) }
  std::int64_t binary(int level) {
    // Precedence levels from loosest to tightest.
    static const std::vector<std::vector<std::string_view>> kLevels = {
        {"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
    // After the ten precedence levels, recursion reaches unary.
    if (level == static_cast<int>(kLevels.size())) return unary();
    std::int64_t lhs = binary(level + 1);
    for (;;) {
      if (bad_) return 0;
      std::string_view op;
      for (std::string_view o : kLevels[static_cast<std::size_t>(level)]) {
        if (pos_ < e_.size() && IsPunct(e_[pos_], o)) op = o;
      }
      if (op.empty()) return lhs;
      ++pos_;
      std::int64_t rhs = binary(level + 1);
      // The loop makes operators left-associative: "10 - 3 - 2" is (10 - 3) - 2 = 5.
      if (!apply(op, lhs, rhs)) return fail("division by zero in #if expression");
    }
  }

  // lhs op= rhs; false for a division with no defined result.
  static bool apply(std::string_view op, std::int64_t& lhs, std::int64_t rhs) {
    // Comparisons and logical operators give 0 or 1. Shifts use the count modulo 64, so 1 << 65 is
    // 2. Addition, subtraction and multiplication go through uint64 so that they wrap: INT64_MAX +
    // 1 is INT64_MIN. Division or remainder by zero, and INT64_MIN / -1, whose quotient does not
    // fit, are refused.
    if (op == "||") lhs = lhs || rhs;
    else if (op == "&&") lhs = lhs && rhs;
    else if (op == "|") lhs |= rhs;
    else if (op == "^") lhs ^= rhs;
    else if (op == "&") lhs &= rhs;
    else if (op == "==") lhs = lhs == rhs;
    else if (op == "!=") lhs = lhs != rhs;
    else if (op == "<") lhs = lhs < rhs;
    else if (op == ">") lhs = lhs > rhs;
    else if (op == "<=") lhs = lhs <= rhs;
    else if (op == ">=") lhs = lhs >= rhs;
    else if (op == "<<") lhs = static_cast<std::int64_t>(static_cast<std::uint64_t>(lhs) << (rhs & 63));
    else if (op == ">>") lhs = lhs >> (rhs & 63);
    else if (op == "+") lhs = static_cast<std::int64_t>(static_cast<std::uint64_t>(lhs) + static_cast<std::uint64_t>(rhs));
    else if (op == "-") lhs = static_cast<std::int64_t>(static_cast<std::uint64_t>(lhs) - static_cast<std::uint64_t>(rhs));
    else if (op == "*") lhs = static_cast<std::int64_t>(static_cast<std::uint64_t>(lhs) * static_cast<std::uint64_t>(rhs));
    else if (rhs == 0 || (lhs == INT64_MIN && rhs == -1)) return false;
    else if (op == "/") lhs /= rhs;
    else lhs %= rhs;
    return true;
  }

  // unary := ( '-' | '+' | '!' | '~' ) unary | '(' ternary ')' | number | name
  std::int64_t unary() {
    if (++depth_ > preprocessor::kMaxExpressionDepth) return fail(TooDeep());
    std::int64_t v = 0;
    const token* t = peek();
    if (!t) {
      v = fail("missing value in #if expression");
    } else if (accept("-")) {
      // Negation goes through uint64 so that -INT64_MIN wraps to INT64_MIN instead of overflowing.
      v = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(unary()));
    } else if (accept("+")) {
      v = unary();
    } else if (accept("!")) {
      v = !unary();
    } else if (accept("~")) {
      v = ~unary();
    } else if (accept("(")) {
      v = ternary();
      if (!accept(")")) v = fail("expected ')' in #if expression");
    } else if (t->kind == tok::int_literal || t->kind == tok::uint_literal) {
      std::uint64_t value = 0;
      bool is_unsigned = false;
      if (!parse_int_literal(t->text, value, is_unsigned)) v = fail("invalid number '" + t->text + "' in #if expression");
      else v = static_cast<std::int64_t>(value);
      ++pos_;
    } else if (t->kind == tok::identifier) {
      // Only "true" counts as 1. Every other name left after expansion, "false" included, is 0.
      v = t->text == "true" ? 1 : 0;  // names that are no macros count as 0
      ++pos_;
    } else {
      v = fail("unexpected '" + t->text + "' in #if expression");
    }
    --depth_;
    return v;
  }

  static std::string TooDeep() {
    return "expression nested more than " + std::to_string(preprocessor::kMaxExpressionDepth) + " deep";
  }

  // The expanded tokens, the read position, the current nesting and the first fault with its
  // message.
  std::vector<token> e_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool bad_ = false;
  std::string why_;
};

}  // namespace

// The state of one file while process runs over it. `tokens` holds the whole file and `pos` is the
// cursor. `conds` is the stack of open conditional sections. `at` is the opening directive, used
// for "unterminated #if". `taken` records that some branch has already been chosen, and `active`
// already includes the parent's state, so active() only needs the top entry.
struct preprocessor::source_file {
  std::string name;
  std::vector<token> tokens;
  std::size_t pos = 0;
  struct conditional {
    token at;
    bool parent_active;
    bool active;
    bool taken;
    bool seen_else;
  };
  std::vector<conditional> conds;
  bool active() const { return conds.empty() || conds.back().active; }
};

// Reads from list[pos, end), with tokens in `pushback` taking priority. Macro bodies are pushed in
// reverse so that they read in order before the rest of the list. When both are exhausted, next
// returns an empty pp_token.
struct preprocessor::stream {
  const std::vector<pp_token>* list = nullptr;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::vector<pp_token> pushback;  // back() is read first

  pp_token next() {
    if (!pushback.empty()) {
      pp_token t = std::move(pushback.back());
      pushback.pop_back();
      return t;
    }
    if (pos < end) return (*list)[pos++];
    return pp_token{};
  }
};

preprocessor::preprocessor() = default;
preprocessor::~preprocessor() = default;

// Messages read "file(line, column): preprocessor error: text".
void preprocessor::error(const std::string& file, const token& at, const std::string& message) {
  if (failed_) return;  // the first error ends the work; later ones would only follow from it
  failed_ = true;
  errors_ += file + "(" + std::to_string(at.line) + ", " + std::to_string(at.col) + "): preprocessor error: " + message + "\n";
}

// Unlike error, this does not set failed_, so processing continues after a warning.
void preprocessor::warning(const std::string& file, const token& at, const std::string& message) {
  errors_ += file + "(" + std::to_string(at.line) + ", " + std::to_string(at.col) + "): preprocessor warning: " + message + "\n";
}

// The name must lex as exactly one identifier equal to the whole string, so "A B" or "A(x)" is
// refused. Line breaks in the value are dropped. The macro is always object-like and silently
// replaces any earlier one. emplace keeps an existing id, so a redefinition reuses its slot in
// disabled_.
bool preprocessor::add_macro_definition(const std::string& name, const std::string& value) {
  lexer name_lex(name);
  token n = name_lex.next();
  if (n.kind != tok::identifier || n.text != name || name == "defined") return false;
  macro m;
  lexer lex(value);
  for (token t = lex.next(); t.kind != tok::end; t = lex.next()) {
    if (t.kind == tok::newline) continue;
    m.body.push_back(std::move(t));
  }
  if (!m.body.empty()) m.body.front().space_before = false;
  macros_[name] = std::move(m);
  macro_ids_.emplace(name, static_cast<std::uint32_t>(macro_ids_.size()));
  return true;
}

void preprocessor::add_include_path(const std::filesystem::path& folder) {
  include_paths_.push_back(folder);
}

bool preprocessor::append_string(const std::string& text, const std::filesystem::path& path) {
  if (failed_) return false;
  return process(text, path.string(), {});
}

bool preprocessor::append_file(const std::filesystem::path& path) {
  if (failed_) return false;
  std::string text;
  bool too_large = false;
  // The message is built here directly, since error needs a token for its position. kMaxFileSize
  // >> 20 gives the limit in MiB.
  if (!ReadLimited(path, kMaxFileSize, text, too_large)) {
    errors_ += path.string() + "(1, 1): preprocessor error: " +
               (too_large ? "file is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB" : std::string("could not read the file")) + "\n";
    failed_ = true;
    return false;
  }
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return process(text, path.string(), ec ? path : canonical);
}

// Starts a fresh line first if needed, so the marker always stands on a line of its own. After it,
// the next output line is `line` of `file`.
void preprocessor::emit_line_marker(const std::string& file, std::uint32_t line) {
  if (!out_line_start_) output_ += '\n';
  output_ += "#line " + std::to_string(line) + " \"" + Escape(file) + "\"\n";
  out_file_ = file;
  out_line_ = line;
  out_line_start_ = true;
}

// A line break in the input advances the output line one for one.
void preprocessor::emit(const std::string& file, const pp_token& t) {
  if (t.t.kind == tok::newline) {
    output_ += '\n';
    ++out_line_;
    out_line_start_ = true;
    return;
  }
  if (file != out_file_ || t.t.line != out_line_) {
    if (file == out_file_ && t.t.line > out_line_ && t.t.line - out_line_ <= 8) {
      while (out_line_ < t.t.line) {
        output_ += '\n';
        ++out_line_;
      }
      out_line_start_ = true;
    } else {
      emit_line_marker(file, t.t.line);
    }
  }
  // Tokens keep their source column where they can, so that the parser's columns are the file's.
  if (out_line_start_) out_col_ = 1;
  // Spaces pad up to the source column: from out_col_ 5 to column 9 gives four spaces. Replacement
  // tokens all carry the call's column, so one that is already behind gets a single separating
  // space.
  if (t.t.col > out_col_) {
    output_.append(t.t.col - out_col_, ' ');
    out_col_ = t.t.col;
  } else if (!out_line_start_ && t.t.col < out_col_) {
    output_ += ' ';  // a token of a macro's replacement
    ++out_col_;
  }
  output_ += t.t.text;
  out_col_ += static_cast<std::uint32_t>(t.t.text.size());
  out_line_start_ = false;
}

bool preprocessor::process(const std::string& text, const std::string& display_name, const std::filesystem::path& canonical) {
  // Counted for every file, including the top-level ones, so kMaxInputSize bounds the sum of all
  // the text read.
  input_bytes_ += text.size();
  std::uint32_t bad_line = 0;
  if (!valid_utf8(text, bad_line)) {
    token at;
    at.line = bad_line;
    error(display_name, at, "the file is not valid UTF-8 text");
    return false;
  }
  source_file f;
  f.name = display_name;
  std::string_view view(text);
  // A UTF-8 byte order mark is skipped before lexing.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  lexer lex(view);
  for (token t = lex.next(); t.kind != tok::end; t = lex.next()) f.tokens.push_back(std::move(t));
  if (lex.unterminated()) {
    token at;
    at.line = lex.unterminated_line();
    error(display_name, at, "unterminated comment or literal at the end of the file");
    return false;
  }

  std::vector<pp_token> region;
  while (f.pos < f.tokens.size() && !failed_) {
    const token& first = f.tokens[f.pos];
    // The directive's tokens are gathered up to the line break, which is consumed. The '#' is then
    // put back in front, so every directive line has '#' at [0] and its name at [1].
    if (first.line_start && IsPunct(first, "#")) {
      std::vector<token> line;
      ++f.pos;
      while (f.pos < f.tokens.size() && f.tokens[f.pos].kind != tok::newline) line.push_back(f.tokens[f.pos++]);
      if (f.pos < f.tokens.size()) ++f.pos;  // the line break
      line.insert(line.begin(), first);
      directive(f, line);
      continue;
    }
    // In an inactive section, text lines are dropped whole, including their line break.
    if (!f.active()) {
      while (f.pos < f.tokens.size() && f.tokens[f.pos].kind != tok::newline) ++f.pos;
      if (f.pos < f.tokens.size()) ++f.pos;
      continue;
    }
    // A run of text lines up to the next directive is expanded as one stream, so that a macro
    // call may spread over several lines.
    region.clear();
    // The region keeps its newline tokens. A macro call that runs into the next directive reaches
    // the end of the stream, and collect_args reports it as unterminated.
    while (f.pos < f.tokens.size() && !(f.tokens[f.pos].line_start && IsPunct(f.tokens[f.pos], "#"))) {
      region.push_back(pp_token{f.tokens[f.pos++]});
    }
    stream s;
    s.list = &region;
    s.end = region.size();
    std::vector<pp_token> out;
    expand(s, out, f.name);
    if (failed_) break;
    for (const pp_token& t : out) emit(f.name, t);
    // error sets failed_, which ends the loop.
    if (output_.size() > kMaxOutputSize) {
      error(f.name, region.empty() ? token{} : region.back().t, "the preprocessed text is larger than 32 MiB");
    }
  }
  // Each file has its own stack, so a conditional opened in one file must be closed in that same
  // file.
  if (!failed_ && !f.conds.empty()) error(f.name, f.conds.back().at, "unterminated #if");
  (void)canonical;
  return !failed_;
}

void preprocessor::directive(source_file& f, std::vector<token>& line) {
  // A '#' alone on a line does nothing.
  if (line.size() < 2) return;  // the null directive
  const token& name = line[1];
  const std::string& d = name.text;
  // Conditional directives are handled even in inactive sections, so that nesting stays matched.
  // The other directives are ignored there.
  if (d == "if" || d == "ifdef" || d == "ifndef") {
    do_if(f, line);
    return;
  }
  if (d == "elif" || d == "else" || d == "endif") {
    do_else(f, line);
    return;
  }
  if (!f.active()) return;
  if (d == "define") {
    do_define(f, line);
  } else if (d == "undef") {
    if (line.size() < 3 || line[2].kind != tok::identifier) {
      error(f.name, name, "#undef expects a macro name");
      return;
    }
    // Undefining a name that is not a macro is not an error.
    macros_.erase(line[2].text);
  } else if (d == "include") {
    do_include(f, line);
  } else if (d == "pragma") {
    do_pragma(f, line);
  } else if (d == "error") {
    error(f.name, name, DirectiveText(line).empty() ? "#error" : DirectiveText(line));
  } else if (d == "warning") {
    warning(f.name, name, DirectiveText(line));
  } else if (d == "line") {
    // Positions stay those of the real files.
  } else {
    error(f.name, name, "unknown directive '#" + d + "'");
  }
}

// "#if", "#ifdef", "#ifndef": a section inside an inactive one stays inactive without its
// condition being read.
void preprocessor::do_if(source_file& f, std::vector<token>& line) {
  const token& name = line[1];
  const std::string& d = name.text;
  // The limit applies even inside an inactive section.
  if (f.conds.size() >= static_cast<std::size_t>(kMaxConditionalDepth)) {
    error(f.name, name, "conditional sections nested more than " + std::to_string(kMaxConditionalDepth) + " deep");
    return;
  }
  const bool parent = f.active();
  bool value = false;
  if (parent) {
    if (d == "if") {
      value = eval_condition(f, line);
    } else {
      if (line.size() < 3 || line[2].kind != tok::identifier) {
        error(f.name, name, "#" + d + " expects a macro name");
        return;
      }
      // "#ifndef FOO" with FOO undefined compares false == false and is true.
      value = IsDefined(line[2].text) == (d == "ifdef");
    }
  }
  // Under an inactive parent, `parent_active` is false, so no later #elif or #else can turn this
  // section on.
  f.conds.push_back({name, parent, parent && value, parent && value, false});
}

// "#elif", "#else", "#endif": only the first branch whose condition holds is active.
void preprocessor::do_else(source_file& f, std::vector<token>& line) {
  const token& name = line[1];
  const std::string& d = name.text;
  if (f.conds.empty()) {
    error(f.name, name, "#" + d + " without #if");
    return;
  }
  auto& c = f.conds.back();
  // #endif closes the section whether or not an #else was seen.
  if (d == "endif") {
    f.conds.pop_back();
    return;
  }
  if (c.seen_else) {
    error(f.name, name, "#" + d + " after #else");
    return;
  }
  if (d == "else") {
    c.seen_else = true;
    c.active = c.parent_active && !c.taken;
    c.taken = true;
  } else if (c.parent_active && !c.taken) {
    c.active = eval_condition(f, line);
    c.taken = c.active;
  } else {
    c.active = false;
  }
}

// "#pragma" lines go to the output on a line of their own, at their own position, for the parser.
void preprocessor::do_pragma(source_file& f, std::vector<token>& line) {
  const token& name = line[1];
  std::string text = DirectiveText(line);
  // "once" was already seen by HasPragmaOnce when the file was included.
  if (text == "once") return;  // handled when the file is included
  if (!out_line_start_) {
    output_ += '\n';
    out_line_start_ = true;
    ++out_line_;
  }
  // A marker is written only when the output is not already at this file and line.
  if (out_file_ != f.name || out_line_ != name.line) emit_line_marker(f.name, name.line);
  output_ += "#pragma " + text + "\n";
  out_line_ = name.line + 1;
}

void preprocessor::do_define(source_file& f, std::vector<token>& line) {
  if (line.size() < 3 || line[2].kind != tok::identifier || line[2].text == "defined") {
    error(f.name, line[1], "#define expects a macro name");
    return;
  }
  const std::string& name = line[2].text;
  macro m;
  std::size_t i = 3;
  // Only a '(' touching the name makes the macro function-like: "#define F (x)" is object-like
  // with the body "(x)".
  if (i < line.size() && IsPunct(line[i], "(") && !line[i].space_before) {
    m.function_like = true;
    if (!read_macro_params(f, line, ++i, m)) return;
  }
  m.body.assign(line.begin() + static_cast<std::ptrdiff_t>(i), line.end());
  if (!m.body.empty()) m.body.front().space_before = false;
  if (!check_macro_body(f, m)) return;
  auto old = macros_.find(name);
  if (old != macros_.end()) {
    const macro& o = old->second;
    // Two definitions count as the same when their parameters and the texts of their tokens match.
    // Spacing is not compared.
    bool same = o.function_like == m.function_like && o.params == m.params && o.body.size() == m.body.size();
    for (std::size_t k = 0; same && k < m.body.size(); ++k) same = o.body[k].text == m.body[k].text;
    if (!same) warning(f.name, line[2], "macro '" + name + "' redefined");
  }
  macros_[name] = std::move(m);
  macro_ids_.emplace(name, static_cast<std::uint32_t>(macro_ids_.size()));
}

// params := name { ',' name } [ ',' '...' ] | '...' | nothing, then ')'. `i` starts after the '('
// and ends after the ')'.
bool preprocessor::read_macro_params(source_file& f, const std::vector<token>& line, std::size_t& i, macro& m) {
  // A ')' closes the list only after a parameter or when the list is still empty. This accepts
  // "()" and refuses "(a,)". Nothing may follow "...", which becomes the parameter __VA_ARGS__:
  // "(a, ...)" gives {a, __VA_ARGS__}.
  const std::string& name = line[2].text;
  bool expect_param = true;
  for (;; ++i) {
    if (i >= line.size()) {
      error(f.name, line.back(), "unterminated parameter list of macro '" + name + "'");
      return false;
    }
    const token& t = line[i];
    if (IsPunct(t, ")") && (!expect_param || m.params.empty())) {
      ++i;
      return true;
    }
    if (expect_param && t.kind == tok::identifier && !m.variadic) {
      if (std::find(m.params.begin(), m.params.end(), t.text) != m.params.end()) {
        error(f.name, t, "duplicate macro parameter '" + t.text + "'");
        return false;
      }
      m.params.push_back(t.text);
      expect_param = false;
    } else if (expect_param && IsPunct(t, "...")) {
      m.params.push_back("__VA_ARGS__");
      m.variadic = true;
      expect_param = false;
    } else if (!expect_param && IsPunct(t, ",") && !m.variadic) {
      expect_param = true;
    } else {
      error(f.name, t, "unexpected '" + t.text + "' in the parameter list of macro '" + name + "'");
      return false;
    }
  }
}

// "##" needs an operand on each side, and "#" in a function-like macro a parameter after it.
bool preprocessor::check_macro_body(source_file& f, const macro& m) {
  // The '#' rule applies only to function-like macros; in an object-like body '#' is an ordinary
  // token.
  for (std::size_t k = 0; k < m.body.size(); ++k) {
    const token& t = m.body[k];
    if (IsPunct(t, "##") && (k == 0 || k + 1 == m.body.size())) {
      error(f.name, t, "'##' cannot be at either end of a macro body");
      return false;
    }
    if (m.function_like && IsPunct(t, "#") &&
        (k + 1 == m.body.size() || std::find(m.params.begin(), m.params.end(), m.body[k + 1].text) == m.params.end())) {
      error(f.name, t, "'#' is not followed by a macro parameter");
      return false;
    }
  }
  return true;
}

void preprocessor::do_include(source_file& f, std::vector<token>& line) {
  const std::string name = IncludeName(line);
  if (name.empty()) {
    error(f.name, line[1], "#include expects \"file\" or <file>");
    return;
  }
  if (include_depth_ >= kMaxIncludeDepth) {
    error(f.name, line[1], "#include nested more than " + std::to_string(kMaxIncludeDepth) + " deep (does a file include itself?)");
    return;
  }
  const std::filesystem::path found = FindInclude(include_paths_, name);
  if (found.empty()) {
    error(f.name, line[2], "could not find include file '" + name + "'");
    return;
  }
  // The set is keyed by the canonical path, so two spellings of one file match.
  if (once_files_.count(found)) return;
  std::string text;
  bool too_large = false;
  if (!ReadLimited(found, kMaxFileSize, text, too_large)) {
    error(f.name, line[2], too_large ? "include file '" + name + "' is larger than 4 MiB" : "could not read include file '" + name + "'");
    return;
  }
  // Each include is read, checked and cut into tokens again, and a file's tokens are kept while
  // its own includes run: the total read bounds the time and memory of any pattern of includes.
  if (input_bytes_ + text.size() > kMaxInputSize) {
    error(f.name, line[2], "with include file '" + name + "' the effect would read more than " +
                               std::to_string(kMaxInputSize >> 20) + " MiB of files in all (is a file included over and over?)");
    return;
  }
  // Marked before it is read, as the directive means "this file at most once".
  if (HasPragmaOnce(text)) once_files_.insert(found);
  ++include_depth_;
  // After the include, a marker goes back to the including file only if the included file changed
  // the output position. It names the line after the directive, whose line break was already
  // consumed.
  std::string saved_file = out_file_;
  std::uint32_t saved_line = out_line_;
  process(text, found.string(), found);
  --include_depth_;
  if (!failed_ && (saved_file != out_file_ || saved_line != out_line_)) {
    // Back in the including file, after the directive's line.
    emit_line_marker(f.name, line[0].line + 1);
  }
}

// Returns false when there is an error, which error has already recorded. "defined" is resolved
// before expansion, so macros never see it.
bool preprocessor::eval_condition(source_file& f, std::vector<token>& line) {
  std::vector<pp_token> toks;
  if (!resolve_defined(f, line, toks)) return false;
  std::vector<pp_token> e = expand_list(std::move(toks), f.name);
  if (failed_) return false;
  std::vector<token> expanded;
  expanded.reserve(e.size());
  for (const pp_token& t : e) expanded.push_back(t.t);
  std::int64_t value = 0;
  std::string why;
  if (!if_expression(std::move(expanded)).evaluate(value, why)) {
    error(f.name, line[1], why);
    return false;
  }
  return value != 0;
}

// The condition's tokens after "#if", with each "defined NAME" and "defined(NAME)" replaced by 1 or
// 0 before any macro is expanded.
bool preprocessor::resolve_defined(source_file& f, const std::vector<token>& line, std::vector<pp_token>& toks) {
  for (std::size_t i = 2; i < line.size(); ++i) {
    if (line[i].kind == tok::identifier && line[i].text == "defined") {
      std::size_t j = i + 1;
      bool paren = j < line.size() && IsPunct(line[j], "(");
      if (paren) ++j;
      if (j >= line.size() || line[j].kind != tok::identifier || (paren && (j + 1 >= line.size() || !IsPunct(line[j + 1], ")")))) {
        error(f.name, line[i], "'defined' expects a macro name");
        return false;
      }
      token v = line[i];
      v.kind = tok::int_literal;
      v.text = IsDefined(line[j].text) ? "1" : "0";
      toks.push_back(pp_token{v});
      i = paren ? j + 1 : j;
      continue;
    }
    toks.push_back(pp_token{line[i]});
  }
  return true;
}

// The tokens are moved into a local vector that outlives the expand call, so the stream's pointer
// stays valid.
std::vector<preprocessor::pp_token> preprocessor::expand_list(std::vector<pp_token> tokens, const std::string& file) {
  stream s;
  s.list = &tokens;
  s.end = tokens.size();
  std::vector<pp_token> out;
  expand(s, out, file);
  return out;
}

bool preprocessor::IsDefined(const std::string& name) const {
  // __FILE__ and __LINE__ count as defined even though they are not in macros_.
  return macros_.count(name) != 0 || name == "__FILE__" || name == "__LINE__";
}

void preprocessor::end_marker(const pp_token& t) {
  // Reading a marker means its macro's replacement has been fully rescanned, so the macro is
  // enabled again.
  --disabled_[static_cast<std::size_t>(t.end_of_macro)];
}

// Each expansion pushes its replacement onto the stream, so the result is rescanned together with
// whatever follows.
void preprocessor::expand(stream& in, std::vector<pp_token>& out, const std::string& file) {
  while (!failed_) {
    pp_token t = in.next();
    if (t.end_of_macro >= 0) {
      end_marker(t);
      continue;
    }
    if (t.t.kind == tok::end) return;
    if (out.size() >= kMaxTokensMade) {
      error(file, t.t, "macro expansion too large (more than a million tokens)");
      return;
    }
    // A painted token stays unexpanded for good, even after its macro is enabled again.
    if (t.t.kind != tok::identifier || t.painted) {
      out.push_back(std::move(t));
      continue;
    }
    auto it = macros_.find(t.t.text);
    if (it == macros_.end()) {
      ReplaceBuiltinName(t.t, file);
      out.push_back(std::move(t));
      continue;
    }
    const std::uint32_t id = macro_ids_[t.t.text];
    if (disabled_.size() <= id) disabled_.resize(id + 1, 0);
    // Inside its own replacement a macro's name is painted: with "#define A A+1", A gives "A+1"
    // and the inner A stays.
    if (disabled_[id] > 0) {
      t.painted = true;
      out.push_back(std::move(t));
      continue;
    }
    if (++expansions_ > kMaxExpansions) {
      error(file, t.t, "macro expansion too large (more than 500000 expansions)");
      return;
    }
    const macro& m = it->second;
    std::vector<std::vector<pp_token>> args;
    if (m.function_like) {
      // A function-like macro's name with no '(' passes through as a plain name: with "#define
      // F(x) x", "F;" stays "F;".
      if (!call_follows(in)) {
        out.push_back(std::move(t));
        continue;
      }
      // Line breaks inside the call are dropped: every token carries its own line, and the
      // output is put back in step by the next token.
      if (!collect_args(in, m, t.t, args, file)) return;
    }
    std::vector<pp_token> body = substitute(it->first, m, args, file, t.t);
    if (failed_) return;
    // The first replacement token inherits the spacing that stood before the macro's name.
    if (!body.empty()) body.front().t.space_before = t.t.space_before;
    // The macro is disabled before rescanning, and its end marker is pushed beneath the body, so
    // it is read only after the last body token.
    ++disabled_[id];
    pp_token marker;
    marker.end_of_macro = static_cast<int>(id);
    in.pushback.push_back(std::move(marker));
    for (auto b = body.rbegin(); b != body.rend(); ++b) in.pushback.push_back(std::move(*b));
  }
}

bool preprocessor::collect_args(stream& in, const macro& m, const token& name,
                                std::vector<std::vector<pp_token>>& args, const std::string& file) {
  // Parentheses are counted so that only commas at the outermost level split arguments. End
  // markers crossed while collecting re-enable their macros.
  args.assign(1, {});
  int depth = 1;
  for (;;) {
    pp_token t = in.next();
    if (t.end_of_macro >= 0) {
      end_marker(t);
      continue;
    }
    if (t.t.kind == tok::end) {
      error(file, name, "unterminated argument list invoking macro '" + name.text + "'");
      return false;
    }
    if (t.t.kind == tok::newline) continue;
    if (IsPunct(t.t, "(")) {
      ++depth;
    } else if (IsPunct(t.t, ")")) {
      if (--depth == 0) break;
    } else if (IsPunct(t.t, ",") && depth == 1 && !(m.variadic && args.size() == m.params.size())) {
      args.emplace_back();
      continue;
    }
    args.back().push_back(std::move(t));
    // Argument tokens share the expansions_ counter at four times the limit.
    if (++expansions_ > kMaxExpansions * 4) {
      error(file, name, "macro argument too long");
      return false;
    }
  }
  // "F()" for a macro without parameters means no arguments, not one empty argument.
  if (m.params.empty() && args.size() == 1 && args[0].empty()) args.clear();
  // A variadic call that stops before the "..." gets an empty __VA_ARGS__: V(1) gives {1} and {}.
  if (m.variadic && args.size() + 1 == m.params.size()) args.emplace_back();
  if (args.size() != m.params.size()) {
    error(file, name, "macro '" + name.text + "' expects " + std::to_string(m.params.size()) + " argument(s), got " +
                          std::to_string(args.size()));
    return false;
  }
  return true;
}

// After a function-like macro's name: the name calls the macro only when a '(' follows, possibly
// on a later line. The '(' is consumed; anything else read to look for it goes back to the stream.
bool preprocessor::call_follows(stream& in) {
  std::vector<pp_token> skipped;
  pp_token n = in.next();
  // End markers met while looking ahead are applied, not restored.
  while (n.t.kind == tok::newline || n.end_of_macro >= 0) {
    if (n.end_of_macro >= 0) end_marker(n);
    else skipped.push_back(std::move(n));
    n = in.next();
  }
  if (IsPunct(n.t, "(")) return true;
  // The token after the name goes back first, and the skipped line breaks are pushed on top of it,
  // so "F\n;" reads back as the line break and then ';'. The end of the stream is not pushed back.
  if (n.t.kind != tok::end) in.pushback.push_back(std::move(n));
  for (auto s = skipped.rbegin(); s != skipped.rend(); ++s) in.pushback.push_back(std::move(*s));
  return false;
}

std::vector<preprocessor::pp_token> preprocessor::substitute(const std::string& name, const macro& m,
                                                             const std::vector<std::vector<pp_token>>& args,
                                                             const std::string& file, const token& at) {
  auto param_index = [&m](const token& t) -> int {
    if (t.kind != tok::identifier) return -1;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      if (m.params[i] == t.text) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<std::vector<pp_token>> expanded(args.size());
  std::vector<bool> have_expanded(args.size(), false);
  std::vector<pp_token> result;
  const auto& body = m.body;
  // Raw arguments are used for "#" and for both sides of "##". Everywhere else an argument is
  // fully expanded, once, and the cached result is reused for each later use of the same
  // parameter.
  for (std::size_t i = 0; i < body.size() && !failed_; ++i) {
    const token& b = body[i];
    if (m.function_like && IsPunct(b, "#") && i + 1 < body.size() && param_index(body[i + 1]) >= 0) {
      result.push_back(pp_token{stringize(b, args[static_cast<std::size_t>(param_index(body[i + 1]))])});
      ++i;
      continue;
    }
    // The right side of "##" is the parameter's raw argument, or the token as written in the body.
    if (IsPunct(b, "##") && i + 1 < body.size()) {
      std::vector<pp_token> rhs;
      int p = param_index(body[i + 1]);
      if (p >= 0) rhs = args[static_cast<std::size_t>(p)];
      else rhs.push_back(pp_token{body[i + 1]});
      ++i;
      if (!paste(result, rhs, name, file, at)) break;
      continue;
    }
    int p = param_index(b);
    if (m.function_like && p >= 0) {
      const auto idx = static_cast<std::size_t>(p);
      const bool pasted_next = i + 1 < body.size() && IsPunct(body[i + 1], "##");
      std::size_t first = result.size();
      if (pasted_next) {
        result.insert(result.end(), args[idx].begin(), args[idx].end());
      } else {
        if (!have_expanded[idx]) {
          expanded[idx] = expand_list(args[idx], file);
          have_expanded[idx] = true;
        }
        result.insert(result.end(), expanded[idx].begin(), expanded[idx].end());
      }
      // The first inserted token takes the spacing the parameter had in the body.
      if (result.size() > first) result[first].t.space_before = b.space_before;
      continue;
    }
    result.push_back(pp_token{b});
  }
  tokens_made_ += result.size();
  if (tokens_made_ > kMaxTokensMade) {
    error(file, at, "macro expansion too large (more than a million tokens)");
    result.clear();
  }
  // Every produced token takes the call's line and column, so errors, __LINE__ and the output
  // columns point at the call.
  for (pp_token& r : result) {
    r.t.line = at.line;
    r.t.col = at.col;
    r.t.line_start = false;
  }
  return result;
}

// "#param": the argument as written, as a string literal at the place of the '#'.
token preprocessor::stringize(const token& hash, const std::vector<pp_token>& arg) {
  std::string s;
  for (const pp_token& a : arg) {
    if (!s.empty() && a.t.space_before) s += ' ';
    s += a.t.kind == tok::string_literal ? Escape(a.t.text) : a.t.text;
  }
  token st = hash;
  st.kind = tok::string_literal;
  st.text = "\"" + s + "\"";
  return st;
}

// "lhs ## rhs": `rhs` appended to `result`, its first token joined with the last one there. False
// (after the error) when the two do not make one token.
bool preprocessor::paste(std::vector<pp_token>& result, const std::vector<pp_token>& rhs, const std::string& name,
                         const std::string& file, const token& at) {
  // An empty side changes nothing: an empty rhs leaves the result as it is, and an empty result
  // just takes rhs.
  if (rhs.empty()) return true;
  if (result.empty()) {
    result.insert(result.end(), rhs.begin(), rhs.end());
    return true;
  }
  pp_token lhs = std::move(result.back());
  result.pop_back();
  // The joined text is lexed again and must give exactly one token: "x" and "1" give "x1". The
  // pasted token keeps the left side's spacing.
  std::string joined = lhs.t.text + rhs.front().t.text;
  lexer l(joined);
  token pasted = l.next();
  if (pasted.kind == tok::end || l.next().kind != tok::end) {
    error(file, at, "pasting \"" + lhs.t.text + "\" and \"" + rhs.front().t.text + "\" in macro '" + name +
                        "' does not give a valid token");
    return false;
  }
  pasted.space_before = lhs.t.space_before;
  result.push_back(pp_token{pasted});
  result.insert(result.end(), rhs.begin() + 1, rhs.end());
  return true;
}

}  // namespace fxkit
