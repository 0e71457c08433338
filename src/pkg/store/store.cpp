#include "pkg/store/store.hpp"

#include <mutex>
#include <stdexcept>

#include "pkg/cleanup/cleanup.hpp"
#include "pkg/log/log.hpp"

namespace zelkctl::store {
namespace {

using BucketTable = std::map<std::string, int, std::less<>>;

// Built once by init(); the lock and the handle exist from the start. None of them is ever destroyed:
// the shutdown handler may run while the main flow ends the process.
const BucketTable* buckets = nullptr;

struct Store {
  std::shared_mutex lock;
  std::unique_ptr<Database> database;
};

Store& processStore() {
  static Store* const instance = new Store;
  return *instance;
}

}  // namespace

const BucketTable& bucketIndexes() {
  if (buckets == nullptr) throw std::logic_error("bucketIndexes is read before store::init()");
  return *buckets;
}

std::shared_mutex& storeLock() { return processStore().lock; }

std::unique_ptr<Database>& storeDatabase() { return processStore().database; }

void shutdown() {
  const std::unique_lock lock(storeLock());
  std::unique_ptr<Database>& database = storeDatabase();
  if (!database) return;
  log::Info("Shutting down key-value store...");
  // A failure to close is not reported: the process is ending.
  static_cast<void>(database->Close());
  database.reset();
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    buckets = new BucketTable{{"models", 0}, {"reports", 1}};
    cleanup::registerHandler("store shutdown", shutdown);
  });
}

}  // namespace zelkctl::store
