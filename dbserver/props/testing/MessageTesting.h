#pragma once
// Test support for the message property objects: an owner double that also grants the
// top-level message's write lock, a recording sink of sub-object notifications, a
// recording body conversion whose masks the test sets, a COM view of a property object,
// and a fixture that creates and opens messages on client and synchronizator
// connections with recipient rows written by plain SQL; their connections open the
// fixture's store and folders as views and list the fixture's stores.

#include <array>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comsupport/StreamUtils.h"
#include "comsupport/testing/DbMapiPropsDefaults.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/props/EmbeddedMessagePropsObject.h"
#include "dbserver/props/MessagePropsObject.h"
#include "dbserver/props/testing/PropsObjectTesting.h"
#include "dbserver/props/testing/RecipientRowsDouble.h"

namespace vesk::testing {

class MessageOwnerDouble : public ComObjectRoot, public DbMapiPropsDefaults, public RootWriteLock {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<MessageOwnerDouble, IDbMapiProps>()}; }
  HRESULT getProps(SPropTagArray*, _SPropValueArray**) override { return MAPI_E_NO_SUPPORT; }
  HRESULT acquire() override { return S_OK; }
  void release() override {}
};

// The notifications a sink was given: event type and, for recipients, the row id.
class SubobjectSinkDouble : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<SubobjectSinkDouble, IDbAdviseSink>()}; }
  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override {
    for (ULONG i = 0; i < notifications->count; ++i) events.push_back(notifications->notifications[i].ulEventType);
    if (notifications->count == 0) events.push_back(0);
    return S_OK;
  }
  std::vector<ULONG> events;
};

// An object that the connection opens: its reads go to the property object.
class PropsObjectView : public ComObjectRoot, public DbMapiPropsDefaults {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<PropsObjectView, IDbMapiProps>()}; }
  HRESULT getProps(SPropTagArray* tags, _SPropValueArray** out) override { return object->getProps(tags, out); }
  boost::shared_ptr<BasePropsObject> object;
};

// A consolidation that records what it is given and hands out the masks the test set;
// process writes fixed texts into the output streams it got.
struct ConsolidationRecord {
  int made = 0;
  std::uint32_t changed = 0xFFFFFFFF;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint32_t deleted = 0;
  std::string htmlIn;
  UINT codePage = 0;
  bool verified = false;
  std::wstring subject;
  bool processed = false;
};

class RecordingBodyConversion : public IBodyConversion {
 public:
  class Consolidation : public IBodiesConsolidation {
   public:
    explicit Consolidation(ConsolidationRecord& record) : record_(record) {}
    void setChangedTypes(std::uint32_t mask) override { record_.changed = mask; }
    std::uint32_t getSourceTypes() const override { return record_.source; }
    std::uint32_t getDestinationTypes() const override { return record_.destination; }
    std::uint32_t getDeleteTypes() const override { return record_.deleted; }
    void setPlainIn(IStream*) override {}
    void setHtmlIn(IStream* stream) override { record_.htmlIn = readAll(stream); }
    void setRtfIn(IStream*) override {}
    void setPlainOut(IStream* stream) override { plainOut_ = ComPtr<IStream>(stream); }
    void setHtmlOut(IStream*) override {}
    void setRtfOut(IStream* stream) override { rtfOut_ = ComPtr<IStream>(stream); }
    void setCodePage(UINT codePage) override { record_.codePage = codePage; }
    void setCodePageVerified(bool verified) override { record_.verified = verified; }
    void appendSubject(const std::wstring& subject) override { record_.subject += subject; }
    void process(const boost::shared_ptr<ILogger>&) override {
      record_.processed = true;
      if (plainOut_) streamUtils::writeString(plainOut_.get(), std::u16string(u"made plain"));
      if (rtfOut_) streamUtils::writeString(rtfOut_.get(), std::string("made rtf"));
    }

   private:
    static std::string readAll(IStream* stream) {
      std::string bytes;
      char buffer[256];
      ULONG read = 0;
      while (SUCCEEDED(stream->Read(buffer, sizeof(buffer), &read)) && read > 0) bytes.append(buffer, read);
      streamUtils::rewind(stream);
      return bytes;
    }
    ConsolidationRecord& record_;
    ComPtr<IStream> plainOut_;
    ComPtr<IStream> rtfOut_;
  };

  std::unique_ptr<IBodiesConsolidation> makeConsolidation() override {
    ++record.made;
    return std::make_unique<Consolidation>(record);
  }
  // "rtf:" and the HTML into the output; raises rtfFailure when it is set.
  void htmlToCompressedRtf(IStream* html, IStream* out, UINT codePage, bool,
                           const boost::shared_ptr<ILogger>&) override {
    ++rtfCalls;
    rtfCodePage = codePage;
    if (FAILED(rtfFailure)) raiseHResult(rtfFailure, __FILE__, __LINE__, "RecordingBodyConversion", L"refused");
    std::string bytes;
    char buffer[256];
    ULONG read = 0;
    while (SUCCEEDED(html->Read(buffer, sizeof(buffer), &read)) && read > 0) bytes.append(buffer, read);
    streamUtils::writeString(out, "rtf:" + bytes);
  }

