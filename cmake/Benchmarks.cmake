# The benchmarks follow the profile (none in Test, built in the others) at every configure, so a
# switch of profile on a configured tree switches them too; ON or OFF given by the user holds
# whatever the profile, and AUTO gives the choice back to the profile. An entry that the earlier
# option() left in a tree's cache (a BOOL with that option's help) held only the profile of the
# tree's first configure: it follows the profile again.
set(vemo_bench_help "Build the benchmarks in bench/: AUTO (by the profile), ON or OFF")
get_property(vemo_bench_type CACHE VEMO_BUILD_BENCH PROPERTY TYPE)
get_property(vemo_bench_old_help CACHE VEMO_BUILD_BENCH PROPERTY HELPSTRING)
if(vemo_bench_type STREQUAL "BOOL" AND vemo_bench_old_help STREQUAL "Build the benchmarks in bench/")
  set(VEMO_BUILD_BENCH AUTO CACHE STRING "${vemo_bench_help}" FORCE)
endif()
set(VEMO_BUILD_BENCH AUTO CACHE STRING "${vemo_bench_help}")
set_property(CACHE VEMO_BUILD_BENCH PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${VEMO_BUILD_BENCH}" vemo_bench_choice)
if(vemo_bench_choice STREQUAL "AUTO")
  if(CMAKE_BUILD_TYPE STREQUAL "Test")
    set(vemo_bench OFF)
  else()
    set(vemo_bench ON)
  endif()
elseif(VEMO_BUILD_BENCH)
  set(vemo_bench ON)
else()
  set(vemo_bench OFF)
endif()
