# Cross-build for 32-bit ARMv7 (hard float) with Debian's armhf packages:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Tests run under qemu-arm through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# No -L prefix: the programs then run on the armhf runtime that the libraries we link come from (libc6:armhf,
# whose loader is /lib/ld-linux-armhf.so.3). With -L /usr/arm-linux-gnueabihf qemu loads the cross toolchain's
# ld-linux-armhf.so.3 but still finds libc.so.6 through the host's ld.so.cache; once the two glibc builds differ,
# every pthread_create crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
