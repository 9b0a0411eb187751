# The embedded interpreter's bindings: one shared module beside the program. Programs never
# link libpython; they dlopen this module when they need Python, and the module resolves the
# vemo symbols against the program (which therefore exports them and links its libraries
# whole, so every symbol a binding may use is there).
find_package(pybind11 2.10 CONFIG REQUIRED)

# The sources below the python/ folders of the given top-level folders of src/ (and of their
# subfolders, such as vemocommon/package/python).
function(vemo_python_sources out)
  set(sources)
  foreach(package IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${package}/python/*.cpp
         ${PROJECT_SOURCE_DIR}/src/${package}/*/python/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(vemo_python_settings target)
  # Each target is one batch: a unit that includes pybind11 generates several seconds of
  # pybind11's own code whatever it binds, and the bindings of one batch share the
  # instantiations of their common signatures. Batched, the three units read pybind11 in less
  # time than building a precompiled header of it takes; one unit per file (no batches) reads it
  # from one (the first target builds it, the others read it; they compile with the same
  # settings). Every binding source includes pybind11 first, as Python.h must come before the
  # standard headers.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VEMO_UNITY} UNITY_BUILD_BATCH_SIZE 0)
  get_property(owner GLOBAL PROPERTY VEMO_PCH_OWNER_PYTHON)
  if(NOT VEMO_PCH OR VEMO_UNITY)
    # no precompiled header
  elseif(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set(headers)
    foreach(h IN ITEMS <pybind11/pybind11.h> <pybind11/stl.h> LISTS VEMO_PCH_STD)
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY VEMO_PCH_OWNER_PYTHON ${target})
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE PCRE2_CODE_UNIT_WIDTH=8)
  target_link_libraries(${target} PRIVATE pybind11::headers Python3::Python fmt::fmt)
endfunction()

# vemo_python_objects(<target> PACKAGES <top-level folders...>): the bindings of folders that
# more than one module carries, compiled once (the bindings are the costliest units of the
# build) and linked into each module that names them.
function(vemo_python_objects name)
  cmake_parse_arguments(ARG "" "" "PACKAGES" ${ARGN})
  vemo_python_sources(sources ${ARG_PACKAGES})
  add_library(${name} OBJECT ${sources})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  vemo_python_settings(${name})
endfunction()

# vemo_python_module(NAME <target> [PACKAGES <top-level folders...>] [OBJECTS <targets...>]):
# the module from every .cpp below a python/ folder of the given folders of src/, plus the
# bindings compiled once for several modules (vemo_python_objects). Each program loads its own
# module, since a module resolves its symbols against the one program that loads it. A library
# exposes itself to Python by adding a python/ folder beside its C++ with a source file that
# registers its submodule (see src/vemocommon/python/module.hpp); nothing else to wire.
function(vemo_python_module)
  cmake_parse_arguments(ARG "" "NAME" "PACKAGES;OBJECTS" ${ARGN})
  vemo_python_sources(sources ${ARG_PACKAGES})
  set(objects)
  foreach(target IN LISTS ARG_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  add_library(${ARG_NAME} MODULE ${sources} ${objects})
  set_target_properties(${ARG_NAME} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                                                         ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  vemo_python_settings(${ARG_NAME})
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
