#include "pkg/mqtt/system_identifier.hpp"

#include <mutex>

namespace zelkctl::mqtt {
namespace {

struct SystemIdentity {
  std::shared_mutex lock;
  SystemIdentifier identifier;
};

// Exists from the first use on and is never destroyed: cleanup handlers may read it while the main flow
// ends the process.
SystemIdentity& systemIdentity() {
  static SystemIdentity* const instance = new SystemIdentity;
  return *instance;
}

}  // namespace

std::shared_mutex& systemIdentifierLock() { return systemIdentity().lock; }

std::string GetSystemUniqueID() {
  const std::shared_lock lock(systemIdentifierLock());
  return systemIdentity().identifier.UniqueID;
}

std::string systemCompanyID() {
  const std::shared_lock lock(systemIdentifierLock());
  return systemIdentity().identifier.CompanyID;
}

void setSystemIdentifier(const SystemIdentifier& identifier) {
  const std::unique_lock lock(systemIdentifierLock());
  systemIdentity().identifier = identifier;
}

}  // namespace zelkctl::mqtt
