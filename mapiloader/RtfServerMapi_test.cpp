/*
 * Drives the RTF entry points through a real load of the substitute library. The fixture registers
 * that library as the default mail client's, and the first call on mapi_ then finds it through
 * slot_. The tests cover a round trip through the compressing and decompressing wrappers, the
 * records and refusals of the Ex variant, and initialisation together with the library's memory
 * functions.
 */
#include "mapiloader/RtfServerMapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapiloader/testing/LoaderFixture.h"
#include "platform/com/testing/MemoryStream.h"
#include "platform/hresults.h"
#include "platform/mapi/testing/RtfSamples.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::MemoryStream;

// The substitute as the locator finds it: the default mail client's library.
class RtfServerMapi : public vesk::testing::LoaderFixture {
 protected:
  // slot_ and mapi_ are already constructed when this runs; the values still count because the
  // lookup waits for the first call. The default value of the Mail key names the client, and the
  // key of that name holds the library's path.
  void SetUp() override {
    LoaderFixture::SetUp();
    text(HKEY_LOCAL_MACHINE, L"Software\\Clients\\Mail", L"", L"Other Mail");
    text(HKEY_LOCAL_MACHINE, L"Software\\Clients\\Mail\\Other Mail", L"DllPathEx", place("client/mapi32.dll"));
  }

  // Declared before mapi_, which is initialised from it and destroyed before it.
  mapiLoader::MapiModuleSlot slot_;
  mapiLoader::RtfServerMapi mapi_{slot_};
};

// Only a read of zero bytes ends the loop, so a stream may give less than a full buffer at a time.
// The read at the end must also answer S_OK.
Bytes readAll(IStream& stream) {
  Bytes all;
  char buffer[4096];
  for (;;) {
    ULONG read = 0;
    EXPECT_EQ(stream.Read(buffer, sizeof buffer, &read), S_OK);
    if (read == 0) return all;
    all.insert(all.end(), buffer, buffer + read);
  }
}

