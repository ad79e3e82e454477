#pragma once
// One engine blob: an 8-byte blob id, read or written through an engine blob handle in
// segments. A blob belongs to one database and works in one transaction, both held by
// weak references. New blobs are written and closed, and their id then stored into a
// row; stored blobs are reached by giving a blob object the id read from a row.
//
// ArrayImpl only carries the id of an array column.

#include <ibase.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <shared_mutex>

#include "sqlclient/IBlob.h"

namespace sqlclient_internals {

class DatabaseImpl;
class TransactionImpl;

class BlobImpl : public SqlClient::IBlob, public boost::enable_shared_from_this<BlobImpl> {
 public:
  // Segments written by Save and read by Load.
  static constexpr int kSegment = 32767;

  void Create(int type) override;
  void Open() override;
  void Close() override;
  void Cancel() override;
  int Read(void* buffer, std::uint16_t size) override;
  void Write(const void* bytes, std::uint16_t size) override;
  int Seek(int mode, int offset) override;
  void GetInfo(int* totalLength, int* largestSegment, int* segments) override;
  void Save(const void* bytes, std::int64_t length) override;
  void Save(const std::string& bytes) override;
  void Load(std::string& bytes) override;
  SqlClient::IDatabasePtr DatabasePtr() override;
  SqlClient::ITransactionPtr TransactionPtr() override;
  ~BlobImpl() override;

  void SetId(const ISC_QUAD* id);
  void GetId(ISC_QUAD* id);
  void AttachDatabase(const boost::shared_ptr<DatabaseImpl>& database);
  void AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction);
  // Called by a database that cuts its blobs loose.
  void ForgetDatabase();
  bool IsOpen();

 protected:
  BlobImpl() = default;

 private:
  struct Links {
    boost::shared_ptr<DatabaseImpl> database;
    boost::shared_ptr<TransactionImpl> transaction;
  };
  // The checks before Create, Save, Open and Load: not open, a live database and
  // transaction, and for reading an assigned id.
  void Prepare(const char* context, bool needsId, Links& links);
  void CreateHandle(const char* context, const Links& links, bool stream);
  void OpenHandle(const char* context, const Links& links);
  void CloseHandle(const char* context);

  bool idAssigned_ = false;
  ISC_QUAD id_{};
  FB_API_HANDLE handle_ = 0;
  bool writeMode_ = false;
  boost::weak_ptr<DatabaseImpl> database_;
  boost::weak_ptr<TransactionImpl> transaction_;
  std::shared_mutex lock_;
};

// A whole blob value written or read in one go without a blob object: what a row does
// for text and bytes in a BLOB column. A database or transaction that is gone fails as
// a blob object would.
// Makes a new blob holding the bytes and closes it; its id goes to the output.
void SaveBlobValue(const boost::shared_ptr<DatabaseImpl>& database,
                   const boost::shared_ptr<TransactionImpl>& transaction, const void* bytes, std::int64_t length,
                   ISC_QUAD* id);
// Reads the whole blob of the id, the output sized once from the blob's length.
void LoadBlobValue(const boost::shared_ptr<DatabaseImpl>& database,
                   const boost::shared_ptr<TransactionImpl>& transaction, const ISC_QUAD& id, std::string& bytes);

class ArrayImpl : public SqlClient::IArray {
 public:
  ArrayImpl() = default;

  // An array object binds no database or transaction: both answer empty.
  SqlClient::IDatabasePtr DatabasePtr() override { return {}; }
  SqlClient::ITransactionPtr TransactionPtr() override { return {}; }

  void SetId(const ISC_QUAD* id);
  void GetId(ISC_QUAD* id);
  void ClearId();
  bool IdAssigned();

 private:
  bool idAssigned_ = false;
  ISC_QUAD id_{};
  std::shared_mutex lock_;
};

}  // namespace sqlclient_internals
