# Installation and packages. On Linux: `cmake --install` with any prefix, and
# the Debian package of flash5937 and flash5937-sim through CPack (`cpack -G
# DEB` in the build folder). In the Windows cross build: the zip of
# flash5937.exe, which carries its port-access driver, through CPack (`cpack
# -G ZIP` in build/windows).
include(GNUInstallDirs)

# Installing and packaging take what the build made and build nothing: the
# package tests run beside the other tests and must not rebuild their programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME flash5937)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "flash5937 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash tool for the firmware of the 5937 embedded controller")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # flash5937.exe as built and tested, stripped of its symbols (a user needs
  # none, and they are more than half of the file), with its documentation.
  # Its driver images are in its resources; test-signing mode needs no
  # certificate on the machine (driver/README.md).
  install(TARGETS flash5937 RUNTIME DESTINATION .)
  set(CPACK_STRIP_FILES ON)
  install(FILES README.md DESTINATION .)
  install(FILES docs/windows.md docs/decisions.md docs/figures.md DESTINATION docs)
  install(FILES driver/README.md DESTINATION driver)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  include(CPack)
  return()
endif()

set(F5937_PACKAGE_MAINTAINER "flash5937 developers <flash5937@example.org>"
    CACHE STRING "The Maintainer of the Debian package")
# The build date, or SOURCE_DATE_EPOCH for a reproducible package.
string(TIMESTAMP F5937_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The manual page and the Debian changelog, compressed as Debian installs them.
set(package_dir ${CMAKE_BINARY_DIR}/package)
configure_file(docs/flash5937.1.in ${package_dir}/flash5937.1 @ONLY)
configure_file(packaging/changelog.in ${package_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${package_dir}/flash5937.1.gz ${package_dir}/changelog.gz
  COMMAND sh -c "gzip -9nc flash5937.1 >flash5937.1.gz && gzip -9nc changelog >changelog.gz"
  DEPENDS ${package_dir}/flash5937.1 ${package_dir}/changelog
  WORKING_DIRECTORY ${package_dir}
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(f5937_package_files ALL DEPENDS ${package_dir}/flash5937.1.gz ${package_dir}/changelog.gz)
# flash5937-sim is documented in the same page.
file(CREATE_LINK flash5937.1.gz ${package_dir}/flash5937-sim.1.gz SYMBOLIC)

# Both programs in bin: see docs/decisions.md.
install(TARGETS flash5937 flash5937-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${package_dir}/flash5937.1.gz ${package_dir}/flash5937-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/copyright ${package_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/linux.md docs/windows.md docs/decisions.md docs/figures.md docs/fleet.md
              docs/walkthrough.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The fleet playbook and its role, for the machine that runs Ansible.
install(DIRECTORY deploy/ansible DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${F5937_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION
    "flash5937 writes a firmware image into the 64 KB SPI flash of the 5937
embedded controller through the x86 I/O ports (a Super I/O configuration
pair and a byte mailbox on ports 0x6E and 0x6A), reports the controller's
state and runs single steps of the flash procedure. It needs root.
.
flash5937-sim is the same program on a simulated controller whose state
lives in a file in the current directory; it needs no privilege.")
include(CPack)

# ---- Tests ------------------------------------------------------------------
set(package_tests ${PROJECT_SOURCE_DIR}/tests/package)
add_test(NAME man_page
         COMMAND bash ${package_tests}/man_page.sh ${package_dir}/flash5937.1 $<TARGET_FILE:flash5937-sim>)
add_test(NAME package_deb
         COMMAND bash ${package_tests}/deb_package.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
                 $<TARGET_FILE:make-demo-image>)
set_tests_properties(package_deb PROPERTIES TIMEOUT 300)
if(TARGET f5937_windows)
  find_program(F5937_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)
  add_test(NAME package_zip
           COMMAND bash ${package_tests}/zip_package.sh ${CMAKE_BINARY_DIR}/windows ${PROJECT_VERSION}
                   ${F5937_MINGW_STRIP})
endif()
