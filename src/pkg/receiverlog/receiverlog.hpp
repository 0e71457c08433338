#pragma once

// The agent's second logging framework, the one with pluggable receivers. Receiver types are registered
// by name; a configuration names them in custom-receiver elements, and a `Logger` built from those
// elements makes one receiver per element, hands it the element's custom attributes (the attributes
// whose names carry the "data-" prefix, with the prefix removed) and from then on routes every record at
// or above its minimum level to each receiver. A receiver that fails a record does not stop the others;
// the logger reports the failure on its error stream in one line:
//   "receiverlog internal error: <the receiver's error>\n"
//
// Only what the shared runtime needs is here: no configuration parsing, no formats, no other receivers.

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkctl::receiverlog {

// Levels, lowest to highest severity. `off` only serves as a minimum level that lets nothing through.
enum class Level { trace, debug, info, warn, error, critical, off };

// "trace", "debug", "info", "warn", "error", "critical", "off"; empty text for a value that is no level.
std::string_view levelName(Level level);
std::optional<Level> levelFromName(std::string_view name);

// The custom attributes of a receiver's element, prefix removed: "data-topic" arrives as "topic".
struct ReceiverInitArgs {
  std::map<std::string, std::string> customAttributes;
};

// Where a record was made. Receivers may ignore it.
struct LogContext {
  std::string file;
  int line = 0;
  std::string function;
};

class CustomReceiver {
 public:
  virtual ~CustomReceiver() = default;
  // Called once, before any record, with the element's custom attributes.
  virtual Status AfterParse(const ReceiverInitArgs& args) = 0;
  // One record: `message` is the formatted text.
  virtual Status ReceiveMessage(const std::string& message, Level level, const LogContext& context) = 0;
  virtual void Flush() = 0;
  virtual Status Close() = 0;
};

using ReceiverFactory = std::function<std::unique_ptr<CustomReceiver>()>;

// The prefix that marks an element's custom attributes.
inline constexpr std::string_view kCustomAttributePrefix = "data-";

// Registers a receiver type under `name` in the process-wide registry. A name can be registered once.
Status registerReceiver(const std::string& name, ReceiverFactory factory);
// The registered names, in name order.
std::vector<std::string> registeredReceivers();

// The custom attributes among `attributes`, with the prefix removed; other attributes are dropped.
std::map<std::string, std::string> customAttributes(const std::map<std::string, std::string>& attributes);

// A custom-receiver element of a configuration: the registered name and every attribute of the element.
struct ReceiverElement {
  std::string name;
  std::map<std::string, std::string> attributes;
};

class Logger {
 public:
  // Makes and initialises a receiver for each element, in order. Fails when a name is not registered
  // or a receiver's AfterParse fails; receivers made before are closed then.
  static Result<std::unique_ptr<Logger>> create(const std::vector<ReceiverElement>& elements, Level minLevel,
                                                std::ostream& errors = std::cerr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Routes the record to every receiver when `level` is at or above the minimum level (and not `off`).
  void log(Level level, const std::string& message, const LogContext& context = {});
  void flush();
  // Closes every receiver once; later records are dropped. The first failure is returned.
  Status close();

 private:
  Logger(std::vector<std::unique_ptr<CustomReceiver>> receivers, Level minLevel, std::ostream& errors);

  std::mutex mutex_;  // one record at a time
  std::vector<std::unique_ptr<CustomReceiver>> receivers_;
  Level minLevel_;
  std::ostream& errors_;
  bool closed_ = false;
};

}  // namespace zelkctl::receiverlog
