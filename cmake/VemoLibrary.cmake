# Helpers that every library, test executable and program goes through, so each gets the same
# precompiled headers and build profile without its own CMake lines.

# Standard headers that nearly every unit reads (most through value.hpp and logger.hpp). Parsing
# them once per target instead of once per unit is most of the front end's time per unit.
set(VEMO_PCH_STD
    <algorithm> <array> <atomic> <chrono> <compare> <cstddef> <cstdint> <cstdio> <cstring>
    <exception> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <source_location> <sstream> <string> <string_view> <thread> <type_traits> <unordered_map>
    <utility> <variant> <vector>)
# GoogleTest costs every test unit seconds of its own (GoogleMock, used by no test yet, would
# only make the header bigger to load).
set(VEMO_PCH_TEST <gtest/gtest.h>)

# Unity builds: units compiled in batches of 16, so headers are read and their inline code is
# generated once per batch instead of once per unit (the largest saving of the Test profile). At
# -O0 every standard and library template a batch uses is emitted again in each batch that uses
# it (with batches of 8, a third of all code generated was such a repeat): batches of 16 cost 4
# to 16 % less CPU than 8 in repeated builds, while 32 saved no more than this machine's noise.
# The largest batches need under 1.5 GB.
# Names in anonymous namespaces must then be unique within a library or program; a unit that
# cannot follow that keeps its own translation unit (SKIP_UNITY_BUILD_INCLUSION). On in every
# profile: the shipped one built each file as a unit of its own, and a first ./run.sh took over
# an hour. VEMO_UNITY=OFF builds one unit per file, to find a unit that leans on a batch's
# includes unawares.
option(VEMO_UNITY "Compile units in batches (unity build)" ON)
option(VEMO_PCH "Precompiled headers per target" ON)
set(VEMO_UNITY_BATCH_SIZE 16 CACHE STRING "Library and program units per unity batch")

