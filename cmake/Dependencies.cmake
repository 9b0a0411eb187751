# Libraries from Debian 12 (see packages.txt). Each is found once here and used by the
# library targets through the imported targets or variables below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_library(SIMDJSON_LIB simdjson REQUIRED)
