/*
 * Stores blobs in the engine and reads them back, segment by segment. SaveBlobValue and
 * LoadBlobValue handle a whole value in one call on a handle of their own, while BlobImpl keeps
 * its handle between calls and guards it with lock_. Both need a live database and transaction to
 * create or open a blob, and both share the helpers that move segments and close handles. A handle
 * of 0 means not open, and the checks throughout rely on that. ArrayImpl carries only an id and
 * whether it has been assigned.
 */
#include "sqlclient/internals/BlobImpl.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/ResultBuffer.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace sqlclient_internals {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

namespace {

// The segments of a new blob opened on the handle.
void writeSegments(FB_API_HANDLE& handle, const char* context, const void* bytes, std::int64_t length) {
  const GDS& gds = GDS::Call();
  const char* data = static_cast<const char*>(bytes);
  // A length of 0 writes no segment and leaves an empty blob. kSegment has to fit an unsigned
  // short, or the cast would cut the piece short.
  for (std::int64_t written = 0; written < length;) {
    const auto piece = static_cast<unsigned short>(std::min<std::int64_t>(length - written, BlobImpl::kSegment));
    EngineStatus status;
    gds.isc_put_segment(status.Vector(), &handle, piece, data + written);
    if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_put_segment failed.");
    written += piece;
  }
}

// The total length the engine gives for the blob opened on the handle, if it gives one.
std::optional<std::size_t> totalLength(FB_API_HANDLE& handle, const char* context) {
  const GDS& gds = GDS::Call();
  const char item = isc_info_blob_total_length;
  char answer[16] = {};
  EngineStatus status;
  gds.isc_blob_info(status.Vector(), &handle, 1, &item, sizeof answer, answer);
  if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_blob_info failed.");
  // The answer is the item code, a two-byte length and the value, low byte first: a total of 300
  // in four bytes reads 4, 0, 44, 1, 0, 0 after the code. Another code or an odd length counts as
  // no answer, and readAll then works without a total.
  if (answer[0] != isc_info_blob_total_length) return std::nullopt;
  const short size = gds.isc_vax_integer(answer + 1, 2);
  if (size < 1 || size > 4) return std::nullopt;
  // Going through 32 unsigned bits keeps a four-byte total with its top bit set from becoming an
  // enormous size_t.
  return static_cast<std::size_t>(static_cast<std::uint32_t>(gds.isc_vax_integer(answer + 3, size)));
}

// Every segment of the blob opened on the handle. The bytes are sized once from the
// blob's total length (without it, a segment's room at a time), so no buffer is filled
// before it is read into.
void readAll(FB_API_HANDLE& handle, const char* context, std::string& bytes) {
  const GDS& gds = GDS::Call();
  const std::optional<std::size_t> length = totalLength(handle, context);
  std::size_t total = 0;
  // With a known total the first pass makes room for all of it, and a blob of length 0 skips the
  // loop. Without one, only the engine's end-of-blob result ends the loop.
  while (!length || total < *length) {
    const std::size_t room = length ? *length - total : static_cast<std::size_t>(BlobImpl::kSegment);
    if (bytes.size() < total + room) bytes.resize(total + room);
    const auto piece = static_cast<unsigned short>(std::min<std::size_t>(room, BlobImpl::kSegment));
    unsigned short read = 0;
    EngineStatus status;
    const ISC_STATUS result = gds.isc_get_segment(status.Vector(), &handle, &read, piece, &bytes[total]);
    // The end of the blob also arrives as an error status, so it has to be tested before Failed().
    if (result == isc_segstr_eof) break;
    // isc_segment only says that the segment is longer than the piece asked for; the next call
    // goes on with the rest of it.
    if (result != isc_segment && status.Failed()) throw SQLExceptionImpl(status, context, "isc_get_segment failed.");
    total += read;
  }
  // Drops room that was not filled, and whatever a longer string held before the call.
  bytes.resize(total);
}

// The handle becomes 0 only once the engine has closed the blob. After a failure the owner's
// destructor still sees it as open and tries again.
void closeHandle(FB_API_HANDLE& handle, const char* context) {
  EngineStatus status;
  GDS::Call().isc_close_blob(status.Vector(), &handle);
  if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_close_blob failed.");
  handle = 0;
}

// The engine's blob handle of a value written or read in one go, cancelled (a new blob)
// or closed when a failure leaves it open.
class ValueHandle {
 public:
  explicit ValueHandle(bool writing) : writing_(writing) {}
  // Does nothing after closeHandle has succeeded, as the handle is then 0. Exceptions stop here
  // because this also runs while another one is unwinding, where a second would end the program.
  ~ValueHandle() {
    if (handle == 0) return;
    try {
      EngineStatus status;
      if (writing_)
        GDS::Call().isc_cancel_blob(status.Vector(), &handle);
      else
        GDS::Call().isc_close_blob(status.Vector(), &handle);
    } catch (const ExceptionBase&) {
    }
  }
  ValueHandle(const ValueHandle&) = delete;
  ValueHandle& operator=(const ValueHandle&) = delete;

