# Sanitizer builds, made with clang (scripts/test.sh makes each in its own build folder):
#   asan  AddressSanitizer with UndefinedBehaviorSanitizer: every test, and the libFuzzer targets of fuzz/,
#         whose libraries carry libFuzzer's coverage instrumentation (the test programs do not link libFuzzer;
#         the sanitizer runtime stands in for its hooks there);
#   tsan  ThreadSanitizer, the tests of the threaded pieces (ZUL_TSAN_TEST_DIRS in tests/CMakeLists.txt);
#   fuzz  the libFuzzer targets alone, as in the asan build.
# Any report ends the test that made it. The benchmarks are left out of these builds.
set(ZUL_SANITIZE "" CACHE STRING "Sanitizer build: asan, tsan or fuzz (empty: none)")
set(ZUL_FUZZ_LIBRARY_FLAGS "")
if(ZUL_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZUL_SANITIZE needs clang (-DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  if(ZUL_SANITIZE STREQUAL "asan" OR ZUL_SANITIZE STREQUAL "fuzz")
    set(zul_san_flags -fsanitize=address,undefined)
    set(ZUL_FUZZ_LIBRARY_FLAGS -fsanitize=fuzzer-no-link)
    # -O0: the instrumented code of -O1 costs three times as long to compile, which on a small machine is
    # most of the test command; the tests and the fuzzers find the same faults at either level.
    set(zul_san_opt -O0 ${zul_g})
  elseif(ZUL_SANITIZE STREQUAL "tsan")
    set(zul_san_flags -fsanitize=thread)
    # ThreadSanitizer's shadow bookkeeping makes unoptimised code too slow for the threaded tests.  Full
    # debug information: the suppressions name TBB's inlined frames by their qualified names, which line
    # tables alone do not carry.
    set(zul_san_opt -O1 -g)
  else()
    message(FATAL_ERROR "ZUL_SANITIZE must be asan, tsan or fuzz, not '${ZUL_SANITIZE}'")
  endif()
  # The flags come after the build type's.
  add_compile_options(${zul_san_flags} -fno-sanitize-recover=all -fno-omit-frame-pointer ${zul_san_opt})
  add_link_options(${zul_san_flags})
  if(ZUL_SANITIZE STREQUAL "tsan")
    # The options and suppressions (scripts/sanitizers/tsan.supp) are built into every program.
    set(zul_supp ${CMAKE_SOURCE_DIR}/scripts/sanitizers/tsan.supp)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zul_supp})
    file(READ ${zul_supp} ZUL_TSAN_SUPPRESSIONS)
    configure_file(${CMAKE_SOURCE_DIR}/scripts/sanitizers/tsan_defaults.cpp.in
                   ${CMAKE_BINARY_DIR}/tsan_defaults.cpp @ONLY)
    add_library(zul_tsan_defaults OBJECT ${CMAKE_BINARY_DIR}/tsan_defaults.cpp)
    link_libraries(zul_tsan_defaults)
  endif()
endif()
