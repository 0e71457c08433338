/*
 * Seals a password for storage and finds the key to do it with, leaving the AES, the random bytes
 * and the base64 to OpenSSL. EncryptToBase64 wraps Encrypt, which asks configEncryptionKey for a
 * key only when the caller passes none. The built-in key is the one piece of shared state; it sits
 * behind a Guarded and has to be set before the first encryption that relies on it. Failures
 * travel back as Result errors.
 */
#include "pkg/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/guarded.hpp"

namespace zelkctl::crypto {

namespace {

// Applies to the shared key only; a key passed to Encrypt may also have 16 or 24 bytes.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 16;

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for every started group of three bytes, so 4 bytes give 8. EVP_EncodeBlock
  // also writes a closing NUL, which it does not count; it lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The reason OpenSSL gives for its last failure.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Null tells the caller that no AES variant takes a key of this size.
const EVP_CIPHER* cfbCipher(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// The key fixed at build time, as the program handed it over. Never destroyed: a cleanup handler may
// encrypt while the main flow ends the process.
Guarded<std::string>& builtInKey() {
  static auto* const instance = new Guarded<std::string>;
  return *instance;
}

}  // namespace

void setBuiltInConfigEncryptionKey(std::string key) { builtInKey().set(std::move(key)); }

Result<std::string> configEncryptionKey() {
  const char* fromEnvironment = std::getenv(kConfigEncryptionKeyVariable);
  // A variable that is set but empty counts as not set, so the built-in key applies.
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    std::string key = fromEnvironment;
    if (key.size() != kKeySize) {
      return fail(std::string("environment variable ") + kConfigEncryptionKeyVariable +
                  " must hold exactly 32 bytes, not " + std::to_string(key.size()));
    }
    return key;
  }
  std::string key = builtInKey().get();
  if (key.size() != kKeySize) {
    return fail(std::string("the config encryption key set at build time (") + kConfigEncryptionKeyVariable +
                ") must be exactly 32 bytes, not " + std::to_string(key.size()));
  }
  return key;
}

Result<std::vector<std::uint8_t>> Encrypt(std::optional<std::string_view> key, std::string_view plaintext) {
  // Declared outside the branch because `key` becomes a view of it and is read again when the
  // cipher is set up.
  std::string defaultKey;
  if (!key) {
    ZELK_TRY_ASSIGN(defaultKey, configEncryptionKey());
    key = defaultKey;
  }
  const EVP_CIPHER* cipher = cfbCipher(key->size());
  if (cipher == nullptr) return fail("crypto/aes: invalid key size " + std::to_string(key->size()));
  // OpenSSL takes lengths as int. Each base64 layer grows the text by a third, so starting below
  // half of INT_MAX keeps both layers within range.
  if (plaintext.size() > INT_MAX / 2) return fail("crypto: plaintext too long");

  std::string inner = base64(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size());
  // CFB gives as many bytes as it takes, so the size is known in advance: 8 bytes of password make
  // 12 of base64 and 28 here.
  std::vector<std::uint8_t> sealed(kIvSize + inner.size());
  // `inner` is the password in readable form. OPENSSL_cleanse is used because the compiler may
  // drop a plain overwrite of memory that is not read again.
  const auto wipe = [&] { OPENSSL_cleanse(inner.data(), inner.size()); };
  if (RAND_bytes(sealed.data(), static_cast<int>(kIvSize)) != 1) {
    wipe();
    return fail("crypto/rand: " + opensslError());
  }

  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int finalWritten = 0;
  // Stops at the first step that fails, starting with a missing context, so no later call gets a
  // null one.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         sealed.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kIvSize, &written,
                        reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kIvSize + written, &finalWritten) == 1 &&
      static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten) == inner.size();
  // Comes before the check of `ok`, so that success and failure both erase the text.
  wipe();
  if (!ok) return fail("crypto/cipher: " + opensslError());
  return sealed;
}

Result<std::string> EncryptToBase64(std::optional<std::string_view> key, std::string_view plaintext) {
  ZELK_TRY_ASSIGN(const std::vector<std::uint8_t> sealed, Encrypt(key, plaintext));
  return base64(sealed.data(), sealed.size());
}

}  // namespace zelkctl::crypto
