# Helpers shared by every package folder.

# GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies.
set(DRAVIK_WARNINGS -Wall -Wextra -Wno-maybe-uninitialized)

# dravik_library(NAME SOURCES ... DEPS ...): one package, one target.
function(dravik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${DRAVIK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# dravik_test(NAME SOURCES ... DEPS ... [ENV k=v ...] [LOCK resource]): a
# GoogleTest binary run by ctest; tests with the same LOCK never run at once.
function(dravik_test name)
  cmake_parse_arguments(A "" "LOCK" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${DRAVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(props ENVIRONMENT "${A_ENV}")
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
