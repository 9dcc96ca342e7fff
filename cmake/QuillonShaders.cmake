# HLSL programs compiled to SPIR-V at build time and embedded in the binary.
#
# quillon_add_shaders(<target> <item>...)
#   <item> is "<file>" or "<file>|<variant>|<DEFINE>[|<DEFINE>...]", with <file> relative to the
#   calling folder and named <name>.<stage>.hlsl, stage one of cs (compute), vs (vertex), ps (pixel).
#   Every program's entry point is `main`. The result is the header "shaders/<name>[_<variant>]_<stage>.spv.h"
#   under the generated include root, holding `const uint32_t kSpv_<name>[_<variant>]_<stage>[]`;
#   the target depends on it, so a changed program or one of its includes rebuilds what embeds it.
#
# Registers become bindings of descriptor set 0 as the GPU layer expects (platform/gpu.h): s<n> at n,
# b<n> at 8 + n, t<n> at 16 + n, u<n> at 48 + n; raw and structured buffers, read or written, at
# 48 + n (glslang shifts all storage buffers alike; the layer tells read-only ones by their decoration).
# Root constants are the one `[[vk::push_constant]] cbuffer` of a program, declared without a register.
#
# glslang's HLSL front end needs: Vulkan 1.3 target (wave operations otherwise give invalid SPIR-V)
# with SPIR-V 1.3 output (newer SPIR-V makes its raw-buffer decorations invalid and its group sizes
# need maintenance4), --iy on vertex programs so full-screen draws keep Direct3D's vertical orientation.
find_program(QUILLON_GLSLANG glslangValidator REQUIRED)

function(quillon_add_shaders target)
  set(out_dir ${PROJECT_BINARY_DIR}/generated/shaders)
  file(MAKE_DIRECTORY ${out_dir})
  set(outputs)
  foreach(item ${ARGN})
    string(REPLACE "|" ";" parts "${item}")
    list(GET parts 0 file)
    list(LENGTH parts count)
    set(variant "")
    set(defines)
    if(count GREATER 1)
      list(GET parts 1 variant)
      list(SUBLIST parts 2 -1 defs)
      foreach(d ${defs})
        list(APPEND defines -D${d})
      endforeach()
    endif()
    get_filename_component(fname ${file} NAME)
    if(NOT fname MATCHES "^([A-Za-z0-9_]+)\\.(cs|vs|ps)\\.hlsl$")
      message(FATAL_ERROR "shader ${file}: name must be <name>.<cs|vs|ps>.hlsl")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(stage_short ${CMAKE_MATCH_2})
    if(stage_short STREQUAL "cs")
      set(stage comp)
      set(extra)
    elseif(stage_short STREQUAL "vs")
      set(stage vert)
      set(extra --iy)
    else()
      set(stage frag)
      set(extra)
    endif()
    set(id ${name})
    if(variant)
      set(id ${name}_${variant})
    endif()
    set(id ${id}_${stage_short})
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    get_filename_component(src_dir ${src} DIRECTORY)
    set(out ${out_dir}/${id}.spv.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${QUILLON_GLSLANG} -V -D -e main -S ${stage} --target-env vulkan1.3 --target-env spirv1.3 ${extra} ${defines}
              --ssb 0 --sub 8 --stb 16 --sib 48 --sbb 48
              --quiet -I${src_dir} --vn kSpv_${id} --depfile ${out}.d -o ${out} ${src}
      DEPENDS ${src}
      DEPFILE ${out}.d
      COMMENT "Compiling shader ${id}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  target_sources(${target} PRIVATE ${outputs})
endfunction()
