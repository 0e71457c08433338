# Debian package of the tool (CPack DEB generator): /usr/sbin/zelkctl, the manual page zelkctl(8), bash
# completion and /usr/share/doc/zelkctl. scripts/package-deb.sh builds it for amd64 and armhf:
#   cmake --build build-deb --target package
# Depends: the libraries found by dpkg-shlibdeps (a cross build sets DEB_HOST_ARCH for it; the package
# script does) and the programs named below.
set(_zelkctl_gen ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_zelkctl_gen})
# Debian wants the manual page, the changelog and documentation over 4 KB (README.md) compressed,
# reproducibly (no name, no time stamp); the copyright file stays as it is.
foreach(_pair IN ITEMS "doc/zelkctl.8|zelkctl.8.gz" "packaging/changelog|changelog.gz" "README.md|README.md.gz")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _in)
  list(GET _pair 1 _out)
  add_custom_command(OUTPUT ${_zelkctl_gen}/${_out}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${_in} > ${_zelkctl_gen}/${_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${_in} VERBATIM)
  list(APPEND _zelkctl_gz ${_zelkctl_gen}/${_out})
endforeach()
add_custom_target(zelkctl_doc ALL DEPENDS ${_zelkctl_gz})

include(GNUInstallDirs)
install(FILES ${_zelkctl_gen}/zelkctl.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelkctl.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zelkctl)
install(FILES ${_zelkctl_gen}/README.md.gz ${PROJECT_SOURCE_DIR}/packaging/copyright ${_zelkctl_gen}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelkctl)

# The Debian architecture of the build's target.
if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^arm-linux-gnueabihf")
  set(_deb_arch armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64")
  set(_deb_arch arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64")
  set(_deb_arch amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelkctl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Nimbry maintainers <maintainers@nimbry.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "install and control the Zelk agent of the Nimbry IoT platform")
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "zelkctl downloads a release of zelk, the device agent of the Nimbry IoT
platform, over HTTPS, unpacks and configures it, registers it as a systemd
service, starts it and checks that it reached the platform's MQTT broker,
putting the previous installation back when anything fails. It also changes
the agent's broker password and starts, stops and uninstalls the agent.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://nimbry.io/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs and data the tool needs besides its libraries: `file` tells it whether systemd is the init
# system, `pkill` (procps) ends an agent that would not stop, and without Debian's CA bundle
# (ca-certificates) no HTTPS download verifies. `ifconfig` (net-tools) is the first source of the device's
# unique ID: without it the search falls back to the interface list, which can pick another interface (eth1
# before wlan0), so a device that gained net-tools later would be a new device to the platform. Small
# devices install with --no-install-recommends, so these are Depends, not Recommends: one ID for the life of
# the device.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "file, ca-certificates, procps, net-tools")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
include(CPack)

# Tests of what the package adds: the bash completion (asked through bash itself) and the manual page.
if(ZELKCTL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME packaging COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/tests/packaging)
  set_tests_properties(packaging PROPERTIES ENVIRONMENT "ZELKCTL=$<TARGET_FILE:zelkctl>;PYTHONDONTWRITEBYTECODE=1")
endif()
