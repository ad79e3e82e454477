/*
 * Checks the four conversions against tables of input and expected output, then checks what
 * survives a trip through both directions. Each loop adds the input in hexadecimal to a failure
 * message, which identifies the row that failed.
 */
#include "common/AccessRights.h"

#include <gtest/gtest.h>

#include "platform/mapi/MapiConstants.h"

namespace {

constexpr std::uint32_t READ = MAPI_ACCESS_READ;
constexpr std::uint32_t MODIFY = MAPI_ACCESS_MODIFY;
constexpr std::uint32_t DELETE = MAPI_ACCESS_DELETE;
constexpr std::uint32_t HIERARCHY = MAPI_ACCESS_CREATE_HIERARCHY;
// Both flags together, since folderRightsToAccess sets them as a pair.
constexpr std::uint32_t CONTENTS = MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED;

struct Conversion {
  std::uint32_t from;
  std::uint32_t to;
};

TEST(AccessRights, FolderRightsToAccess) {
  // Several rows differ by one bit to pin down a condition: 0x2081 is 0x81 with deletion withheld,
  // 0x20 is 0x21 without lookup, and 0x1A is 0x1B without lookup, which leaves MODIFY because
  // write needs no lookup on folders.
  const Conversion cases[] = {
      {0, 0},
      {0x01, READ},
      {0x08, MODIFY},
      {0x80, MODIFY},
      {0x81, READ | MODIFY | DELETE},
      {0x2081, READ | MODIFY},
      {0x21, READ | HIERARCHY},
      {0x20, 0},
      {0x1B, READ | MODIFY | CONTENTS},
      {0x1A, MODIFY},
      {0x89, READ | MODIFY | DELETE},
      {kAllFolderRights, 0x3F},
  };
  for (const Conversion& c : cases) EXPECT_EQ(folderRightsToAccess(c.from), c.to) << std::hex << c.from;
}

TEST(AccessRights, MessageRightsToAccess) {
  // Without lookup nothing is granted, as 0x02 shows, and bits above the low eight have no effect.
  const Conversion cases[] = {
      {0x03, READ}, {0x02, 0}, {0x09, MODIFY}, {0x41, DELETE}, {0xFF, READ | MODIFY | DELETE}, {0xFF00, 0},
  };
  for (const Conversion& c : cases) EXPECT_EQ(messageRightsToAccess(c.from), c.to) << std::hex << c.from;
}

TEST(AccessRights, AccessToRights) {
  // The last row combines all the sets: 0x8B | 0x81 | 0x21 | 0x5F = 0xFF.
  const Conversion folders[] = {
      {0, 0},
      {MODIFY | READ, 0x8B},
      {MODIFY, 0x89},
      {READ, 0x03},
      {DELETE, 0x81},
      {HIERARCHY, 0x21},
      {MAPI_ACCESS_CREATE_CONTENTS, 0x5F},
      {MAPI_ACCESS_CREATE_ASSOCIATED, 0x5F},
      {0x3F, 0xFF},
  };
  for (const Conversion& c : folders) EXPECT_EQ(folderAccessToRights(c.from), c.to) << std::hex << c.from;
  const Conversion messages[] = {{MODIFY | READ, 0x0B}, {MODIFY, 0x09}, {READ, 0x03}, {DELETE, 0x41}, {0, 0}};
  for (const Conversion& c : messages) EXPECT_EQ(messageAccessToRights(c.from), c.to) << std::hex << c.from;
  // The folder round trip of MODIFY alone grants READ and DELETE as well.
  EXPECT_EQ(folderRightsToAccess(folderAccessToRights(MODIFY)), READ | MODIFY | DELETE);
  // For messages these combinations come back unchanged: all three flags give 0x0B | 0x41 = 0x4B,
  // which holds lookup with read, write and delete.
  for (std::uint32_t access : {READ, READ | MODIFY, READ | MODIFY | DELETE}) {
    EXPECT_EQ(messageRightsToAccess(messageAccessToRights(access)), access);
  }
}

}  // namespace
