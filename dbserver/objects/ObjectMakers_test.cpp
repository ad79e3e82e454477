#include "dbserver/objects/ObjectMakers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dbserver/objects/CDbFolder.h"
#include "dbserver/objects/CDbMessageParent.h"
#include "platform/testing/ChildProcess.h"

namespace {

// In a fresh process of the test binary: every maker is in place before anything has
// asked the makers table, so a folder or message made by any road can make its children.
TEST(ObjectMakersChild, EveryMakerIsInstalledAtStart) {
  if (std::getenv("VESK_OBJECT_MAKERS_CHILD") == nullptr) GTEST_SKIP() << "run by ObjectMakersTest as a second process";
  const NewMessageMaker message = CDbFolder::installNewMessageMaker({});
  CDbFolder::installNewMessageMaker(message);
  EXPECT_TRUE(message);
  const SearchFolderChildMaker searchFolder = CDbFolder::installSearchFolderChildMaker({});
  CDbFolder::installSearchFolderChildMaker(searchFolder);
  EXPECT_TRUE(searchFolder);
  const CDbMessageParent::AttachmentMaker attachment = CDbMessageParent::installAttachmentMaker({});
  CDbMessageParent::installAttachmentMaker(attachment);
  EXPECT_TRUE(attachment);
  for (const ObjectKind kind :
       {ObjectKind::store, ObjectKind::genericFolder, ObjectKind::searchFolder, ObjectKind::message}) {
    EXPECT_TRUE(ObjectMakers::get(kind)) << static_cast<int>(kind);
  }
  EXPECT_TRUE(ObjectMakers::getRootFolder());
}

TEST(ObjectMakersTest, AFreshTestProcessHasEveryMakerBeforeItsFirstTest) {
  ::setenv("VESK_OBJECT_MAKERS_CHILD", "1", 1);
  const int code = vesk::testing::runChild({std::filesystem::read_symlink("/proc/self/exe").string(),
                                            "--gtest_filter=ObjectMakersChild.EveryMakerIsInstalledAtStart"});
  ::unsetenv("VESK_OBJECT_MAKERS_CHILD");
  EXPECT_EQ(code, 0);
}

}  // namespace
