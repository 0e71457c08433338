#pragma once

// The platform's date-time value: an instant with nanosecond precision and the UTC offset it was
// written with. Its JSON form is an RFC 3339 text ("2023-05-01T10:00:00.5+02:00").

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkctl::datamodel {

struct DateTime {
  // Seconds since 1970-01-01T00:00:00Z of 0001-01-01T00:00:00Z, the zero date-time.
  static constexpr std::int64_t zeroSeconds = -62135596800;

  std::int64_t seconds = zeroSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;              // 0 to 999999999
  std::int32_t offset = 0;             // seconds east of UTC; 0 is UTC

  // The date-time of a calendar date and wall-clock time at `offset` seconds east of UTC. The
  // fields are not range-checked: 31 April is 1 May.
  static DateTime civil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        std::int32_t nanos = 0, std::int32_t offset = 0);

  bool isZero() const { return seconds == zeroSeconds && nanos == 0; }
  // Same instant, same offset.
  bool operator==(const DateTime& other) const = default;
};

// The RFC 3339 text with as many fraction digits as needed (none for whole seconds) and "Z" for UTC:
// "2023-05-01T08:00:00.5Z". Fails for years outside 0 to 9999.
Result<std::string> formatRfc3339(const DateTime& time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with a fraction of 1 to 9 digits.
Result<DateTime> parseRfc3339(std::string_view text);

// The plain text form, "2023-05-01 10:00:00.5 +0200 +0200" ("+0000 UTC" for UTC).
std::string toText(const DateTime& time);

// The source-like form, "time.Date(2023, time.May, 1, 10, 0, 0, 500000000, time.UTC)"; a non-UTC
// offset reads time.Location("").
std::string toSourceText(const DateTime& time);

}  // namespace zelkctl::datamodel
