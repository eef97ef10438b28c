# Installing puts the program, its desktop entry, its icons, its AppStream metadata and its polkit action
# where the desktop's launcher, software centres and polkit find them; the package's documents go beside.
include(GNUInstallDirs)
install(TARGETS zul RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compilers' and the linker's version notes (.comment) are of no use in an installed program.
install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zul\"
                              RESULT_VARIABLE zul_objcopy_rc)
              if(NOT zul_objcopy_rc EQUAL 0)
                message(FATAL_ERROR \"objcopy --remove-section=.comment failed: \${zul_objcopy_rc}\")
              endif()")
install(FILES ${CMAKE_SOURCE_DIR}/config/com.zul.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The polkit actions of the system's check of the user (the lock screen's biometric unlock and PIN reveal).
install(FILES ${CMAKE_SOURCE_DIR}/config/com.zul.app.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME com.zul.app.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/config/com.zul.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The package's copyright, changelog and manual page (compressed without a time stamp, so that the package
# is the same from one build to the next).
set(ZUL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zulvane)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-docs)
foreach(doc changelog zul.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/package/${doc})
  execute_process(COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/config/package/${doc}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package-docs/${doc}.gz RESULT_VARIABLE zul_gzip_rc)
  if(NOT zul_gzip_rc EQUAL 0)
    message(FATAL_ERROR "gzip of config/package/${doc} failed: ${zul_gzip_rc}")
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/config/package/copyright ${CMAKE_BINARY_DIR}/package-docs/changelog.gz
        DESTINATION ${ZUL_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/package-docs/zul.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: `cpack -G DEB` in the build folder (or `cmake --build build --target package`) makes
# zulvane_<version>_<arch>.deb of what the install rules above install, under /usr.  Its dependencies are
# the shared libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zulvane)
set(CPACK_PACKAGE_VENDOR "ZUL Software")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hide and lock folders with a PIN")
# The package's long description, in lines of at most 80 characters as Debian's control files want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Zulvane keeps chosen folders out of casual sight. Locking a folder renames\n"
       "every file and sub-folder to a name encoded with a key derived from a PIN,\n"
       "inverts the leading bytes of every file, and renames and hides the folder;\n"
       "unlocking reverses it for a chosen time. A recovery file in each locked\n"
       "folder lets a crash or a lost database be repaired. It obfuscates; it does\n"
       "not encrypt.")
set(CPACK_PACKAGE_CONTACT "ZUL Software <packages@zulvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The device check asks polkit; without it the check reports that it is not available.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS polkitd)
# Only the program and its files: the tests' and tools' targets install nothing.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