  FB_API_HANDLE handle = 0;

 private:
  const bool writing_;
};

// A missing database is reported with the same context and message as in BlobImpl::AttachDatabase,
// whoever calls; a missing transaction carries the caller's context.
void checkLinks(const char* context, const boost::shared_ptr<DatabaseImpl>& database,
                const boost::shared_ptr<TransactionImpl>& transaction) {
  if (!database) throw LogicExceptionImpl("Blob::AttachDatabase", "Can't attach a NULL Database object.");
  if (!transaction) throw LogicExceptionImpl(context, "No Transaction is attached.");
}

}  // namespace

// Creates a blob, writes all bytes and closes it. The caller's id is set only after the close has
// succeeded, so a failure leaves it unchanged and the destructor of the local handle cancels the
// unfinished blob.
void SaveBlobValue(const boost::shared_ptr<DatabaseImpl>& database,
                   const boost::shared_ptr<TransactionImpl>& transaction, const void* bytes, std::int64_t length,
                   ISC_QUAD* id) {
  constexpr const char* context = "Blob::Save";
  checkLinks(context, database, transaction);
  ValueHandle blob(true);
  ISC_QUAD created{};
  EngineStatus status;
  {
    // Both handles are held for the create call alone and released before the status is examined
    // or segments are written. The database comes first here and wherever else in this code the
    // two are taken together.
    const LockedHandle databaseHandle = database->GetLockedHandle();
    const LockedHandle transactionHandle = transaction->GetLockedHandle();
    GDS::Call().isc_create_blob2(status.Vector(), databaseHandle.Address(), transactionHandle.Address(), &blob.handle,
                                 &created, 0, nullptr);
  }
  if (status.Failed()) {
    // Nothing was opened, so the destructor must find no handle to cancel.
    blob.handle = 0;
    throw SQLExceptionImpl(status, context, "isc_create_blob failed.");
  }
  writeSegments(blob.handle, context, bytes, length);
  closeHandle(blob.handle, context);
  *id = created;
}

// Opens the blob, replaces the string with its content and closes it. If reading fails partway,
// the string may already have been resized and partly overwritten.
void LoadBlobValue(const boost::shared_ptr<DatabaseImpl>& database,
                   const boost::shared_ptr<TransactionImpl>& transaction, const ISC_QUAD& id, std::string& bytes) {
  constexpr const char* context = "Blob::Load";
  checkLinks(context, database, transaction);
  ValueHandle blob(false);
  // The engine call takes a pointer to a changeable id, so it is given a copy.
  ISC_QUAD opened = id;
  EngineStatus status;
  {
    const LockedHandle databaseHandle = database->GetLockedHandle();
    const LockedHandle transactionHandle = transaction->GetLockedHandle();
    GDS::Call().isc_open_blob2(status.Vector(), databaseHandle.Address(), transactionHandle.Address(), &blob.handle,
                               &opened, 0, nullptr);
  }
  if (status.Failed()) {
    blob.handle = 0;
    throw SQLExceptionImpl(status, context, "isc_open_blob2 failed.");
  }
  readAll(blob.handle, context, bytes);
  closeHandle(blob.handle, context);
}

