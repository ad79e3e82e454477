/*
 * Checks the kind table in both directions and the exact text of the notification keys. Expected
 * values are written out row by row, so a reordered enum or table shows up here.
 */
#include "common/ObjectTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mapi/MapiConstants.h"

namespace {

TEST(ObjectTypes, CodesNamesAndMapiTypes) {
  struct Row {
    std::uint32_t kind;
    const char* code;
    const char* name;
    std::uint32_t mapiType;
  };
  const Row rows[] = {
      {otStore, "st", "store", MAPI_STORE},
      {otFolder, "fo", "folder", MAPI_FOLDER},
      {otMessage, "me", "message", MAPI_MESSAGE},
      {otAssociatedMessage, "am", "associated message", MAPI_MESSAGE},
      {otEmbeddedMessage, "em", "embedded message", MAPI_MESSAGE},
      {otAttachment, "at", "attachment", MAPI_ATTACH},
      {otRecipient, "rc", "recipient", MAPI_MAILUSER},
      {otUnknown, "??", "unknown", 0},
      {8, "??", "??", 0},
      {0xFFFFFFFF, "??", "??", 0},
  };
  for (const Row& row : rows) {
    // Adds the kind to failure messages, since the checks in the loop do not name the row.
    SCOPED_TRACE(row.kind);
    EXPECT_STREQ(objectTypeCode(row.kind), row.code);
    EXPECT_STREQ(objectTypeName(row.kind), row.name);
    EXPECT_EQ(objectTypeToMapiType(row.kind), row.mapiType);
    if (row.kind < otUnknown) {
      EXPECT_EQ(objectTypeFromCode(row.code), row.kind);
    }
  }
  // Wrong case, a trailing blank, an extra letter, a missing letter, empty text and the
  // placeholder itself must all fail to match.
  for (const char* other : {"ME", "me ", "mes", "m", "", "??"})
    EXPECT_EQ(objectTypeFromCode(other), otUnknown) << other;
}

TEST(ObjectTypes, NotificationKeys) {
  const Guid id(std::string("65BAFD1E-8026-4356-90D1-74ECEC490983"));
  // The GUID is built from text without braces, but the keys contain it with them.
  const std::string braced = "{65BAFD1E-8026-4356-90D1-74ECEC490983}";
  EXPECT_EQ(notificationKey(otStore, id), "S" + braced);
  EXPECT_EQ(notificationKey(otFolder, id), "O" + braced);
  EXPECT_EQ(notificationKey(otMessage, id), "Q" + braced);
  EXPECT_EQ(notificationKey(otRecipient, id), "X" + braced);
  // One prefix letter plus 38 characters of braced GUID.
  EXPECT_EQ(notificationKey(otStore, id).size(), 39u);
  EXPECT_EQ(notificationKeyR(otAssociatedMessage, id), "Ram" + braced);
  EXPECT_EQ(notificationKeyT(otStore, id), "Tst" + braced);
  // "T", the two-letter code and the 38 characters of the GUID.
  EXPECT_EQ(notificationKeyT(otFolder, id).size(), 41u);
}

}  // namespace
