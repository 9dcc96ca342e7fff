#pragma once

// The effect preprocessor: object- and function-like macros with "#" and "##", __FILE__ and
// __LINE__, conditional sections with integer expressions, "#include" resolved only inside the
// include folders given to it, and "#pragma" lines kept in the output for the parser. Errors and warnings go to the
// message text, one per line as "file(line, column): error: text". The output carries "#line" markers so that the
// parser reports positions in the original files.
//
// Outside input is bounded: files over kMaxFileSize, text that is not UTF-8, includes nested
// deeper than kMaxIncludeDepth, more than kMaxInputSize read in all (every include counted each
// time it is read), conditionals nested deeper than kMaxConditionalDepth and expansions that grow
// the output past kMaxOutputSize all end in an error, never in unbounded work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/fxkit/fx_lexer.h"

namespace fxkit {

class preprocessor {
 public:
  static constexpr std::size_t kMaxFileSize = 4u << 20;
  static constexpr std::size_t kMaxOutputSize = 32u << 20;
  static constexpr std::size_t kMaxInputSize = 16u << 20;
  static constexpr int kMaxIncludeDepth = 32;
  static constexpr int kMaxConditionalDepth = 256;
  static constexpr int kMaxExpressionDepth = 256;

  preprocessor();
  ~preprocessor();

  // Defines `name` with `value` as its replacement; false when the name is not an identifier.
  bool add_macro_definition(const std::string& name, const std::string& value = "1");
  void add_include_path(const std::filesystem::path& folder);
  // Preprocesses `text` as if it were a file at `path` (may be empty). False on any error.
  bool append_string(const std::string& text, const std::filesystem::path& path = {});
  bool append_file(const std::filesystem::path& path);

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  struct macro {
    std::vector<std::string> params;
    std::vector<token> body;
    bool function_like = false;
    bool variadic = false;
  };
  struct pp_token {
    token t;
    bool painted = false;      // named a macro while that macro was being expanded: never expands
    int end_of_macro = -1;     // a marker read after a macro's replacement: the macro is enabled again
  };
  struct source_file;
  struct stream;

  bool process(const std::string& text, const std::string& display_name, const std::filesystem::path& canonical);
  void error(const std::string& file, const token& at, const std::string& message);
  void warning(const std::string& file, const token& at, const std::string& message);

  void directive(source_file& f, std::vector<token>& line);
  void do_if(source_file& f, std::vector<token>& line);
  void do_else(source_file& f, std::vector<token>& line);
  void do_pragma(source_file& f, std::vector<token>& line);
  void do_define(source_file& f, std::vector<token>& line);
  bool read_macro_params(source_file& f, const std::vector<token>& line, std::size_t& i, macro& m);
  bool check_macro_body(source_file& f, const macro& m);
  void do_include(source_file& f, std::vector<token>& line);
  bool eval_condition(source_file& f, std::vector<token>& line);
  bool resolve_defined(source_file& f, const std::vector<token>& line, std::vector<pp_token>& toks);
  // A macro of the effect, or __FILE__ or __LINE__, which are always there.
  bool IsDefined(const std::string& name) const;

  // Macro expansion over a token stream; stops at the end of the stream.
  void expand(stream& in, std::vector<pp_token>& out, const std::string& file);
  std::vector<pp_token> expand_list(std::vector<pp_token> tokens, const std::string& file);
  bool collect_args(stream& in, const macro& m, const token& name, std::vector<std::vector<pp_token>>& args,
                    const std::string& file);
  std::vector<pp_token> substitute(const std::string& name, const macro& m,
                                   const std::vector<std::vector<pp_token>>& args, const std::string& file,
                                   const token& at);
  bool call_follows(stream& in);
  static token stringize(const token& hash, const std::vector<pp_token>& arg);
  bool paste(std::vector<pp_token>& result, const std::vector<pp_token>& rhs, const std::string& name,
             const std::string& file, const token& at);
  void end_marker(const pp_token& t);

  void emit(const std::string& file, const pp_token& t);
  void emit_line_marker(const std::string& file, std::uint32_t line);

  std::map<std::string, macro> macros_;
  std::map<std::string, std::uint32_t> macro_ids_;
  std::vector<int> disabled_;  // per macro id: how many of its expansions are being read
  std::vector<std::filesystem::path> include_paths_;
  std::set<std::filesystem::path> once_files_;
  std::string output_;
  std::string errors_;
  bool failed_ = false;
  int include_depth_ = 0;
  std::size_t input_bytes_ = 0;  // of every file and string read so far
  std::uint64_t expansions_ = 0;
  std::uint64_t tokens_made_ = 0;
  std::string out_file_;
  std::uint32_t out_line_ = 1;
  std::uint32_t out_col_ = 1;
  bool out_line_start_ = true;
};

}  // namespace fxkit
