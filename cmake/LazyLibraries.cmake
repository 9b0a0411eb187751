# Libraries bound on first call instead of by the loader at start (see src/lazybind/lazy_bind.cpp
# for why). For each one, cmake/lazy/<name>.txt lists the functions the project calls; a stub
# per function (hidden, so a program that exports its symbols to Python modules never exports
# these) is generated from it, and the programs link the stubs instead of the library.
#
# A call of a function missing from the list fails to link ("undefined reference to ..."): add
# its name (the mangled one for C++) to the list. Only functions can be bound this way, never
# data (a library whose headers make the program refer to its variables, such as simdjson's
# tables, stays linked as usual).
#
# The stubs are x86-64 assembly; elsewhere the libraries are linked as usual.

add_library(vemo_lazybind STATIC ${PROJECT_SOURCE_DIR}/src/lazybind/lazy_bind.cpp)
set_target_properties(vemo_lazybind PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vemo_lazybind PRIVATE ${CMAKE_DL_LIBS})

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VEMO_LAZY_BINDING ON)
else()
  set(VEMO_LAZY_BINDING OFF)
endif()

# vemo_lazy_library(<name> FILE <library file> | SONAME <run-time name> [USAGE <target>]
#                   [LIST <file>] [SUFFIX <text>]): the target vemo_lazy_<name>, to link in
# place of the library (and of USAGE, whose include directories and definitions it passes on).
# The run-time name is read from the library file unless given; the functions come from
# cmake/lazy/<name>.txt unless LIST names another file. SUFFIX is appended to every listed name,
# for a library whose headers rename its functions by its version (ICU: u_charType_72), so that
# its list stays the same from one version to the next.
function(vemo_lazy_library name)
  cmake_parse_arguments(ARG "" "FILE;SONAME;USAGE;LIST;SUFFIX" "" ${ARGN})
  set(target vemo_lazy_${name})
  if(NOT VEMO_LAZY_BINDING)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_USAGE} ${ARG_FILE})
    return()
  endif()
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/lazy/${name}.txt)
  if(ARG_LIST)
    set(list_file ${ARG_LIST})
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${list_file})
  if(ARG_SONAME)
    set(soname ${ARG_SONAME})
  else()
    file(REAL_PATH ${ARG_FILE} real_file)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${real_file} OUTPUT_VARIABLE dynamic
                    RESULT_VARIABLE failed)
    string(REGEX MATCH "SONAME +([^ \n]+)" found "${dynamic}")
    if(failed OR NOT found)
      message(FATAL_ERROR "No run-time name (SONAME) found in ${real_file}")
    endif()
    set(soname ${CMAKE_MATCH_1})
  endif()

  file(STRINGS ${list_file} lines)
  set(names "")
  set(stubs "")
  set(index 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" symbol)
    if(symbol STREQUAL "" OR symbol MATCHES "^#")
      continue()
    endif()
    if(NOT symbol MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${list_file}: not a function name: ${symbol}")
    endif()
    string(APPEND symbol "${ARG_SUFFIX}")
    math(EXPR offset "${index} * 8")
    string(APPEND names "\t.asciz \"${symbol}\"\n")
    string(APPEND stubs
      "\t.globl ${symbol}\n\t.hidden ${symbol}\n\t.type ${symbol}, @function\n"
      "\t.p2align 4\n${symbol}:\n\t.cfi_startproc\n\tendbr64\n"
      "\tmovq .Ltable+${offset}(%rip), %r11\n\ttestq %r11, %r11\n\tjz 1f\n\tjmp *%r11\n"
      "1:\tmovl $${index}, %r11d\n\tjmp .Lbind\n\t.cfi_endproc\n"
      "\t.size ${symbol}, .-${symbol}\n\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "${list_file} names no function")
  endif()
  math(EXPR table_size "${index} * 8")

  # The binder keeps the argument registers (and %al, the vector count of variadic calls)
  # across the look-up, so the first call arrives as if it had gone straight to the function.
  set(save "")
  set(restore "")
  set(slot 0)
  foreach(reg rdi rsi rdx rcx r8 r9 rax)
    string(APPEND save "\tmovq %${reg}, ${slot}(%rsp)\n")
    string(APPEND restore "\tmovq ${slot}(%rsp), %${reg}\n")
    math(EXPR slot "${slot} + 8")
  endforeach()
  set(slot 64)
  foreach(reg RANGE 7)
    string(APPEND save "\tmovdqa %xmm${reg}, ${slot}(%rsp)\n")
    string(APPEND restore "\tmovdqa ${slot}(%rsp), %xmm${reg}\n")
    math(EXPR slot "${slot} + 16")
  endforeach()

  set(asm "# Generated from ${list_file} by cmake/LazyLibraries.cmake; do not edit.\n")
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n\n"
    "\t.section .rodata\n.Lsoname:\n\t.asciz \"${soname}\"\n.Lnames:\n${names}\t.byte 0\n\n"
    "\t.bss\n\t.balign 8\n.Ltable:\n\t.zero ${table_size}\n\n"
    "\t.text\n\t.p2align 4\n.Lbind:\n\t.cfi_startproc\n"
    "\tpushq %rbp\n\t.cfi_def_cfa_offset 16\n\t.cfi_offset %rbp, -16\n"
    "\tmovq %rsp, %rbp\n\t.cfi_def_cfa_register %rbp\n\tsubq $192, %rsp\n${save}"
    "\tleaq .Lsoname(%rip), %rdi\n\tleaq .Lnames(%rip), %rsi\n\tleaq .Ltable(%rip), %rdx\n"
    "\tmovl %r11d, %ecx\n\tcall vemo_lazy_bind@PLT\n\tmovq %rax, %r11\n${restore}"
    "\tleave\n\t.cfi_def_cfa %rsp, 8\n\tjmp *%r11\n\t.cfi_endproc\n\n${stubs}")
  set(out ${PROJECT_BINARY_DIR}/generated/lazy/${name}.S)
  file(CONFIGURE OUTPUT ${out} CONTENT "${asm}" @ONLY)
  add_library(${target} STATIC ${out})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC vemo_lazybind)
  if(ARG_USAGE)
    get_target_property(value ${ARG_USAGE} INTERFACE_INCLUDE_DIRECTORIES)
    if(value)
      target_include_directories(${target} SYSTEM INTERFACE ${value})
    endif()
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(value ${ARG_USAGE} INTERFACE_${property})
      if(value)
        set_property(TARGET ${target} APPEND PROPERTY INTERFACE_${property} ${value})
      endif()
    endforeach()
  endif()
endfunction()
