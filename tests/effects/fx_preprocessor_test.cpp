// ctest: LABELS slow TIMEOUT 300
// The effect preprocessor on small inputs: macros, conditionals, includes, pragmas, every error
// with its line, and outside input that must end in an error quickly.
#include "client/fxkit/fx_preprocessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fxkit {
namespace {

namespace fs = std::filesystem;

// The output's tokens on one line each, without line markers: layout does not matter here.
std::string Tokens(const std::string& text) {
  // Lines are cut at '\n', any line starting with "#line" is dropped, runs of spaces are squeezed
  // to one, leading and trailing spaces are removed, and the lines that remain are joined with " |
  // "; for example "  a   b \n\nc" gives "a b | c".
  std::string out;
  std::size_t start = 0;
  // Using `<=` still handles the text after the last newline; in that pass `end` becomes
  // text.size(), and start then moves past the end, which stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind("#line", 0) != 0) {
      std::string squeezed;
      for (char c : line) {
        // A space is kept only when the character before it is not a space, which collapses runs
        // and drops leading spaces; a trailing single space may survive here and is removed on the
        // next line.
        if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
      }
      while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
      // Empty lines, such as those left where directives or comments stood, add nothing to the
      // result.
      if (!squeezed.empty()) {
        if (!out.empty()) out += " | ";
        out += squeezed;
      }
    }
    start = end + 1;
  }
  return out;
}

struct PpCase {
  const char* name;
  const char* input;
  const char* expected;  // tokens, lines joined by " | "
};

TEST(Preprocessor, ExpandsMacrosAndConditionals) {
  // Function-like macros are expanded only when a '(' follows, arguments are expanded before
  // substitution, a macro is never expanded again inside its own expansion (so X gives "X + 1" and
  // Y stops after Y to Z to Y), and a call spread over lines comes out on one line before the line
  // that follows it.
  const PpCase cases[] = {
      {"object macro", "#define A 1 + 2\nA * A", "1 + 2 * 1 + 2"},
      {"function macro", "#define MAX(a, b) ((a) > (b) ? (a) : (b))\nMAX(x, y + 1)",
       "( ( x ) > ( y + 1 ) ? ( x ) : ( y + 1 ) )"},
      {"call over lines", "#define F(a, b) a + b\nF(1,\n2)\nz", "1 + 2 | z"},
      {"name without call", "#define F(a) a\nF + 1", "F + 1"},
      {"stringify", "#define S(x) #x\nS(a  +  \"q\")", "\"a + \\\"q\\\"\""},
      {"paste", "#define P(a, b) a##b\nP(tex, 2D) P(x, )", "tex2D x"},
      {"paste then rescan", "#define G0 R\n#define C(c) G##c\nC(0)", "R"},
      {"compatibility gather",
       "#define tex2Dgather(s, t, c) tex2Dgather##c(s, t)\n#define tex2Dgather1 tex2DgatherG\n"
       "tex2Dgather(S, uv, 1)",
       "tex2DgatherG ( S , uv )"},
      {"no self recursion", "#define X X + 1\n#define Y Z\n#define Z Y\nX Y", "X + 1 Y"},
      {"argument pre-expanded", "#define ONE 1\n#define ID(x) x\nID(ONE)", "1"},
      {"nested calls", "#define ID(x) x\nID(ID(ID(3)))", "3"},
      {"variadic", "#define V(a, ...) a(__VA_ARGS__)\nV(f, 1, 2)", "f ( 1 , 2 )"},
      {"undef", "#define A 1\n#undef A\nA", "A"},
      {"ifdef else", "#define A\n#ifdef A\nyes\n#else\nno\n#endif", "yes"},
      {"ifndef", "#ifndef A\nyes\n#endif", "yes"},
      {"if arithmetic", "#define W 1920\n#if W / 2 == 960 && !defined(H) && (1 << 3) == 8\nyes\n#endif", "yes"},
      {"elif chain", "#if 0\na\n#elif 1 ? 0 : 1\nb\n#elif defined X || 2 > 1\nc\n#else\nd\n#endif", "c"},
      {"nested skip", "#if 0\n#if 1\na\n#else\nb\n#endif\n#unknown\n#endif\nc", "c"},
      {"unknown names are 0", "#if UNDEFINED_NAME\na\n#else\nb\n#endif", "b"},
      {"comments and splices", "a /* x\ny */ b // c\nd \\\ne\n#define L 1 \\\n + 2\nL", "a | b | d | e | 1 + 2"},
      {"pragma kept", "#pragma reshade skipoptimization\nx", "#pragma reshade skipoptimization | x"},
      {"warning goes on", "#warning careful\nx", "x"},
      {"file and line",
       "a\n__FILE__ __LINE__\n#if defined(__LINE__) && __LINE__ == 3\nyes\n#endif\n#ifdef __FILE__\nf\n#endif",
       "a | \"t.fx\" 2 | yes | f"},
      {"file and line redefined", "#define __LINE__ 7\n__LINE__", "7"},
  };
  for (const PpCase& c : cases) {
    preprocessor pp;
    // "t.fx" is the name that __FILE__ expands to in the "file and line" case.
    ASSERT_TRUE(pp.append_string(c.input, "t.fx")) << c.name << ": " << pp.errors();
    EXPECT_EQ(Tokens(pp.output()), c.expected) << c.name;
  }
}