  ConsolidationRecord record;
  int rtfCalls = 0;
  UINT rtfCodePage = 0;
  HRESULT rtfFailure = S_OK;
};

class MessageFixture : public PropsObjectFixture {
 protected:
  void SetUp() override {
    PropsObjectFixture::SetUp();
    ASSERT_EQ(ComObject<MessageOwnerDouble>::create(messageOwner_), S_OK);
  }

  template <class Object>
  void bind(Object& object, bool soft) {
    connections_.push_back(connection(soft));
    connections_.back()->stores = profileStores;
    connections_.back()->opener = [this, soft](const GUID& objectId, const GUID& store, IDbMapiProps** out) {
      return openView(soft, objectId, store, out);
    };
    object.init(messageOwner_.get(), connections_.back()->identity(), storeId, false,
                std::is_same_v<Object, EmbeddedMessagePropsObject> ? otEmbeddedMessage : otMessage);
    object.setRecipientRows(recipients);
    object.setBodyConversion(bodies);
  }

  // A message created in the folder (the fixture's one by default) and not saved yet.
  boost::shared_ptr<MessagePropsObject> newMessage(bool soft, const Guid& id) { return newMessage(soft, id, folderId); }
  boost::shared_ptr<MessagePropsObject> newMessage(bool soft, const Guid& id, const Guid& folder) {
    auto object = boost::make_shared<MessagePropsObject>(group->getGroupLock());
    bind(*object, soft);
    const auto transaction = object->getTransaction(TransactionKind::write);
    VersionedId objectId{id, transaction->dbProc_create_shadow_message(id, folder, otMessage), 0};
    object->setupNewMessage(objectId, folder, 0xF, *transaction);
    object->commitTransaction(*transaction);
    return object;
  }

  // A saved message opened; null (with lastRaised) when it may not be opened.
  boost::shared_ptr<MessagePropsObject> openMessage(bool soft, const Guid& id) {
    auto object = boost::make_shared<MessagePropsObject>(group->getGroupLock());
    bind(*object, soft);
    const auto transaction = object->getTransaction(TransactionKind::read);
    const ObjectLoadInfo row = object->loadObjectLoadInfo(id, *transaction);
    lastRaised = raisedBy([&] { object->setupExistingMessageFromDatabase(row, *transaction); });
    object->commitTransaction(*transaction);
    return lastRaised.hr == S_OK ? object : nullptr;
  }

  std::int64_t saveNewMessage(const Guid& id) {
    DbTransaction transaction(storeConnection(false));
    const std::int64_t version = saveMessage(transaction, id, folderId);
    transaction.commit();
    return version;
  }

  // Runs the work in a committed transaction of the object.
  void inTransaction(BasePropsObject& object, TransactionKind kind, const std::function<void(DbTransaction&)>& work) {
    const auto transaction = object.getTransaction(kind);
    work(*transaction);
    object.commitTransaction(*transaction);
  }

  std::vector<PropProblem> set(BasePropsObject& object, ValueArray& values, bool synchronizing = false) {
    SPropProblemArray* problems = nullptr;
    EXPECT_EQ(object.setProps(values.get(), &problems, synchronizing), S_OK);
    return problemsOf(problems);
  }

  std::u16string text(BasePropsObject& object, ULONG tag) {
    std::u16string value;
    const SPropValue read = readOne(object, tag, &value);
    return read.ulPropTag == tag ? value : u"<" + std::u16string(u"missing") + u">";
  }

  // The fixture's store (its id as both) or one of its folders as a view.
  HRESULT openView(bool soft, const GUID& objectId, const GUID& store, IDbMapiProps** out) {
    if (Guid(store) != storeId) return MAPI_E_NOT_FOUND;
    boost::shared_ptr<BasePropsObject> object;
    if (Guid(objectId) == storeId)
      object = openStore(soft);
    else
      object = openFolder(soft, objectId);
    if (!object) return lastRaised.hr;
    ComPtr<ComObject<PropsObjectView>> view;
    const HRESULT made = ComObject<PropsObjectView>::create(view);
    if (FAILED(made)) return made;
    view->object = object;
    return view.queryInterface(IID_IDbMapiProps, reinterpret_cast<void**>(out));
  }

  std::vector<GUID> profileStores{storeId};
  ComPtr<ComObject<MessageOwnerDouble>> messageOwner_;
  std::shared_ptr<RecipientRowsDouble> recipients = std::make_shared<RecipientRowsDouble>();
  std::shared_ptr<RecordingBodyConversion> bodies = std::make_shared<RecordingBodyConversion>();
};

}  // namespace vesk::testing
