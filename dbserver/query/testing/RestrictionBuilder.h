/*
 * Builds SPropValue and SRestriction trees bottom-up: leaf calls make a record, and wrapping calls
 * take the returned pointer. Each record is appended to a deque and handed out by address, which
 * stays valid because a deque does not move its elements when it grows at the end. Text, bytes,
 * GUIDs and lists go into deques of their own, with the records pointing into them. The
 * single-child wrappers keep the child's pointer, while andOf and orOf copy their children into
 * one contiguous array.
 */
#pragma once
// Test support: MAPI restrictions built in place. The builder owns every record, value
// and text it hands out; they live as long as the builder.

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiStructs.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class RestrictionBuilder {
 public:
  // Numbers of every numeric type; the value is converted to the tag's type.
  SPropValue* num(ULONG tag, std::int64_t value) {
    SPropValue& v = newValue(tag);
    switch (PROP_TYPE(tag)) {
      // Narrowing keeps the low bits, so 65537 under a PT_I2 tag is stored as 1.
      case PT_I2: v.Value.i = static_cast<SHORT>(value); break;
      case PT_BOOLEAN: v.Value.b = static_cast<USHORT>(value); break;
      case PT_CURRENCY: v.Value.cur.int64 = value; break;
      case PT_I8: v.Value.li.QuadPart = value; break;
      case PT_SYSTIME: v.Value.ft = int64ToFileTime(value); break;
      default: v.Value.l = static_cast<LONG>(value);
    }
    return &v;
  }
  SPropValue* real(ULONG tag, double value) {
    SPropValue& v = newValue(tag);
    // Only PT_R4 is narrowed to float; any other tag type, PT_APPTIME included, is written as a
    // double.
    if (PROP_TYPE(tag) == PT_R4)
      v.Value.flt = static_cast<float>(value);
    else
      v.Value.dbl = value;
    return &v;
  }
  // UTF-8 text as PT_UNICODE, or as ANSI bytes for a PT_STRING8 tag.
  SPropValue* str(ULONG tag, const std::string& utf8) {
    SPropValue& v = newValue(tag);
    if (PROP_TYPE(tag) == PT_STRING8) {
      // The string is stored before its address is taken, since a short string keeps its
      // characters inside the object itself. Text that the ANSI code page conversion rejects is
      // stored as its UTF-8 bytes.
      narrow_.push_back(utf16ToCodePage(CP_ACP, utf::utf8ToUtf16(utf8)).value_or(utf8));
      v.Value.lpszA = narrow_.back().data();
    } else {
      wide_.push_back(utf::utf8ToUtf16(utf8));
      v.Value.lpszW = wide_.back().data();
    }
    return &v;
  }
  SPropValue* bin(ULONG tag, const std::string& bytes) {
    SPropValue& v = newValue(tag);
    narrow_.push_back(bytes);
    // The length travels in cb, so zero bytes inside the data are kept.
    v.Value.bin.cb = static_cast<ULONG>(bytes.size());
    v.Value.bin.lpb = reinterpret_cast<LPBYTE>(narrow_.back().data());
    return &v;
  }
  SPropValue* guid(ULONG tag, const GUID& value) {
    SPropValue& v = newValue(tag);
    guids_.push_back(value);
    v.Value.lpguid = &guids_.back();
    return &v;
  }
  SPropValue* mvLong(ULONG tag, const std::vector<LONG>& values) {
    SPropValue& v = newValue(tag);
    longs_.push_back(values);
    v.Value.MVl.cValues = static_cast<ULONG>(values.size());
    v.Value.MVl.lpl = longs_.back().data();
    return &v;
  }
  SPropValue* mvText(ULONG tag, const std::vector<std::string>& values) {
    SPropValue& v = newValue(tag);
    // The pointer array may reallocate while it fills, so its address is taken only after the
    // loop. The texts it points to stay put in wide_.
    pointers_.emplace_back();
    for (const std::string& text : values) {
      wide_.push_back(utf::utf8ToUtf16(text));
      pointers_.back().push_back(wide_.back().data());
    }
    v.Value.MVszW.cValues = static_cast<ULONG>(values.size());
    v.Value.MVszW.lppszW = pointers_.back().data();
    return &v;
  }

  SRestriction* prop(ULONG relop, ULONG tag, SPropValue* value) {
    SRestriction& r = newRestriction(RES_PROPERTY);
    // The restriction's tag names the property to test, while the value's own tag says how the
    // value is read; the two may differ in type.
    r.res.resProperty = {relop, tag, value};
    return &r;
  }
  SRestriction* content(ULONG fuzzy, ULONG tag, SPropValue* value) {
    SRestriction& r = newRestriction(RES_CONTENT);
    r.res.resContent = {fuzzy, tag, value};
    return &r;
  }
  SRestriction* compare(ULONG relop, ULONG tag1, ULONG tag2) {
    SRestriction& r = newRestriction(RES_COMPAREPROPS);
    r.res.resCompareProps = {relop, tag1, tag2};
    return &r;
  }
  SRestriction* bitmask(ULONG relBMR, ULONG tag, ULONG mask) {
    SRestriction& r = newRestriction(RES_BITMASK);
    r.res.resBitMask = {relBMR, tag, mask};
    return &r;
  }
  SRestriction* size(ULONG relop, ULONG tag, ULONG cb) {
    SRestriction& r = newRestriction(RES_SIZE);
    r.res.resSize = {relop, tag, cb};
    return &r;
  }
  SRestriction* exist(ULONG tag) {
    SRestriction& r = newRestriction(RES_EXIST);
    // The zeros fill the reserved members on either side of the tag.
    r.res.resExist = {0, tag, 0};
    return &r;
  }
  SRestriction* notOf(SRestriction* child) {
    SRestriction& r = newRestriction(RES_NOT);
    r.res.resNot = {0, child};
    return &r;
  }
  SRestriction* sub(ULONG object, SRestriction* child) {
    SRestriction& r = newRestriction(RES_SUBRESTRICTION);
    r.res.resSub = {object, child};
    return &r;
  }
  SRestriction* count(ULONG limit, SRestriction* child) {
    SRestriction& r = newRestriction(RES_COUNT);
    r.res.resCount = {limit, child};
    return &r;
  }
  SRestriction* comment(SRestriction* child) {
    SRestriction& r = newRestriction(RES_COMMENT);
    // Zero and null mean that no comment properties are attached.
    r.res.resComment = {0, child, nullptr};
    return &r;
  }
  SRestriction* annotation(SRestriction* child) {
    SRestriction& r = newRestriction(RES_ANNOTATION);
    r.res.resAnnotation = {0, child, nullptr};
    return &r;
  }
  SRestriction* andOf(std::initializer_list<SRestriction*> children) { return connective(RES_AND, children); }
  SRestriction* orOf(std::initializer_list<SRestriction*> children) { return connective(RES_OR, children); }

 private:
  SPropValue& newValue(ULONG tag) {
    values_.emplace_back();
    values_.back().ulPropTag = tag;
    return values_.back();
  }
  SRestriction& newRestriction(ULONG rt) {
    restrictions_.emplace_back();
    restrictions_.back().rt = rt;
    return restrictions_.back();
  }
  SRestriction* connective(ULONG rt, std::initializer_list<SRestriction*> children) {
    arrays_.emplace_back();
    // The copy is shallow: later changes to the child record do not reach the array, but whatever
    // the child points to is still shared. A child used in two places gets a separate address in
    // each.
    for (SRestriction* child : children) arrays_.back().push_back(*child);
    SRestriction& r = newRestriction(rt);
    // resAnd also serves RES_OR, because both union members are a count followed by an array
    // pointer. Without children the node has count 0 and a null array.
    r.res.resAnd = {static_cast<ULONG>(children.size()), children.size() == 0 ? nullptr : arrays_.back().data()};
    return &r;
  }

  std::deque<SRestriction> restrictions_;
  std::deque<std::vector<SRestriction>> arrays_;
  std::deque<SPropValue> values_;
  std::deque<std::u16string> wide_;
  // Holds both ANSI text and the contents of binary values.
  std::deque<std::string> narrow_;
  std::deque<GUID> guids_;
  std::deque<std::vector<LONG>> longs_;
  std::deque<std::vector<LPWSTR>> pointers_;
};

}  // namespace vesk::testing
