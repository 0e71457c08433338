# Settings that our own targets link PRIVATE; third-party code never sees them.
add_library(zelkctl_settings INTERFACE)
target_compile_options(zelkctl_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(ZELKCTL_WARNINGS_AS_ERRORS)
  target_compile_options(zelkctl_settings INTERFACE -Werror)
  # GCC 12 at -O3 (Release) reports a bogus overlapping memcpy inside std::string's operator+("x", std::string&&)
  # (GCC bug 105329); keep it visible but not fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zelkctl_settings INTERFACE -Wno-error=restrict)
  endif()
endif()
# 64-bit file sizes and offsets on 32-bit ARM too: agent trees and backups may pass 2 GiB.
target_compile_definitions(zelkctl_settings INTERFACE _FILE_OFFSET_BITS=64 $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

set(_sanitizers "")
if(ENABLE_SANITIZER_ADDRESS)
  list(APPEND _sanitizers address)
endif()
if(ENABLE_SANITIZER_UNDEFINED_BEHAVIOR)
  list(APPEND _sanitizers undefined)
endif()
if(_sanitizers)
  list(JOIN _sanitizers "," _sanitizer_list)
  target_compile_options(zelkctl_settings INTERFACE -fsanitize=${_sanitizer_list} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(zelkctl_settings INTERFACE -fsanitize=${_sanitizer_list})
endif()
