// Long values between streams and real blobs of a store database: stored into the
// property table and read back.

#include "dbserver/props/StreamUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/HResultException.h"
#include "comsupport/DataStream.h"
#include "comsupport/StreamManager.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/testing/StreamTesting.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IStatement.h"

namespace {

using namespace vesk::testing;

// The tests copy from the result without rewinding it, so they rely on a preloaded stream standing
// at its start.
ComPtr<IStream> memoryStream(const std::string& bytes = {}) {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), bytes.data(),
                               static_cast<ULONG>(bytes.size())),
            S_OK);
  return stream;
}

// Rewinds first, so the result does not depend on where the stream stood, and leaves the stream at
// its end. A failed read ends the loop like the end of the data does, so it shows up as content
// that is too short.
std::string contentOf(IStream* stream) {
  // streamUtils with a small s holds the helpers of comsupport; StreamUtils with a capital is the
  // namespace under test.
  streamUtils::rewind(stream);
  std::string bytes;
  char piece[65536];
  for (ULONG done = 0; SUCCEEDED(stream->Read(piece, sizeof piece, &done)) && done != 0;) bytes.append(piece, done);
  return bytes;
}

// S_OK stands for "nothing was raised". Exceptions of other types pass through and fail the test.
HRESULT hresultOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

// Gives each test its own connection and one transaction that is rolled back at the end, so tests
// can reuse object versions 1 and 2 without meeting each other's rows.
class StreamUtilsTest : public ::testing::Test {
 protected:
  StreamUtilsTest()
      : database(connectStore(storeDatabase("store.fdb"), "CLIENT")), transaction(startTransaction(database)) {}

  // The rollback needs the connection, so it comes before the disconnect.
  ~StreamUtilsTest() override {
    transaction->Rollback();
    database->Disconnect();
  }

  // Keeps the blob as the long binary value of a property row of the object version.
  void storeBlob(std::int64_t version, const SqlClient::IBlobPtr& blob) {
    // Apart from the blob only the object version differs between rows, so storedBlob can find a
    // row by version alone.
    auto insert = SqlClient::StatementFactory(
        database, transaction,
        "insert into property (object_version, prop_id, mv_index, prop_type, flags, long_binary) "
        "values (?, 1, 0, 258, 0, ?)");
    insert->Set(1, version);
    insert->Set(2, blob);
    insert->Execute();
  }

  // The stored blob of the object version, open for reading.
  SqlClient::IBlobPtr storedBlob(std::int64_t version, const std::string& column = "long_binary") {
    auto select = SqlClient::StatementFactory(database, transaction,
                                              "select " + column + " from property where object_version = ?");
    select->Set(1, version);
    select->Execute();
    EXPECT_TRUE(select->Fetch());
    auto blob = SqlClient::BlobFactory(database, transaction);
    EXPECT_FALSE(select->Get(1, blob));
    blob->Open();
    return blob;
  }

  // Declared before transaction because members are initialised in declaration order and
  // startTransaction needs the open connection.
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
};

// Each size makes the full round trip: stream to blob, blob to table row, row to a second stream.
TEST_F(StreamUtilsTest, StreamsGoIntoBlobsInChunksAndComeBackUnchanged) {
  struct Case {
    std::size_t size;
    bool more;
  };
  // The sizes sit around the chunk limit of 32767 bytes: that many still fit one chunk, and one
  // byte more starts a second and turns more to true. 65535 is two chunks and one byte, so three
  // segments.
  const Case cases[] = {
      {0, false}, {1, false}, {32767, false}, {32768, true}, {65535, true}, {65536, true}, {5 * 1024 * 1024 + 3, true}};
  std::int64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern(c.size, static_cast<unsigned>(c.size));
    ComPtr<IStream> source = memoryStream(bytes);
    auto blob = SqlClient::BlobFactory(database, transaction);
    blob->Create(1);
    // Both outputs start out wrong on purpose, so the checks show that streamToBlob sets them even
    // when the stream is empty.
    std::string first = "left over";
    bool more = !c.more;
    StreamUtils::streamToBlob(source.get(), blob, first, more);
    // streamToBlob leaves the blob open, so closing it before it goes into a row is up to the
    // caller.
    blob->Close();
    EXPECT_EQ(first, bytes.substr(0, StreamUtils::kChunkSize));
    EXPECT_EQ(more, c.more);
    storeBlob(++version, blob);

    auto stored = storedBlob(version);
    int segments = 0;
    stored->GetInfo(nullptr, nullptr, &segments);
    // The division rounds up: 32768 bytes give 65534 / 32767 = 2 segments, and 0 bytes give 32766
    // / 32767 = 0.
    EXPECT_EQ(static_cast<std::size_t>(segments), (c.size + StreamUtils::kChunkSize - 1) / StreamUtils::kChunkSize);

    // The target's earlier content goes: it is sized to the blob.
    ComPtr<IStream> target = memoryStream(std::string(100, 'x'));
    StreamUtils::blobToStream(stored, target.get());
    EXPECT_EQ(streamUtils::longPos(target.get()), c.size) << "not rewound";
    // Comparing to a bool keeps a mismatch from printing megabytes of content.
    EXPECT_EQ(contentOf(target.get()) == bytes, true);
  }
}

