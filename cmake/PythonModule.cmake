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

# Binding sources per batch, by lines: a unit that includes pybind11 generates several seconds
# of pybind11's own code whatever it binds (about 16 CPU-s per binding unit at the Test profile),
# and the bindings of one batch share the instantiations of their common signatures, so few
# batches cost least in all. One batch of all of them, though, became the one unit that held up
# the whole build for minutes. Measured side by side (Test profile, every binding unit of the
# tree, two alternating runs on a busy machine): batches of 750 lines made 14 units and cost
# 291-309 CPU-s, batches of 2,000 lines made 6 units and cost 179-185 CPU-s, none of them
# longer than the larger units of the rest. With more bindings since, 2,000 lines made 7 units;
# batches of 4,000 make 4 and cost a third less CPU (218-250 against 146-178 CPU-s, alternating
# runs on a loaded machine), each about as long as the largest test batches.
set(VEMO_PYTHON_BATCH_LINES 4000 CACHE STRING "Lines of binding code per unity batch")

# vemo_python_batches(<target> <sources...>): each source joins the batch (UNITY_GROUP) being
# filled until the next would take it past VEMO_PYTHON_BATCH_LINES, in the order given (the
# sources of one folder stay together).
function(vemo_python_batches target)
  set(batch 0)
  set(lines 0)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} text)
    list(LENGTH text count)
    math(EXPR sum "${lines} + ${count}")
    if(lines GREATER 0 AND sum GREATER VEMO_PYTHON_BATCH_LINES)
      math(EXPR batch "${batch} + 1")
      set(sum ${count})
    endif()
    set(lines ${sum})
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP
                                                                              ${target}_${batch})
  endforeach()
endfunction()

function(vemo_python_settings target)
  # Batched, the binding units read pybind11 in less time than building a precompiled header
  # of it takes; one unit per file (no batches) reads it from one (the first target builds it,
  # the others read it; they compile with the same settings). Every binding source includes
  # pybind11 first, as Python.h must come before the standard headers.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VEMO_UNITY} UNITY_BUILD_MODE GROUP)
  if(VEMO_UNITY)
    # As for every batched target (vemo_build_settings): GCC takes a unit's anonymous-namespace
    # type inside another of that unit (a coroutine's frame, say) for one in a header.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  vemo_python_batches(${target} ${sources})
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
