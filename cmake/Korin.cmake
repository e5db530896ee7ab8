# Shared settings for korin's own targets. Third-party code keeps its own flags.

set(KORIN_WARNINGS -Wall -Wextra -Wpedantic)
set(KORIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(KORIN_THREAD_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

# Tests run whisper.cpp's OpenMP teams with sleeping waits: several daemons side by side on a
# crowded CI machine otherwise spin their idle threads against each other's working ones, and a
# pass takes five times as long. Benchmarks run as users do, without it.
set(KORIN_TEST_OMP_ENV "OMP_WAIT_POLICY=passive")

function(korin_target_defaults target)
  target_compile_options(${target} PRIVATE ${KORIN_WARNINGS})
  if(KORIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${KORIN_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${KORIN_SANITIZER_FLAGS})
    # The sanitizers' data for every check site holds millions of addresses: a position-
    # independent program relocates them all each time it starts, which doubles the start-up
    # of every test process.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
  if(KORIN_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE ${KORIN_THREAD_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${KORIN_THREAD_SANITIZER_FLAGS})
  endif()
endfunction()

# korin_library(<name> <alias> [DEPS ...])
# A static library from src/**/*.cpp with public headers in include/.
function(korin_library name alias)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  add_library(${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  korin_target_defaults(${name})
endfunction()

# korin_unit_tests(<name> DEPS ...): one GoogleTest program from tests/*.cpp, registered with CTest.
function(korin_unit_tests name)
  if(NOT KORIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                            ${PROJECT_SOURCE_DIR}/tests/support/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KORIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  korin_target_defaults(${name})
  if(KORIN_SANITIZE_THREAD)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan/clocklock.cpp)
  endif()
  # CTest runs each case through it: a case that ends the process early fails.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/whole_run.sh)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "GGML_NO_BACKTRACE=1;KORIN_LOG=off;${KORIN_TEST_OMP_ENV}" TIMEOUT 300)
endfunction()
