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

# kibo_tests(<folder> LIBS <targets...> [ENV <VAR=value...>])
# One test program per *_test.cpp in the current folder (named <folder>_<file>), each linked
# with GoogleTest; every test case becomes its own ctest test.
function(kibo_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${folder}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} kibo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${exe}."
      PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endforeach()
endfunction()