TEST(Preprocessor, KeepsLinesOfTheSourceForTheParser) {
  preprocessor pp;
  ASSERT_TRUE(pp.add_macro_definition("BUFFER_WIDTH", "1920"));
  ASSERT_TRUE(pp.append_string("a\n#define F(x) x\n\n\n\n\n\n\n\n\n\n\n\nF(\nb)\nc BUFFER_WIDTH\n", "e.fx"));
  // "c" sits on line 16 of the source.
  const std::string& out = pp.output();
  // Counts lines in the output the way the parser does: a marker sets the count to its number
  // minus one because the newline that ends the marker line itself adds one; the scan stops at the
  // first 'c'.
  std::size_t line = 1;
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 6, "#line ") == 0) {
      // stoul reads only the leading number after "#line " and ignores the file name that follows
      // it.
      line = std::stoul(out.substr(i + 6)) - 1;
    }
    if (out[i] == '\n') ++line;
    if (out[i] == 'c') {
      at = line;
      break;
    }
  }
  EXPECT_EQ(at, 16u) << out;
  // Predefined macros are expanded in the source text, so BUFFER_WIDTH has become 1920.
  EXPECT_NE(out.find("c 1920"), std::string::npos);
}

struct ErrorCase {
  const char* name;
  const char* input;
  const char* message;  // the expected message line
};

// Errors from directives point at column 2, the directive name just after '#', while errors inside
// a directive point at their own token; for example the second 'a' in "#define F(a, a)" is at
// column 14. An unterminated #if or comment is reported where it begins, not at the end of the
// file.
TEST(Preprocessor, ReportsEachErrorWithFileAndLine) {
  const ErrorCase cases[] = {
      {"#error", "x\n#error stop here", "e.fx(2, 2): preprocessor error: stop here"},
      {"unknown directive", "\n\n#frobnicate", "e.fx(3, 2): preprocessor error: unknown directive '#frobnicate'"},
      {"define without name", "#define 3", "e.fx(1, 2): preprocessor error: #define expects a macro name"},
      {"duplicate parameter", "#define F(a, a) a", "e.fx(1, 14): preprocessor error: duplicate macro parameter 'a'"},
      {"bad parameter list", "#define F(a b) a", "e.fx(1, 13): preprocessor error: unexpected 'b' in the parameter list of macro 'F'"},
      {"stringify without parameter", "#define F(a) #b", "e.fx(1, 14): preprocessor error: '#' is not followed by a macro parameter"},
      {"paste at the edge", "#define F(a) ## a", "e.fx(1, 14): preprocessor error: '##' cannot be at either end of a macro body"},
      {"bad paste", "#define P(a, b) a##b\nP(+, /)", "e.fx(2, 1): preprocessor error: pasting \"+\" and \"/\" in macro 'P' does not give a valid token"},
      {"wrong argument count", "#define F(a, b) a\n\nF(1)", "e.fx(3, 1): preprocessor error: macro 'F' expects 2 argument(s), got 1"},
      {"unterminated call", "#define F(a) a\nF(1, \n", "e.fx(2, 1): preprocessor error: unterminated argument list invoking macro 'F'"},
      {"endif without if", "\n#endif", "e.fx(2, 2): preprocessor error: #endif without #if"},
      {"else after else", "#if 1\n#else\n#else\n#endif", "e.fx(3, 2): preprocessor error: #else after #else"},
      {"unterminated if", "#if 1\nx\n", "e.fx(1, 2): preprocessor error: unterminated #if"},
      {"ifdef without name", "#ifdef\n#endif", "e.fx(1, 2): preprocessor error: #ifdef expects a macro name"},
      {"bad expression", "#if 1 +\n#endif", "e.fx(1, 2): preprocessor error: missing value in #if expression"},
      {"division by zero", "#if 1 / 0\n#endif", "e.fx(1, 2): preprocessor error: division by zero in #if expression"},
      {"float in #if", "#if 1.5\n#endif", "e.fx(1, 2): preprocessor error: unexpected '1.5' in #if expression"},
      {"defined without name", "#if defined(3)\n#endif", "e.fx(1, 5): preprocessor error: 'defined' expects a macro name"},
      {"include without name", "#include foo", "e.fx(1, 2): preprocessor error: #include expects \"file\" or <file>"},
      {"include not found", "\n#include \"nothere.fxh\"", "e.fx(2, 10): preprocessor error: could not find include file 'nothere.fxh'"},
      {"unterminated comment", "a\n/* no end\n\n", "e.fx(2, 1): preprocessor error: unterminated comment or literal at the end of the file"},
      {"invalid UTF-8", "a\nb\n\xC3\x28 c", "e.fx(3, 1): preprocessor error: the file is not valid UTF-8 text"},
  };
  // Each case uses a fresh preprocessor and must report exactly one line; in the UTF-8 case, byte
  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte.
  for (const ErrorCase& c : cases) {
    preprocessor pp;
    EXPECT_FALSE(pp.append_string(c.input, "e.fx")) << c.name;
    EXPECT_EQ(pp.errors(), std::string(c.message) + "\n") << c.name;
  }
}

