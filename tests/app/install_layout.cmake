# Installs the build into a fresh prefix and checks that the program, its desktop entry, icons, metadata and
# documents land where the desktop's launcher, software centres and man look for them.  Run by CTest with
# -DBUILD=<build folder>.
set(prefix "${BUILD}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/zul share/applications/com.zul.app.desktop share/icons/hicolor/32x32/apps/com.zul.app.png
          share/icons/hicolor/128x128/apps/com.zul.app.png share/icons/hicolor/256x256/apps/com.zul.app.png
          share/polkit-1/actions/com.zul.app.policy
          share/metainfo/com.zul.app.metainfo.xml share/doc/zulvane/copyright share/man/man1/zul.1.gz)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
file(READ "${prefix}/share/applications/com.zul.app.desktop" entry)
foreach(line "Type=Application" "Name=Zulvane" "Exec=zul" "Icon=com.zul.app" "StartupWMClass=com.zul.app")
  string(FIND "${entry}" "${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "desktop entry lacks ${line}")
  endif()
endforeach()
# Each icon is a PNG of its folder's size.
foreach(size 32 128 256)
  file(READ "${prefix}/share/icons/hicolor/${size}x${size}/apps/com.zul.app.png" head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 magic)
  string(SUBSTRING "${head}" 32 16 dims)
  if(NOT magic STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "icon ${size} is not a PNG")
  endif()
  string(SUBSTRING "${dims}" 0 8 wh)
  math(EXPR width "0x${wh}")
  if(NOT width EQUAL size)
    message(FATAL_ERROR "icon in ${size}x${size} is ${width} wide")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
