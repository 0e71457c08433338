# The fuzzing configuration: every object (ours and the generated message code) is built by clang with
# coverage for libFuzzer and with AddressSanitizer and UndefinedBehaviorSanitizer; the targets in fuzz/
# link libFuzzer's driver. libstdc++ 12's <expected> asks for __cpp_concepts >= 202002L, which clang 16
# implements without announcing it, hence the override.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZELKCTL_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
  $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
