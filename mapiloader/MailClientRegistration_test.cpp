/*
 * Registers a library placed by the fixture, then loads the default mail client's library and
 * expects that same file.
 */
#include "mapiloader/MailClientRegistration.h"

#include <gtest/gtest.h>

#include "mapiloader/MapiSearch.h"
#include "mapiloader/testing/LoaderFixture.h"
#include "platform/hresults.h"

namespace {

class MailClientRegistration : public vesk::testing::LoaderFixture {};

TEST_F(MailClientRegistration, TheRegisteredSubstituteIsTheDefaultClientsLibrary) {
  // A bare file name does not start with a slash, so it is refused before the registry is touched.
  EXPECT_EQ(mapiLoader::registerSubstituteMailClient(L"mapi32.dll"), E_INVALIDARG);
  ASSERT_EQ(mapiLoader::registerSubstituteMailClient(place("programs/mapi32.dll")), S_OK);
  HMODULE module = mapiLoader::loadDefaultMailClientMapi();
  EXPECT_EQ(relativePathOf(module), "programs/mapi32.dll");
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace
