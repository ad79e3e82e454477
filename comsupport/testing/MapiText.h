/*
 * Walks a structure depth first and appends to a text and a pointer list in the same pass. The
 * small writers (pointer, number, bytes, string, entryId) produce the output, and the functions
 * for values, rows, restrictions and notifications call them and each other for nested parts.
 * textOf starts the walk with the function that fits the structure. The object only accumulates,
 * so comparing two structures takes a fresh one for each.
 */
#pragma once
// Test helper: a MAPI structure written out as text (every value, string and byte it
// reaches, pointers only as present or null), and the list of the pointers followed
// on the way. Two structures with equal text hold the same data; the pointer list
// shows where a copy keeps it.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/MapiStructs.h"

namespace vesk::testing {

struct MapiText {
  std::string text;
  std::vector<const void*> pointers;

  void pointer(const void* p) {
    // Null pointers are not recorded, so a check of the list need not allow for them. The mark "@"
    // has no space after it because the data pointed to follows directly.
    if (p != nullptr) pointers.push_back(p);
    text += p != nullptr ? "@" : "null ";
  }
  void number(unsigned long long value) { text += std::to_string(value) + ' '; }
  // Writes two hex digits for each byte: the bytes 0, 1 and 0xFE become "@0001fe ". A size of 0
  // with a pointer gives "@ ", which differs from "null ".
  void bytes(const void* p, std::size_t size) {
    pointer(p);
    if (p == nullptr) return;
    char hex[3];
    for (std::size_t i = 0; i < size; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(p)[i]);
      text += hex;
    }
    text += ' ';
  }
  void string(const char* s) {
    pointer(s);
    if (s != nullptr) text += std::string("'") + s + "' ";
  }
  void string(const char16_t* s) {
    pointer(s);
    if (s == nullptr) return;
    text += "u'";
    // Code units are written as decimal numbers, which keeps the text plain chars: u"x" becomes
    // "@u'120 ' ".
    for (; *s != 0; ++s) number(*s);
    text += "' ";
  }
  // The length is written even when the id is null, so a copy that dropped the bytes but kept the
  // length still differs from its source.
  void entryId(ULONG cb, const ENTRYID* id) {
    number(cb);
    bytes(id, id != nullptr ? cb : 0);
  }

  void value(const SPropValue& v) {
    number(v.ulPropTag);
    const _PV& x = v.Value;
    // The multi-value structures all begin with a count, followed by a pointer at the next
    // pointer-aligned offset, so one read of each serves every element type. Both are read for
    // single values too, but used only in the PT_MV cases.
    const ULONG count = x.MVl.cValues;
    const void* array = nullptr;
    std::memcpy(&array, reinterpret_cast<const char*>(&x) + sizeof(void*), sizeof array);
    switch (PROP_TYPE(v.ulPropTag)) {
      case PT_STRING8: string(x.lpszA); break;
      case PT_UNICODE: string(x.lpszW); break;
      case PT_CLSID: bytes(x.lpguid, sizeof(GUID)); break;
      case PT_BINARY:
        number(x.bin.cb);
        bytes(x.bin.lpb, x.bin.cb);
        break;
      // The ull factor makes the product 64 bits wide; in a ULONG, a count of 0x80000000 times 2
      // would wrap to 0.
      case PT_MV_I2: number(count), bytes(array, 2ull * count); break;
      case PT_MV_LONG:
      case PT_MV_R4: number(count), bytes(array, 4ull * count); break;
      case PT_MV_DOUBLE:
      case PT_MV_CURRENCY:
      case PT_MV_APPTIME:
      case PT_MV_I8:
      case PT_MV_SYSTIME: number(count), bytes(array, 8ull * count); break;
      case PT_MV_CLSID: number(count), bytes(array, 16ull * count); break;
      // A copy may hold an empty array where the source had none.
      case PT_MV_STRING8:
        // For two strings "a" and "bc" this case writes "2 @@'a' @'bc' ": one mark for the array
        // and one for each string. The array must be there when the count is not 0.
        number(count), pointer(count != 0 ? array : nullptr);
        for (ULONG i = 0; i < count; ++i) string(x.MVszA.lppszA[i]);
        break;
      case PT_MV_UNICODE:
        number(count), pointer(count != 0 ? array : nullptr);
        for (ULONG i = 0; i < count; ++i) string(x.MVszW.lppszW[i]);
        break;
      case PT_MV_BINARY:
        // Here an empty array does keep its mark, so null and non-null arrays with a count of 0
        // give different text.
        number(count), pointer(array);
        for (ULONG i = 0; i < count; ++i) number(x.MVbin.lpbin[i].cb), bytes(x.MVbin.lpbin[i].lpb, x.MVbin.lpbin[i].cb);
        break;
      // All eight bytes of the value are written, so those beyond a shorter type, such as the last
      // six of a PT_I2, take part in the comparison.
      default: bytes(&x, 8), pointers.pop_back();  // the value itself, not a pointer
    }
  }
  void values(const SPropValue* v, ULONG count) {
    number(count);
    pointer(v);
    // A null array still shows its count, but none of its entries are read.
    for (ULONG i = 0; v != nullptr && i < count; ++i) value(v[i]);
  }
  void row(const SRow& r) { values(r.lpProps, r.cValues); }

