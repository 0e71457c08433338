#pragma once

// The agent's models package: the status words, the report record and its channels, the e-mail pattern
// and the two caches the agent keeps. The platform data model it builds on (record types, date-times) is
// src/datamodel/ (zelkctl::datamodel).
//
// Everything below is built once by init() at start-up and never destroyed, since the caches' reaping
// tasks and the cleanup registry's signal task run until the process ends. Reading any of it before
// init() is a programming error (std::logic_error).

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/channel.hpp"
#include "common/lazy_pattern.hpp"
#include "common/lru_cache.hpp"
#include "datamodel/datetime.hpp"

namespace zelkctl::models {

// One report of a device. The keys of its two encoded forms are listed by reportKeys().
struct Report {
  std::string Id;
  std::optional<datamodel::DateTime> DeviceDateTime;
  std::optional<datamodel::DateTime> CreatedAt;
  std::map<std::string, std::any> Payload;
  std::string DeviceId;
  std::string RawData;
  std::int64_t Seq = 0;
  std::string SourceId;
  std::string DeviceUniqueId;
};

enum class Encoding { json, bson };

// The member keys that `report` carries in `encoding`, in field order. Members that are left out when
// empty, zero or absent are not listed; SourceId never appears in the BSON form.
//   JSON: "id", "device_datetime"?, "created_at"?, "payload"?, "device_id", "raw_data"?, "seq", "source_id"?,
//         "DeviceUniqueId"
//   BSON: "i"?, "d"?, "c"?, "p"?, "di"?, "r"?, "s"?, "deviceuniqueid"        (? = left out when empty)
std::vector<std::string> reportKeys(const Report& report, Encoding encoding);

// Maps of the agent's own; nothing in this program fills or reads them.
using AgentMap = std::map<std::string, std::any>;
using Cache = ExpiringLruCache<std::string, std::any>;

struct CacheSettings {
  std::size_t capacity;
  std::chrono::milliseconds maxAge;
  std::chrono::milliseconds reapInterval;
};
inline constexpr CacheSettings kLongLivedCache{100, std::chrono::hours(24), std::chrono::minutes(15)};
inline constexpr CacheSettings kShortLivedCache{5, std::chrono::minutes(5), std::chrono::minutes(5)};

// The agent's e-mail pattern, kept exactly as the agent has it: dot-atom names and domains of dot-separated
// labels, both allowing Unicode letters. Its quoted-name branch reads "\(" where a quoted pair "\\(" was
// meant, which moves a group: a quoted name matches only as one quote and one character repeated, then a
// closing quote. So "a"@example.com and even a lone quote ("@example.com) match, while "ab"@example.com and
// "john doe"@example.com do not.
inline constexpr std::string_view kEmailPattern =
    R"re(^(((([a-zA-Z]|\d|[!#\$%&'\*\+\-\/=\?\^_`{\|}~]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])+(\.([a-zA-Z]|\d|[!#\$%&'\*\+\-\/=\?\^_`{\|}~]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])+)*)|((\x22)((((\x20|\x09)*(\x0d\x0a))?(\x20|\x09)+)?(([\x01-\x08\x0b\x0c\x0e-\x1f\x7f]|\x21|[\x23-\x5b]|[\x5d-\x7e]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])|(\([\x01-\x09\x0b\x0c\x0d-\x7f]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}]))))*(((\x20|\x09)*(\x0d\x0a))?(\x20|\x09)+)?(\x22)))@((([a-zA-Z]|\d|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])|(([a-zA-Z]|\d|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])([a-zA-Z]|\d|-|\.|_|~|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])*([a-zA-Z]|\d|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])))\.)+(([a-zA-Z]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])|(([a-zA-Z]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])([a-zA-Z]|\d|-|\.|_|~|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])*([a-zA-Z]|[\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])))\.?$)re";

// The status words, each present with the value true: "active", "inactive", "as_scheduled".
const std::map<std::string, bool>& statusSet();
// The three maps, in the order they are built (one before the channels, two after).
AgentMap& agentMap(int index);
// Closing it tells the report monitor timer to stop.
Channel<Unit>& reportMonitorStop();
Channel<const Report*>& reportQueue();
// kEmailPattern, compiled on first use (compiling it takes about half a millisecond).
const RE2& emailPattern();
Cache& longLivedCache();
Cache& shortLivedCache();

// The models shutdown handler: logs "Shutting down report monitor timer..." through the logging facade and
// closes reportMonitorStop().
void shutdown();

// Start-up step: builds statusSet(), the first map, the two channels, the other two maps and
// emailPattern(); builds longLivedCache() and asks for its reaping task; registers shutdown() with the
// cleanup registry; builds shortLivedCache() and asks for its reaping task (each task starts with its
// cache's first entry). Later calls do nothing.
void init();

}  // namespace zelkctl::models
