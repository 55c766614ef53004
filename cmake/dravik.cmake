# Helpers shared by every package folder.

# GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies.
set(DRAVIK_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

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
  # An empty value would be dropped on the way to ctest and pair the next
  # property name with ENVIRONMENT.
  set(props "")
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  if(DRAVIK_SANITIZE STREQUAL "thread")
    target_link_libraries(${name} PRIVATE dravik_tsan_sync)
    # Appended, so that options set by the caller (scripts/test-tsan) stay.
    list(APPEND props ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${DRAVIK_TSAN_SUPPRESSIONS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# A thread-sanitizer build: what the sanitizer is told about the uninstrumented
# libraries, for every test and the program they run (tests/tsan).
if(DRAVIK_SANITIZE STREQUAL "thread")
  set(DRAVIK_TSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/tsan/tsan.supp)
  add_library(dravik_tsan_sync OBJECT ${PROJECT_SOURCE_DIR}/tests/tsan/absl_sync.cpp)
  target_compile_options(dravik_tsan_sync PRIVATE ${DRAVIK_WARNINGS})
  target_link_libraries(dravik_tsan_sync PUBLIC ${CMAKE_DL_LIBS})
endif()