// Copying 40000 bytes from position 1000 leaves 39000, which go out as chunks of 32767 and 6233
// bytes.
TEST_F(StreamUtilsTest, StreamsAreCopiedFromTheirPosition) {
  const std::string bytes = pattern(40000);
  ComPtr<IStream> source = memoryStream(bytes);
  streamUtils::seek(source.get(), 1000, STREAM_SEEK_SET);
  auto blob = SqlClient::BlobFactory(database, transaction);
  blob->Create(1);
  std::string first;
  bool more = false;
  StreamUtils::streamToBlob(source.get(), blob, first, more);
  blob->Close();
  EXPECT_EQ(first, bytes.substr(1000, StreamUtils::kChunkSize));
  EXPECT_TRUE(more);
  storeBlob(1, blob);

  // The blob's bytes land at the target's position, after what is before it.
  ComPtr<IStream> target = memoryStream(std::string(10, 'x'));
  // blobToStream sizes the target to 39000 bytes, but the writes begin at position 10, so the
  // stream grows to 39010.
  streamUtils::seek(target.get(), 10, STREAM_SEEK_SET);
  StreamUtils::blobToStream(storedBlob(1), target.get());
  EXPECT_EQ(contentOf(target.get()).substr(10) == bytes.substr(1000), true);
}

// Blobs with segments of the largest size a segment may have, and blobs the engine
// made itself (here by concatenation), are read whole.
TEST_F(StreamUtilsTest, BlobsOfAnySegmentSizeAreReadWhole) {
  // Two segments of 65535 bytes and one of a single byte: the read buffer has to reach its upper
  // limit to take the large ones in one call.
  const std::string full = pattern(2 * 65535 + 1);
  auto written = SqlClient::BlobFactory(database, transaction);
  written->Create(0);
  written->Write(full.data(), 65535);
  written->Write(full.data() + 65535, 65535);
  written->Write(full.data() + 2 * 65535, 1);
  written->Close();
  storeBlob(1, written);

  const std::string piece = pattern(30000);
  auto saved = SqlClient::BlobFactory(database, transaction);
  saved->Save(piece);
  storeBlob(2, saved);
  // Joining five copies gives 150000 bytes, more than one read can return, in segments the test
  // did not choose.
  SqlClient::StatementFactory(database, transaction,
                              "update property set long_binary = long_binary || long_binary || long_binary || "
                              "long_binary || long_binary where object_version = 2")
      ->Execute();

  // Indexed by version - 1, in the order the two rows were stored.
  const std::string expected[] = {full, piece + piece + piece + piece + piece};
  for (std::int64_t version = 1; version <= 2; ++version) {
    auto stored = storedBlob(version);
    int largest = 0;
    stored->GetInfo(nullptr, &largest, nullptr);
    ComPtr<IStream> target = memoryStream();
    StreamUtils::blobToStream(stored, target.get());
    EXPECT_EQ(contentOf(target.get()) == expected[version - 1], true) << "largest segment " << largest;
  }
}

TEST_F(StreamUtilsTest, FailuresRaiseTheirHResult) {
  auto blob = SqlClient::BlobFactory(database, transaction);
  blob->Create(1);
  std::string first;
  bool more = false;
  // The null stream is refused before the blob is touched, so the same empty blob serves the
  // failing read below.
  EXPECT_EQ(hresultOf([&] { StreamUtils::streamToBlob(nullptr, blob, first, more); }), E_INVALIDARG);
  EXPECT_EQ(hresultOf([&] { StreamUtils::rewindStream(nullptr); }), E_INVALIDARG);

  // A failing read leaves the chunks written so far in the blob, which stays open.
  ComPtr<IStream> source = memoryStream(pattern(100000));
  auto faulty = CFaultyStream::over(source.get());
  // Two reads succeed and the third fails, so two chunks, 65534 bytes, are in the blob and more is
  // already true.
  faulty->readsLeft = 2;
  faulty->readFailure = STG_E_READFAULT;
  EXPECT_EQ(hresultOf([&] { StreamUtils::streamToBlob(faulty.get(), blob, first, more); }), STG_E_READFAULT);
  EXPECT_TRUE(more);
  blob->Close();
  storeBlob(1, blob);

  auto stored = storedBlob(1);
  EXPECT_EQ(hresultOf([&] { StreamUtils::blobToStream(stored, nullptr); }), E_INVALIDARG);
  ComPtr<IStream> target = memoryStream();
  auto failingTarget = CFaultyStream::over(target.get());
  // The stored blob comes back in two pieces of 32767 bytes; the first write passes and the second
  // fails.
  failingTarget->writesLeft = 1;
  failingTarget->writeFailure = STG_E_MEDIUMFULL;
  EXPECT_EQ(hresultOf([&] { StreamUtils::blobToStream(stored, failingTarget.get()); }), STG_E_MEDIUMFULL);
  // The size was set before any byte was written, so it shows the full 65534 bytes although only
  // the first half arrived.
  EXPECT_EQ(streamUtils::getStreamSize(target.get()), 2u * StreamUtils::kChunkSize) << "sized before the copy";
}

// Checks that the wrapper can be used as a plain stream and still answers for IStreamManager.
TEST(StreamUtils, AdaptiveStreamsAreWrappedDataStreams) {
  ComPtr<IStream> stream;
  ASSERT_EQ(StreamUtils::createAdaptiveStream(false, false, stream.put()), S_OK);
  streamUtils::writeString(stream.get(), std::string("abc"));
  // Writing left the position behind the text, so the zero below comes from this call.
  StreamUtils::rewindStream(stream.get());
  EXPECT_EQ(streamUtils::longPos(stream.get()), 0u);
  ComPtr<IStreamManager> manager;
  EXPECT_EQ(stream->QueryInterface(IID_IStreamManager, manager.putVoid()), S_OK);
}

}  // namespace
