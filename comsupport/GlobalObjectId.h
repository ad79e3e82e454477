#pragma once
// Calendar global object ids (the published calendar format) as byte strings:
//    0  16  class id 04 00 00 00 82 00 E0 00 74 C5 B7 10 1A 82 E0 08
//   16   4  instance date (year high byte first, month, day)
//   20   8  creation time (FILETIME)
//   28   8  reserved, zero
//   36   4  data size n (little-endian)
//   40   n  data: "vCal-Uid", the value 1 and the UID text (vCal form); the namespace
//            GUID {8EC6144D-286D-4059-B19A-7D3D1DC1F8D2} and the UID text (the
//            backend's normalised form); or the UID bytes as given (plain form)
// The helpers handle only well-formed ids (longer than 40 bytes, length = n + 40),
// never raise on other input and report by their result whether they changed anything.

#include <cstdint>
#include <string>

namespace GlobalObjectId {

// Zeroes the instance date of an id of at least 20 bytes that begins with the class id.
bool clearInstanceDate(std::string& id);

// A new id for uid. With inNamespace: the namespace form with the UID's ASCII letters
// lowered and a zero creation time; without: the plain form stamped with the current
// time. An empty uid stands for the 16 bytes of a newly created GUID.
std::string build(const std::string& uid, bool inNamespace);

// build(uid, false).
std::string fromUid(const std::string& uid);

// Rewrites a vCal-form id into the namespace form (header kept, letters as they are,
// one final zero byte dropped) into out; false and out untouched for any other id.
bool normalizeTextUid(const std::string& id, std::string& out);

// Replaces a namespace-form id whose UID has upper-case ASCII letters by
// build(uid, true); false and no change otherwise.
bool lowerCaseUid(std::string& id);

}  // namespace GlobalObjectId

// One-at-a-time hash of the bytes, each added as a signed 8-bit value.
std::uint32_t hashBytes(const std::string& bytes) noexcept;
