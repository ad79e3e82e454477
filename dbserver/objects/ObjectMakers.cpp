/*
 * Keeps the process's makers in one table and fills it with the static factory functions of the
 * object classes. installAll goes through set and setRootFolder for the makers kept here, and
 * hands the child makers straight to CDbFolder and CDbMessageParent, outside this table. Reads
 * copy a maker out and writes swap one in, both under the table's mutex.
 */
#include "dbserver/objects/ObjectMakers.h"

#include <array>
#include <mutex>

#include "dbserver/objects/CDbAttach.h"
#include "dbserver/objects/CDbGenericFolder.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/CDbMsgStore.h"
#include "dbserver/objects/CDbSearchFolder.h"

namespace {

struct Table {
  std::mutex mutex;
  std::array<ObjectMaker, 4> makers;  // guarded by mutex
  RootFolderMaker rootFolder;         // guarded by mutex
};

// Built on the first call, which C++ makes thread-safe, so a maker can be registered even while
// other static objects are still being initialized.
Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

namespace ObjectMakers {

void installAll() {
  set(ObjectKind::store, &CDbMsgStore::makeFromRow);
  set(ObjectKind::genericFolder, &CDbGenericFolder::makeFromRow);
  set(ObjectKind::searchFolder, &CDbSearchFolder::makeFromRow);
  set(ObjectKind::message, &CDbMessage::makeFromRow);
  setRootFolder(&CDbGenericFolder::makeRootFolder);
  // Generic folders make their search subfolders with the search folder's maker,
  // folders their new messages with the message's, and messages their attachments with
  // the attachment's.
  CDbFolder::installSearchFolderChildMaker(&CDbSearchFolder::makeChild);
  CDbFolder::installNewMessageMaker(&CDbMessage::makeNew);
  CDbMessageParent::installAttachmentMaker(&CDbAttach::make);
}

ObjectMaker get(ObjectKind kind) {
  Table& t = table();
  const std::lock_guard guard(t.mutex);
  return t.makers[static_cast<std::size_t>(kind)];
}

ObjectMaker set(ObjectKind kind, ObjectMaker maker) {
  Table& t = table();
  const std::lock_guard guard(t.mutex);
  // The swap leaves the old maker in the parameter, ready to be returned; for a kind not set
  // before, that is an empty function.
  std::swap(t.makers[static_cast<std::size_t>(kind)], maker);
  return maker;
}

RootFolderMaker getRootFolder() {
  Table& t = table();
  const std::lock_guard guard(t.mutex);
  return t.rootFolder;
}

RootFolderMaker setRootFolder(RootFolderMaker maker) {
  Table& t = table();
  const std::lock_guard guard(t.mutex);
  std::swap(t.rootFolder, maker);
  return maker;
}

}  // namespace ObjectMakers
