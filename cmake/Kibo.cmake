# Helpers shared by the folders' CMakeLists.txt.

# kibo_library(<name> [DEPS <targets...>] [SOURCES <extra sources...>])
# A static library from every .cpp and .c in the current folder; includes are rooted at the
# project top, so code writes #include "base/json.h".
function(kibo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

set(KIBO_TEST_OPTIMIZATION -Og CACHE STRING "Optimisation of the test programs' own code")
set(KIBO_TEST_DEBUG_INFO -g1 CACHE STRING "Debug information of the test programs' own code")

# kibo_tests(<folder> LIBS <targets...> [ENV <VAR=value...>])
# One test program per folder, <folder>_tests, from every *_test.cpp in the current folder,
# linked with GoogleTest: a program per file would link the libraries once per file. Each file's
# test cases are discovered apart, under the file's own name (<folder>_<file>.<Suite>.<Test>),
# so every test case is its own ctest test and `ctest -R <folder>_<file>` runs one file's tests.
function(kibo_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(exe ${folder}_tests)
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} kibo_test_support kibo_test_main GTest::gtest
    GTest::gmock)
  # The tests' own code is optimised for debugging: long test files with many cases took the
  # optimiser and the debug-information tracking of -O2 minutes; the code under test keeps the
  # build's flags in its libraries. Their debug information is line tables only (a failure
  # names its file and line from the source itself, a debugger still steps by line): full
  # variable and type records cost a quarter of each test compile.
  target_compile_options(${exe} PRIVATE ${KIBO_TEST_OPTIMIZATION} ${KIBO_TEST_DEBUG_INFO})
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(name ${src} NAME)
    # The program's entry (tests/support/test_main.cpp) reads "@source:<file>" as the tests
    # written in that file.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${folder}_${stem}." TEST_FILTER "@source:${name}"
      PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endforeach()
endfunction()
