/*
 * Compiles an effect's entry points to SPIR-V by sending one batched request to a separate
 * compiler process and decoding its answer. RunShaderCompiler starts that process, writes the
 * request, then watches it for cancellation, elapsed time, memory use and answer size while
 * reading, killing it once any is exceeded. codegen_dxbc builds the request from each entry
 * point's HLSL, passes it to RunShaderCompiler and reads the results back in request order;
 * compile_entry wraps this for one entry point and adds a SPIR-V disassembly. Flags and Target
 * turn the optimisation level, which emit_pragma may lower before compiling, and the shader model
 * into a flag word and target text.
 */
#include "client/effects/effect_bytecode.h"

#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/effects/bytecode_exchange.h"
#include "platform/child_process.h"

namespace orvane {

namespace {

constexpr std::uint32_t kSkipOptimization = 0x4;
constexpr std::uint32_t kStrictness = 0x800;
constexpr std::uint32_t kLevel0 = 0x4000;
constexpr std::uint32_t kLevel2 = 0xC000;
constexpr std::uint32_t kLevel3 = 0x8000;  // level 2 is both bits

// The watch loop wakes at least this often to check its stop conditions, even when the child
// writes nothing.
constexpr int kWatchIntervalMs = 50;
// Only this much of the child's standard error is kept for the failure text; the rest is still
// read and dropped.
constexpr std::size_t kKeptErrorBytes = 4096;

}  // namespace

bool RunShaderCompiler(const BytecodeCompiler& c, const std::string& entries, const std::string& request,
                       std::string& answer, std::string& failure, bool* stoppedAtLimit) {
  bool atLimit = false;
  // A local flag stands in when the caller passes none, so the code below can always write through
  // the pointer.
  if (!stoppedAtLimit) stoppedAtLimit = &atLimit;
  *stoppedAtLimit = false;
  const std::string who = c.effectFile.empty() ? std::string() : c.effectFile + ": ";
  // The byte limit is shown in MiB by shifting 20 bits, so the default 1 << 30 reads as 1024.
  const std::string limits = "the compile may take " + std::to_string(c.cpuSeconds) + " s of processor time, " +
                             std::to_string(c.wallSeconds) + " s in all and " + std::to_string(c.residentBytes >> 20) +
                             " MiB of memory";
  if (c.program.empty()) {
    failure = who + "no shader compiler to compile " + entries + " with";
    return false;
  }
  if (c.cancelled && c.cancelled->load()) {
    failure = who + "the compile of " + entries + " was given up";
    return false;
  }
  platform::PipeEnds in, out, err;
  std::size_t granted = 0;
  if (platform::CreatePipe(1u << 20, in, granted) != 0 || platform::CreatePipe(1u << 20, out, granted) != 0 ||
      platform::CreatePipe(1u << 16, err, granted) != 0) {
    for (int fd : {in.read, in.write, out.read, out.write}) platform::CloseFd(fd);
    failure = who + "the shader compiler could not be started (no pipes)";
    return false;
  }
  platform::ProcessId pid = 0;
  platform::ChildLimits childLimits;
  childLimits.cpuSeconds = c.cpuSeconds;
  // The parent closes the child's ends at once; otherwise reading the answer would never see end
  // of file after the child exits.
  const int started = platform::StartLimitedChild(c.program.string(), {}, in.read, out.write, err.write, childLimits, pid);
  platform::CloseFd(in.read);
  platform::CloseFd(out.write);
  platform::CloseFd(err.write);
  if (started != 0) {
    platform::CloseFd(in.write);
    platform::CloseFd(out.read);
    platform::CloseFd(err.read);
    failure = who + "the shader compiler " + c.program.string() + " could not be started: " + std::strerror(started);
    return false;
  }
  // The child reads its whole request before anything else; a child that ended early fails the write.
  platform::WriteAll(in.write, request.data(), request.size());
  // Closing the write end gives the child end of input right after the request.
  platform::CloseFd(in.write);

  const auto start = std::chrono::steady_clock::now();
  platform::ChildExit exit;
  // Shared by drainErrors and the answer reads below.
  char buffer[65536];
  // What the child writes to its standard error (the kit's or a sanitizer's last words) is read as
  // it comes, so that the child never waits on it, and only its start is kept for the error text.
  std::string said;
  auto drainErrors = [&] {
    // Each call makes at most 16 zero-wait reads, so a child that writes a lot of errors cannot
    // hold up the watch loop; end of file closes the pipe and sets it to -1, which later calls
    // skip.
    for (int reads = 0; err.read >= 0 && reads < 16 && platform::WaitReadable(err.read, 0); ++reads) {
      const long n = platform::ReadSome(err.read, buffer, sizeof buffer);
      if (n <= 0) {
        platform::CloseFd(err.read);
        err.read = -1;
        break;
      }
      if (said.size() < kKeptErrorBytes) said.append(buffer, std::min<std::size_t>(n, kKeptErrorBytes - said.size()));
    }
  };
  // Each round checks the stop conditions first, then waits for output; a read returning zero or
  // less means the output has ended and leaves the loop.
  for (;;) {
    drainErrors();
    std::string stop;
    unsigned long long resident = 0;
    if (c.cancelled && c.cancelled->load()) {
      stop = "the compile of " + entries + " was given up";
    } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(c.wallSeconds)) {
      stop = "compiling " + entries + " took longer than " + std::to_string(c.wallSeconds) + " s and was stopped (" +
             limits + ")";
    } else if (platform::ChildResidentBytes(pid, resident) && resident > c.residentBytes) {
      stop = "compiling " + entries + " needed more than " + std::to_string(c.residentBytes >> 20) +
             " MiB of memory and was stopped (" + limits + ")";
    } else if (answer.size() > kMaxShaderExchangeBytes) {
      stop = "the shader compiler's answer for " + entries + " was too large";
    }
    if (!stop.empty()) {
      *stoppedAtLimit = !(c.cancelled && c.cancelled->load()) && answer.size() <= kMaxShaderExchangeBytes;
      platform::KillChild(pid, exit);
      platform::CloseFd(out.read);
      platform::CloseFd(err.read);
      failure = who + stop;
      return false;
    }
    if (!platform::WaitReadable(out.read, kWatchIntervalMs)) continue;
    const long n = platform::ReadSome(out.read, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  platform::CloseFd(out.read);
  // Its output has ended, so the child is ending.
  const bool ended = platform::WaitChild(pid, 2000, exit);
  if (!ended) platform::KillChild(pid, exit);
  drainErrors();
  platform::CloseFd(err.read);
  if (ended && exit.exited && exit.code == 0) return true;
  *stoppedAtLimit = ended && !exit.exited;
  if (ended && !exit.exited && exit.signal == SIGXCPU) {
    failure = who + "compiling " + entries + " took more than " + std::to_string(c.cpuSeconds) +
              " s of processor time and was stopped (" + limits + ")";
  } else if (ended && !exit.exited) {
    failure = who + "the shader compiler was ended by signal " + std::to_string(exit.signal) + " while compiling " + entries;
  } else {
    failure = who + "the shader compiler ended without finishing " + entries + " (" + limits + ")";
  }
  // Only the first line of what the child wrote to standard error is added to the failure text.
  const std::string firstLine = said.substr(0, said.find('\n'));
  if (!firstLine.empty()) failure += ": " + firstLine;
  return false;
}

codegen_dxbc::codegen_dxbc(std::uint32_t shader_model, bool line_directives, bool uniforms_as_spec_constants,
                           std::int32_t optimization_level)
    : codegen_hlsl(shader_model, line_directives, uniforms_as_spec_constants), optimizationLevel(optimization_level) {}

codegen_dxbc::~codegen_dxbc() = default;

std::unique_ptr<codegen_dxbc> create_bytecode_generator(std::uint32_t shader_model, bool line_directives,
                                                        bool uniforms_as_spec_constants, std::int32_t optimization_level) {
  return std::make_unique<codegen_dxbc>(shader_model, line_directives, uniforms_as_spec_constants, optimization_level);
}

void codegen_dxbc::emit_pragma(const std::string& text) {
  if (text == "reshade nooptimization" || text == "reshade skipoptimization") optimizationLevel = -1;
  codegen_hlsl::emit_pragma(text);
}

std::string codegen_dxbc::Target(fxkit::shader_type type, std::uint32_t shader_model) {
  const char* stage = type == fxkit::shader_type::vertex ? "vs" : type == fxkit::shader_type::pixel ? "ps" : "cs";
  // The model's last two digits become major and minor: 50 with a pixel shader gives "ps_5_0", 41
  // with a vertex shader "vs_4_1"; any other stage is compiled as compute.
  return std::string(stage) + "_" + std::to_string(shader_model / 10 % 10) + "_" + std::to_string(shader_model % 10);
}

std::uint32_t codegen_dxbc::Flags(std::int32_t level, std::uint32_t shader_model) {
  // Levels map as: below 0 to skip, 0 to 0x4000, 1 to 0, 2 to 0xC000, 3 and above to 0x8000.
  std::uint32_t flags = level < 0 ? kSkipOptimization : level == 0 ? kLevel0 : level == 1 ? 0 : level == 2 ? kLevel2 : kLevel3;
  if (shader_model >= 40) flags |= kStrictness;
  return flags;
}

bool codegen_dxbc::compile_entries(const std::vector<std::string>& names,
                                   std::map<std::string, std::string>& bytecode, std::string& messages) {
  if (names.empty()) return true;
  const std::uint32_t flags = Flags(optimizationLevel, shader_model());
  // libshaderc has two levels: skipped and level 0 compile unoptimised, levels 1 to 3 optimised.
  const bool unoptimised = (flags & kSkipOptimization) != 0 || (flags & kLevel2) == kLevel0;
  const auto& entries = module().entry_points;
  std::string request, which;
  PutExchangeNumber(request, kExchangeShaders);
  PutExchangeNumber(request, static_cast<std::uint32_t>(names.size()));
  for (const std::string& name : names) {
    auto entry =
        std::find_if(entries.begin(), entries.end(), [&name](const fxkit::entry_point& e) { return e.name == name; });
    // A name that is not an entry point of the module fails before any process starts and adds no
    // message.
    if (entry == entries.end()) return false;
    std::string hlsl;
    if (!entry_hlsl(name, hlsl, &messages)) return false;
    PutExchangeNumber(request, static_cast<std::uint32_t>(entry->type));
    PutExchangeNumber(request, unoptimised ? 0 : 1);
    PutExchangeBytes(request, name);
    PutExchangeBytes(request, hlsl);
    // Builds the list of names used in errors, for example "'a', 'b'".
    which += (which.empty() ? "'" : ", '") + name + "'";
  }
  // The compiler reads no more than this, so a larger request is refused here.
  if (request.size() > kMaxShaderExchangeBytes) {
    messages += "the code of " + which + " is too large for the shader compiler\n";
    return false;
  }
  std::string answer, failure;
  if (!RunShaderCompiler(compiler, which, request, answer, failure)) {
    messages += failure + "\n";
    return false;
  }
  std::string_view in(answer);
  // Answers are read in request order; the answer stops after the first failure, which returns
  // here before reading past it.
  for (const std::string& name : names) {
    std::uint32_t success = 0;
    std::string text, code;
    if (!TakeExchangeNumber(in, success) || !TakeExchangeBytes(in, text) || !TakeExchangeBytes(in, code)) {
      messages += "the shader compiler's answer for '" + name + "' could not be read\n";
      return false;
    }
    // Compiler messages are appended even for an entry point that failed.
    if (!text.empty()) messages += CleanCompilerMessages(text);
    if (success != 1) return false;
    // Entry points compiled before a failure stay in `bytecode`.
    bytecode[name] = std::move(code);
  }
  return true;
}

bool codegen_dxbc::compile_entry(const std::string& name, std::string& bytecode, std::string& disassembly,
                                 std::string& messages) {
  std::map<std::string, std::string> compiled;
  if (!compile_entries({name}, compiled, messages)) return false;
  bytecode = std::move(compiled[name]);
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
  spv_text listing = nullptr;
  spv_diagnostic diagnostic = nullptr;
  // The byte string is read as 32-bit words (size / 4); when disassembly fails, `disassembly` is
  // left as it was and the compile still counts as successful.
  if (spvBinaryToText(context, reinterpret_cast<const std::uint32_t*>(bytecode.data()), bytecode.size() / 4,
                      SPV_BINARY_TO_TEXT_OPTION_NONE, &listing, &diagnostic) == SPV_SUCCESS &&
      listing) {
    disassembly.assign(listing->str, listing->length);
  }
  spvTextDestroy(listing);
  spvDiagnosticDestroy(diagnostic);
  spvContextDestroy(context);
  return true;
}

}  // namespace orvane
