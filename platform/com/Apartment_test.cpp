/*
 * Walks one thread through nested, refused and repeated initialisation, checking the answers and
 * the apartment kind.
 */
#include "platform/com/Apartment.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/hresults.h"

namespace {

TEST(Apartment, AnswersAsWindows) {
  // A new thread starts without an apartment, whatever the test's own thread has done.
  std::thread([] {
    EXPECT_EQ(currentApartment(), ApartmentKind::None);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(currentApartment(), ApartmentKind::SingleThreaded);
    // Two calls balance S_OK and S_FALSE; the refused call in between counted for nothing.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(currentApartment(), ApartmentKind::None);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(currentApartment(), ApartmentKind::MultiThreaded);
    CoUninitialize();
  }).join();
}

}  // namespace
