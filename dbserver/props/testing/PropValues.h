#pragma once
// Test support for property values: a MAPI allocation chain whose root frees everything
// the values allocated, the property types with a sample value per element, and a setter
// call for each type.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/db/QueryParam.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {

// One task-memory chain: the values of a test live in it and go with its root.
class MapiChain {
 public:
  MapiChain() : root_(MapiAlloc::taskMemoryFunctions().freeBuffer) {
    EXPECT_EQ(MapiAlloc::taskMemoryFunctions().allocateBuffer(8, root_.out()), S_OK);
  }
  void* get() const noexcept { return root_.get(); }

 private:
  MapiBufferHolder<void> root_;
};

inline constexpr ULONG kScalarTypes[] = {PT_I2, PT_LONG,    PT_R4,      PT_DOUBLE,  PT_CURRENCY, PT_APPTIME, PT_BOOLEAN,
                                         PT_I8, PT_STRING8, PT_UNICODE, PT_SYSTIME, PT_CLSID,    PT_BINARY};
inline constexpr ULONG kMultiTypes[] = {PT_MV_I2,       PT_MV_LONG,    PT_MV_R4,    PT_MV_DOUBLE,
                                        PT_MV_CURRENCY, PT_MV_APPTIME, PT_MV_I8,    PT_MV_STRING8,
                                        PT_MV_UNICODE,  PT_MV_SYSTIME, PT_MV_CLSID, PT_MV_BINARY};

inline constexpr USHORT kRowFlags = 1;

inline ULONG tagOf(ULONG type, ULONG id = 0x6001) { return PROP_TAG(type, id); }

inline const GUID kSampleGuid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// Element i of a value of the type, as the cache parameter it becomes. Narrow text is
// what code page 1252 holds; wide text has characters it lacks.
inline QueryParam sampleValue(ULONG type, int i) {
  QueryParam param;
  const std::u16string digit(1, static_cast<char16_t>(u'0' + i % 10));
  switch (type & ~MV_FLAG) {
    case PT_I2: param.setNumber(std::int32_t{-3 + 1000 * i}); break;
    case PT_LONG: param.setNumber(std::int32_t{-100000 * (i + 1)}); break;
    case PT_R4: param.setDouble(0.5 + i); break;
    case PT_DOUBLE:
    case PT_APPTIME: param.setDouble(1.25 + 1e10 * i); break;
    case PT_CURRENCY:
    case PT_I8: param.setNumber(std::int64_t{-(std::int64_t{1} << 40) - i}); break;
    case PT_SYSTIME: param.setNumber(std::int64_t{0x01D9ABCD12345678 + i}); break;
    case PT_BOOLEAN: param.setBoolean(1); break;
    case PT_STRING8: param.setString(u"\u00C4\u00E9 \u00F1 \u20AC" + digit); break;
    case PT_UNICODE: param.setString(u"\u03A9\U0001F600 Gr\u00FC\u00DFe " + digit); break;
    case PT_CLSID: {
      GUID guid = kSampleGuid;
      guid.Data4[7] = static_cast<BYTE>(i);
      param.setGuid(guid);
      break;
    }
    case PT_BINARY: param.setBytes(i == 1 ? std::string() : std::string("\0\xFF\x80", 3) + std::string(i, 'b'), true);
  }
  return param;
}

// The setter of the tag's type with the value, as a reader of the database calls it.
inline HRESULT setValue(PropTransferFormat& record, void* parent, ULONG tag, const QueryParam& value,
                        bool clear = false) {
  switch (PROP_TYPE(tag) & 0xCFFF) {
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME:
    case PT_BOOLEAN: return record.setNumeric(parent, tag, value.getNumber(), clear, kRowFlags);
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME: return record.setDouble(parent, tag, value.getDouble(), clear, kRowFlags);
    case PT_STRING8:
    case PT_UNICODE: return record.setString(parent, tag, std::u16string_view(value.getWString()), clear, 0, kRowFlags);
    case PT_CLSID: return record.setGuid(parent, tag, value.getGuid(), clear, kRowFlags);
    case PT_BINARY: return record.setBinary(parent, tag, value.getString(), clear, 0, kRowFlags);
    default: return E_NOTIMPL;
  }
}

// A value of the type with `count` elements (one for single-valued types).
inline PropTransferFormat sampleRecord(ULONG type, void* parent, int count = 3) {
  PropTransferFormat record;
  const int elements = (type & MV_FLAG) != 0 ? count : 1;
  for (int i = 0; i < elements; ++i) EXPECT_EQ(setValue(record, parent, tagOf(type), sampleValue(type, i)), S_OK);
  return record;
}

// Element i of the record as a cache parameter.
inline QueryParam elementOf(const PropTransferFormat& record, ULONG i) {
  QueryParam param;
  EXPECT_EQ(record.toQueryParam(param, i), S_OK);
  return param;
}

}  // namespace vesk::testing
