# The embedded interpreter's bindings: one shared module beside the program. Programs never
# link libpython; they dlopen this module when they need Python, and the module resolves the
# vemo symbols against the program (which therefore exports them and links its libraries
# whole, so every symbol a binding may use is there).
find_package(pybind11 2.10 CONFIG REQUIRED)

# vemo_python_module([NAME <target>] [PACKAGES <top-level folders...>]): the module from every
# .cpp below a python/ folder of the common library, of zsyncer and of the given packages of
# src/ (default: vemo_python for the agent). Each program loads its own module, since a module resolves its
# symbols against the one program that loads it. A library exposes itself to Python by adding a
# python/ folder beside its C++ with a source file that registers its submodule (see
# src/vemocommon/python/module.hpp); nothing else to wire.
function(vemo_python_module)
  cmake_parse_arguments(ARG "" "NAME" "PACKAGES" ${ARGN})
  if(NOT ARG_NAME)
    set(ARG_NAME vemo_python)
    set(ARG_PACKAGES vemoagent)
  endif()
  set(sources)
  foreach(package IN ITEMS vemocommon zsyncer LISTS ARG_PACKAGES)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${package}/python/*.cpp
         ${PROJECT_SOURCE_DIR}/src/${package}/*/python/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${ARG_NAME} MODULE ${sources})
  set_target_properties(${ARG_NAME} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                                                         ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${ARG_NAME} PRIVATE VEMO_VERSION="${PROJECT_VERSION}"
                                                 PCRE2_CODE_UNIT_WIDTH=8)
  target_link_libraries(${ARG_NAME} PRIVATE pybind11::headers Python3::Python fmt::fmt)
endfunction()

# A program that may load a module: exports its symbols and links the given libraries whole
# (as files: vemo_python_host(prog MODULE <module> $<TARGET_FILE:lib>...); the module defaults
# to vemo_python).
function(vemo_python_host target)
  cmake_parse_arguments(ARG "" "MODULE" "" ${ARGN})
  if(NOT ARG_MODULE)
    set(ARG_MODULE vemo_python)
  endif()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${ARG_UNPARSED_ARGUMENTS}
                                          -Wl,--no-whole-archive ${CMAKE_DL_LIBS})
  add_dependencies(${target} ${ARG_MODULE})
endfunction()
