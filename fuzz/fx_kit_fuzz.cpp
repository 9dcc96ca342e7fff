// An effect file as a user may drop it into the effect folders: read from disk with the client's
// predefined macros and an include folder (a header guarded by "#pragma once", one that includes
// itself, 1 MiB that yields nothing), preprocessed and parsed by the kit, and every entry point
// printed as HLSL. Any input ends
// in a result or an error message; the parser and the generator report an error exactly when they
// return false.
#include <fstream>
#include <string>

#include "client/fxkit/fx_codegen.h"
#include "client/fxkit/fx_parser.h"
#include "client/fxkit/fx_preprocessor.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::filesystem::path& IncludeFolder() {
  static const std::filesystem::path folder =
      [] {
        const std::filesystem::path path = fuzz::ScratchFolder() / "shaders";
        std::filesystem::create_directories(path);
        std::ofstream(path / "common.fxh")
            << "#pragma once\n"
               "texture BackBufferTex : COLOR;\n"
               "sampler BackBuffer { Texture = BackBufferTex; };\n"
               "void FullscreenVS(in uint id : SV_VertexID, out float4 position : SV_Position, out float2 texcoord : "
               "TEXCOORD)\n"
               "{\n"
               "\ttexcoord.x = (id == 2) ? 2.0 : 0.0;\n"
               "\ttexcoord.y = (id == 1) ? 2.0 : 0.0;\n"
               "\tposition = float4(texcoord * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);\n"
               "}\n";
        std::ofstream(path / "loop.fxh") << "#include \"loop.fxh\"\n";
        // 1 MiB that yields no output, for inputs that include it over and over.
        std::ofstream(path / "bulk.fxh") << "#if 0\n/*" << std::string(1u << 20, 'x') << "*/\n#endif\n";
        return path;
      }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzz::ScratchFolder() / "fuzz.fx";
  fuzz::WriteFile(file, data, size);
  fxkit::preprocessor pp;
  pp.add_macro_definition("BUFFER_WIDTH", "1920");
  pp.add_macro_definition("BUFFER_HEIGHT", "1080");
  pp.add_macro_definition("BUFFER_RCP_WIDTH", "(1.0 / BUFFER_WIDTH)");
  pp.add_macro_definition("BUFFER_RCP_HEIGHT", "(1.0 / BUFFER_HEIGHT)");
  pp.add_include_path(IncludeFolder());
  if (!pp.append_file(file)) {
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
