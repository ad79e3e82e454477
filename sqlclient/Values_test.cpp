/*
 * Checks the date, time, timestamp and key classes at the edges of their ranges, both for the
 * values they give and for the errors they raise. Failing calls run inside a lambda that is turned
 * into one string, which is then matched against the expected context and message. The tests share
 * no state, so they can run in any order.
 */
#include "sqlclient/Values.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>

#include "sqlclient/Exception.h"

namespace {

using SqlClient::Date;
using SqlClient::DBKey;
using SqlClient::Time;
using SqlClient::Timestamp;

// Returns the origin and text of the LogicException the action raises, or "no failure", which
// cannot match an expected context. Another exception type is not caught and fails the test.
template <class F>
std::string failure(F&& action) {
  try {
    action();
  } catch (const SqlClient::LogicException& error) {
    return std::string(error.Origin()) + ": " + error.what();
  }
  return "no failure";
}

// The context must open the text, and the message must fill the rest of its line, so a longer
// message with the same start does not match.
bool failsWith(const std::string& text, const std::string& context, const std::string& message) {
  return text.starts_with(context + ": ") && text.find("Message: " + message + "\n") != std::string::npos;
}

TEST(DateTest, DayCountsFollowTheProlepticGregorianCalendar) {
  struct Case {
    int year, month, day, count;
  };
  // The cases cover day 0, both ends of the range, leap days in 1600 and 2024, and the day after
  // the leap day of 2000. Each is converted both ways.
  const Case cases[] = {{1899, 12, 31, 0},    {1900, 1, 1, 1},        {1, 1, 1, -693594},  {9999, 12, 31, 2958464},
                        {2024, 2, 29, 45350}, {1858, 11, 17, -15019}, {2000, 3, 1, 36585}, {1600, 2, 29, -109513}};
  for (const Case& c : cases) {
    Date date;
    date.SetDate(c.year, c.month, c.day);
    EXPECT_EQ(date.GetDate(), c.count) << c.year << "-" << c.month << "-" << c.day;
    int y = 0, m = 0, d = 0;
    date.GetDate(&y, &m, &d);
    EXPECT_EQ(std::tie(y, m, d), std::tie(c.year, c.month, c.day));
  }
  Date overflow;
  // 30 February is not refused: the formula adds the day number as it stands, so it lands on 1
  // March.
  overflow.SetDate(2024, 2, 30);
  EXPECT_EQ(overflow.GetDate(), Date(2024, 3, 1).GetDate());
}

TEST(DateTest, RangeIsChecked) {
  EXPECT_TRUE(failsWith(failure([] { Date().SetDate(10000, 1, 1); }), "Date::SetDate", "Out of range"));
  // This day would be -693595, the value of a cleared date, so a date cannot be cleared through
  // SetDate.
  EXPECT_TRUE(failsWith(failure([] { Date().SetDate(0, 12, 31); }), "Date::SetDate", "Out of range"));
  EXPECT_TRUE(failsWith(failure([] { Date().SetDate(Date::kLast + 1); }), "Date::SetDate", "Out of range"));
  EXPECT_TRUE(failsWith(failure([] { Date().SetDate(Date::kFirst - 1); }), "Date::SetDate", "Out of range"));
  // The count is checked before the pointers are looked at, so a cleared date fails even when no
  // part is asked for.
  EXPECT_TRUE(failsWith(failure([] { Date().GetDate(nullptr, nullptr, nullptr); }), "Date::GetDate", "Out of range"));
  Date last;
  last.SetDate(Date::kLast);
  int day = 0;
  last.GetDate(nullptr, nullptr, &day);
  EXPECT_EQ(day, 31);
}

TEST(TimeTest, TicksAndPartsAreChecked) {
  Time time;
  time.SetTime(Time::kLast);
  EXPECT_EQ(time.GetTime(), 863999999);
  EXPECT_TRUE(failsWith(failure([] { Time().SetTime(864000000); }), "Time::SetTime", "Invalid time value"));
  EXPECT_TRUE(failsWith(failure([] { Time().SetTime(-1); }), "Time::SetTime", "Invalid time value"));

  EXPECT_EQ(Time(23, 59, 59, 9999).GetTime(), 863999999);
  // Each set breaks the limit of one part only; the -1 shows that negative parts are refused too.
  for (auto parts : {std::array{24, 0, 0, 0}, std::array{0, 60, 0, 0}, std::array{0, 0, 60, 0},
                     std::array{0, 0, 0, 10000}, std::array{-1, 0, 0, 0}})
    EXPECT_TRUE(failsWith(failure([&] { Time().SetTime(parts[0], parts[1], parts[2], parts[3]); }), "Time::SetTime",
                          "Invalid hour, minute, second values"));

  int h = 0, m = 0, s = 0, t = 0;
  Time(12, 34, 56, 7890).GetTime(&h, &m, &s, &t);
  EXPECT_EQ(std::tie(h, m, s, t), std::make_tuple(12, 34, 56, 7890));
}

TEST(TimestampTest, StartsClearedAndChecksBothParts) {
  const Timestamp cleared;
  EXPECT_EQ(cleared.GetDate(), Date::kCleared);
  EXPECT_EQ(cleared.GetTime(), 0);
  // One day after day 0, and one second, which is 10000 ticks.
  const Timestamp stamp(1900, 1, 1, 0, 0, 1, 0);
  EXPECT_EQ(stamp.GetDate(), 1);
  EXPECT_EQ(stamp.GetTime(), 10000);
  EXPECT_TRUE(failsWith(failure([] { Timestamp(2000, 1, 1, 25, 0, 0, 0); }), "Time::SetTime",
                        "Invalid hour, minute, second values"));
}

TEST(DBKeyTest, KeysAreWholeEightByteParts) {
  const char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  DBKey key;
  // The null buffer is not what gets reported, because an unassigned key is checked first.
  EXPECT_TRUE(failsWith(failure([&] { key.GetKey(nullptr, 8); }), "SqlClient::DBKey::GetKey", "DBKey not assigned."));
  key.SetKey(bytes, 16);
  // The second key replaces the first instead of being added to it, so the size is 8, not 24.
  key.SetKey(bytes, 8);
  EXPECT_EQ(key.Size(), 8);
  for (int size : {0, 12, -8})
    EXPECT_TRUE(
        failsWith(failure([&] { key.SetKey(bytes, size); }), "SqlClient::DBKey::SetKey", "Invalid DBKey size."));
  EXPECT_TRUE(failsWith(failure([&] { key.SetKey(nullptr, 8); }), "SqlClient::DBKey::SetKey",
                        "Null DBKey reference detected."));
  char out[16] = {};
  EXPECT_TRUE(failsWith(failure([&] { key.GetKey(out, 16); }), "SqlClient::DBKey::GetKey",
                        "Incompatible DBKey size detected."));
  EXPECT_TRUE(failsWith(failure([&] { key.GetKey(nullptr, 8); }), "SqlClient::DBKey::GetKey",
                        "Null DBKey reference detected."));
  // The refused SetKey calls above left the 8-byte key untouched.
  key.GetKey(out, 8);
  EXPECT_EQ(std::string(out, 8), std::string(bytes, 8));
}

}  // namespace
