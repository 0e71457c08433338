# The self-contained build (ZELKCTL_STATIC=ON): one executable with no NEEDED entries, glibc included.
# scripts/build-static.sh sets it up; by hand:
#   cmake -S . -B build-static -DZELKCTL_STATIC=ON -DZELKCTL_STATIC_PREFIX="<curl>;<libarchive>;<paho-cpp>"
#
# Debian's static archives serve where they link on their own: OpenSSL, zlib, RE2, protobuf and the Paho C
# client (libpaho-mqtt3as.a). spdlog and fmt are used header-only. libcurl, libarchive and the Paho C++
# client are built from Debian's source packages with only the features the tool uses, into the prefixes of
# ZELKCTL_STATIC_PREFIX (Debian's libcurl.a and libarchive.a need libraries that have no static archive; Paho
# C++ comes shared only).
#
# Names resolve through /etc/hosts and DNS only: static glibc carries those two sources and nothing else,
# and main() pins the hosts lookup to them (ZELKCTL_STATIC_NSS), so /etc/nsswitch.conf is not consulted.

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(Protobuf_USE_STATIC_LIBS TRUE)

find_package(PkgConfig REQUIRED)
set(THREADS_PREFER_PTHREAD_FLAG TRUE)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(ZELKCTL_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(ZELKCTL_BUILD_BENCH)
  message(FATAL_ERROR "ZELKCTL_STATIC builds no benchmarks (Debian's Google Benchmark is shared only): "
                      "configure with -DZELKCTL_BUILD_BENCH=OFF")
endif()

foreach(_lib IN ITEMS ZLIB::ZLIB OpenSSL::Crypto protobuf::libprotobuf PkgConfig::RE2)
  if(NOT TARGET ${_lib})
    message(FATAL_ERROR "ZELKCTL_STATIC: ${_lib} was not found")
  endif()
endforeach()
# OpenSSL's and protobuf's archives need what their shared libraries would have brought along.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS})
set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB Threads::Threads)

# A static archive and the headers beside it, from the prefixes built by scripts/build-static.sh.
function(zelkctl_static_library target archive header)
  string(MAKE_C_IDENTIFIER "${archive}" _id)
  find_library(ZELKCTL_STATIC_${_id} NAMES ${archive} PATHS ${ZELKCTL_STATIC_PREFIX} PATH_SUFFIXES lib
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(ZELKCTL_STATIC_${_id}_INCLUDE ${header} PATHS ${ZELKCTL_STATIC_PREFIX} PATH_SUFFIXES include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZELKCTL_STATIC_${_id} OR NOT ZELKCTL_STATIC_${_id}_INCLUDE)
    message(FATAL_ERROR "ZELKCTL_STATIC: ${archive} or ${header} is missing from ZELKCTL_STATIC_PREFIX "
                        "(${ZELKCTL_STATIC_PREFIX}); scripts/build-static.sh builds them")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${ZELKCTL_STATIC_${_id}}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZELKCTL_STATIC_${_id}_INCLUDE}")
endfunction()

zelkctl_static_library(CURL::libcurl libcurl.a curl/curl.h)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

zelkctl_static_library(LibArchive::LibArchive libarchive.a archive.h)
set_target_properties(LibArchive::LibArchive PROPERTIES INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

# Debian's own static Paho C client, with TLS through OpenSSL.
find_library(ZELKCTL_STATIC_PAHO_C NAMES libpaho-mqtt3as.a REQUIRED)
add_library(PahoMqttC::PahoMqttC STATIC IMPORTED)
set_target_properties(PahoMqttC::PahoMqttC PROPERTIES IMPORTED_LOCATION "${ZELKCTL_STATIC_PAHO_C}"
  INTERFACE_COMPILE_DEFINITIONS OPENSSL=1 INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
zelkctl_static_library(PahoMqttCpp::paho-mqttpp3 libpaho-mqttpp3.a mqtt/async_client.h)
set_target_properties(PahoMqttCpp::paho-mqttpp3 PROPERTIES INTERFACE_LINK_LIBRARIES PahoMqttC::PahoMqttC)

# spdlog and fmt compiled into our own objects.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
  INTERFACE_LINK_LIBRARIES "fmt::fmt;Threads::Threads")

# Every program links statically; unused sections of our own code are dropped. Where the C library has a
# static-PIE start file (amd64, arm64), the program is a static PIE with an .eh_frame_hdr: the unwinder then
# finds frames by binary search, as in a dynamic program. A plain -static program registers its .eh_frame
# instead, and the first backtrace or exception sorts every FDE (about 70 million instructions on amd64, 35x
# the rest of `zelkctl --help`). 32-bit ARM unwinds through .ARM.exidx, which the linker sorts, so plain
# -static costs nothing there (Debian's armhf glibc has no static-PIE start file anyway).
add_compile_options(-ffunction-sections -fdata-sections)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=rcrt1.o OUTPUT_VARIABLE _zelkctl_rcrt1
  OUTPUT_STRIP_TRAILING_WHITESPACE)
# A static PIE relocates itself at start: packed relative relocations (DT_RELR, glibc 2.36) shrink that
# table from 24 bytes a pointer to a few bits (amd64: 670 KB to 8 KB) and the start-up work with it.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ZELKCTL_LINKER_RELR)
if(IS_ABSOLUTE "${_zelkctl_rcrt1}")
  add_link_options(-static-pie -Wl,--eh-frame-hdr -Wl,--gc-sections)
  if(ZELKCTL_LINKER_RELR)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
else()
  add_link_options(-static -Wl,--gc-sections)
endif()
add_compile_definitions(ZELKCTL_STATIC_NSS)

# A link map beside every program (<name>.map): scripts/build-static.sh reads from it the library archives
# the linker took members from, the list behind the licence notices shipped with the program.
add_link_options("LINKER:-Map=$<TARGET_PROPERTY:BINARY_DIR>/$<TARGET_PROPERTY:NAME>.map")
