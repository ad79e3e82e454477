// The folder property object over real folders: the rights that open a folder (or
// refuse it) and make it read-only, the folder-name rules of renames with the collision
// and rights checks, and the properties only the synchronizator may write or delete.

#include "dbserver/props/FolderPropsObject.h"

#include <gtest/gtest.h>

#include "dbserver/props/testing/PropsObjectTesting.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kDisplayName = 0x3001001F;     // PR_DISPLAY_NAME_W
constexpr ULONG kObjectVersion = 0xAF050003;   // PR_NAMED_OBJECT_VERSION
constexpr ULONG kContentVersion = 0xAF060003;  // PR_NAMED_CONTENT_VERSION
constexpr ULONG kMyRights = 0xAF0A0003;        // PR_NAMED_MY_RIGHTS
constexpr ULONG kAccess = 0x0FF40003;          // PR_ACCESS

class FolderPropsObjectTest : public PropsObjectFixture {
 protected:
  // The base fixture goes first, since the sibling is created in the store and under the root that
  // it prepares.
  void SetUp() override {
    PropsObjectFixture::SetUp();
    createFolder(siblingId, rootId, L"Outbox");
  }

  // The client's stored rights on the folder, written by the synchronizator.
  void setRights(const Guid& id, LONG rights) {
    // Passing false opens the folder on the synchronizator's connection, as a client's write of
    // the rights would be refused as computed. The rights are read when a folder is opened, so a
    // test has to call this before it opens the client's object.
    const auto hard = openFolder(false, id);
    ValueArray values;
    SPropProblemArray* problems = nullptr;
    ASSERT_EQ(hard->setProps(values.number(kMyRights, rights).get(), &problems, true), S_OK);
    ASSERT_TRUE(problemsOf(problems).empty());
  }

  // A refused name does not fail setProps: the call still gives S_OK and the refusal comes back as
  // a problem entry. An empty result therefore means that the rename was stored.
  std::vector<PropProblem> rename(FolderPropsObject& folder, const std::u16string& name, bool synchronizing = false) {
    ValueArray values;
    SPropProblemArray* problems = nullptr;
    EXPECT_EQ(folder.setProps(values.text(kDisplayName, name).get(), &problems, synchronizing), S_OK);
    return problemsOf(problems);
  }

  std::u16string nameOf(FolderPropsObject& folder) {
    std::u16string name;
    readOne(folder, kDisplayName, &name);
    return name;
  }

  const Guid siblingId = byteGuid(0x5F, 2);
};

TEST_F(FolderPropsObjectTest, NamesAreSanitized) {
  EXPECT_EQ(FolderPropsObject::sanitizeFolderName(L"Inbox:2"), L"Inbox_2");
  // Nine forbidden characters give nine underscores, which shows that runs are not merged into
  // one.
  EXPECT_EQ(FolderPropsObject::sanitizeFolderName(L"\\/:<>*?\"|"), L"_________");
  // Letters outside ASCII, spaces and other punctuation pass through unchanged.
  EXPECT_EQ(FolderPropsObject::sanitizeFolderName(L"Über € .-_'"), L"Über € .-_'");

  const auto folder = openFolder(true, folderId);
  ASSERT_TRUE(folder);
  // The same rule is followed through a real rename, to show that the stored name is the sanitized
  // one.
  EXPECT_TRUE(rename(*folder, u"Drafts:2026").empty());
  EXPECT_EQ(nameOf(*folder), u"Drafts_2026");
}

TEST_F(FolderPropsObjectTest, ASiblingsNameIsACollisionComparedCaseSensitively) {
  const auto folder = openFolder(true, folderId);
  ASSERT_TRUE(folder);
  // The 0 is the index of the refused value in the array passed to setProps. The folder keeps its
  // old name, as the next line checks.
  EXPECT_EQ(rename(*folder, u"Outbox"), (std::vector<PropProblem>{{0, kDisplayName, MAPI_E_COLLISION}}));
  EXPECT_EQ(nameOf(*folder), u"Inbox");
  // Differs from the sibling "Outbox" only in case, which the lookup counts as another name.
  EXPECT_TRUE(rename(*folder, u"outbox").empty());
  EXPECT_EQ(nameOf(*folder), u"outbox");

  // A text of another type is not a name.
  ValueArray narrow;
  static char text[] = "Narrow";
  // Built by hand because the tag has the display name's identifier 0x3001 with the 8-bit text
  // type 0x001E. The switch on the identifier still leads it to the rename, where the type check
  // refuses it.
  SPropValue value{};
  value.ulPropTag = 0x3001001E;
  value.Value.lpszA = text;
  SPropProblemArray* problems = nullptr;
  EXPECT_EQ(folder->setProps(narrow.raw(value).get(), &problems, false), S_OK);
  EXPECT_EQ(problemsOf(problems), (std::vector<PropProblem>{{0, 0x3001001E, MAPI_E_UNEXPECTED_TYPE}}));
}

