#pragma once
// Test support for the objects below a message: a fixture with a folder and a new
// message on the client connection, and helpers that create attachments, open the data
// of PR_ATTACH_DATA_OBJ as an embedded message or a storage, and read and write single
// properties of any object of the tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "comsupport/MapiHolders.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/props/testing/PropsObjectTesting.h"
#include "platform/com/Storage.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

inline constexpr ULONG kAttachDataObj = 0x3701000D;  // PR_ATTACH_DATA_OBJ
inline constexpr ULONG kAttachDataBin = 0x37010102;  // PR_ATTACH_DATA_BIN
inline constexpr ULONG kAttachNum = 0x0E210003;      // PR_ATTACH_NUM
inline constexpr ULONG kAttachFilename = 0x3704001F;
inline constexpr ULONG kSubject = 0x0037001F;
inline constexpr ULONG kBody = 0x1000001F;
inline constexpr ULONG kDisplayTo = 0x0E04001F;
inline constexpr ULONG kRecipientName = 0x3001001F;
inline constexpr ULONG kRecipientType = 0x0C150003;

inline HRESULT setText(IDbMapiProps& object, ULONG tag, const std::u16string& text) {
  ValueArray values;
  values.text(tag, text);
  return object.setProps(const_cast<_SPropValueArray*>(values.get()), nullptr);
}

inline HRESULT setBinary(IDbMapiProps& object, ULONG tag, const std::string& bytes) {
  ValueArray values;
  values.binary(tag, bytes);
  return object.setProps(const_cast<_SPropValueArray*>(values.get()), nullptr);
}

// The tag's value as bytes; "<missing>" when the object does not have it.
inline std::string binaryProp(IDbMapiProps& object, ULONG tag) {
  const TagArray tags{tag};
  _SPropValueArray* values = nullptr;
  if (FAILED(object.getProps(const_cast<SPropTagArray*>(tags.get()), &values)) || values == nullptr) return "<failed>";
  const MapiArrayHolder<_SPropValueArray> held(taskFree(), values);
  if (values->props[0].ulPropTag != tag) return "<missing>";
  const SBinary& bin = values->props[0].Value.bin;
  return std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb);
}

inline bool listed(IDbMapiProps& object, ULONG tag) {
  SPropTagArray* list = nullptr;
  EXPECT_EQ(object.getPropList(&list), S_OK);
  const MapiBufferHolder<SPropTagArray> held(taskFree(), list);
  const std::vector<ULONG> tags = tagsOf(list);
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Whether the last error recorded for hr holds the text.
inline bool recorded(IDbMapiProps& object, HRESULT hr, const std::wstring& text) {
  const std::wstring found = lastErrorText(object, hr);
  if (found.find(text) != std::wstring::npos) return true;
  ADD_FAILURE() << "recorded: " << utf::wideToUtf8(found);
  return false;
}

inline ComPtr<IDbAttach> newAttachment(IDbMessage& parent, ULONG* number = nullptr) {
  ComPtr<IDbAttach> attach;
  EXPECT_EQ(parent.createAttach(nullptr, number, attach.put()), S_OK);
  return attach;
}

// PR_ATTACH_DATA_OBJ as IDbMessage; null on failure, with the result in hr.
inline ComPtr<IDbMessage> embeddedOf(IDbAttach& attach, int create, int modify, HRESULT* hr = nullptr) {
  ComPtr<IUnknown> opened;
  const HRESULT result = attach.openProperty(kAttachDataObj, IID_IDbMessage, 0, create, modify, opened.put());
  if (hr != nullptr) *hr = result;
  ComPtr<IDbMessage> message;
  if (SUCCEEDED(result)) {
    EXPECT_EQ(opened.queryInterface(IID_IDbMessage, message.putVoid()), S_OK);
  }
  return message;
}

inline ComPtr<IStorage> storageOf(IDbAttach& attach, int create, int modify, HRESULT* hr = nullptr) {
  ComPtr<IUnknown> opened;
  const HRESULT result = attach.openProperty(kAttachDataObj, IID_IStorage, 0, create, modify, opened.put());
  if (hr != nullptr) *hr = result;
  ComPtr<IStorage> storage;
  if (SUCCEEDED(result)) {
    EXPECT_EQ(opened.queryInterface(IID_IStorage, storage.putVoid()), S_OK);
  }
  return storage;
}

inline constexpr DWORD kChildMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

inline HRESULT writeStream(IStorage& storage, const char16_t* name, const std::string& bytes) {
  ComPtr<IStream> stream;
  const HRESULT hr = storage.CreateStream(name, kChildMode, 0, 0, stream.put());
  if (FAILED(hr)) return hr;
  return stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
}

inline std::string readStream(IStorage& storage, const char16_t* name) {
  ComPtr<IStream> stream;
  if (FAILED(storage.OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put()))) return "<none>";
  std::string bytes(4096, '\0');
  ULONG got = 0;
  EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got), S_OK);
  bytes.resize(got);
  return bytes;
}

// Adds To recipients of the names.
inline HRESULT addRecipients(IDbMessage& message, const std::vector<std::u16string>& names) {
  std::vector<std::u16string> kept = names;
  std::vector<std::array<SPropValue, 2>> values(kept.size());
  std::vector<unsigned char> storage(sizeof(SRowSet) + kept.size() * sizeof(SRow), 0);
  auto* rows = reinterpret_cast<SRowSet*>(storage.data());
  rows->cRows = static_cast<ULONG>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    values[i][0].ulPropTag = kRecipientName;
    values[i][0].Value.lpszW = kept[i].data();
    values[i][1].ulPropTag = kRecipientType;
    values[i][1].Value.l = 1;  // MAPI_TO
    rows->aRow[i] = {0, 2, values[i].data()};
  }
  return message.modifyRecipients(MODRECIP_ADD, rows);
}

// A folder and a new message in it, on the client connection; messages keep their
// recipients in the recipient table.
class MessageTreeFixture : public StoreConnectionFixture {
 protected:
  void SetUp() override {
    installMessageSeams(std::make_shared<RecipientHolderRows>(), nullptr);
    StoreConnectionFixture::SetUp();
    makeFolder(folderId, "Inbox");
    ASSERT_EQ(soft->openFolder(folderId, storeId, 0x1, folder.put()), S_OK);
    GUID id = messageId;
    ASSERT_EQ(folder->createMessage(&id, 0, 0, message.put()), S_OK);
  }
  void TearDown() override {
    message.reset();
    folder.reset();
    StoreConnectionFixture::TearDown();
    installMessageSeams({}, {});
  }

  // The saved message opened on a connection (read-only without 0x1).
  ComPtr<IDbMessage> openMessage(IAppConnection& connection, ULONG mode) {
    ComPtr<IDbMapiProps> object;
    EXPECT_EQ(connection.openObject(messageId, storeId, mode, object.put()), S_OK);
    ComPtr<IDbMessage> opened;
    if (object) {
      EXPECT_EQ(object.queryInterface(IID_IDbMessage, opened.putVoid()), S_OK);
    }
    return opened;
  }

  Guid folderId = testGuid(0x61);
  Guid messageId = testGuid(0x62);
  ComPtr<IDbFolder> folder;
  ComPtr<IDbMessage> message;
};

}  // namespace vesk::testing
