# Libraries from Debian 12 (see packages.txt). Each is found once here and used by the
# library targets through the imported targets or variables below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_library(SIMDJSON_LIB simdjson REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The agent's web server: libuv loops, the HTTP request parser (no CMake or pkg-config file).
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)

# BLAKE3: the official C sources shipped by librust-blake3-dev, with the x86-64 SIMD kernels.
file(GLOB BLAKE3_DIR /usr/share/cargo/registry/blake3-*/c)
if(NOT BLAKE3_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
list(GET BLAKE3_DIR 0 BLAKE3_DIR)
add_library(vemo_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vemo_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(vemo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
