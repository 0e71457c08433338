#pragma once

// The shared runtime's own device identity (company ID and unique ID), process-wide. Filling it is the
// agent's business; in this program both values stay empty. Readers and the writer hold
// systemIdentifierLock, shared and exclusive.

#include <shared_mutex>
#include <string>

#include "pkg/bootstrap/bootstrap.hpp"

namespace zelkctl::bootstrap {

std::shared_mutex& systemIdentifierLock();

// The unique ID of the system identifier.
std::string GetSystemUniqueID();
// The company ID of the system identifier.
std::string GetSystemCompanyID();

// Replaces the system identifier.
void SetSystemIdentifier(const Identifier& identifier);

}  // namespace zelkctl::bootstrap
