#include "build_config.hpp"

#include <gtest/gtest.h>

#include <string_view>

#define ZELK_STRINGIFY_VALUE(x) #x
#define ZELK_STRINGIFY(x) ZELK_STRINGIFY_VALUE(x)

namespace zelkctl::build {
namespace {

// The platform the compiler itself builds for, in the names of the agent's programs.
struct CompilerTarget {
  std::string_view os;
  std::string_view arch;
  std::string_view armLevel;
};

constexpr CompilerTarget compilerTarget() {
  CompilerTarget target{};
#if defined(__linux__)
  target.os = "linux";
#endif
#if defined(__x86_64__)
  target.arch = "amd64";
#elif defined(__aarch64__)
  target.arch = "arm64";
#elif defined(__arm__)
  target.arch = "arm";
  target.armLevel = ZELK_STRINGIFY(__ARM_ARCH);
#elif defined(__i386__)
  target.arch = "386";
#endif
  return target;
}

// The build names come from CMake's idea of the target processor; the agent downloaded must match the code
// the compiler actually emitted (a 32-bit userland on a 64-bit kernel, a wrong toolchain file...).
TEST(BuildConfig, target_names_match_what_the_compiler_builds_for) {
  constexpr CompilerTarget expected = compilerTarget();
  if (expected.os.empty() || expected.arch.empty()) GTEST_SKIP() << "no agent naming known for this platform";
  EXPECT_EQ(targetOS, expected.os);
  EXPECT_EQ(targetArch, expected.arch);
  EXPECT_EQ(targetArmLevel, expected.armLevel);
}

}  // namespace
}  // namespace zelkctl::build
