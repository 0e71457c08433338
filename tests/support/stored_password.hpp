#pragma once

// Reads a stored broker password back the way the agent does, with Python's `cryptography` package
// instead of our own code: base64, then AES-CFB with the first 16 bytes as the initialisation
// vector, then base64 again.

#include <string>

#include "tests/support/python.hpp"

namespace zelkctl::testsupport {

inline constexpr const char* kDecryptStoredPasswordScript = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, stored = sys.argv[1].encode(), sys.argv[2]
sealed = base64.b64decode(stored, validate=True)
decryptor = Cipher(algorithms.AES(key), modes.CFB(sealed[:16])).decryptor()
inner = decryptor.update(sealed[16:]) + decryptor.finalize()
sys.stdout.buffer.write(base64.b64decode(inner, validate=True))
)";

// The clear password in `stored` under `key`; status 0 when every layer decoded.
inline PythonRun decryptStoredPassword(const std::string& key, const std::string& stored) {
  return runPython(kDecryptStoredPasswordScript, {key, stored});
}

}  // namespace zelkctl::testsupport