// Releases the engine's handle first, cancelling a new blob that was never closed, then tells the
// transaction and the database. Each step has its own try block, so a failure in one does not skip
// the next.
BlobImpl::~BlobImpl() {
  try {
    if (handle_ != 0) {
      EngineStatus status;
      if (writeMode_)
        GDS::Call().isc_cancel_blob(status.Vector(), &handle_);
      else
        GDS::Call().isc_close_blob(status.Vector(), &handle_);
    }
  } catch (const ExceptionBase&) {
  }
  try {
    // The last shared pointer to this object is gone by now, so it cannot name itself and passes
    // an empty weak pointer instead.
    if (auto transaction = transaction_.lock()) transaction->DetachBlob(boost::weak_ptr<BlobImpl>());
  } catch (const ExceptionBase&) {
  }
  try {
    if (auto database = database_.lock()) database->DetachBlob(boost::weak_ptr<BlobImpl>());
  } catch (const ExceptionBase&) {
  }
}

// Common checks before a blob is created or opened; the caller must already hold lock_ for
// writing. The shared pointers put into links keep the database and transaction alive until the
// caller is done. Only opening needs an id, since creating makes a new one.
void BlobImpl::Prepare(const char* context, bool needsId, Links& links) {
  if (handle_ != 0) throw LogicExceptionImpl(context, "Blob already opened.");
  links.database = database_.lock();
  if (!links.database) throw LogicExceptionImpl(context, "No Database is attached.");
  links.transaction = transaction_.lock();
  if (!links.transaction) throw LogicExceptionImpl(context, "No Transaction is attached.");
  if (needsId && !idAssigned_) throw LogicExceptionImpl(context, "Blob Id is not assigned.");
}

void BlobImpl::CreateHandle(const char* context, const Links& links, bool stream) {
  // A version byte, then one item: its code, its length of 1 and its value. Without this block the
  // engine creates an ordinary segmented blob.
  static const char streamBlock[] = {isc_bpb_version1, isc_bpb_type, 1, isc_bpb_type_stream};
  EngineStatus status;
  {
    const LockedHandle database = links.database->GetLockedHandle();
    const LockedHandle transaction = links.transaction->GetLockedHandle();
    GDS::Call().isc_create_blob2(status.Vector(), database.Address(), transaction.Address(), &handle_, &id_,
                                 stream ? static_cast<short>(sizeof streamBlock) : 0, stream ? streamBlock : nullptr);
  }
  if (status.Failed()) {
    handle_ = 0;
    throw SQLExceptionImpl(status, context, "isc_create_blob failed.");
  }
  idAssigned_ = true;
  // Stays true after the blob is closed, which is how GetId recognises a newly created blob.
  writeMode_ = true;
}

void BlobImpl::OpenHandle(const char* context, const Links& links) {
  EngineStatus status;
  {
    const LockedHandle database = links.database->GetLockedHandle();
    const LockedHandle transaction = links.transaction->GetLockedHandle();
    GDS::Call().isc_open_blob2(status.Vector(), database.Address(), transaction.Address(), &handle_, &id_, 0, nullptr);
  }
  if (status.Failed()) {
    handle_ = 0;
    throw SQLExceptionImpl(status, context, "isc_open_blob2 failed.");
  }
  // After this GetId refuses, even once the blob is closed again.
  writeMode_ = false;
}

void BlobImpl::CloseHandle(const char* context) { closeHandle(handle_, context); }

void BlobImpl::Create(int type) {
  // Declared before the guard so that it is destroyed after it. If these are the last references,
  // the database or transaction goes away with lock_ already free; its clean-up could otherwise
  // block on a method such as ForgetDatabase, as a shared_mutex cannot be locked twice by one
  // thread.
  Links links;
  WriteLock guard(lock_);
  Prepare("Blob::Create", false, links);
  // Type 1 asks for a stream blob; any other value gives a segmented one.
  CreateHandle("Blob::Create", links, type == 1);
}

void BlobImpl::Open() {
  Links links;
  WriteLock guard(lock_);
  Prepare("Blob::Open", true, links);
  OpenHandle("Blob::Open", links);
}

// Closing a blob that is not open does nothing. The id is kept, so a blob just written can be
// asked for its id or opened for reading afterwards.
void BlobImpl::Close() {
  WriteLock guard(lock_);
  if (handle_ == 0) return;
  CloseHandle("Blob::Close");
}

void BlobImpl::Cancel() {
  WriteLock guard(lock_);
  if (handle_ == 0) return;
  if (!writeMode_) throw LogicExceptionImpl("Blob::Cancel", "Can't cancel a Blob opened for read");
  EngineStatus status;
  GDS::Call().isc_cancel_blob(status.Vector(), &handle_);
  if (status.Failed()) throw SQLExceptionImpl(status, "Blob::Cancel", "isc_cancel_blob failed.");
  handle_ = 0;
  // The discarded blob's id must not be used again; Open and Load now fail until an id is set or a
  // new blob is created.
  idAssigned_ = false;
}