// Gives each test its own temporary folder, named from the run's random seed and the test name,
// and empties it both before and after the test, so runs with different seeds or tests cannot see
// each other's files.
class PreprocessorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fxkit_pp_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The include folders and the "outside" folder are created here, because Write does not create
    // missing parent folders.
    fs::create_directories(root_ / "inc" / "sub");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const fs::path& rel, const std::string& text) {
    // Binary mode keeps the bytes exactly as given; the temporary stream closes and flushes at the
    // end of the statement.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(PreprocessorFiles, IncludesOnlyInsideTheIncludeFolders) {
  Write("inc/a.fxh", "#pragma once\nfrom_a\n");
  Write("inc/sub/b.fxh", "#include \"a.fxh\"\nfrom_b\n");
  Write("outside/secret.fxh", "secret\n");
  Write("main.fx", "#include \"a.fxh\"\n#include \"sub/b.fxh\"\nend\n");
  preprocessor pp;
  // The search order is inc/sub and then inc; a.fxh exists only in inc, so "a.fxh" from main.fx
  // and from sub/b.fxh both resolve there.
  pp.add_include_path(root_ / "inc" / "sub");
  pp.add_include_path(root_ / "inc");
  ASSERT_TRUE(pp.append_file(root_ / "main.fx")) << pp.errors();
  EXPECT_EQ(Tokens(pp.output()), "from_a | from_b | end");  // "#pragma once" keeps a.fxh to one copy

  // These are three ways out of the include folder: one level up, two levels up, and an absolute
  // path. Each must fail as not found and must leave no text from the outside file in the output.
  for (const std::string& name : std::vector<std::string>{"../outside/secret.fxh", "../../outside/secret.fxh", (root_ / "outside/secret.fxh").string()}) {
    Write("escape.fx", "#include \"" + name + "\"\n");
    preprocessor escape;
    escape.add_include_path(root_ / "inc");
    EXPECT_FALSE(escape.append_file(root_ / "escape.fx")) << name;
    EXPECT_NE(escape.errors().find("could not find include file"), std::string::npos) << escape.errors();
    EXPECT_EQ(escape.output().find("secret"), std::string::npos);
  }
  // A link inside the folder that leads out of it is not followed either.
  fs::create_symlink(root_ / "outside" / "secret.fxh", root_ / "inc" / "link.fxh");
  Write("link.fx", "#include \"link.fxh\"\n");
  preprocessor link;
  link.add_include_path(root_ / "inc");
  EXPECT_FALSE(link.append_file(root_ / "link.fx"));
}

TEST_F(PreprocessorFiles, ErrorsInIncludesNameTheIncludedFile) {
  Write("inc/bad.fxh", "ok\n#if\n");
  Write("main.fx", "#include \"bad.fxh\"\n");
  preprocessor pp;
  pp.add_include_path(root_ / "inc");
  EXPECT_FALSE(pp.append_file(root_ / "main.fx"));
  // Errors in an included file name it by its canonical path, while errors in the top file, as in
  // the bomb case below, name it by the path it was given.
  EXPECT_EQ(pp.errors(), fs::weakly_canonical(root_ / "inc/bad.fxh").string() + "(2, 2): preprocessor error: #if without an expression\n");
}

