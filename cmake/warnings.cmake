# Every target here is the project's own (src, tests, bench, fuzz): a warning fails the build.  Headers of the
# libraries come in through imported targets, whose include folders are system folders, so their warnings
# stay out of reach.  -DZUL_WERROR=OFF keeps the warnings but lets a build with a newer compiler finish.
option(ZUL_WERROR "Treat compiler warnings as errors" ON)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(ZUL_WERROR)
  add_compile_options(-Werror)
  # GCC 12's -Wrestrict fires inside libstdc++'s own string code once it is inlined at -O2 and above
  # (`"x" + std::string(...)` is enough): a known fault of that compiler, not of ours.  It stays a warning
  # there, so that an optimized build finishes; every other warning, and this one with any other compiler,
  # still fails the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
endif()
