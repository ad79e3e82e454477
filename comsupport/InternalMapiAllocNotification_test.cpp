/*
 * Checks the deep copies of notifications against a set that covers every event type the copier
 * accepts. Source and copy are both rendered as text and compared, and the rendered copy is also
 * checked for the root its blocks hang on. Other tests put a malformed notification among good
 * ones, or run the copy under failing allocations, and expect no live root afterwards. The tests
 * pick notifications from the set by position, so its order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/testing/MapiText.h"
#include "comsupport/testing/SampleValues.h"
#include "comsupport/testing/TrackingAllocator.h"

namespace {

using namespace InternalMapiAlloc;
using vesk::testing::expectCleanOnEveryFailure;
using vesk::testing::expectKeptIn;
using vesk::testing::MapiText;
using vesk::testing::SampleValues;
using vesk::testing::textOf;
using vesk::testing::TrackingAllocator;

// The fixture owns all the data that the sample notifications point to, so they are valid only
// while it lives.
class NotificationCopy : public vesk::testing::MapiMemoryTest {
 protected:
  NotificationCopy() {
    // Multiples of 7 cut to a byte differ for all 48 positions (37 * 7 = 259 becomes 3), so
    // identifiers taken at different offsets have different bytes and a mix-up of fields can be
    // noticed.
    for (BYTE i = 0; i < sizeof id; ++i) id[i] = static_cast<BYTE>(i * 7);
    tags->cValues = 2;
    tags->aulPropTag[0] = PR_ENTRYID;
    tags->aulPropTag[1] = PR_ACCESS;
  }

  // An identifier that starts offset bytes into id. Offset plus length must stay within 48; the
  // furthest use is 40 bytes from offset 4, which ends at 44.
  ENTRYID* entry(std::size_t offset = 0) { return reinterpret_cast<ENTRYID*>(id + offset); }

  // One notification of every form, object events with every event code.
  std::vector<NOTIFICATION> everyForm() {
    // Positions in the result: 0 critical error, 1 wide new mail, 2 narrow new mail, 3 to 8 the
    // object events, 9 a sparse object event, 10 table, 11 status object, 12 extended. Adding a
    // form in the middle shifts the indexes used by the tests below.
    std::vector<NOTIFICATION> all;
    NOTIFICATION n{};
    n.ulEventType = fnevCriticalError;
    n.info.err = ERROR_NOTIFICATION{24, entry(), MAPI_E_NOT_FOUND, MAPI_UNICODE, &error};
    all.push_back(n);

    n = NOTIFICATION{};
    n.ulEventType = fnevNewMail;
    n.info.newmail =
        NEWMAIL_NOTIFICATION{40, entry(), 40, entry(4), MAPI_UNICODE, reinterpret_cast<LPSTR>(wideClass), 0x11};
    all.push_back(n);
    // The same mail again with the Unicode flag cleared, so that the narrow branch of the class
    // copy runs too.
    n.info.newmail.ulFlags = 0;
    n.info.newmail.lpszMessageClass = narrowClass;
    all.push_back(n);

    for (ULONG event : {fnevObjectCreated, fnevObjectDeleted, fnevObjectModified, fnevObjectMoved, fnevObjectCopied,
                        fnevSearchComplete}) {
      n = NOTIFICATION{};
      n.ulEventType = event;
      n.info.obj = OBJECT_NOTIFICATION{40, entry(), MAPI_MESSAGE, 40, entry(1), 40, entry(2), 0, nullptr, tags};
      all.push_back(n);
    }
    // The event type is still fnevSearchComplete from the loop's last round. This one has no
    // parent, no old identifiers and no tag array, which are legal gaps.
    n.info.obj = OBJECT_NOTIFICATION{40, entry(), MAPI_FOLDER, 0, nullptr, 0, nullptr, 0, nullptr, nullptr};
    all.push_back(n);

    n = NOTIFICATION{};
    n.ulEventType = fnevTableModified;
    n.info.tab.ulTableEvent = TABLE_ROW_ADDED;
    n.info.tab.hResult = S_OK;
    n.info.tab.propIndex = samples.all()[16];
    n.info.tab.propPrior = samples.all()[17];
    n.info.tab.row = SRow{0, 5, samples.all().data() + 24};
    all.push_back(n);

    n = NOTIFICATION{};
    n.ulEventType = fnevStatusObjectModified;
    n.info.statobj = STATUS_OBJECT_NOTIFICATION{44, entry(), 3, samples.all().data() + 13};
    all.push_back(n);

    n = NOTIFICATION{};
    n.ulEventType = fnevExtended;
    n.info.ext = EXTENDED_NOTIFICATION{0x1234, 6, id};
    all.push_back(n);
    return all;
  }

  SampleValues samples;
  BYTE id[48];
  // Storage for a count and two tags, reached through tags as an SPropTagArray. It is declared
  // before tags because the constructor body writes through that pointer.
  struct {
    ULONG cValues;
    ULONG aulPropTag[2];
  } tagStorage;
  SPropTagArray* const tags = reinterpret_cast<SPropTagArray*>(&tagStorage);
  char16_t errorText[12] = u"quota full";
  MAPIERROR error{0, errorText, nullptr, 42, 7};
  char16_t wideClass[9] = u"IPM.Note";
  char narrowClass[13] = "IPM.Schedule";
};

TEST_F(NotificationCopy, ArrayCopiesEveryFormIntoTheRecordChain) {
  // Each stamp is unique, for example 0x1000003 for the notification at index 3, so a stamp copied
  // from the wrong element would show.
  std::vector<NOTIFICATION> sources = everyForm();
  // The sequence stamp travels with each notification.
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i].ulAlignPad = 0x1000000u + static_cast<ULONG>(i);
  const _NOTIFICATION_ARRAY source{static_cast<ULONG>(sources.size()), sources.data()};
  _NOTIFICATION_ARRAY* copy = nullptr;
  copyNotificationArray(&source, &copy, alloc);
  ASSERT_EQ(copy->count, source.count);
  // Two roots are the header and the record block; identifiers, strings and values must be linked
  // and add none.
  EXPECT_EQ(TrackingAllocator::liveRoots(), 2u);
  for (ULONG i = 0; i < copy->count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copy->notifications[i].ulAlignPad, sources[i].ulAlignPad);
    const MapiText copied = textOf(copy->notifications[i], &MapiText::notification);
    EXPECT_EQ(copied.text, textOf(sources[i], &MapiText::notification).text);
    expectKeptIn(copied, {copy->notifications});
  }
  EXPECT_EQ(freeTwoRootArray(copy, alloc.freeBuffer), S_OK);

  // Zero notifications still give a header of their own, with a null record pointer, and it is
  // freed in the same way as a full array.
  const _NOTIFICATION_ARRAY none{0, nullptr};
  copyNotificationArray(&none, &copy, alloc);
  EXPECT_EQ(copy->count, 0u);
  EXPECT_EQ(copy->notifications, nullptr);
  EXPECT_EQ(freeTwoRootArray(copy, alloc.freeBuffer), S_OK);
}

TEST_F(NotificationCopy, WithoutAParentTheRecordHoldsTheData) {
  // The wide new mail carries two identifiers and a string, so there are several blocks that must
  // hang on the record.
  const NOTIFICATION source = everyForm()[1];
  NOTIFICATION* record = nullptr;
  allocNotification(&record, nullptr, alloc);
  copyNotification(&source, record, nullptr, alloc);
  expectKeptIn(textOf(*record, &MapiText::notification), {record});
  EXPECT_EQ(alloc.freeBuffer(record), S_OK);
}

TEST_F(NotificationCopy, RefusesMalformedNotifications) {
  // All six start as the object event at index 3; bad[0] and bad[2] change one field of it, the
  // others are replaced by the form whose fault they need.
  std::vector<NOTIFICATION> bad(6, everyForm()[3]);
  // No case of the copier's switch matches this event type.
  bad[0].ulEventType = 0x400;
  bad[1] = everyForm()[0];
  bad[1].info.err.lpMAPIError = nullptr;
  bad[2].info.obj.cbParentID = 4;  // identifiers shorter than 5 bytes
  bad[3] = everyForm()[2];
  bad[3].info.newmail.lpszMessageClass = nullptr;
  bad[4] = everyForm().back();
  bad[4].info.ext.pbEventParameters = nullptr;
  bad[5] = everyForm()[11];
  bad[5].info.statobj.lpPropVals = nullptr;
  for (NOTIFICATION& fault : bad) {
    SCOPED_TRACE(fault.ulEventType);
    std::vector<NOTIFICATION> sources = everyForm();
    // Four good notifications come before the fault, so blocks exist already when the refusal
    // comes and the cleanup has something to release.
    sources.insert(sources.begin() + 4, fault);
    const _NOTIFICATION_ARRAY source{static_cast<ULONG>(sources.size()), sources.data()};
    _NOTIFICATION_ARRAY* copy = nullptr;
    try {
      copyNotificationArray(&source, &copy, alloc);
      ADD_FAILURE() << "not refused";
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    }
    // The output pointer is assigned after the last element, so a refusal must leave it null.
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(TrackingAllocator::liveRoots(), 0u);
  }
  // This is caught by the entry check, so the message names the array function; a fault inside an
  // element is reported under another name.
  const _NOTIFICATION_ARRAY missing{2, nullptr};
  _NOTIFICATION_ARRAY* copy = nullptr;
  try {
    copyNotificationArray(&missing, &copy, alloc);
    ADD_FAILURE() << "not refused";
  } catch (const HResultException& e) {
    EXPECT_NE(std::wstring(e.message()).find(L"InternalMapiAlloc::copyNotificationArray"), std::wstring::npos);
  }
}

TEST_F(NotificationCopy, FailedAllocationsLeaveNoRootBehind) {
  std::vector<NOTIFICATION> sources = everyForm();
  const _NOTIFICATION_ARRAY source{static_cast<ULONG>(sources.size()), sources.data()};
  expectCleanOnEveryFailure([&] {
    // On a run where no allocation fails the holder takes the finished copy and releases both
    // roots when the action ends.
    MapiArrayHolder<_NOTIFICATION_ARRAY> copy(alloc.freeBuffer);
    copyNotificationArray(&source, copy.out(), alloc);
  });
}

}  // namespace