// Returns the number of bytes read, and 0 at the end of the blob. A segment longer than the buffer
// comes in parts: 10 bytes read with a size of 4 give 4, 4 and 2. The exclusive lock is needed
// because each read moves the position of the shared handle.
int BlobImpl::Read(void* buffer, std::uint16_t size) {
  WriteLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Blob::Read", "The Blob is not opened");
  if (writeMode_) throw LogicExceptionImpl("Blob::Read", "Can't read from Blob opened for write");
  if (size == 0) throw LogicExceptionImpl("Blob::Read", "Invalid segment size (max 64Kb-1)");
  EngineStatus status;
  unsigned short read = 0;
  const ISC_STATUS result =
      GDS::Call().isc_get_segment(status.Vector(), &handle_, &read, size, static_cast<char*>(buffer));
  if (result == isc_segstr_eof) return 0;
  if (result != isc_segment && status.Failed()) throw SQLExceptionImpl(status, "Blob::Read", "isc_get_segment failed.");
  return read;
}

// Each call writes one segment, so the caller's sizes decide how the blob is divided. The 16-bit
// parameter itself sets the upper limit of 65535 bytes.
void BlobImpl::Write(const void* bytes, std::uint16_t size) {
  WriteLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Blob::Write", "The Blob is not opened");
  if (!writeMode_) throw LogicExceptionImpl("Blob::Write", "Can't write to Blob opened for read");
  if (size == 0) throw LogicExceptionImpl("Blob::Write", "Invalid segment size (max 64Kb-1)");
  EngineStatus status;
  GDS::Call().isc_put_segment(status.Vector(), &handle_, size, static_cast<const char*>(bytes));
  if (status.Failed()) throw SQLExceptionImpl(status, "Blob::Write", "isc_put_segment failed.");
}

int BlobImpl::Seek(int mode, int offset) {
  WriteLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Blob::Seek", "The Blob is not opened");
  // Mode 1 counts from the current position and 2 from the end; any other value counts from the
  // start.
  const short engineMode = mode == 1 ? 1 : mode == 2 ? 2 : 0;
  EngineStatus status;
  ISC_LONG position = 0;
  GDS::Call().isc_seek_blob(status.Vector(), &handle_, engineMode, offset, &position);
  if (status.Failed()) throw SQLExceptionImpl(status, "Blob::Seek", "isc_seek_blob failed.");
  return position;
}

// One request fetches all three numbers, and each is then picked out of the answer by its item
// code. A null pointer skips that number.
void BlobImpl::GetInfo(int* totalLength, int* largestSegment, int* segments) {
  ReadLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Blob::GetInfo", "The Blob is not opened");
  const char items[] = {isc_info_blob_total_length, isc_info_blob_max_segment, isc_info_blob_num_segments};
  RB result(100);
  EngineStatus status;
  GDS::Call().isc_blob_info(status.Vector(), &handle_, sizeof items, items, static_cast<short>(result.Size()),
                            result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, "Blob::GetInfo", "isc_blob_info failed.");
  if (totalLength != nullptr) *totalLength = result.GetValue(isc_info_blob_total_length);
  if (largestSegment != nullptr) *largestSegment = result.GetValue(isc_info_blob_max_segment);
  if (segments != nullptr) *segments = result.GetValue(isc_info_blob_num_segments);
}

// Creates, writes and closes under one lock, so no other call can see the blob half written. If
// writing fails, the handle stays open until Cancel or the destructor discards the blob. After
// success GetId gives the new id.
void BlobImpl::Save(const void* bytes, std::int64_t length) {
  Links links;
  WriteLock guard(lock_);
  Prepare("Blob::Save", false, links);
  CreateHandle("Blob::Save", links, false);
  writeSegments(handle_, "Blob::Save", bytes, length);
  CloseHandle("Blob::Save");
}

void BlobImpl::Save(const std::string& bytes) { Save(bytes.data(), static_cast<std::int64_t>(bytes.size())); }

