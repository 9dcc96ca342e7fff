# Every dependency is a Debian package installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET vulkan)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop's colour-scheme preference (GSettings).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# jerasure and gf-complete ship no CMake or pkg-config files.
find_library(JERASURE_LIB Jerasure REQUIRED)
find_library(GF_COMPLETE_LIB gf_complete REQUIRED)
find_path(JERASURE_INCLUDE jerasure.h REQUIRED)
add_library(jerasure INTERFACE)
target_link_libraries(jerasure INTERFACE ${JERASURE_LIB} ${GF_COMPLETE_LIB})
target_include_directories(jerasure INTERFACE ${JERASURE_INCLUDE} ${JERASURE_INCLUDE}/jerasure)

# nanopb: Debian's runtime library and its generator; no CMake module exists.
find_library(NANOPB_LIB protobuf-nanopb REQUIRED)
find_program(NANOPB_GENERATOR nanopb_generator.py REQUIRED)
find_program(PROTOC protoc REQUIRED)
add_library(nanopb INTERFACE)
target_link_libraries(nanopb INTERFACE ${NANOPB_LIB})
# Debian builds the runtime with 16-bit field descriptors: defining PB_FIELD_32BIT here would
# give the generated code another layout than the library reads.

if(QUILLON_TESTS OR QUILLON_BENCH)
  find_package(GTest REQUIRED)
endif()
if(QUILLON_BENCH)
  find_package(benchmark REQUIRED)
endif()

# wslay: websocket framing for the push-notification connection; Debian ships no pkg-config file.
find_library(WSLAY_LIB wslay REQUIRED)
find_path(WSLAY_INCLUDE wslay/wslay.h REQUIRED)
add_library(wslay INTERFACE)
target_link_libraries(wslay INTERFACE ${WSLAY_LIB})
target_include_directories(wslay INTERFACE ${WSLAY_INCLUDE})
