# Libraries from Debian 12 (see packages.txt). Each is found once here and used by the
# library targets through the imported targets or variables below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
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
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(HIVEX REQUIRED IMPORTED_TARGET hivex)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

# The libraries the programs bind on first call (cmake/LazyLibraries.cmake): link
# vemo_lazy_<name>, never the library itself, or the loader maps it at every start again.
# A library joins with its list cmake/lazy/<name>.txt and one entry here:
# <name>|<file name for find_library>|<target giving its headers>[|<suffix of its names>].
include(${CMAKE_CURRENT_LIST_DIR}/LazyLibraries.cmake)
find_package(BZip2 REQUIRED)
string(REGEX MATCH "^[0-9]+" VEMO_ICU_MAJOR "${ICU_VERSION}")
foreach(lazy ssl|ssl|OpenSSL::SSL crypto|crypto|OpenSSL::Crypto pcre2|pcre2-8|PkgConfig::PCRE2
             lz4|lz4|PkgConfig::LZ4 zstd|zstd|PkgConfig::ZSTD z|z|ZLIB::ZLIB uv|uv|PkgConfig::LIBUV
             http_parser|http_parser| hivex|hivex|PkgConfig::HIVEX
             pugixml|pugixml|pugixml::pugixml boost_url|boost_url|Boost::url fmt|fmt|fmt::fmt
             tomlplusplus|tomlplusplus|PkgConfig::TOMLPP curl|curl|CURL::libcurl
             sqlite3|sqlite3|SQLite::SQLite3 archive|archive|LibArchive::LibArchive newt|newt|
             icuuc|icuuc|ICU::uc|_${VEMO_ICU_MAJOR} pam|pam| mariadb|mariadb|PkgConfig::MARIADB
             rsync|rsync| bz2|bz2|BZip2::BZip2)
  string(REPLACE "|" ";" lazy "${lazy}")
  list(GET lazy 0 name)
  list(GET lazy 1 file_name)
  list(GET lazy 2 usage)
  set(suffix "")
  list(LENGTH lazy fields)
  if(fields GREATER 3)
    list(GET lazy 3 suffix)
  endif()
  find_library(VEMO_LIBRARY_${name} NAMES ${file_name} REQUIRED NO_CACHE)
  vemo_lazy_library(${name} FILE ${VEMO_LIBRARY_${name}} USAGE ${usage} SUFFIX "${suffix}")
endforeach()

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