# vemo_build_settings(<target> [TEST]): what every target of the project gets. Its C++ units
# start from a precompiled header of the standard headers above (plus GoogleTest for a TEST
# program); C and assembler units are left as they are. Each of the two headers is built once,
# by a target of its own that compiles nothing else, and read by every target of its kind:
# building one costs as much as a batch of units, and the targets compile with the same
# settings (where the compiler finds the header unfit for a unit, -Winvalid-pch says so, and the
# unit reads the headers as text). The owner is a target of its own so that no target waits for
# another one's link only to read its header. VEMO_PCH=OFF builds without, to find a unit that
# leans on the header unawares.
function(vemo_build_settings target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VEMO_UNITY}
                                             UNITY_BUILD_BATCH_SIZE ${VEMO_UNITY_BATCH_SIZE})
  if(VEMO_UNITY)
    # A batch includes its units as it would headers, so GCC takes a class of a unit that
    # derives from (or holds) a type of that unit's anonymous namespace for one in a header.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
  if(NOT VEMO_PCH)
    return()
  endif()
  if("${ARGN}" STREQUAL "TEST")
    set(owner vemo_pch_test)
  else()
    set(owner vemo_pch_base)
  endif()
  if(NOT TARGET ${owner})
    set(source ${PROJECT_BINARY_DIR}/${owner}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Compiles nothing: its target only builds the precompiled header.\n")
    endif()
    add_library(${owner} OBJECT ${source})
    set(headers)
    foreach(h IN LISTS VEMO_PCH_STD)
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    if(owner STREQUAL "vemo_pch_test")
      list(APPEND headers ${VEMO_PCH_TEST})
      target_link_libraries(${owner} PRIVATE GTest::gtest)
      vemo_test_definitions(${owner})
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# The definitions every test program compiles with.
function(vemo_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    VEMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VEMO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VEMO_PYTHON="${Python3_EXECUTABLE}")
endfunction()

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
  vemo_build_settings(${name})
endfunction()

# vemo_startup_link_order(<target> <libs...>): the given libraries (each one the program needs
# anyway) come first in its list of needed libraries. The loader looks every symbol up in that
# order, so a library late in the list pays for a miss in each one before it on every one of its
# own symbols: libstdc++ (near two thousand) and libcrypto (several thousand) at the end of the
# list made a short command's start a third slower. No library of ours defines a symbol of
# another, so the order changes no binding. Only libraries a program surely links: one named
# here is needed even where the linker would have left it out.
function(vemo_startup_link_order target)
  # One group (SHELL:), so that a second call's state flags are not dropped as duplicates.
  list(JOIN ARGN " " libs)
  target_link_options(${target} PRIVATE
                      "SHELL:-Wl,--push-state,--no-as-needed ${libs} -Wl,--pop-state")
endfunction()

# vemo_executable(<name> SOURCES <files...> [LIBS <libs...>]): a program (or a test-only tool).
# Even a program of one source reads the shared precompiled header: loading it is cheaper than
# parsing the standard headers once.
function(vemo_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  vemo_startup_link_order(${name} -lstdc++)
  vemo_build_settings(${name})
endfunction()

# Test units whose includes reach Boost.Asio (directly or through the event-loop and session
# headers of the library). Parsing Asio and instantiating its coroutine machinery is the larger
# part of such a unit, so they share batches of their own instead of each making a batch of
# lighter units pay for it.
set(VEMO_TEST_ASIO_INCLUDES "boost/asio|asio_loop[.]hpp|subprocess_asio[.]hpp|messagebus_async[.]hpp|session_harness[.]hpp")
# Test units share more than library units do (GoogleTest's registration and parameter
# templates, the fixtures of their program, the same library headers), so they take batches of
# 32: against 16, the test programs cost about a sixth less CPU; the largest batch needs 2 GB.
set(VEMO_TEST_BATCH_SIZE 32 CACHE STRING "Test units per unity batch")

# vemo_test_batches(<sources...>): the batch (UNITY_GROUP) of each test unit: units that reach
# Asio apart from the others, each kind in about VEMO_TEST_BATCH_SIZE units per batch. The count
# of batches is rounded to the nearest, and the units spread evenly over them, so a short tail
# (which pays the precompiled header and the library's common headers for one or two units)
# joins the other batches instead of making one of its own.
function(vemo_test_batches)
  set(asio)
  set(plain)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} hits REGEX "^#include [<\"].*(${VEMO_TEST_ASIO_INCLUDES})")
    if(hits)
      list(APPEND asio ${source})
    else()
      list(APPEND plain ${source})
    endif()
  endforeach()
  foreach(kind asio plain)
    list(LENGTH ${kind} count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR batches "(${count} + ${VEMO_TEST_BATCH_SIZE} / 2) / ${VEMO_TEST_BATCH_SIZE}")
    if(batches LESS 1)
      set(batches 1)
    endif()
    set(index 0)
    foreach(source IN LISTS ${kind})
      math(EXPR batch "${index} * ${batches} / ${count}")
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${kind}_${batch})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
endfunction()

# vemo_test_sources(<name> <sources...>): test files of another folder that a test program runs
# as well (a table of cases over a store of its own), batched with the program's own units: one
# unit each, they cost the program three times what its batches cost.
function(vemo_test_sources name)
  target_sources(${name} PRIVATE ${ARGN})
  if(VEMO_UNITY)
    get_target_property(sources ${name} SOURCES)
    vemo_test_batches(${sources})
  endif()
endfunction()

