/*
 * Builds two process-wide tables once and hands out references to them, throwing when they are
 * read too early.
 */
#include "pkg/datetimehelper/datetimehelper.hpp"

#include <mutex>
#include <stdexcept>

namespace zelkctl::datetimehelper {
namespace {

// Built once by init() and never destroyed.
const ZoneTable* zones = nullptr;
const DateParserSettings* settings = nullptr;

// The zone table comes first because the settings keep a pointer to it. `settings` is assigned
// last, once that pointer is in place.
void build() {
  zones = new ZoneTable{
      {"PST", -28800}, {"PDT", -25200}, {"MST", -25200}, {"MDT", -21600},
      {"CST", -21600}, {"CDT", -18000}, {"EST", -18000}, {"EDT", -14400},
  };
  auto* built = new DateParserSettings;
  built->zoneAbbreviations = zones;
  settings = built;
}

}  // namespace

const ZoneTable& usTimeZones() {
  if (zones == nullptr) throw std::logic_error("usTimeZones is read before datetimehelper::init()");
  return *zones;
}

const DateParserSettings& dateParserSettings() {
  if (settings == nullptr) throw std::logic_error("dateParserSettings is read before datetimehelper::init()");
  return *settings;
}

void init() {
  static std::once_flag once;
  // Callers that arrive during the build wait until it is done.
  std::call_once(once, build);
}

}  // namespace zelkctl::datetimehelper
