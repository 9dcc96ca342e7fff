#pragma once

// What a parsed effect declares, in the form the effect chain builds its GPU objects from:
// textures, samplers, the uniform block (register b0) with its layout, techniques with their
// passes and render states, and the shader entry points. Numbers that name formats, filters,
// address modes, blend operations and topologies are the Direct3D values, so the chain passes
// them on unchanged.

#include <cstdint>
#include <string>
#include <vector>

namespace fxkit {

struct type {
  enum base_t : std::uint8_t {
    t_void,
    t_bool,
    t_min16int,
    t_int,
    t_min16uint,
    t_uint,
    t_min16float,
    t_float,
    t_string,
    t_struct,
    t_texture,
    t_sampler,
    t_storage,
  };
  base_t base = t_void;
  std::uint32_t rows = 0;     // 0 for non-numeric types, 1 for scalars and vectors
  std::uint32_t cols = 0;
  int array_length = 0;       // 0 = not an array, -1 = size taken from the initialiser
  std::string struct_name;    // for t_struct

  bool is_numeric() const { return base >= t_bool && base <= t_float; }
  bool is_integral() const { return base >= t_min16int && base <= t_uint; }
  bool is_signed() const { return base == t_min16int || base == t_int || base == t_min16float || base == t_float; }
  bool is_floating() const { return base == t_min16float || base == t_float; }
  bool is_array() const { return array_length != 0; }
  bool is_matrix() const { return rows > 1; }
  std::uint32_t components() const { return (rows ? rows : 1) * (cols ? cols : 1); }
};

// 16 components of 32 bits, read by the owner's base type, and a text for string annotations.
struct constant {
  union {
    float as_float[16];
    std::int32_t as_int[16];
    std::uint32_t as_uint[16];
  };
  std::string string_data;
  constant() : as_uint{} {}
};

struct annotation {
  struct type type;
  std::string name;
  constant value;
};

// The texture formats an effect may name, by the Direct3D format numbers that effects and their
// compiled form share (the chain maps them to the GPU layer's formats).
namespace texture_format {
constexpr std::uint32_t rgba32f = 2, rgba32u = 3, rgba32i = 4, rgba16f = 10, rgba16 = 11, rg32f = 16, rgb10a2 = 24,
                        rgba8 = 28, rg16f = 34, rg16 = 35, r32f = 41, r32u = 42, r32i = 43, rg8 = 49, r16f = 54,
                        r16 = 56, r8 = 61, bgra8 = 87;
}  // namespace texture_format

struct texture_info {
  std::string unique_name;
  std::string semantic;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t levels = 1;
  std::uint32_t format = texture_format::rgba8;
  bool render_target = false;
  std::vector<annotation> annotations;
};

struct sampler_info {
  std::string unique_name;
  std::string texture_name;
  std::uint32_t filter = 0x15;  // min, mag and mip linear
  std::uint32_t address_u = 3;  // clamp
  std::uint32_t address_v = 3;
  std::uint32_t address_w = 3;
  float min_lod = 0.0f;
  float max_lod = 3.402823466e+38f;
  float lod_bias = 0.0f;
  bool srgb = false;
  std::vector<annotation> annotations;
};

struct storage_info {
  std::string unique_name;
  std::string texture_name;
  std::uint32_t level = 0;
};

struct uniform_info {
  std::string name;
  struct type type;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::vector<annotation> annotations;
  bool has_initializer_value = false;
  constant initializer_value;
};

struct texture_binding {
  std::uint32_t index = 0;  // into module::samplers
  std::uint32_t binding = 0;  // t register
};

struct sampler_binding {
  std::uint32_t index = 0;  // into module::samplers
  std::uint32_t binding = 0;  // s register
};

struct pass_info {
  std::string name;
  std::string render_target_names[8];
  std::string vs_entry_point;
  std::string ps_entry_point;
  std::string cs_entry_point;
  bool clear_render_targets = false;
  bool srgb_write_enable = false;
  std::uint8_t blend_enable[8] = {};
  // Blend factors 0 zero, 1 one, 2 source colour, 3 inverse source colour, 4 destination colour,
  // 5 inverse destination colour, 6 source alpha, 7 inverse source alpha, 8 destination alpha,
  // 9 inverse destination alpha.
  std::uint8_t src_blend[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t dest_blend[8] = {};
  std::uint8_t src_blend_alpha[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t dest_blend_alpha[8] = {};
  std::uint8_t blend_op[8] = {1, 1, 1, 1, 1, 1, 1, 1};  // 1 add, 2 subtract, 3 reverse subtract, 4 min, 5 max
  std::uint8_t blend_op_alpha[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t render_target_write_mask[8] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
  std::uint32_t topology = 4;  // 1 point list, 2 line list, 3 line strip, 4 triangle list, 5 triangle strip
  std::uint32_t num_vertices = 3;
  std::uint32_t viewport_width = 0;
  std::uint32_t viewport_height = 0;
  std::uint32_t dispatch_size[3] = {1, 1, 1};
  std::vector<texture_binding> texture_bindings;
  std::vector<sampler_binding> sampler_bindings;
};

struct technique_info {
  std::string name;
  std::vector<pass_info> passes;
  std::vector<annotation> annotations;
};

enum class shader_type : std::uint32_t { vertex = 1, pixel = 2, compute = 3 };

struct entry_point {
  std::string name;
  shader_type type = shader_type::pixel;
};

struct module {
  std::vector<texture_info> textures;
  std::vector<sampler_info> samplers;
  std::vector<storage_info> storages;
  std::vector<uniform_info> uniforms;
  std::vector<uniform_info> spec_constants;
  std::vector<technique_info> techniques;
  std::vector<entry_point> entry_points;
  std::uint32_t total_uniform_size = 0;
};

}  // namespace fxkit
