/*
 * Converts between an instant with its offset and calendar fields, and reads and writes its text
 * forms. Parsing checks the fields and passes them to DateTime::civil, which counts days with
 * daysFromCivil and subtracts the offset. The writers go the other way: wallOf adds the offset and
 * civilFromDays recovers the date. Both directions use floorDiv, so that instants before 1970 work
 * like later ones.
 */
#include "datamodel/datetime.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace zelkctl::datamodel {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Rounds towards minus infinity where the built-in division rounds towards zero: -1 / 86400 is 0,
// but the remainder and the differing signs subtract 1, giving day -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12, any day).
std::int64_t daysFromCivil(std::int64_t year, int month, std::int64_t day) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  year -= month <= 2;
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before each month: 0 for March, 31 for
  // April, 61 for May.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 years have 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01, which
  // makes the latter day 0.
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. The last day of an era,
  // 146096, becomes 146096 - 100 + 4 - 1 = 145999, which is year 399 and not 400.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // Undoes the March start: January and February are counted in the following calendar year.
  return Civil{yearOfEra + era * 400 + (month <= 2), month, day};
}

// The wall-clock fields of `time` at its own offset.
struct Wall {
  Civil date;
  int hour, minute, second;
};

Wall wallOf(const DateTime& time) {
  const std::int64_t local = time.seconds + time.offset;
  // Flooring keeps inDay between 0 and 86399. A local time of -1 is day -1 with 86399 seconds, so
  // 23:59:59 on 1969-12-31.
  const std::int64_t days = floorDiv(local, secondsPerDay);
  const auto inDay = static_cast<int>(local - days * secondsPerDay);
  return Wall{civilFromDays(days), inDay / 3600, inDay / 60 % 60, inDay % 60};
}

// ".5", ".000123" or "" for whole seconds.
std::string fraction(std::int32_t nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits keeps the leading zeros, so 123000 becomes "000123000" and then
  // ".000123". A digit other than 0 exists because zero returned above.
  const std::string digits = fmt::format("{:09d}", nanos);
  return fmt::format(".{}", std::string_view(digits).substr(0, digits.find_last_not_of('0') + 1));
}

// "+0200" / "-01:30" (with `separator` ":").
std::string offsetText(std::int32_t offset, std::string_view separator = "") {
  const char sign = offset < 0 ? '-' : '+';
  // Splitting the magnitude keeps the sign out of the fields: -5400 gives 1 and 30 after the "-".
  // Seconds within an offset are not printed.
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}{}{:02d}", sign, magnitude / 3600, separator, magnitude / 60 % 60);
}

constexpr std::array<std::string_view, 12> monthNames = {"January",   "February", "March",    "April",
                                                         "May",       "June",     "July",     "August",
                                                         "September", "October",  "November", "December"};

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i) {
    // std::from_chars would accept a leading minus, so the characters are checked first.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + pos, text.data() + pos + width, out).ec == std::errc();
}

bool isLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(std::int64_t year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

DateTime DateTime::civil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos,
                         std::int32_t offset) {
  // Carries months outside 1 to 12 into the year: month 14 of 2023 is February 2024, and month 0
  // is December 2022.
  const std::int64_t monthIndex = static_cast<std::int64_t>(month) - 1;
  const std::int64_t normalYear = year + floorDiv(monthIndex, 12);
  const int normalMonth = static_cast<int>(monthIndex - floorDiv(monthIndex, 12) * 12) + 1;
  const std::int64_t days = daysFromCivil(normalYear, normalMonth, 1) + day - 1;
  const std::int64_t local = days * secondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return DateTime{local - offset, nanos, offset};
}

Result<std::string> formatRfc3339(const DateTime& time) {
  const Wall wall = wallOf(time);
  // The year tested is the one at the value's own offset, since that is the one written.
  if (wall.date.year < 0 || wall.date.year > 9999) {
    return fail(fmt::format("date-time year {} is outside the range 0 to 9999", wall.date.year));
  }
  const std::string zone = time.offset == 0 ? std::string("Z") : offsetText(time.offset, ":");
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", wall.date.year, wall.date.month, wall.date.day,
                     wall.hour, wall.minute, wall.second, fraction(time.nanos), zone);
}

Result<DateTime> parseRfc3339(std::string_view text) {
  const auto invalid = [&] { return fail(fmt::format("invalid RFC 3339 date-time \"{}\"", text)); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test must pass before single characters are indexed. 20 is the
  // shortest valid text, 19 characters of date and time plus "Z".
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return invalid();
  }
  // The month must be tested before daysIn uses it as an index. Second 60 is refused, so leap
  // seconds cannot be read.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return invalid();
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    std::size_t digits = 0;
    while (pos + 1 + digits < text.size() && text[pos + 1 + digits] >= '0' && text[pos + 1 + digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return invalid();
    // Missing digits count as zeros, so ".5" becomes 500000000; nine digits at most fit the 32-bit
    // field.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits ? text[pos + 1 + i] - '0' : 0);
    pos += 1 + digits;
  }
  std::int32_t offset = 0;
  // Everything left must be the zone, so trailing characters or a missing zone fail below.
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int offsetHours = 0, offsetMinutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, offsetHours) ||
        zone[3] != ':' || !readDigits(zone, 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return invalid();
    }
    // "-00:00" gives offset 0 and is written back as "Z".
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return DateTime::civil(year, month, day, hour, minute, second, nanos, offset);
}

std::string toText(const DateTime& time) {
  const Wall wall = wallOf(time);
  // A non-UTC offset is printed twice, the second time in the place where UTC has its name.
  const std::string zone = offsetText(time.offset);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", wall.date.year, wall.date.month,
                     wall.date.day, wall.hour, wall.minute, wall.second, fraction(time.nanos), zone,
                     time.offset == 0 ? "UTC" : zone);
}

std::string toSourceText(const DateTime& time) {
  const Wall wall = wallOf(time);
  return fmt::format("time.Date({}, time.{}, {}, {}, {}, {}, {}, {})", wall.date.year,
                     monthNames[static_cast<std::size_t>(wall.date.month - 1)], wall.date.day, wall.hour, wall.minute,
                     wall.second, time.nanos, time.offset == 0 ? "time.UTC" : "time.Location(\"\")");
}

}  // namespace zelkctl::datamodel
