/*
 * Runs blob objects against an engine database made for each test, inside one started write
 * transaction. Data takes the same path in most tests: a blob from the fixture is written and
 * closed, its id is handed to a second blob object, and that one reads the value back. The
 * remaining checks cover refused calls, with their exact context and message, and how a released
 * blob leaves the lists of its database and transaction.
 */
#include "sqlclient/internals/BlobImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/TransactionImpl.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;
using namespace sqlclient_internals;

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = createDatabase(testDatabasePath("blobs.fdb"));
    transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
  }
  // The factory answers the public interface; the cast reaches SetId, GetId and IsOpen, which only
  // the implementation has.
  boost::shared_ptr<BlobImpl> blob() {
    return boost::dynamic_pointer_cast<BlobImpl>(SqlClient::BlobFactory(database, transaction));
  }
  // A blob object that reaches the stored value of the written one.
  boost::shared_ptr<BlobImpl> reader(const boost::shared_ptr<BlobImpl>& written) {
    // GetId refuses a blob that is still open for writing, so the written blob must be closed or
    // saved before this is called.
    ISC_QUAD id{};
    written->GetId(&id);
    auto read = blob();
    read->SetId(&id);
    return read;
  }
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
};

// The value has 5242897 bytes: 160 full segments of 32767 make 5242720, and the last 177 bytes
// need a 161st. The rounded-up division below gives the same 161.
TEST_F(BlobTest, MegabytesSavedAndLoadedAcrossSegmentsByteForByte) {
  std::string value(5 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on every run. They cover the whole range of char, zero
  // included, so code that stopped at a terminator would fail here.
  std::mt19937 random(7);
  for (char& c : value) c = static_cast<char>(random());
  auto written = blob();
  written->Save(value);
  EXPECT_FALSE(written->IsOpen());

  auto read = reader(written);
  read->Open();
  int total = 0, largest = 0, segments = 0;
  read->GetInfo(&total, &largest, &segments);
  EXPECT_EQ(total, static_cast<int>(value.size()));
  EXPECT_EQ(largest, BlobImpl::kSegment);
  EXPECT_EQ(segments, static_cast<int>((value.size() + BlobImpl::kSegment - 1) / BlobImpl::kSegment));
  // Each output of GetInfo is optional; asking for none of them must not raise.
  read->GetInfo(nullptr, nullptr, nullptr);
  read->Close();

  // The old content shows that Load replaces the string instead of appending to it. Loading
  // through the object just closed also shows that its id outlives Close.
  std::string loaded = "old";
  read->Load(loaded);
  EXPECT_TRUE(loaded == value);
  EXPECT_TRUE(failedWith(failureOf([&] {
                           ISC_QUAD id;
                           read->GetId(&id);
                         }),
                         "BlobImpl::GetId", "Can only get Id of a newly created Blob."));

  // Saving nothing still makes a blob with an id. The string holds megabytes from the load above,
  // so it ends up empty only if Load clears it.
  auto empty = blob();
  empty->Save(std::string());
  reader(empty)->Load(loaded);
  EXPECT_TRUE(loaded.empty());
}

TEST_F(BlobTest, SegmentsAreWrittenReadAndSought) {
  auto written = blob();
  written->Create(0);
  // 40000 is above the signed 16-bit maximum of 32767 but fits the unsigned size parameter, so a
  // signed conversion on the way would show.
  const std::string big(40000, 'b');
  written->Write("first", 5);
  written->Write(big.data(), static_cast<std::uint16_t>(big.size()));
  written->Close();

  std::string loaded;
  reader(written)->Load(loaded);
  EXPECT_EQ(loaded, "first" + big);

  auto read = reader(written);
  read->Open();
  char buffer[100] = {};
  // A read stops at the end of a segment: 100 bytes are asked for, but the first segment has only
  // 5.
  EXPECT_EQ(read->Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(read->Read(buffer, sizeof buffer), 100);  // part of the long segment
  int rest = 0;
  while (const int n = read->Read(buffer, sizeof buffer)) rest += n;
  EXPECT_EQ(rest, 40000 - 100);
  // The end of the blob is a lasting state: after the loop has seen 0, a further read answers 0
  // again.
  EXPECT_EQ(read->Read(buffer, sizeof buffer), 0);
  read->Close();

  // Type 1 makes a stream blob, the kind the engine can seek in.
  auto stream = blob();
  stream->Create(1);
  stream->Write("0123456789", 10);
  stream->Close();
  auto sought = reader(stream);
  sought->Open();
  EXPECT_EQ(sought->Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "01");
  EXPECT_EQ(sought->Seek(7, 4), 4);  // any other mode seeks from the start
  EXPECT_EQ(sought->Seek(1, 3), 7);
  // Mode 1 counts from the current position, 4 + 3 = 7, and mode 2 from the end, 10 - 2 = 8.
  EXPECT_EQ(sought->Seek(2, -2), 8);
}

// The cases share their blob objects, so each refused call must leave the object as it was: the
// reading blob has to be still open when Load is tried after the refused Write and Cancel.
TEST_F(BlobTest, MisuseIsRefusedWithTheOperationsTexts) {
  auto idle = blob();
  auto noTransaction = boost::dynamic_pointer_cast<BlobImpl>(SqlClient::BlobFactory(database, nullptr));
  auto opened = blob();
  opened->Save("x", 1);
  auto reading = reader(opened);
  reading->Open();
  auto writing = blob();
  writing->Create(0);
  char buffer[4];
  ISC_QUAD id{};
  std::string text;
  struct Case {
    std::function<void()> action;
    const char* context;
    const char* message;
  };
  const Case cases[] = {
      {[&] { idle->Read(buffer, 4); }, "Blob::Read", "The Blob is not opened"},
      {[&] { idle->Write("x", 1); }, "Blob::Write", "The Blob is not opened"},
      {[&] { idle->Seek(0, 0); }, "Blob::Seek", "The Blob is not opened"},
      {[&] { idle->GetInfo(nullptr, nullptr, nullptr); }, "Blob::GetInfo", "The Blob is not opened"},
      {[&] { idle->Open(); }, "Blob::Open", "Blob Id is not assigned."},
      {[&] { noTransaction->Create(0); }, "Blob::Create", "No Transaction is attached."},
      {[&] { noTransaction->TransactionPtr(); }, "Blob::TransactionPtr", "No Transaction is attached."},
      {[&] { reading->Read(buffer, 0); }, "Blob::Read", "Invalid segment size (max 64Kb-1)"},
      {[&] { reading->Write("x", 1); }, "Blob::Write", "Can't write to Blob opened for read"},
      {[&] { reading->Cancel(); }, "Blob::Cancel", "Can't cancel a Blob opened for read"},
      {[&] { reading->Load(text); }, "Blob::Load", "Blob already opened."},
      {[&] { reading->SetId(&id); }, "BlobImpl::SetId", "Can't set Id on an opened BlobImpl."},
      {[&] { writing->Read(buffer, 4); }, "Blob::Read", "Can't read from Blob opened for write"},
      {[&] { writing->GetId(&id); }, "BlobImpl::GetId", "Can't get Id on an opened BlobImpl."},
      {[&] { writing->Save("x", 1); }, "Blob::Save", "Blob already opened."},
      {[&] { idle->SetId(nullptr); }, "BlobImpl::SetId", "Null Id reference detected."},
  };
  for (const Case& c : cases) EXPECT_TRUE(failedWith(failureOf(c.action), c.context, c.message)) << failureOf(c.action);
  // On a blob that was never opened, Close and Cancel do nothing and raise nothing.
  idle->Close();
  idle->Cancel();
  // Cancel discards the new blob together with its id, so opening the object afterwards fails as
  // if it had never been written.
  writing->Cancel();
  EXPECT_TRUE(failedWith(failureOf([&] { writing->Open(); }), "Blob::Open", "Blob Id is not assigned."));
}

// The counts include dead entries, so 0 after the scope proves that the destructor removed the
// blob from both lists, not just that its weak references expired.
TEST_F(BlobTest, ReleasingAnOpenBlobCancelsItAndLeavesTheLists) {
  auto db = boost::dynamic_pointer_cast<DatabaseImpl>(database);
  auto tr = boost::dynamic_pointer_cast<TransactionImpl>(transaction);
  {
    auto writing = blob();
    writing->Create(0);
    writing->Write("abc", 3);
    EXPECT_EQ(db->BlobCount(), 1u);
    EXPECT_EQ(tr->BlobCount(), 1u);
  }
  EXPECT_EQ(db->BlobCount(), 0u);
  EXPECT_EQ(tr->BlobCount(), 0u);
  EXPECT_EQ(blob()->DatabasePtr(), database);
  EXPECT_EQ(blob()->TransactionPtr(), transaction);
}

}  // namespace
