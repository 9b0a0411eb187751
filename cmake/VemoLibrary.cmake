# vemo_library(<name> DIR <dir>): one library per top-level package; its sources are every
# .cpp/.c/.S below <dir>, so a new module only needs its files.
function(vemo_library name)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  # Relative paths, so that only python/ folders inside the library are left out (the tree
  # itself may lie below a folder of that name).
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${ARG_DIR}
       ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c ${ARG_DIR}/*.S)
  list(FILTER sources EXCLUDE REGEX "(^|/)python/")
  list(TRANSFORM sources PREPEND ${ARG_DIR}/)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PUBLIC VEMO_VERSION="${PROJECT_VERSION}")
endfunction()

# vemo_test(<name> DIR <dir> LIBS <libs...>): one GoogleTest executable per library.
function(vemo_test name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VEMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VEMO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VEMO_PYTHON="${Python3_EXECUTABLE}")
  include(GoogleTest)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR} DISCOVERY_TIMEOUT 60)
endfunction()
