// Fuzzes the search criteria reader: any input is read or refused with
// MAPI_E_CORRUPT_DATA without reading past it, and what is read either flattens to a
// blob that reads back and flattens to the same bytes, or is refused by the writer with
// MAPI_E_CORRUPT_DATA (a string with a zero inside shared with a longer binary is one
// the writer cannot describe).

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dbserver/search/SearchCriteria.h"
#include "platform/hresults.h"

namespace {

// The record of bytes, or null with the failure's code in hr.
SearchCriteria* readBlob(const std::vector<BYTE>& bytes, HRESULT& hr) {
  SearchCriteria* record = nullptr;
  hr = S_OK;
  try {
    SearchCriteriaReader::read(bytes.data(), ULONG(bytes.size()), &record);
  } catch (const HResultException& error) {
    hr = error.getHResult();
  }
  return record;
}

// The blob of record; empty when the writer refuses it.
std::vector<BYTE> flatten(const SearchCriteria* record) {
  try {
    std::vector<BYTE> bytes(SearchCriteriaWriter::getSize(record));
    if (SearchCriteriaWriter::write(bytes.data(), record) != bytes.data() + bytes.size()) std::abort();
    return bytes;
  } catch (const HResultException& error) {
    if (error.getHResult() != MAPI_E_CORRUPT_DATA) std::abort();
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is copied so that a read past its end lands outside the allocation.
  const std::vector<BYTE> input(data, data + size);
  HRESULT hr = S_OK;
  SearchCriteria* record = readBlob(input, hr);
  if (hr != S_OK) {
    if (hr != MAPI_E_CORRUPT_DATA || record != nullptr) std::abort();
    return 0;
  }
  const std::vector<BYTE> once = flatten(record);
  SearchCriteriaLoader::free(record);
  if (once.empty()) return 0;
  SearchCriteria* again = readBlob(once, hr);
  if (hr != S_OK) std::abort();
  const std::vector<BYTE> twice = flatten(again);
  SearchCriteriaLoader::free(again);
  if (twice != once) std::abort();
  return 0;
}
