/*
 * Checks the key lookup and the encryption, mostly by decrypting the stored text with a separate
 * implementation and comparing it with the password. Tests of the default key need the environment
 * variable out of the way, which the Encryption fixture sees to; the others put their own value in
 * it through ScopedEnv.
 */
#include "pkg/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_password.hpp"

namespace zelkctl::crypto {
namespace {

using testsupport::decryptStoredPassword;
using testsupport::ScopedEnv;

// Must stay equal to the built-in key this test program runs with, since the first test expects
// configEncryptionKey() to return it.
constexpr const char* kDefaultKey = "Tq7#Lm2!wZ9kRf4^Hx8vNc3*Pj6%Ys5d";

// Runs with the key fixed at build time, whatever the caller's environment holds.
class Encryption : public ::testing::Test {
 private:
  // As a member it lives as long as the fixture object, so the variable is unset before the test
  // body starts.
  ScopedEnv env_{kConfigEncryptionKeyVariable, std::nullopt};
};

// Uses no fixture because each block sets the variable itself. The blocks keep the settings apart:
// one ScopedEnv is gone before the next is made.
TEST(ConfigEncryptionKey, is_the_build_setting_unless_the_environment_gives_one) {
  {
    ScopedEnv unset(kConfigEncryptionKeyVariable, std::nullopt);
    EXPECT_EQ(configEncryptionKey(), kDefaultKey);
  }
  {
    ScopedEnv empty(kConfigEncryptionKeyVariable, "");
    EXPECT_EQ(configEncryptionKey(), kDefaultKey);
  }
  {
    ScopedEnv other(kConfigEncryptionKeyVariable, "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(configEncryptionKey(), "0123456789abcdef0123456789ABCDEF");
  }
}

TEST(ConfigEncryptionKey, a_key_of_another_length_is_refused_by_name) {
  ScopedEnv shortKey(kConfigEncryptionKeyVariable, "short");
  const auto key = configEncryptionKey();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "environment variable ZELK_CONFIG_ENCRYPTION_KEY must hold exactly 32 bytes, not 5");
  // Encrypt passes the key's error on unchanged, so both calls report the same one.
  EXPECT_EQ(EncryptToBase64(std::nullopt, "secret").error(), key.error());
}

TEST_F(Encryption, the_stored_text_decrypts_to_the_password_with_the_default_key) {
  // Covers the empty password, one byte, quotes with letters outside ASCII, and a text longer than
  // several AES blocks.
  const std::string passwords[] = {"s3cret!!", "p", "", "pässwörd with 'quotes' and \"more\"", std::string(100, 'x')};
  for (const std::string& password : passwords) {
    const auto stored = EncryptToBase64(std::nullopt, password);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    const auto clear = decryptStoredPassword(kDefaultKey, *stored);
    ASSERT_EQ(clear.status, 0) << "python3 with the cryptography package could not read " << *stored;
    EXPECT_EQ(clear.output, password);
  }
}

TEST_F(Encryption, sizes_follow_the_three_layers_and_have_no_line_breaks) {
  struct Case {
    std::size_t password;
    std::size_t sealed;  // 16 + 4*ceil(n/3)
    std::size_t stored;  // 4*ceil(sealed/3)
  };
  // For 8 bytes: 12 characters of base64, 16 + 12 = 28 sealed, and 28 bytes take ten groups, so 40
  // stored. Sizes 1 and 3 fill the same group and agree; 4 starts a new one.
  const Case cases[] = {{0, 16, 24}, {1, 20, 28}, {3, 20, 28}, {4, 24, 32}, {8, 28, 40}, {100, 152, 204}};
  for (const Case& c : cases) {
    const std::string password(c.password, 'a');
    const auto sealed = Encrypt(std::nullopt, password);
    const auto stored = EncryptToBase64(std::nullopt, password);
    ASSERT_TRUE(sealed.has_value() && stored.has_value());
    EXPECT_EQ(sealed->size(), c.sealed) << c.password;
    EXPECT_EQ(stored->size(), c.stored) << c.password;
    // The list holds the standard alphabet with its padding sign, so a line break or the "-" and
    // "_" of the URL variant would be found.
    EXPECT_EQ(stored->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
  }
}

TEST_F(Encryption, every_call_draws_a_new_initialisation_vector) {
  const auto a = Encrypt(std::nullopt, "same password");
  const auto b = Encrypt(std::nullopt, "same password");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The first 16 bytes are the vector, compared separately from the text that follows it.
  EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 16),
            std::vector<std::uint8_t>(b->begin(), b->begin() + 16));
  EXPECT_NE(*a, *b);

  const auto x = EncryptToBase64(std::nullopt, "same password");
  const auto y = EncryptToBase64(std::nullopt, "same password");
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_NE(*x, *y);
  // The two texts differ, yet both give back the password, because each carries its own vector in
  // front.
  EXPECT_EQ(decryptStoredPassword(kDefaultKey, *x).output, "same password");
  EXPECT_EQ(decryptStoredPassword(kDefaultKey, *y).output, "same password");
}

TEST_F(Encryption, a_given_key_selects_aes_128_192_or_256_and_other_sizes_are_refused) {
  // The three sizes AES allows, so that each branch of the cipher choice is taken once.
  for (const std::string& key : {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')}) {
    const auto stored = EncryptToBase64(key, "pw");
    ASSERT_TRUE(stored.has_value()) << key.size();
    EXPECT_EQ(decryptStoredPassword(key, *stored).output, "pw") << key.size();
  }
  // Size 0 is a key that was given but is empty: it must be refused, not replaced by the default
  // as an absent key would be. 31 and 33 lie on either side of a valid size.
  for (const std::size_t size : {0u, 5u, 31u, 33u}) {
    const auto sealed = Encrypt(std::string(size, 'k'), "pw");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().text(), "crypto/aes: invalid key size " + std::to_string(size));
  }
}

TEST_F(Encryption, a_key_from_the_environment_is_used) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  // Made after the fixture's own ScopedEnv, so this value is the one in force during the test.
  ScopedEnv other(kConfigEncryptionKeyVariable, key);
  const auto stored = EncryptToBase64(std::nullopt, "pw");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(decryptStoredPassword(key, *stored).output, "pw");
  // Shows that the built-in key was not used in place of the one from the environment.
  EXPECT_NE(decryptStoredPassword(kDefaultKey, *stored).output, "pw");
}

}  // namespace
}  // namespace zelkctl::crypto
