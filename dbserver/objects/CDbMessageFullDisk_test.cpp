// A message saved and a folder created in a store whose disk is full: the answer is the
// full disk, and the last error text and the logged line carry the engine's whole
// status text, with the database file and the system's own words for the cause.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "dbserver/db/DbFiles.h"
#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "platform/testing/SmallFileSystem.h"

namespace vesk::testing {
namespace {

// A text property of the client's own range, stored as it is given.
constexpr ULONG kLongText = 0x6750001F;

class FullDiskTest : public MessageObjectFixture {
 protected:
  void SetUp() override {
    // The profile's databases are made on a small file system of their own.
    std::wstring folder;
    ASSERT_EQ(getProfileDataFolder(L"Home", 1, true, folder), S_OK);
    disk_ = std::make_unique<SmallFileSystem>(utf::wideToUtf8(folder), 24u << 20, 64);
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk_->failure();
    MessageObjectFixture::SetUp();
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) MessageObjectFixture::TearDown();
    disk_.reset();
  }

  // Text that the engine cannot pack: letters drawn at random.
  static std::string randomText(std::size_t length, std::mt19937& random) {
    std::string text(length, ' ');
    std::uniform_int_distribution<int> letter('a', 'z');
    for (char& c : text) c = static_cast<char>(letter(random));
    return text;
  }

  // Takes every byte still free on the small file system.
  void fillDisk() const {
    std::ofstream filler(disk_->root() / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }

  // The failure names the cause and the database file.
  static void expectFullDiskText(const std::wstring& text) {
    EXPECT_NE(text.find(L"I/O error"), std::wstring::npos) << utf::wideToUtf8(text);
    EXPECT_NE(text.find(L"No space left on device"), std::wstring::npos) << utf::wideToUtf8(text);
    EXPECT_NE(text.find(L".fdb"), std::wstring::npos) << utf::wideToUtf8(text);
  }

  std::unique_ptr<SmallFileSystem> disk_;
  bool ready_ = false;
};

TEST_F(FullDiskTest, ASaveOnAFullDiskAnswersTheFullDiskAndTellsTheCause) {
  std::mt19937 random(87);
  HRESULT failed = S_OK;
  std::wstring text;
  // Whichever step meets the full disk (the creation, the value written to the
  // message's shadow rows or the save) fails.
  const auto step = [&](IDbMapiProps& object, HRESULT hr) {
    if (FAILED(hr)) {
      failed = hr;
      text = lastErrorText(object, hr);
    }
    return SUCCEEDED(hr);
  };
  for (int i = 0; i < 200 && failed == S_OK; ++i) {
    ComPtr<IDbMessage> message;
    if (!step(*folder, folder->createMessage(nullptr, 0, 0, message.put()))) break;
    const std::string body = randomText(256 * 1024, random);
    if (!step(*message, setText(*message, kLongText, std::wstring(body.begin(), body.end())))) break;
    step(*message, message->saveChanges(0));
  }
  ASSERT_TRUE(FAILED(failed)) << "the disk never filled";
  EXPECT_EQ(failed, HRESULT_FROM_WIN32(ERROR_DISK_FULL)) << utf::wideToUtf8(text);
  expectFullDiskText(text);
  ComPtr<ILog> log;
  ASSERT_EQ(soft->getLog(log.put()), S_OK);
  log->flush();
  const std::string logged = logFiles();
  EXPECT_NE(logged.find("No space left on device"), std::string::npos);
}

TEST_F(FullDiskTest, AFolderCreatedOnAFullDiskAnswersTheFullDisk) {
  fillDisk();
  HRESULT failed = S_OK;
  std::wstring text;
  for (int i = 0; i < 1000 && failed == S_OK; ++i) {
    std::wstring name = L"Folder " + std::to_wstring(i) + L" " + std::wstring(200, L'x');
    ComPtr<IDbFolder> made;
    const HRESULT hr = folder->createFolder(nullptr, name.data(), 0, 0, made.put());
    if (FAILED(hr)) {
      failed = hr;
      text = lastErrorText(*folder, hr);
    }
  }
  ASSERT_TRUE(FAILED(failed)) << "the disk never filled";
  EXPECT_EQ(failed, HRESULT_FROM_WIN32(ERROR_DISK_FULL)) << utf::wideToUtf8(text);
  expectFullDiskText(text);
}

}  // namespace
}  // namespace vesk::testing