  void restriction(const SRestriction& r) {
    number(r.rt);
    switch (r.rt) {
      case RES_AND:
      case RES_OR:
        number(r.res.resAnd.cRes), pointer(r.res.resAnd.lpRes);
        for (ULONG i = 0; r.res.resAnd.lpRes != nullptr && i < r.res.resAnd.cRes; ++i) {
          restriction(r.res.resAnd.lpRes[i]);
        }
        break;
      case RES_NOT: inner(r.res.resNot.lpRes), number(r.res.resNot.ulReserved); break;
      case RES_SUBRESTRICTION: inner(r.res.resSub.lpRes), number(r.res.resSub.ulSubObject); break;
      case RES_COUNT: inner(r.res.resCount.lpRes), number(r.res.resCount.ulCount); break;
      case RES_CONTENT:
        number(r.res.resContent.ulFuzzyLevel), number(r.res.resContent.ulPropTag);
        values(r.res.resContent.lpProp, 1);
        break;
      case RES_PROPERTY:
        number(r.res.resProperty.relop), number(r.res.resProperty.ulPropTag);
        values(r.res.resProperty.lpProp, 1);
        break;
      case RES_COMMENT:
      case RES_ANNOTATION:
        inner(r.res.resComment.lpRes);
        values(r.res.resComment.lpProp, r.res.resComment.cValues);
        break;
      // The remaining kinds, such as bit mask, size and property comparison, hold three ULONGs in
      // the same places as the exist restriction, so its fields read them all.
      default: number(r.res.resExist.ulReserved1), number(r.res.resExist.ulPropTag), number(r.res.resExist.ulReserved2);
    }
  }
  void inner(const SRestriction* r) {
    pointer(r);
    if (r != nullptr) restriction(*r);
  }

  void notification(const NOTIFICATION& n) {
    number(n.ulEventType);
    switch (n.ulEventType) {
      case fnevCriticalError: {
        const ERROR_NOTIFICATION& e = n.info.err;
        // The cast keeps a negative code to its 32 bits: 0x8007000E is written as 2147942414,
        // without sign extension.
        entryId(e.cbEntryID, e.lpEntryID), number(static_cast<ULONG>(e.scode)), number(e.ulFlags);
        pointer(e.lpMAPIError);
        if (e.lpMAPIError != nullptr) {
          const MAPIERROR& m = *e.lpMAPIError;
          number(m.ulVersion), string(m.lpszError), string(m.lpszComponent), number(m.ulLowLevelError),
              number(m.ulContext);
        }
        break;
      }
      case fnevNewMail: {
        const NEWMAIL_NOTIFICATION& m = n.info.newmail;
        entryId(m.cbEntryID, m.lpEntryID), entryId(m.cbParentID, m.lpParentID), number(m.ulFlags);
        // The field is declared as a narrow string, and only this flag tells that it holds UTF-16.
        if ((m.ulFlags & MAPI_UNICODE) != 0) {
          string(reinterpret_cast<const char16_t*>(m.lpszMessageClass));
        } else {
          string(m.lpszMessageClass);
        }
        number(m.ulMessageFlags);
        break;
      }
      case fnevTableModified: {
        const TABLE_NOTIFICATION& t = n.info.tab;
        number(t.ulTableEvent), number(static_cast<ULONG>(t.hResult)), value(t.propIndex), value(t.propPrior);
        row(t.row);
        break;
      }
      case fnevStatusObjectModified:
        entryId(n.info.statobj.cbEntryID, n.info.statobj.lpEntryID);
        values(n.info.statobj.lpPropVals, n.info.statobj.cValues);
        break;
      case fnevExtended:
        number(n.info.ext.ulEvent), number(n.info.ext.cb), bytes(n.info.ext.pbEventParameters, n.info.ext.cb);
        break;
      default: {
        const OBJECT_NOTIFICATION& o = n.info.obj;
        entryId(o.cbEntryID, o.lpEntryID), number(o.ulObjType), entryId(o.cbParentID, o.lpParentID);
        entryId(o.cbOldID, o.lpOldID), entryId(o.cbOldParentID, o.lpOldParentID);
        pointer(o.lpPropTagArray);
        // The array is listed twice, once for its start and once for its tags. The number of tags
        // shows only in the length of the hex text, eight digits for each.
        if (o.lpPropTagArray != nullptr) bytes(o.lpPropTagArray->aulPropTag, 4ull * o.lpPropTagArray->cValues);
      }
    }
  }
};

template <class T>
MapiText textOf(const T& structure, void (MapiText::*describe)(const T&)) {
  MapiText text;
  (text.*describe)(structure);
  return text;
}

}  // namespace vesk::testing
