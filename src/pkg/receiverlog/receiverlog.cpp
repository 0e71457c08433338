/*
 * Keeps a process-wide table of receiver factories and fans log records out to the receivers built
 * from it. Registration has to come before Logger::create, which looks up each element's name,
 * builds the receiver and hands it the prefixed attributes. From then on the logger's own mutex
 * serialises log, flush and close, separately from the table's mutex. Closing is final: log and
 * flush then return without touching a receiver.
 */
#include "pkg/receiverlog/receiverlog.hpp"

#include <array>

#include <fmt/format.h>

namespace zelkctl::receiverlog {
namespace {

// Indexed by the numeric value of Level, so order and count must match the enumeration; both
// lookups below depend on it.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn", "error", "critical", "off"};

struct Registry {
  std::mutex mutex;
  std::map<std::string, ReceiverFactory> factories;
};

// Ready before any start-up step asks for it, and never destroyed.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::string_view levelName(Level level) {
  // A negative value becomes a very large index here, so the one upper-bound check covers it too.
  const auto index = static_cast<std::size_t>(level);
  return index < kLevelNames.size() ? kLevelNames[index] : std::string_view();
}

std::optional<Level> levelFromName(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<Level>(i);
  }
  return std::nullopt;
}

Status registerReceiver(const std::string& name, ReceiverFactory factory) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  // emplace leaves an existing entry alone, so after a refused registration the first factory
  // stays in force.
  if (!r.factories.emplace(name, std::move(factory)).second) {
    return fail(fmt::format("receiver \"{}\" is already registered", name));
  }
  return {};
}

std::vector<std::string> registeredReceivers() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, factory] : r.factories) names.push_back(name);
  return names;
}

std::map<std::string, std::string> customAttributes(const std::map<std::string, std::string>& attributes) {
  std::map<std::string, std::string> custom;
  for (const auto& [name, value] : attributes) {
    if (name.starts_with(kCustomAttributePrefix)) custom.emplace(name.substr(kCustomAttributePrefix.size()), value);
  }
  return custom;
}

Result<std::unique_ptr<Logger>> Logger::create(const std::vector<ReceiverElement>& elements, Level minLevel,
                                               std::ostream& errors) {
  std::vector<std::unique_ptr<CustomReceiver>> receivers;
  // Close results are dropped so that the caller gets the error that stopped the set-up. A
  // receiver whose AfterParse failed is not in the list yet, so it is destroyed without Close.
  const auto giveUp = [&receivers](Error error) {
    for (auto& receiver : receivers) static_cast<void>(receiver->Close());
    return std::unexpected(std::move(error));
  };
  for (const ReceiverElement& element : elements) {
    ReceiverFactory factory;
    {
      Registry& r = registry();
      const std::lock_guard lock(r.mutex);
      // The factory is copied out so that it runs without the lock; one that used the registry
      // itself would otherwise deadlock.
      if (const auto found = r.factories.find(element.name); found != r.factories.end()) factory = found->second;
    }
    if (!factory) return giveUp(Error(fmt::format("unknown receiver \"{}\"", element.name)));
    std::unique_ptr<CustomReceiver> receiver = factory();
    if (const Status parsed = receiver->AfterParse(ReceiverInitArgs{customAttributes(element.attributes)}); !parsed) {
      return giveUp(Error::wrap(fmt::format("receiver \"{}\"", element.name), parsed.error()));
    }
    receivers.push_back(std::move(receiver));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Logger>(new Logger(std::move(receivers), minLevel, errors));
}

Logger::Logger(std::vector<std::unique_ptr<CustomReceiver>> receivers, Level minLevel, std::ostream& errors)
    : receivers_(std::move(receivers)), minLevel_(minLevel), errors_(errors) {}

Logger::~Logger() { static_cast<void>(close()); }

void Logger::log(Level level, const std::string& message, const LogContext& context) {
  // Held while the receivers run, so a receiver must not call back into the same logger: the mutex
  // is not recursive.
  const std::lock_guard lock(mutex_);
  // `off` needs its own test because, as the highest value, it would pass the comparison with
  // every minimum.
  if (closed_ || level == Level::off || level < minLevel_) return;
  for (auto& receiver : receivers_) {
    if (const Status received = receiver->ReceiveMessage(message, level, context); !received) {
      errors_ << "receiverlog internal error: " << received.error().text() << "\n";
      errors_.flush();
    }
  }
}

void Logger::flush() {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  for (auto& receiver : receivers_) receiver->Flush();
}

Status Logger::close() {
  const std::lock_guard lock(mutex_);
  if (closed_) return {};
  // Set before the receivers are closed, so neither a second call nor the destructor closes them
  // again, even after a failure.
  closed_ = true;
  Status first;
  for (auto& receiver : receivers_) {
    receiver->Flush();
    if (Status closedOne = receiver->Close(); !closedOne && first) first = std::move(closedOne);
  }
  return first;
}

}  // namespace zelkctl::receiverlog