TEST_F(FolderPropsObjectTest, RenamingNeedsTheAdminRightWithoutTheDeletionBarFirst) {
  // 0x2081 is the 0x81 used at the end of this test plus the bit 0x2000, which bars the rename
  // although the admin right is there.
  setRights(folderId, 0x2081);
  const auto client = openFolder(true, folderId);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->getRights(), 0x2081U);
  // The barred rename does not come from a read-only folder: these rights give more than the read
  // access, so it is the rename's own check that refuses.
  EXPECT_FALSE(client->isReadOnly());
  const std::vector<PropProblem> refused{{0, kDisplayName, E_ACCESSDENIED}};
  EXPECT_EQ(rename(*client, u"Renamed"), refused);
  // The right is checked before the name: a sibling's name is not revealed.
  EXPECT_EQ(rename(*client, u"Outbox"), refused);
  EXPECT_EQ(nameOf(*client), u"Inbox");

  // The synchronizator has every right.
  const auto hard = openFolder(false, folderId);
  // The stored 0x2081 is not used on this connection, which takes the full set of rights instead.
  EXPECT_EQ(hard->getRights(), 0xFFU);
  EXPECT_TRUE(rename(*hard, u"Renamed", true).empty());
  EXPECT_EQ(nameOf(*hard), u"Renamed");

  // Without 0x2000 the admin right is enough. A new client object is opened because the first one
  // keeps the rights it was opened with.
  setRights(folderId, 0x81);
  const auto admin = openFolder(true, folderId);
  EXPECT_TRUE(rename(*admin, u"Admin's").empty());
  EXPECT_EQ(nameOf(*admin), u"Admin's");
}

TEST_F(FolderPropsObjectTest, TheReadAccessOpensTheFolderAndAloneMakesItReadOnly) {
  // The right 0x1 becomes the access bit 0x2 and nothing more, the one case in which setup makes a
  // client's folder read-only.
  setRights(folderId, 0x1);
  const auto reader = openFolder(true, folderId);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->isReadOnly());
  EXPECT_EQ(reader->getAccess(), 0x2U);
  EXPECT_EQ(readOne(*reader, kAccess).Value.l, 0x2);
  ValueArray values;
  SPropProblemArray* problems = nullptr;
  // A read-only object refuses the whole call with E_ACCESSDENIED, unlike a barred rename, which
  // gives S_OK with a problem entry.
  EXPECT_EQ(reader->setProps(values.text(kDisplayName, u"Nope").get(), &problems, false), E_ACCESSDENIED);

  // 0x0 is a folder without rights and 0x8 one with a right that does not bring the read access.
  // Both must be refused, so holding some right is not enough to open a folder.
  for (const LONG rights : {0x0, 0x8}) {
    SCOPED_TRACE(rights);
    setRights(siblingId, rights);
    HRESULT opened = S_OK;
    EXPECT_FALSE(openFolder(true, siblingId, &opened));
    EXPECT_EQ(opened, E_ACCESSDENIED);
    EXPECT_NE(
        lastRaised.message.find("Cannot open folder id=" + siblingId.toString() + ": missing MAPI_ACCESS_READ right"),
        std::string::npos)
        << lastRaised.message;
    // The synchronizator opens it whatever the client's rights.
    const auto hard = openFolder(false, siblingId);
    ASSERT_TRUE(hard);
    // Full rights give more than the read access, so the folder also stays writable here.
    EXPECT_FALSE(hard->isReadOnly());
  }
}

TEST_F(FolderPropsObjectTest, ServerOwnedPropertiesAreTheSynchronizators) {
  // Two objects on the same folder, one for each kind of connection, get the same three tags, so
  // only the connection can explain the different results.
  const auto client = openFolder(true, folderId);
  const auto hard = openFolder(false, folderId);
  ValueArray clientValues, hardValues;
  SPropProblemArray* problems = nullptr;
  clientValues.number(kObjectVersion, 7).number(kContentVersion, 8).number(kMyRights, 0xFF);
  ASSERT_EQ(client->setProps(clientValues.get(), &problems, false), S_OK);
  // One problem for each value, in the order of the array, while the call as a whole succeeds.
  EXPECT_EQ(problemsOf(problems), (std::vector<PropProblem>{{0, kObjectVersion, MAPI_E_COMPUTED},
                                                            {1, kContentVersion, MAPI_E_COMPUTED},
                                                            {2, kMyRights, MAPI_E_COMPUTED}}));
  hardValues.number(kObjectVersion, 7).number(kContentVersion, 8).number(kMyRights, 0x81);
  ASSERT_EQ(hard->setProps(hardValues.get(), &problems, true), S_OK);
  EXPECT_TRUE(problemsOf(problems).empty());
  EXPECT_EQ(readOne(*hard, kContentVersion).Value.l, 8);

  // A client removes none of them, not even its rights (which would give it every
  // right); the synchronizator removes the content version and the rights.
  const TagArray tags{kObjectVersion, kContentVersion, kMyRights};
  ASSERT_EQ(client->deleteProps(tags.get(), &problems, false), S_OK);
  EXPECT_EQ(problemsOf(problems), (std::vector<PropProblem>{{0, kObjectVersion, E_ACCESSDENIED},
                                                            {1, kContentVersion, E_ACCESSDENIED},
                                                            {2, kMyRights, E_ACCESSDENIED}}));
  ASSERT_EQ(hard->deleteProps(tags.get(), &problems, true), S_OK);
  // Of the three tags only the object version is refused here, because deleteSpecialProp has no
  // case for it.
  EXPECT_EQ(problemsOf(problems), (std::vector<PropProblem>{{0, kObjectVersion, E_ACCESSDENIED}}));
  // A property that is gone reads back as an error value: the identifier is kept and the type
  // becomes PT_ERROR.
  EXPECT_EQ(readOne(*hard, kContentVersion).ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(kContentVersion)));
}

}  // namespace
