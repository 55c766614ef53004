# Helpers shared by every package folder.

# GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies.
set(DRAVIK_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# DRAVIK_THREAD_SAFETY: clang checks at compile time that every member marked
# GUARDED_BY is touched with its mutex held (service/util/sync). Only clang
# has the analysis; other compilers build as usual.
option(DRAVIK_THREAD_SAFETY "check lock annotations with clang's -Wthread-safety" OFF)
if(DRAVIK_THREAD_SAFETY AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND DRAVIK_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# DRAVIK_WERROR: stricter warnings, as errors, for our own targets only; the
# third-party and generated code (Duktape, the gRPC stubs) is built with -w and
# its headers are SYSTEM includes, so it stays out.
option(DRAVIK_WERROR "stricter warnings, as errors, on our own targets" OFF)
if(DRAVIK_WERROR)
  list(APPEND DRAVIK_WARNINGS -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
endif()

# The folders of test-only code: doubles and test helpers (tests/mocks/<area>), stand-ins,
# the end-to-end fixture, benchmarks and fuzz targets. The rest is production code.
set(DRAVIK_TEST_ONLY_DIRS "^(tests|bench|fuzz)(/|$)")

# dravik_library(NAME SOURCES ... DEPS ...): one package, one target.
# Every target's include root is the source tree, so any header is reachable by
# its path. A test-only target therefore defines DRAVIK_TESTING for itself and
# whatever links it, and the test-only headers stop with an #error without it:
# a production target that includes one does not compile, and one that links a
# test-only target does not configure (dravik_check_test_only).
function(dravik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    set(scope PUBLIC)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${DRAVIK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir MATCHES "${DRAVIK_TEST_ONLY_DIRS}")
    target_compile_definitions(${name} ${scope} DRAVIK_TESTING)
  endif()
endfunction()

# Fails the configuration when a production target (one outside the test-only
# folders, not a test) links a test-only target. Direct links suffice: what a
# production target links is production code, checked in its turn. Called once,
# after every folder is added.
function(dravik_check_test_only)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir ${dirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    if(rel MATCHES "${DRAVIK_TEST_ONLY_DIRS}")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(is_test ${t} DRAVIK_TEST)
      if(is_test)
        continue()
      endif()
      get_target_property(deps ${t} LINK_LIBRARIES)
      get_target_property(interface_deps ${t} INTERFACE_LINK_LIBRARIES)
      foreach(d IN LISTS deps interface_deps)
        if(NOT TARGET ${d})
          continue()  # a system library, or a generator expression
        endif()
        get_target_property(imported ${d} IMPORTED)
        get_target_property(d_dir ${d} SOURCE_DIR)
        file(RELATIVE_PATH d_rel ${PROJECT_SOURCE_DIR} ${d_dir})
        if(NOT imported AND d_rel MATCHES "${DRAVIK_TEST_ONLY_DIRS}")
          message(FATAL_ERROR "${t} (${rel}) is production code and links the test-only ${d} (${d_rel})")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# dravik_test(NAME SOURCES ... DEPS ... [ENV k=v ...] [LOCK resource]): a
# GoogleTest binary run by ctest; tests with the same LOCK never run at once.
function(dravik_test name)
  cmake_parse_arguments(A "" "LOCK" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_property(TARGET ${name} PROPERTY DRAVIK_TEST ON)  # may link test-only targets
  target_compile_options(${name} PRIVATE ${DRAVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main)  # GTest::gmock where a test uses its matchers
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