TEST_F(RtfServerMapi, WrapperStreamsCompressAndDecompress) {
  ASSERT_EQ(mapi_.MAPIInitialize(nullptr), S_OK);
  const Bytes text = vesk::testing::rtfBody(300000);
  auto compressed = MemoryStream::make();

  ComPtr<IStream> writer;
  ASSERT_EQ(mapi_.WrapCompressedRTFStream(compressed.get(), MAPI_MODIFY, writer.put()), S_OK);
  ASSERT_EQ(writer->Write(text.data(), static_cast<ULONG>(text.size()), nullptr), S_OK);
  // The commit has to come before the compressed bytes are measured and read back, as the wrapper
  // may still hold data until then.
  ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
  writer.reset();
  // Less than half the size shows that the text was really compressed and not just stored.
  EXPECT_LT(compressed->bytes.size(), text.size() / 2);

  ComPtr<IStream> reader;
  ASSERT_EQ(mapi_.WrapCompressedRTFStream(compressed.get(), 0, reader.put()), S_OK);
  STATSTG stat{};
  ASSERT_EQ(reader->Stat(&stat, STATFLAG_NONAME), S_OK);
  // The reading wrapper must report the size of the plain text, not of the compressed bytes below
  // it.
  EXPECT_EQ(stat.cbSize.QuadPart, text.size());
  char first[5];
  // Moves the position off the start, so that the seek has something to undo: readAll matches only
  // if decompression begins again at the first byte.
  ASSERT_EQ(reader->Read(first, sizeof first, nullptr), S_OK);
  ASSERT_EQ(reader->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_TRUE(readAll(*reader) == text);
  mapi_.MAPIUninitialize();
}

TEST_F(RtfServerMapi, ExRecordsAndRefusals) {
  const std::string text = "{\\rtf1\\ansi through the Ex entry point}";
  auto compressed = MemoryStream::make();
  ComPtr<IStream> writer;
  RTF_WCSINFO info{sizeof(RTF_WCSINFO), MAPI_MODIFY, 1252, 1252};
  // The flags start as 0xFFFF so that the zero expected below proves the call wrote them.
  RTF_WCSRETINFO retInfo{sizeof(RTF_WCSRETINFO), 0xFFFF};
  ASSERT_EQ(mapi_.WrapCompressedRTFStreamEx(compressed.get(), &info, writer.put(), &retInfo), S_OK);
  EXPECT_EQ(retInfo.ulStreamFlags, 0u);
  ASSERT_EQ(writer->Write(text.data(), static_cast<ULONG>(text.size()), nullptr), S_OK);
  ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);

  // Without MAPI_MODIFY the same record asks for a reading wrapper.
  info.ulFlags = 0;
  ComPtr<IStream> reader;
  ASSERT_EQ(mapi_.WrapCompressedRTFStreamEx(compressed.get(), &info, reader.put(), &retInfo), S_OK);
  const Bytes read = readAll(*reader);
  EXPECT_EQ(std::string(read.begin(), read.end()), text);

  // The full records are 16 and 8 bytes long. Each row departs from an acceptable request in one
  // respect, such as 12 for the info size or 4 for the return size.
  const struct {
    const char* name;
    IStream* stream;
    RTF_WCSINFO info;
    RTF_WCSRETINFO retInfo;
    HRESULT expected;
  } refused[] = {
      {"native body", compressed.get(), {16, MAPI_NATIVE_BODY, 1252, 1252}, {8, 0}, MAPI_E_NO_SUPPORT},
      {"unknown flag", compressed.get(), {16, 0x4, 0, 0}, {8, 0}, MAPI_E_UNKNOWN_FLAGS},
      {"short info record", compressed.get(), {12, 0, 0, 0}, {8, 0}, E_INVALIDARG},
      {"short return record", compressed.get(), {16, 0, 0, 0}, {4, 0}, E_INVALIDARG},
      // How the RTF server asks whether the Ex entry point exists: not E_FAIL.
      {"no stream", nullptr, {16, 0, 0, 0}, {8, 0}, E_INVALIDARG},
  };
  // Copied by value because the call takes a non-const return record, while the table is const.
  for (auto entry : refused) {
    ComPtr<IStream> wrapper;
    EXPECT_EQ(mapi_.WrapCompressedRTFStreamEx(entry.stream, &entry.info, wrapper.put(), &entry.retInfo), entry.expected)
        << entry.name;
    EXPECT_EQ(wrapper.get(), nullptr) << entry.name;
  }
  ComPtr<IStream> wrapper;
  EXPECT_EQ(mapi_.WrapCompressedRTFStream(compressed.get(), MAPI_NATIVE_BODY, wrapper.put()), MAPI_E_NO_SUPPORT);
}

TEST_F(RtfServerMapi, InitialisationAndMemoryOfTheLoadedLibrary) {
  // A version one above the known one is refused; only the successful call after it is paired with
  // MAPIUninitialize.
  MAPIINIT_0 newer{MAPI_INIT_VERSION + 1, 0};
  EXPECT_EQ(mapi_.MAPIInitialize(&newer), MAPI_E_VERSION);
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  EXPECT_EQ(mapi_.MAPIInitialize(&init), S_OK);
  mapi_.MAPIUninitialize();

  // Bound over the same slot_, so these functions come from the library that mapi_ uses.
  mapiLoader::BoundEntryPoint<LPMAPIALLOCATEBUFFER> allocate(slot_, "MAPIAllocateBuffer");
  mapiLoader::BoundEntryPoint<LPMAPIALLOCATEMORE> allocateMore(slot_, "MAPIAllocateMore");
  mapiLoader::BoundEntryPoint<LPMAPIFREEBUFFER> free(slot_, "MAPIFreeBuffer");
  ASSERT_NE(allocate.get(), nullptr);
  void* root = nullptr;
  void* linked = nullptr;
  ASSERT_EQ(allocate.get()(64, &root), S_OK);
  ASSERT_EQ(allocateMore.get()(32, root, &linked), S_OK);
  EXPECT_EQ(static_cast<HRESULT>(free.get()(linked)), E_INVALIDARG);  // only the root frees its chain
  EXPECT_EQ(free.get()(root), 0u);
}

}  // namespace
