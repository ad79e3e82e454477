#pragma once
// Dates, times, timestamps and database keys as the client layer carries them between
// the program and the rows of a statement. Each checks every value it accepts.
//
// Date: days since 31 December 1899 (day 0), valid from 1 January 0001 (-693594) to
// 31 December 9999 (2958464); a cleared date holds -693595. Time: ten-thousandths of a
// second since midnight, 0 to 863999999. The proleptic Gregorian calendar throughout.

#include <string>

namespace SqlClient {

class Date {
 public:
  static constexpr int kCleared = -693595;
  static constexpr int kFirst = -693594;
  static constexpr int kLast = 2958464;

  Date() = default;
  Date(int year, int month, int day) { SetDate(year, month, day); }
  virtual ~Date() = default;

  // Raises LogicException "Out of range" (context "Date::SetDate") outside the valid days.
  void SetDate(int dayCount);
  // Month and day are used as given by the formula (30 February is 1 March).
  void SetDate(int year, int month, int day);
  // Raises "Out of range" (context "Date::GetDate") for a cleared or invalid count.
  void GetDate(int* year, int* month, int* day) const;
  int GetDate() const noexcept { return days_; }

  static bool IsValid(int dayCount) noexcept;

 private:
  int days_ = kCleared;
};

class Time {
 public:
  static constexpr int kLast = 863999999;

  Time() = default;
  Time(int hour, int minute, int second, int tenThousandths) { SetTime(hour, minute, second, tenThousandths); }
  virtual ~Time() = default;

  // Raises "Invalid time value" (context "Time::SetTime") outside 0..863999999.
  void SetTime(int ticks);
  // Raises "Invalid hour, minute, second values" when a part is out of its range.
  void SetTime(int hour, int minute, int second, int tenThousandths);
  void GetTime(int* hour, int* minute, int* second, int* tenThousandths) const noexcept;
  int GetTime() const noexcept { return ticks_; }

 private:
  int ticks_ = 0;
};

class Timestamp : public Date, public Time {
 public:
  Timestamp() = default;
  Timestamp(int year, int month, int day, int hour, int minute, int second, int tenThousandths);
  ~Timestamp() override = default;
};

// A database key: a whole number of 8-byte parts, empty while not assigned.
class DBKey {
 public:
  // Context "SqlClient::DBKey::SetKey": "Null DBKey reference detected.", "Invalid DBKey size.".
  void SetKey(const void* bytes, int size);
  // Context "SqlClient::DBKey::GetKey": "DBKey not assigned.", "Null DBKey reference
  // detected.", "Incompatible DBKey size detected." (the size must equal the key's).
  void GetKey(void* bytes, int size) const;
  int Size() const noexcept { return static_cast<int>(key_.size()); }
  const std::string& Bytes() const noexcept { return key_; }

 private:
  std::string key_;
};

}  // namespace SqlClient
