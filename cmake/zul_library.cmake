# The standard headers that most of the program's sources read, and the log's spdlog where it is linked.
set(ZUL_LIBRARY_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <vector>)

# One static library per source folder.  zul_library(name DIRS dir... [DEPS ...]) globs the folders (not
# their sub-folders, which are libraries of their own) and links the given dependencies publicly.
function(zul_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  foreach(dir ${ARG_DIRS})
    file(GLOB dsrcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND srcs ${dsrcs})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${ZUL_FUZZ_LIBRARY_FLAGS})
    # A library of several sources parses the headers they all read once.
    list(LENGTH srcs count)
    if(count GREATER 2)
      set(headers ${ZUL_LIBRARY_PCH_HEADERS})
      set(logged ${ARG_DEPS})
      list(FILTER logged INCLUDE REGEX "^zul_")
      list(FILTER logged EXCLUDE REGEX "^zul_codec$")  # the one library below the log
      if(logged)
        list(APPEND headers <spdlog/spdlog.h>)
      endif()
      target_precompile_headers(${name} PRIVATE ${headers})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
      endif()
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
