#pragma once

// The agent's embedded key-value store: which numbered database holds each kind of record, the handle of
// the store (empty until the agent opens one; nothing in this program does) and its shutdown.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"

namespace zelkctl::store {

// An open key-value database.
class Database {
 public:
  virtual ~Database() = default;
  virtual Status Close() = 0;
};

// From a kind of stored record to the number of the database that holds it: "models" 0, "reports" 1.
// Built by init(); reading it before is a programming error (std::logic_error).
const std::map<std::string, int, std::less<>>& bucketIndexes();

// Guards storeDatabase().
std::shared_mutex& storeLock();
// The open database, or null. Read and written only under storeLock().
std::unique_ptr<Database>& storeDatabase();

// The store shutdown handler: under storeLock(), when a database is open, logs "Shutting down key-value
// store..." through the logging facade, closes the database and drops the handle.
void shutdown();

// Start-up step: builds bucketIndexes(), then registers shutdown() with the cleanup registry (in a
// process that follows the start-up order this first registration starts the signal task). Later calls
// do nothing.
void init();

}  // namespace zelkctl::store
