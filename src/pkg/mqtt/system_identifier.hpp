#pragma once

// The shared runtime's own device identity (the company ID and unique ID of the agent's identifier file),
// process-wide; the topics of the MQTT clients and the log receiver are built from it. Filling it is the
// agent's business; in this program both values stay empty. Readers and the writer hold
// systemIdentifierLock, shared and exclusive.

#include <shared_mutex>
#include <string>

namespace zelkctl::mqtt {

struct SystemIdentifier {
  std::string CompanyID;
  std::string UniqueID;
};

std::shared_mutex& systemIdentifierLock();

// The unique ID of the system identifier.
std::string GetSystemUniqueID();
// The company ID of the system identifier.
std::string systemCompanyID();

// Replaces the system identifier.
void setSystemIdentifier(const SystemIdentifier& identifier);

}  // namespace zelkctl::mqtt
