# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:C>:-Wall>)

# The system's own Python, never a private interpreter that happens to be first on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's Python" FORCE)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
