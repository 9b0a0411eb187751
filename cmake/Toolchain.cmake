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
# builds what CI runs: -Og keeps the code fast enough for the suite while the optimiser's share
# of the build (over half of it at -O2 -g) mostly goes, and -g1 still gives back traces with
# lines. Benchmarks are off by default in that profile: their figures mean nothing at -Og.
set(CMAKE_C_FLAGS_TEST "-Og -g1" CACHE STRING "C flags of the Test profile")
set(CMAKE_CXX_FLAGS_TEST "-Og -g1" CACHE STRING "C++ flags of the Test profile")
set(CMAKE_ASM_FLAGS_TEST "" CACHE STRING "Assembler flags of the Test profile")
set(CMAKE_EXE_LINKER_FLAGS_TEST "" CACHE STRING "Linker flags of the Test profile")
set(CMAKE_STATIC_LINKER_FLAGS_TEST "" CACHE STRING "Archiver flags of the Test profile")
set(CMAKE_SHARED_LINKER_FLAGS_TEST "" CACHE STRING "Linker flags of the Test profile")
set(CMAKE_MODULE_LINKER_FLAGS_TEST "" CACHE STRING "Linker flags of the Test profile")
mark_as_advanced(CMAKE_C_FLAGS_TEST CMAKE_CXX_FLAGS_TEST CMAKE_ASM_FLAGS_TEST
                 CMAKE_EXE_LINKER_FLAGS_TEST CMAKE_STATIC_LINKER_FLAGS_TEST
                 CMAKE_SHARED_LINKER_FLAGS_TEST CMAKE_MODULE_LINKER_FLAGS_TEST)

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

# The system's own Python, never a private interpreter that happens to be first on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's Python" FORCE)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
