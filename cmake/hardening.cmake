# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on (fortified libc
# calls, the stack protector, format checks, read-only relocations bound at start), in every build but the
# sanitizer builds, so that the program a package ships is the one the tests ran.  The build type keeps
# its own optimisation and debug flags; a Debug build (at -O0, where fortified calls do not exist) takes
# all but _FORTIFY_SOURCE.  -DZUL_HARDENING=OFF builds without them.
option(ZUL_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(ZUL_HARDENING AND NOT ZUL_SANITIZE)
  find_program(ZUL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT ZUL_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is missing: run bash scripts/install-deps.sh, "
                        "or configure with -DZUL_HARDENING=OFF")
  endif()
  set(zul_hardening_compile "")
  set(zul_hardening_link "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${ZUL_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE zul_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE zul_rc)
    if(NOT zul_rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed: ${zul_rc}")
    endif()
    separate_arguments(zul_flags UNIX_COMMAND "${zul_flags}")
    foreach(flag ${zul_flags})
      if(flag MATCHES "^-D_FORTIFY_SOURCE=")
        list(APPEND zul_hardening_compile "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
      elseif(flag MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-Wformat|-Werror=format)")
        list(APPEND zul_hardening_compile ${flag})
      elseif(flag MATCHES "^-Wl,-z,")
        list(APPEND zul_hardening_link ${flag})
      endif()
    endforeach()
  endforeach()
  add_compile_options(${zul_hardening_compile})
  add_link_options(${zul_hardening_link})
endif()
