# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers are cached only with this sloppiness; without it ccache compiles every
  # unit that uses one afresh.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
               ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Build profiles: Release and RelWithDebInfo (the default) build what is shipped, at -O2. Test
# builds what CI runs, as cheaply as a build can be: the compiler's defaults, no optimisation and
# no debug information, so its flags stay empty (optimising and -g1 cost a quarter more compile
# time per unit, and the suite is fast enough without); no benchmarks, whose figures mean nothing
# unoptimised. It links with lld where installed: a third of gold's CPU time on the programs that
# carry every library (gold took half of ld.bfd's), and links are a tenth of the build's CPU.
find_program(VEMO_LLD ld.lld)
if(VEMO_LLD)
  add_link_options("$<$<CONFIG:Test>:-fuse-ld=lld>")
else()
  add_link_options("$<$<CONFIG:Test>:-fuse-ld=gold>")
endif()

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

# The system's own Python, never a private interpreter that happens to be first on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's Python" FORCE)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)

# The Test profile's static libraries are thin archives: they name their objects instead of
# copying them (vemocommon's alone is a hundred megabytes), and ranlib writes the symbol index
# once instead of ar and ranlib each writing one. The build tree is their only user.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  foreach(lang C CXX ASM)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcST <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qST <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
