#pragma once

// Date helpers of the shared runtime: the table of US time-zone abbreviations and the process-wide
// settings of the fuzzy date-string parser. Both are built once by init() at start-up and read-only
// afterwards; reading them before init() is a programming error (std::logic_error).

#include <map>
#include <string>

#include "datamodel/datetime.hpp"

namespace zelkctl::datetimehelper {

// From a US time-zone abbreviation ("EST") to its offset from UTC in seconds (-18000).
using ZoneTable = std::map<std::string, int, std::less<>>;

// How the fuzzy date-string parser reads a text.
struct DateParserSettings {
  datamodel::DateTime defaultTime;  // the zero date-time: no default date
  bool fuzzy = false;
  bool dayFirst = false;
  bool yearFirst = false;
  bool ignoreTimeZone = false;
  const ZoneTable* zoneAbbreviations = nullptr;  // never null once built
};

const ZoneTable& usTimeZones();
const DateParserSettings& dateParserSettings();

// Start-up step: builds usTimeZones(), then dateParserSettings(). Later calls do nothing.
void init();

}  // namespace zelkctl::datetimehelper