# The helpers that test programs share (tests/support and the service client's peers), compiled
# once into a library of their own: as inline code in their headers, every batch that included
# them generated them again. Their headers keep declarations, templates and one-liners.
file(GLOB VEMO_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
list(APPEND VEMO_TEST_SUPPORT_SOURCES
     ${PROJECT_SOURCE_DIR}/tests/vemocommon/client/service_peers.cpp)
# A unit that includes one of these headers needs the library.
set(VEMO_TEST_SUPPORT_INCLUDES "support/|service_peers[.]hpp")

function(vemo_test_support_library)
  if(TARGET vemo_test_support)
    return()
  endif()
  add_library(vemo_test_support STATIC ${VEMO_TEST_SUPPORT_SOURCES})
  target_include_directories(vemo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vemo_test_support PUBLIC vemocommon GTest::gtest)
  vemo_test_definitions(vemo_test_support)
  vemo_build_settings(vemo_test_support TEST)
endfunction()

# vemo_test(<name> DIR <dir> LIBS <libs...> [WHOLE [SHARDS <n>] [COST <seconds>]
# [ALONE <filters...> [ALONE_COST <seconds>]]] [LABELS <labels...>]): one GoogleTest executable
# per library. Its tests are listed when CTest runs, not after every link. A WHOLE program runs
# whole: its cases share a costly peer (a database server) that each case's own process would
# otherwise start again. With SHARDS, it is n CTest tests <name>_<k>, each a share of the cases
# (GoogleTest's sharding, which deals them out in turn whatever each costs) with a peer of its
# own, so that ctest -j runs the shares side by side. The cases that each of the GoogleTest
# filters of ALONE picks run apart, as CTest tests <name>_alone_<k> with a peer of their own: a
# case that costs minutes on a busy machine then never lands in one share with another such, and
# no share comes near the time-out. COST (about the seconds each share takes) and ALONE_COST
# (each of those apart) start them ahead of the short tests when CTest has no times of an earlier
# run (a fresh clone), so that they do not make a tail at the end.
function(vemo_test name)
  cmake_parse_arguments(ARG "WHOLE" "DIR;SHARDS;COST;ALONE_COST" "LIBS;LABELS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(REMOVE_ITEM sources ${VEMO_TEST_SUPPORT_SOURCES})
  set(support)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} hits REGEX "^#include \".*(${VEMO_TEST_SUPPORT_INCLUDES})")
    if(hits)
      vemo_test_support_library()
      set(support vemo_test_support)
      break()
    endif()
  endforeach()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${support} ${ARG_LIBS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  vemo_test_definitions(${name})
  vemo_build_settings(${name} TEST)
  # g++ 12 at -O2 takes std::string's operator+ on a temporary and a literal for a copy out of the
  # temporary's bounds (a false positive of libstdc++ 12's inlined code, gone in later releases),
  # as -Warray-bounds and, with that one off, as -Wstringop-overflow; test units are where it
  # shows.
  target_compile_options(
    ${name} PRIVATE
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds;-Wno-stringop-overflow>")
  # Test units are batched like the rest (they are over half of the build otherwise): a helper
  # in a test file's anonymous namespace needs a name of its own within the test program, and
  # one that several files need belongs in tests/support.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VEMO_UNITY} UNITY_BUILD_MODE GROUP)
  if(VEMO_UNITY)
    vemo_test_batches(${sources})
  endif()
  if(ARG_WHOLE)
    # The rest leave out what runs apart.
    set(rest)
    if(ARG_ALONE)
      list(JOIN ARG_ALONE ":" apart)
      set(rest "--gtest_filter=-${apart}")
    endif()
    if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
      add_test(NAME ${name} COMMAND ${name} ${rest} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
      set(tests ${name})
    else()
      set(tests)
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}_${shard} COMMAND ${name} ${rest}
                 WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
        set_tests_properties(
          ${name}_${shard} PROPERTIES ENVIRONMENT
          "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
        list(APPEND tests ${name}_${shard})
      endforeach()
    endif()
    if(ARG_COST)
      set_tests_properties(${tests} PROPERTIES COST ${ARG_COST})
    endif()
    set(alone)
    set(index 0)
    foreach(filter IN LISTS ARG_ALONE)
      add_test(NAME ${name}_alone_${index} COMMAND ${name} --gtest_filter=${filter}
               WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
      list(APPEND alone ${name}_alone_${index})
      math(EXPR index "${index} + 1")
    endforeach()
    if(alone)
      # A filter that picks nothing (a case renamed) fails, instead of passing with nothing run.
      set_tests_properties(${alone} PROPERTIES PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9]"
                                               FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
      if(ARG_ALONE_COST)
        set_tests_properties(${alone} PROPERTIES COST ${ARG_ALONE_COST})
      endif()
    endif()
    list(APPEND tests ${alone})
    if(ARG_LABELS)
      set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE PRE_TEST)
endfunction()
