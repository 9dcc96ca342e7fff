// An effect file as a user may drop it into the effect folders: preprocessed and parsed by the
// kit, and every entry point printed as HLSL. Any input ends in a result or an error message;
// the parser and the generator report an error exactly when they return false.
#include <string>

#include "client/fxkit/fx_codegen.h"
#include "client/fxkit/fx_parser.h"
#include "client/fxkit/fx_preprocessor.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fxkit::preprocessor pp;
  pp.add_macro_definition("BUFFER_WIDTH", "1920");
  pp.add_macro_definition("BUFFER_HEIGHT", "1080");
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!pp.append_string(text, "fuzz.fx")) {
    fuzz::Check(!pp.errors().empty());
    return 0;
  }
  fxkit::codegen_hlsl gen(51, false, false);
  fxkit::parser parser;
  const bool ok = parser.parse(pp.output(), gen);
  fuzz::Check(ok == parser.errors().empty());
  if (!ok) return 0;
  for (const auto& entry : gen.module().entry_points) {
    std::string hlsl, error;
    fuzz::Check(gen.entry_hlsl(entry.name, hlsl, &error) == error.empty());
  }
  return 0;
}
