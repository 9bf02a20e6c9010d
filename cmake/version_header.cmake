# Writes <OUT>/base/version.cpp from base/version.cpp.in for builds outside CMake's own (the fuzz
# and ThreadSanitizer scripts), with the version read from project(...) as the main build has it.
#   cmake -DKIBO_ROOT=<source folder> -DOUT=<include folder> -P cmake/version_header.cmake
file(STRINGS "${KIBO_ROOT}/CMakeLists.txt" project_line REGEX "^project\\([a-z_]+ VERSION ")
string(REGEX MATCH "VERSION ([0-9.]+)" _ "${project_line}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "no project version in ${KIBO_ROOT}/CMakeLists.txt")
endif()
set(PROJECT_VERSION "${CMAKE_MATCH_1}")
configure_file("${KIBO_ROOT}/base/version.cpp.in" "${OUT}/base/version.cpp" @ONLY)
