#pragma once

// The agent's configuration file (conf.json): the encrypted broker password in it, and how a failure to read
// it is told.

#include <ostream>
#include <string>

#include "common/error.hpp"

namespace zelkctl::bootstrap {

// Where conf.json keeps the encrypted broker password.
inline constexpr const char* kConfigPasswordPath = "mqtt.broker.password";

// "Issue reading conf file '<path>'" over `cause`: the configuration file at `path` could not be read, or its
// text not decoded.
Error confReadError(const std::string& path, const Error& cause);

// Stores `password`, encrypted (crypto::EncryptToBase64 with the shared key), as the string at
// "mqtt.broker.password" of the configuration file at `path`, creating the objects "mqtt" and
// "broker" when missing; every other byte of the file stays as it was. Prints the old and the new
// stored text to `out` ("Old encrypted password: '%s'\n", "New encrypted password: '%s'\n"); the
// clear password is never printed. The file is replaced atomically and keeps its permission bits,
// so on any failure it is left as it was. Error texts end without a line break.
Status ChangeZelkConfigPassword(const std::string& path, const std::string& password, std::ostream& out);

}  // namespace zelkctl::bootstrap
