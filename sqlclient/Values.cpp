/*
 * Turns calendar dates and clock times into single integers and back, and copies database keys in
 * and out as raw bytes. Each setter checks its input before storing it, so a failed call leaves
 * the earlier value in place. Failures are raised as LogicExceptionImpl with the method's name as
 * context.
 */
#include "sqlclient/Values.h"

#include <cstdint>
#include <cstring>

#include "sqlclient/internals/Exceptions.h"

namespace SqlClient {

using sqlclient_internals::LogicExceptionImpl;

namespace {

constexpr std::int64_t kDayOffset = 693594;  // 1 January 0001 is day -693594
// What the formula in SetDate gives for 31 December 1899 before the shift: 31 + 275 + 693135 + 474
// - 18 + 4.
constexpr std::int64_t kEpochShift = 693901;

}  // namespace

bool Date::IsValid(int dayCount) noexcept {
  // The 64-bit sum cannot overflow, and the unsigned cast turns a day before the first into a huge
  // number, so one comparison covers both ends. A cleared date gives -1 and fails.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(dayCount) + kDayOffset) <= 3652058u;
}

void Date::SetDate(int dayCount) {
  if (!IsValid(dayCount)) throw LogicExceptionImpl("Date::SetDate", "Out of range");
  days_ = dayCount;
}

void Date::SetDate(int year, int month, int day) {
  std::int64_t y = year;
  std::int64_t m = month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day
  // last. 1 January 1900 becomes y = 1899, m = 13, and 1 + 306 + 693135 + 474 - 18 + 4 - 693901 =
  // 1.
  if (m < 3) {
    m += 12;
    y -= 1;
  }
  const std::int64_t count = day + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - kEpochShift;
  // Checked while still 64 bits wide, so a huge year cannot wrap into a valid day.
  if (count < kFirst || count > kLast) throw LogicExceptionImpl("Date::SetDate", "Out of range");
  days_ = static_cast<int>(count);
}

void Date::GetDate(int* year, int* month, int* day) const {
  if (!IsValid(days_)) throw LogicExceptionImpl("Date::GetDate", "Out of range");
  const std::int64_t z = days_ + kEpochShift;
  // Undoes the formula of SetDate. Day 1 gives z = 693902, a = 18, b = 14, y = 1899, e = 307, m =
  // 13 and d = 1, which the month test below turns into 1 January 1900.
  const std::int64_t h = 100 * z - 25;
  const std::int64_t a = h / 3652425;
  const std::int64_t b = a - a / 4;
  std::int64_t y = (100 * b + h) / 36525;
  const std::int64_t e = b + z - 365 * y - y / 4;
  std::int64_t m = (5 * e + 456) / 153;
  const std::int64_t d = e - (153 * m - 457) / 5;
  if (m > 12) {
    m -= 12;
    y += 1;
  }
  if (year != nullptr) *year = static_cast<int>(y);
  if (month != nullptr) *month = static_cast<int>(m);
  if (day != nullptr) *day = static_cast<int>(d);
}

void Time::SetTime(int ticks) {
  if (static_cast<std::uint32_t>(ticks) > static_cast<std::uint32_t>(kLast))
    throw LogicExceptionImpl("Time::SetTime", "Invalid time value");
  ticks_ = ticks;
}

void Time::SetTime(int hour, int minute, int second, int tenThousandths) {
  if (static_cast<unsigned>(hour) > 23 || static_cast<unsigned>(minute) > 59 || static_cast<unsigned>(second) > 59 ||
      static_cast<unsigned>(tenThousandths) > 9999)
    throw LogicExceptionImpl("Time::SetTime", "Invalid hour, minute, second values");
  ticks_ = ((hour * 3600 + minute * 60 + second) * 10000) + tenThousandths;
}

void Time::GetTime(int* hour, int* minute, int* second, int* tenThousandths) const noexcept {
  // For 452967890 ticks: 12 hours, 20967890 / 600000 = 34 minutes, 567890 / 10000 = 56 seconds,
  // and 7890 left over.
  if (hour != nullptr) *hour = ticks_ / 36000000;
  if (minute != nullptr) *minute = (ticks_ % 36000000) / 600000;
  if (second != nullptr) *second = (ticks_ % 600000) / 10000;
  if (tenThousandths != nullptr) *tenThousandths = ticks_ % 10000;
}

Timestamp::Timestamp(int year, int month, int day, int hour, int minute, int second, int tenThousandths) {
  Date::SetDate(year, month, day);
  Time::SetTime(hour, minute, second, tenThousandths);
}

void DBKey::SetKey(const void* bytes, int size) {
  if (bytes == nullptr) throw LogicExceptionImpl("SqlClient::DBKey::SetKey", "Null DBKey reference detected.");
  if (size < 1 || size % 8 != 0) throw LogicExceptionImpl("SqlClient::DBKey::SetKey", "Invalid DBKey size.");
  key_.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

void DBKey::GetKey(void* bytes, int size) const {
  if (key_.empty()) throw LogicExceptionImpl("SqlClient::DBKey::GetKey", "DBKey not assigned.");
  if (bytes == nullptr) throw LogicExceptionImpl("SqlClient::DBKey::GetKey", "Null DBKey reference detected.");
  if (size != Size()) throw LogicExceptionImpl("SqlClient::DBKey::GetKey", "Incompatible DBKey size detected.");
  std::memcpy(bytes, key_.data(), key_.size());
}

}  // namespace SqlClient
