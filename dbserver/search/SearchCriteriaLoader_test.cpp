// The loader of a search folder's stored criteria over a folder of a real store: the
// stored blob read back, an absent property, a value of another type, a corrupt blob and
// a null out pointer.

#include <gtest/gtest.h>

#include <vector>

#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/testing/SearchFolderFixture.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

class SearchCriteriaLoaderTest : public SearchFolderFixture {
 protected:
  void storeBlob(std::vector<BYTE>& bytes) {
    SPropValue value{};
    value.ulPropTag = kSearchCriteriaTag;
    value.Value.bin = {ULONG(bytes.size()), bytes.data()};
    store(value);
  }

  HRESULT load(SearchCriteria** out) { return SearchCriteriaLoader::load(*folder_, folderId, storeId, out); }
};

TEST_F(SearchCriteriaLoaderTest, TheStoredBlobLoadsBack) {
  SRestriction exist{};
  exist.rt = RES_EXIST;
  exist.res.resExist.ulPropTag = 0x0037001F;
  GUID folders[2] = {folderId, rootId};
  const SearchCriteria record{&exist, 2, folders, kSearchRunning | kSearchRecursive};
  std::vector<BYTE> bytes(SearchCriteriaWriter::getSize(&record));
  SearchCriteriaWriter::write(bytes.data(), &record);
  storeBlob(bytes);

  SearchCriteria* loaded = nullptr;
  ASSERT_EQ(load(&loaded), S_OK);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->restriction->rt, RES_EXIST);
  EXPECT_EQ(loaded->restriction->res.resExist.ulPropTag, 0x0037001Fu);
  ASSERT_EQ(loaded->folderCount, 2u);
  EXPECT_EQ(Guid(loaded->folderIds[0]), folderId);
  EXPECT_EQ(Guid(loaded->folderIds[1]), rootId);
  EXPECT_EQ(loaded->searchState, kSearchRunning | kSearchRecursive);
  SearchCriteriaLoader::free(loaded);
}

TEST_F(SearchCriteriaLoaderTest, RefusalsAndTheirTexts) {
  EXPECT_EQ(load(nullptr), E_POINTER);

  SearchCriteria* loaded = reinterpret_cast<SearchCriteria*>(this);
  EXPECT_EQ(load(&loaded), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_NE(lastError(*folder_, MAPI_E_NOT_INITIALIZED).find(L"PR_NAMED_SEARCH_CRITERIA not found"),
            std::wstring::npos);

  std::vector<BYTE> cut = {16, 0, 0, 0, 1, 0, 0, 0, 2};
  storeBlob(cut);
  EXPECT_EQ(load(&loaded), MAPI_E_CORRUPT_DATA);
  EXPECT_EQ(loaded, nullptr);

  // The accessor reads the value by its full tag: a value of another type under the
  // same id is no criteria.
  SPropValue number{};
  number.ulPropTag = PROP_TAG(PT_LONG, PROP_ID(kSearchCriteriaTag));
  number.Value.l = 7;
  store(number);
  EXPECT_EQ(load(&loaded), MAPI_E_NOT_INITIALIZED);
}

}  // namespace