// Needs an assigned id and a blob that is not open. A failed read leaves the handle open, to be
// released by Close or the destructor.
void BlobImpl::Load(std::string& bytes) {
  Links links;
  WriteLock guard(lock_);
  Prepare("Blob::Load", true, links);
  OpenHandle("Blob::Load", links);
  readAll(handle_, "Blob::Load", bytes);
  CloseHandle("Blob::Load");
}

// The blob holds only a weak pointer, so this fails when the database has been destroyed as well
// as when none was attached. The pointer returned keeps the database alive for the caller.
SqlClient::IDatabasePtr BlobImpl::DatabasePtr() {
  ReadLock guard(lock_);
  auto database = database_.lock();
  if (!database) throw LogicExceptionImpl("Blob::DatabasePtr", "No Database is attached.");
  return database;
}

SqlClient::ITransactionPtr BlobImpl::TransactionPtr() {
  ReadLock guard(lock_);
  auto transaction = transaction_.lock();
  if (!transaction) throw LogicExceptionImpl("Blob::TransactionPtr", "No Transaction is attached.");
  return transaction;
}

// Refused while a handle is open, because id_ must go on naming the blob that the handle belongs
// to.
void BlobImpl::SetId(const ISC_QUAD* id) {
  WriteLock guard(lock_);
  if (handle_ != 0) throw LogicExceptionImpl("BlobImpl::SetId", "Can't set Id on an opened BlobImpl.");
  if (id == nullptr) throw LogicExceptionImpl("BlobImpl::SetId", "Null Id reference detected.");
  id_ = *id;
  idAssigned_ = true;
}

// Works only after a blob has been created and closed, so the order is Create, Write, Close,
// GetId, or Save and then GetId.
void BlobImpl::GetId(ISC_QUAD* id) {
  ReadLock guard(lock_);
  if (handle_ != 0) throw LogicExceptionImpl("BlobImpl::GetId", "Can't get Id on an opened BlobImpl.");
  if (!writeMode_) throw LogicExceptionImpl("BlobImpl::GetId", "Can only get Id of a newly created Blob.");
  if (id == nullptr) throw LogicExceptionImpl("BlobImpl::GetId", "Null Id reference detected.");
  *id = id_;
}

void BlobImpl::AttachDatabase(const boost::shared_ptr<DatabaseImpl>& database) {
  if (!database) throw LogicExceptionImpl("Blob::AttachDatabase", "Can't attach a NULL Database object.");
  WriteLock guard(lock_);
  // DetachBlob and AttachBlob run with this blob's lock held, so neither may call back into a
  // method here that takes it. The object must already be owned by a shared pointer, or
  // shared_from_this throws.
  if (auto current = database_.lock()) current->DetachBlob(weak_from_this());
  database_ = database;
  database->AttachBlob(shared_from_this());
}

void BlobImpl::AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction) {
  if (!transaction) throw LogicExceptionImpl("Blob::AttachTransaction", "Can't attach a NULL Transaction object.");
  WriteLock guard(lock_);
  if (auto current = transaction_.lock()) current->DetachBlob(weak_from_this());
  transaction_ = transaction;
  transaction->AttachBlob(shared_from_this());
}

// Drops the link without calling DetachBlob, unlike AttachDatabase. Later attempts to create or
// open the blob fail with "No Database is attached."
void BlobImpl::ForgetDatabase() {
  WriteLock guard(lock_);
  database_.reset();
}

bool BlobImpl::IsOpen() {
  ReadLock guard(lock_);
  return handle_ != 0;
}

// An array keeps no engine handle, so its id can be replaced at any time.
void ArrayImpl::SetId(const ISC_QUAD* id) {
  if (id == nullptr) throw LogicExceptionImpl("ArrayImpl::SetId", "Null Id reference detected.");
  WriteLock guard(lock_);
  id_ = *id;
  idAssigned_ = true;
}

// Does not check that an id was assigned: after ClearId it gives an all-zero id, so callers that
// care must ask IdAssigned first.
void ArrayImpl::GetId(ISC_QUAD* id) {
  if (id == nullptr) throw LogicExceptionImpl("ArrayImpl::GetId", "Null Id reference detected.");
  ReadLock guard(lock_);
  *id = id_;
}

void ArrayImpl::ClearId() {
  WriteLock guard(lock_);
  id_ = ISC_QUAD{};
  idAssigned_ = false;
}

bool ArrayImpl::IdAssigned() {
  ReadLock guard(lock_);
  return idAssigned_;
}

}  // namespace sqlclient_internals
