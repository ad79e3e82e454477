#pragma once
// Test support: a saved message as the index row builder reads it. Its string
// properties come back from getProps as values in task memory (one chain root), the
// others as PT_ERROR values; a body marked too large comes back as an error value and
// is read through its stream. Calls are counted.

#include <map>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/StreamUtils.h"
#include "dbserver/props/IndexedPropsSource.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class FakeIndexedObject : public IndexedPropsSource {
 public:
  Guid getObjectGuid() const override { return guid; }
  std::int64_t getObjectVersion() const override { return version; }
  MapiFreeBufferFn getFreeBuffer() const override { return MapiAlloc::taskMemoryFunctions().freeBuffer; }

  HRESULT getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) override {
    ++getPropsCalls;
    *count = 0;
    *values = nullptr;
    if (failGetProps) return MAPI_E_CALL_FAILED;
    const MapiAllocFunctions& memory = MapiAlloc::taskMemoryFunctions();
    void* root = nullptr;
    if (FAILED(memory.allocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * tags.cValues), &root)))
      return E_OUTOFMEMORY;
    auto* array = static_cast<SPropValue*>(root);
    for (ULONG i = 0; i < tags.cValues; ++i) {
      const ULONG tag = tags.aulPropTag[i];
      SPropValue& value = array[i];
      value = SPropValue{};
      value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
      value.Value.err = MAPI_E_NOT_FOUND;
      if (PROP_ID(tag) == 0x1000 && !streamBody.empty() && PROP_TYPE(tag) == PT_UNICODE) {
        value.Value.err = MAPI_E_NOT_ENOUGH_MEMORY;
      } else if (const auto found = strings.find(tag); found != strings.end()) {
        value.ulPropTag = tag;
        MapiAlloc::copyStringW(utf::utf8ToUtf16(found->second), &value.Value.lpszW, root);
      } else if (const auto list = lists.find(tag); list != lists.end()) {
        value.ulPropTag = tag;
        void* block = nullptr;
        memory.allocateMore(static_cast<ULONG>(sizeof(LPWSTR) * list->second.size() + 1), root, &block);
        value.Value.MVszW.cValues = static_cast<ULONG>(list->second.size());
        value.Value.MVszW.lppszW = static_cast<LPWSTR*>(block);
        for (std::size_t k = 0; k < list->second.size(); ++k)
          MapiAlloc::copyStringW(utf::utf8ToUtf16(list->second[k]), &value.Value.MVszW.lppszW[k], root);
      }
    }
    *count = tags.cValues;
    *values = array;
    return S_OK;
  }

  HRESULT openProperty(ULONG tag, const IID& iid, ULONG, ULONG, IUnknown** out) override {
    ++openPropertyCalls;
    *out = nullptr;
    if (tag != 0x1000001F || iid != IID_IStream || streamBody.empty() || failStream) return MAPI_E_NOT_FOUND;
    ComPtr<IStream> stream;
    if (FAILED(streamUtils::createStream(0, stream.put(), false, false, false))) return E_FAIL;
    streamUtils::writeString(stream.get(), utf::utf8ToUtf16(streamBody));
    streamUtils::rewind(stream.get());
    *out = stream.detach();
    return S_OK;
  }

  HRESULT getParentId(GUID& out) override {
    if (!parent) return MAPI_E_NOT_FOUND;
    out = parent;
    return S_OK;
  }

  Guid guid;
  std::int64_t version = 1;
  Guid parent;                                      // unset: the parent cannot be read
  std::map<ULONG, std::string> strings;             // PT_UNICODE tags, UTF-8 text
  std::map<ULONG, std::vector<std::string>> lists;  // PT_MV_UNICODE tags
  std::string streamBody;                           // set: PR_BODY too large for a value
  bool failGetProps = false;
  bool failStream = false;
  int getPropsCalls = 0;
  int openPropertyCalls = 0;
};

}  // namespace vesk::testing
