#pragma once

// Encryption of the broker password that the agent keeps in conf.json. The stored text is built in
// three layers: the password in standard base64; a random 16-byte initialisation vector followed by
// that text encrypted with AES in CFB mode (128-bit segments); and all of it in standard base64. The
// agent reverses the layers with the same key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkctl::crypto {

// Name of the environment variable that overrides the key fixed at build time.
inline constexpr const char* kConfigEncryptionKeyVariable = "ZELK_CONFIG_ENCRYPTION_KEY";

// Sets the key fixed when the program was built, which configEncryptionKey() answers when the environment
// gives none. The program sets it once as it starts, before anything is encrypted; until then it is empty.
void setBuiltInConfigEncryptionKey(std::string key);

// The key shared with the agent: the environment variable ZELK_CONFIG_ENCRYPTION_KEY when set and not
// empty, else the key fixed at build time (setBuiltInConfigEncryptionKey). Its bytes are the AES-256 key as
// they stand; anything but exactly 32 bytes is refused with a message naming where the key came from.
Result<std::string> configEncryptionKey();

// The initialisation vector followed by the base64 text of `plaintext` encrypted with AES-CFB under
// `key` (16, 24 or 32 bytes; configEncryptionKey() when absent): 16 + 4*ceil(n/3) bytes. A fresh
// vector is drawn from the system's secure random source on every call.
Result<std::vector<std::uint8_t>> Encrypt(std::optional<std::string_view> key, std::string_view plaintext);

// Encrypt's bytes in standard base64 (padded, no line breaks): the text stored in conf.json.
Result<std::string> EncryptToBase64(std::optional<std::string_view> key, std::string_view plaintext);

}  // namespace zelkctl::crypto
