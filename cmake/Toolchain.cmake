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
# time per unit, and the suite is fast enough without); the gold linker, half the link time of
# ld.bfd on the large test programs; no benchmarks, whose figures mean nothing unoptimised.
add_link_options("$<$<CONFIG:Test>:-fuse-ld=gold>")

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

# The system's own Python, never a private interpreter that happens to be first on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's Python" FORCE)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
