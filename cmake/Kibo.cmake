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
set(KIBO_TEST_BATCH_SIZE 8 CACHE STRING "Test files compiled together in one compile")

# kibo_tests(<folder> LIBS <targets...> [ENV <VAR=value...>])
# One test program per folder, <folder>_tests, from every *_test.cpp in the current folder,
# linked with GoogleTest: a program per file would link the libraries once per file. Each file's
# test cases are discovered apart, under the file's own name (<folder>_<file>.<Suite>.<Test>),
# so every test case is its own ctest test and `ctest -R <folder>_<file>` runs one file's tests.
function(kibo_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(SORT tests)
  set(exe ${folder}_tests)
  # The files are compiled in batches: a test file's own code is small next to the GoogleTest
  # and library headers every file includes, so one compile per file spent most of the build
  # reading the same headers again. A batch names its files relative to the project root, so
  # its text is the same in every clone and ccache still hits across clones. A name a test file
  # keeps to itself must therefore differ from those of the other files of its folder.
  set(batches)
  list(LENGTH tests count)
  set(first 0)
  while(first LESS count)
    math(EXPR index "${first} / ${KIBO_TEST_BATCH_SIZE}")
    math(EXPR last "${first} + ${KIBO_TEST_BATCH_SIZE} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    set(text "// Generated: the ${folder} tests compiled together.\n")
    foreach(i RANGE ${first} ${last})
      list(GET tests ${i} src)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/${exe}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
    list(APPEND batches ${batch})
    math(EXPR first "${last} + 1")
  endwhile()
  # The files themselves stay in the target for editors, compiled only through their batch.
  set_source_files_properties(${tests} PROPERTIES HEADER_FILE_ONLY ON)
  add_executable(${exe} ${batches} ${tests})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} kibo_test_support kibo_test_main GTest::gtest
    GTest::gmock)
  # The tests' own code is optimised for debugging: long test files with many cases took the
  # optimiser and the debug-information tracking of -O2 minutes; the code under test keeps the
  # build's flags in its libraries. Debug information is the build's (KIBO_DEBUG_INFO).
  target_compile_options(${exe} PRIVATE ${KIBO_TEST_OPTIMIZATION})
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
