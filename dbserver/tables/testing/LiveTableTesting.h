#pragma once
// Test support for live tables over a real store: the message seams installed, an inbox
// and another folder opened through a client connection, messages made and changed
// through the real folder and message objects, and contents tables of the inbox with
// the columns and order a test asks for.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/AttachmentTesting.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/tables/IDbTable.h"
#include "dbserver/tables/testing/ClientTableModel.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace tablesTesting {

inline constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG kImportance = PROP_TAG(PT_LONG, 0x0017);
inline constexpr ULONG kDelivery = PROP_TAG(PT_SYSTIME, 0x0E06);
inline constexpr ULONG kFlags = PROP_TAG(PT_LONG, 0x0E07);
inline constexpr ULONG kKeywords = PROP_TAG(PT_MV_UNICODE, 0x6701);
inline constexpr ULONG kDisplayName = PROP_TAG(PT_UNICODE, 0x3001);
inline constexpr ULONG kKeepOpen = 0x2;
inline constexpr ULONG kClearReadFlag = 0x4;

// The words of a sort order set: the count of sorts, categories and expanded
// categories, then tag and order pairs.
inline std::vector<ULONG> sortWords(const std::vector<ULONG>& sort, ULONG categories, ULONG expanded) {
  std::vector<ULONG> words = {static_cast<ULONG>(sort.size() / 2), categories, expanded};
  words.insert(words.end(), sort.begin(), sort.end());
  return words;
}

class LiveTableFixture : public vesk::testing::TableStoreFixture {
 protected:
  void SetUp() override {
    TableStoreFixture::SetUp();
    ::installMessageSeams(std::make_shared<RecipientHolderRows>(), bodies);
    ASSERT_EQ(soft->openFolder(folderGuid, storeId, 0x1, inbox.put()), S_OK);
    ASSERT_EQ(soft->openFolder(otherGuid, storeId, 0x1, other.put()), S_OK);
  }
  void TearDown() override {
    inbox.reset();
    other.reset();
    ::installMessageSeams({}, {});
    TableStoreFixture::TearDown();
  }

  static void setValues(IDbMessage& message, std::u16string subject, LONG importance, std::uint64_t delivery) {
    SPropValue values[3]{};
    values[0].ulPropTag = kSubject;
    values[0].Value.lpszW = subject.data();
    values[1].ulPropTag = kImportance;
    values[1].Value.l = importance;
    values[2].ulPropTag = kDelivery;
    values[2].Value.ft.dwLowDateTime = static_cast<ULONG>(delivery);
    values[2].Value.ft.dwHighDateTime = static_cast<ULONG>(delivery >> 32);
    _SPropValueArray array{3, values};
    ASSERT_EQ(message.setProps(&array, nullptr), S_OK);
    ASSERT_EQ(message.saveChanges(kKeepOpen), S_OK);
  }
  // Sets one property of the message and saves it.
  static void setValue(IDbMessage& message, SPropValue value) {
    _SPropValueArray array{1, &value};
    ASSERT_EQ(message.setProps(&array, nullptr), S_OK);
    ASSERT_EQ(message.saveChanges(kKeepOpen), S_OK);
  }
  // Gives the message these keywords (none deletes the property).
  static void setKeywords(IDbMessage& message, std::vector<std::u16string> words) {
    if (words.empty()) {
      TagList tags({kKeywords});
      ASSERT_EQ(message.deleteProps(tags.get(), nullptr), S_OK);
      ASSERT_EQ(message.saveChanges(kKeepOpen), S_OK);
      return;
    }
    std::vector<LPWSTR> pointers;
    for (std::u16string& word : words) pointers.push_back(word.data());
    SPropValue value{};
    value.ulPropTag = kKeywords;
    value.Value.MVszW.cValues = static_cast<ULONG>(pointers.size());
    value.Value.MVszW.lppszW = pointers.data();
    setValue(message, value);
  }
  Guid create(IDbFolder& folder, const std::u16string& subject, LONG importance, std::uint64_t delivery,
              int associated = 0) {
    ComPtr<IDbMessage> message;
    EXPECT_EQ(folder.createMessage(nullptr, associated, 0, message.put()), S_OK);
    if (!message) return Guid();
    setValues(*message, subject, importance, delivery);
    GUID id{};
    EXPECT_EQ(message->getId(&id), S_OK);
    return Guid(id);
  }
  ComPtr<IDbMessage> open(const Guid& id) {
    ComPtr<IDbMapiProps> object;
    const HRESULT hr = store->openEntry(id, 0x1, object.put());
    const std::wstring error = vesk::testing::lastErrorText(*store, hr);
    EXPECT_EQ(hr, S_OK) << std::string(error.begin(), error.end());
    ComPtr<IDbMessage> message;
    if (object) {
      EXPECT_EQ(object->QueryInterface(IID_IDbMessage, message.putVoid()), S_OK);
    }
    return message;
  }
  // A table with the columns (the instance key first) in the order given.
  static void shape(IDbTable& table, const std::vector<ULONG>& columns, const std::vector<ULONG>& sort,
                    ULONG categories, ULONG expanded) {
    TagList tags(columns);
    HRESULT hr = table.setColumns(tags.get(), 0);
    EXPECT_EQ(hr, S_OK) << tableErrorText(table, hr);
    std::vector<ULONG> words = sortWords(sort, categories, expanded);
    hr = table.sortTable(reinterpret_cast<SSortOrderSet*>(words.data()), 0);
    EXPECT_EQ(hr, S_OK) << tableErrorText(table, hr);
  }
  // The inbox's contents table with the columns the change tests read.
  ComPtr<IDbTable> liveTable(const std::vector<ULONG>& sort, ULONG categories, ULONG expanded) {
    ComPtr<IDbTable> table;
    EXPECT_EQ(inbox->getContentsTable(0, table.put()), S_OK);
    if (table) {
      shape(*table, {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kSubject, kImportance, kDelivery, kFlags}, sort,
            categories, expanded);
    }
    return table;
  }

  std::shared_ptr<vesk::testing::RecordingBodyConversion> bodies =
      std::make_shared<vesk::testing::RecordingBodyConversion>();
  vesk::testing::ScopedAttachmentMaker attachments;
  ComPtr<IDbFolder> inbox;
  ComPtr<IDbFolder> other;
};

}  // namespace tablesTesting
