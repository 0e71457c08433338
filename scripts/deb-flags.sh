# shellcheck shell=bash
# Sourced by scripts/package-deb.sh and scripts/build-armhf.sh (bash): the compiler and linker settings the
# Debian package is built with, so the armhf unit tests run on exactly the code that ships and the package
# can be made from that same build.
#
#   deb_release_flags ARCH [with-tests]
#       sets the array deb_cmake_flags: Release at Debian's -O2 (Release's -O3 makes the program a fifth larger
#       for nothing a command-line tool feels) with Debian's hardening flags for ARCH (dpkg-buildflags,
#       hardening=+all); exports DEB_HOST_ARCH, which dpkg-shlibdeps reads when the package is made.
#       with-tests: for a build that has the unit tests too (build-armhf.sh's). With _FORTIFY_SOURCE, glibc
#       marks write() and symlink() warn_unused_result, and a few tests and test helpers ignore those results
#       on purpose, so there -Wunused-result stays a warning. A warning option changes no code, and the
#       amd64 package, built without tests, still holds the tool's own code to it as an error.
#       Without -g: the package ships the program stripped (CPACK_STRIP_FILES) and makes no debug-symbol
#       package, so the debug information was made only to be thrown away (a quarter of the compile time);
#       -g changes no generated code.
deb_release_flags() {
  export DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS=hardening=+all
  export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
  local cppflags cflags cxxflags ldflags extra=""
  [[ ${2:-} == with-tests ]] && extra=" -Wno-error=unused-result"
  # dpkg-buildflags maps the directory it runs in to "." in debug information: the checkout.
  cppflags=$(cd "${src_dir:?}" && dpkg-buildflags --get CPPFLAGS)
  cflags=$(cd "${src_dir:?}" && dpkg-buildflags --get CFLAGS)
  cxxflags=$(cd "${src_dir:?}" && dpkg-buildflags --get CXXFLAGS)
  ldflags=$(cd "${src_dir:?}" && dpkg-buildflags --get LDFLAGS)
  # shellcheck disable=SC2034 # the function's result, read by the script that sourced this file
  deb_cmake_flags=(-DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
    -DCMAKE_CXX_FLAGS="$cppflags $cxxflags$extra" -DCMAKE_C_FLAGS="$cppflags $cflags$extra"
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags")
}