TEST_F(PreprocessorFiles, BadInputEndsInAnErrorQuickly) {
  // A file including itself.
  Write("inc/self.fxh", "#include \"self.fxh\"\n");
  // The file includes itself, so only the depth limit of 32 can stop it.
  Write("self.fx", "#include \"self.fxh\"\n");
  {
    preprocessor pp;
    pp.add_include_path(root_ / "inc");
    EXPECT_FALSE(pp.append_file(root_ / "self.fx"));
    EXPECT_NE(pp.errors().find("#include nested more than 32 deep"), std::string::npos) << pp.errors();
  }
  // 1 MiB that yields nothing, included a hundred thousand times: the total read ends it.
  Write("inc/bulk.fxh", "#if 0\n/*" + std::string(1u << 20, 'x') + "*/\n#endif\n");
  std::string bomb;
  for (int i = 0; i < 100000; ++i) bomb += "#include \"bulk.fxh\"\n";
  Write("bomb.fx", bomb);
  {
    preprocessor pp;
    pp.add_include_path(root_ / "inc");
    EXPECT_FALSE(pp.append_file(root_ / "bomb.fx"));
    EXPECT_EQ(pp.errors(), (root_ / "bomb.fx").string() +
                               "(15, 10): preprocessor error: with include file 'bulk.fxh' the effect would read more "
                               "than 16 MiB of files in all (is a file included over and over?)\n");
  }
  // A 10 MB file.
  Write("huge.fx", std::string(10u << 20, ' '));
  {
    preprocessor pp;
    EXPECT_FALSE(pp.append_file(root_ / "huge.fx"));
    EXPECT_NE(pp.errors().find("(1, 1): preprocessor error: file is larger than 4 MiB"), std::string::npos) << pp.errors();
  }
  // Invalid UTF-8 all through.
  Write("binary.fx", std::string(4096, '\xFF'));
  {
    preprocessor pp;
    EXPECT_FALSE(pp.append_file(root_ / "binary.fx"));
    EXPECT_NE(pp.errors().find("not valid UTF-8"), std::string::npos);
  }
  // Macros that double at every level, and 10,000 nested parentheses in #if.
  {
    std::string text = "#define A0 x\n";
    // A39 would expand into 2^39 copies of x, so the expansion limit has to stop it long before
    // that.
    for (int i = 1; i < 40; ++i) text += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
    text += "A39\n";
    preprocessor pp;
    EXPECT_FALSE(pp.append_string(text, "e.fx"));
    EXPECT_NE(pp.errors().find("macro expansion too large"), std::string::npos) << pp.errors();
  }
  {
    std::string text = "#define F(x) x x\n";
    std::string call = "1";
    // Each nesting level doubles its argument, so forty levels would expand to 2^40 ones.
    for (int i = 0; i < 40; ++i) call = "F(" + call + ")";
    preprocessor pp;
    EXPECT_FALSE(pp.append_string(text + call + "\n", "e.fx"));
    EXPECT_NE(pp.errors().find("macro expansion too large"), std::string::npos) << pp.errors();
  }
  {
    std::string text = "#if " + std::string(10000, '(') + "1" + std::string(10000, ')') + "\n#endif\n";
    preprocessor pp;
    EXPECT_FALSE(pp.append_string(text, "e.fx"));
    EXPECT_NE(pp.errors().find("expression nested more than 256 deep"), std::string::npos) << pp.errors();
  }
  {
    std::string text;
    // None of the 300 sections is closed, but the depth limit of 256 is checked first.
    for (int i = 0; i < 300; ++i) text += "#if 1\n";
    preprocessor pp;
    EXPECT_FALSE(pp.append_string(text, "e.fx"));
    EXPECT_NE(pp.errors().find("conditional sections nested more than 256 deep"), std::string::npos) << pp.errors();
  }
}

TEST(Preprocessor, PredefinedMacrosNeedAName) {
  preprocessor pp;
  // A macro body can name a macro that is defined later, because bodies are expanded where they
  // are used.
  EXPECT_TRUE(pp.add_macro_definition("BUFFER_RCP_WIDTH", "(1.0 / BUFFER_WIDTH)"));
  EXPECT_TRUE(pp.add_macro_definition("BUFFER_WIDTH", "1920"));
  // Names are rejected if they start with a digit, contain a space, or are the `defined` operator.
  EXPECT_FALSE(pp.add_macro_definition("3D", "1"));
  EXPECT_FALSE(pp.add_macro_definition("A B", "1"));
  EXPECT_FALSE(pp.add_macro_definition("defined", "1"));
  ASSERT_TRUE(pp.append_string("BUFFER_RCP_WIDTH\n"));
  EXPECT_EQ(Tokens(pp.output()), "( 1.0 / 1920 )");
}

}  // namespace
}  // namespace fxkit
