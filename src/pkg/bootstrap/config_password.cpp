/*
 * Swaps the encrypted broker password inside the configuration text. The file is read once, and
 * the lookup of the old value, the edit and the save all work from that copy. Encryption comes
 * before the first printed line, so a failed read or encryption prints nothing.
 */
#include "pkg/bootstrap/config_password.hpp"

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "pkg/crypto/crypto.hpp"

namespace zelkctl::bootstrap {

Error confReadError(const std::string& path, const Error& cause) {
  return Error::wrap(fmt::format("Issue reading conf file '{}'", path), cause);
}

Status ChangeZelkConfigPassword(const std::string& path, const std::string& password, std::ostream& out) {
  const auto text = readFile(path);
  if (!text) return fail(confReadError(path, text.error()));

  const auto stored = crypto::EncryptToBase64(std::nullopt, password);
  if (!stored) return fail(Error::wrap("issue encoding password", stored.error()));

  // A path that yields no value prints as '', so text cut short passes here and is refused by
  // setPathString below.
  out << fmt::format("Old encrypted password: '{}'\n", json::getPath(*text, kConfigPasswordPath).value_or(""));

  const auto updated = json::setPathString(*text, kConfigPasswordPath, *stored);
  if (!updated) {
    return fail(Error::wrap("issue updating config with new password", updated.error()));
  }
  out << fmt::format("New encrypted password: '{}'\n", json::getPath(*updated, kConfigPasswordPath).value_or(""));

  // Atomic, so that a failure or a power cut leaves the old configuration, never half of the new.
  if (const auto saved = writeFileAtomic(path, *updated); !saved) {
    return fail(Error::wrap(fmt::format("issue saving conf.json file '{}'", path), saved.error()));
  }
  return {};
}

}  // namespace zelkctl::bootstrap
