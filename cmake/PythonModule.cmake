# The embedded interpreter's bindings: one shared module beside the program. Programs never
# link libpython; they dlopen this module when they need Python, and the module resolves the
# vemo symbols against the program (which therefore exports them and links its libraries
# whole, so every symbol a binding may use is there).
find_package(pybind11 2.10 CONFIG REQUIRED)

# vemo_python_module(): the module from every .cpp below a python/ folder of src/. A library
# exposes itself to Python by adding a python/ folder beside its C++ with a source file that
# registers its submodule (see src/vemocommon/python/module.hpp); nothing else to wire.
function(vemo_python_module)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/python/*.cpp
       ${PROJECT_SOURCE_DIR}/src/*/*/python/*.cpp)
  add_library(vemo_python MODULE ${sources})
  set_target_properties(vemo_python PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                                                         ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  target_include_directories(vemo_python PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(vemo_python PRIVATE VEMO_VERSION="${PROJECT_VERSION}"
                                                 PCRE2_CODE_UNIT_WIDTH=8)
  target_link_libraries(vemo_python PRIVATE pybind11::headers Python3::Python fmt::fmt)
endfunction()

# A program that may load the module: exports its symbols and links the given libraries whole
# (as files: vemo_python_host(prog $<TARGET_FILE:lib>...)).
function(vemo_python_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${ARGN} -Wl,--no-whole-archive
                                          ${CMAKE_DL_LIBS})
  add_dependencies(${target} vemo_python)
endfunction()
