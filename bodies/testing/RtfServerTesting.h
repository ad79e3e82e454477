#pragma once
// The real RTF conversion server for a test: registered per user in the test's registry
// beside the substitute MAPI library as the mail client's, and started by activation at
// the first conversion of the test's RTF client. The test's thread is in the
// multithreaded apartment.

#include <gtest/gtest.h>

#include "bodies/RtfClient.h"
#include "comsupport/RtfWrapperProxy.h"
#include "mapiloader/MailClientRegistration.h"
#include "platform/com/Apartment.h"
#include "platform/testing/ChildProcess.h"
#include "platform/text/Utf.h"

namespace bodiesTest {

class RtfServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    registerRtfWrapperMarshaling();
    ASSERT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}), 0);
    ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  RtfClient client_;
};

}  // namespace bodiesTest
