// One frame's uniform values of an effect, written into its constant-buffer slice.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/effects/effect_chain.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

float AnnotationOr(const std::vector<fxkit::annotation>& annotations, const char* name, float fallback) {
  const fxkit::annotation* a = FindAnnotation(annotations, name);
  return a ? AnnotationNumber(*a) : fallback;
}

std::int32_t NearestInt(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r >= -2147483648.0)) return INT32_MIN;
  if (r > 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

// The "random" source's bounds are floats of any size: cut toward zero and held to the int range,
// so that the arithmetic on them stays well inside 64 bits.
std::int64_t TruncatedInt(double v) {
  const double t = std::trunc(v);
  if (!(t >= -2147483648.0)) return INT32_MIN;  // NaN too
  if (t > 2147483647.0) return INT32_MAX;
  return static_cast<std::int64_t>(t);
}

// Byte position of value i of a uniform within its block: vector components are packed, but each
// matrix row and each array element starts a 16-byte register of its own.
std::uint32_t WordOffset(const fxkit::uniform_info& u, std::uint32_t i) {
  const std::uint32_t cols = std::max<std::uint32_t>(u.type.cols, 1);
  const std::uint32_t rows = std::max<std::uint32_t>(u.type.rows, 1);
  if (rows == 1 && !u.type.is_array()) return u.offset + i * 4;
  const std::uint32_t element = i / (rows * cols), within = i % (rows * cols);
  return u.offset + (element * rows + within / cols) * 16 + within % cols * 4;
}

// Values in the uniform's own type: floats as they are, bools as 0 or 1, integers rounded to the
// nearest, each word only while it stays inside the uniform's bytes.
void WriteUniformWords(const fxkit::uniform_info& u, const double* v, std::uint32_t n, std::uint8_t* slice) {
  for (std::uint32_t i = 0; i < n && WordOffset(u, i) + 4 <= u.offset + u.size; ++i) {
    std::uint8_t* word = slice + WordOffset(u, i);
    if (u.type.is_floating()) {
      const float f = static_cast<float>(v[i]);
      std::memcpy(word, &f, 4);
    } else if (u.type.base == fxkit::type::t_bool) {
      const std::uint32_t b = v[i] != 0 ? 1 : 0;
      std::memcpy(word, &b, 4);
    } else {
      const std::int32_t k = NearestInt(v[i]);
      std::memcpy(word, &k, 4);
    }
  }
}

}  // namespace

void EffectChain::FillUniforms(const EffectRecord& record, const std::map<std::string, std::vector<float>>& values,
                               std::uint8_t* slice) const {
  std::memset(slice, 0, record.sliceSize);
  if (!record.compiled) return;
  const double now = platform::QpcTicksToMs(platform::QpcNow() - startTicks_);
  for (const fxkit::uniform_info& u : record.compiled->module.uniforms) {
    if (static_cast<std::uint64_t>(u.offset) + u.size > record.sliceSize || !u.type.is_numeric()) continue;
    // Arrays take one number per component of every element.
    const std::uint32_t elements = u.type.array_length > 0 ? static_cast<std::uint32_t>(u.type.array_length) : 1;
    const std::uint32_t n = std::min<std::uint32_t>(u.type.components() * elements, 16);
    double v[16] = {};
    const std::string source = AnnotationText(u.annotations, "source");
    if (!source.empty()) {
      SourceValue(source, u, now, v);
    } else {
      auto it = values.find(u.name);
      if (it != values.end() && it->second.size() >= n) {
        for (std::uint32_t i = 0; i < n; ++i) v[i] = it->second[i];
      } else if (u.has_initializer_value) {
        // As stored, without conversion; the stored numbers are packed, the block is not.
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t at = WordOffset(u, i);
          if (at + 4 > u.offset + u.size) break;
          std::memcpy(slice + at, &u.initializer_value.as_uint[i], 4);
        }
        continue;
      }
    }
    WriteUniformWords(u, v, n, slice);
  }
}

// The values of a uniform the chain fills itself; a source it does not know leaves zeros.
void EffectChain::SourceValue(const std::string& source, const fxkit::uniform_info& u, double now, double* v) const {
  if (source == "date") {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    v[0] = local.tm_year + 1900;
    v[1] = local.tm_mon + 1;
    v[2] = local.tm_mday;
    v[3] = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  } else if (source == "timer") {
    v[0] = std::fmod(now, 16777216.0);
  } else if (source == "random") {
    const std::int64_t lo = TruncatedInt(AnnotationOr(u.annotations, "min", 0));
    const std::int64_t hi = TruncatedInt(AnnotationOr(u.annotations, "max", 1));
    v[0] = static_cast<double>(lo + std::rand() % (std::llabs(hi - lo) + 1));
  } else if (source == "pingpong") {
    const double lo = AnnotationOr(u.annotations, "min", 0), hi = AnnotationOr(u.annotations, "max", 1);
    const double step = AnnotationOr(u.annotations, "step", 1);
    const double range = std::max(hi - lo, 0.000001);
    const double t = std::fmod(now / 1000.0 * step, 2 * range);
    v[0] = t < range ? lo + t : lo + 2 * range - t;
    v[1] = t < range ? 1 : -1;
  } else if (source == "frametime") {
    v[0] = frameTimeMs_;
  } else if (source == "framecount") {
    v[0] = u.type.base == fxkit::type::t_bool ? (frameCount_ % 2 == 0 ? 1 : 0)
                                              : static_cast<double>(frameCount_ % 16777216);
  }
}

}  // namespace orvane
