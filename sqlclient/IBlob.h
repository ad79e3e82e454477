#pragma once
// One engine blob of a database, worked in one transaction, and the holder of an array
// column's id.

#include <cstdint>
#include <string>

#include "sqlclient/Pointers.h"

namespace SqlClient {

class IBlob {
 public:
  // Type 1 makes a stream blob, any other value a segmented one; opens it for writing.
  virtual void Create(int type) = 0;
  // Opens the blob whose id this object holds, for reading.
  virtual void Open() = 0;
  // Close and Cancel do nothing on a blob that is not open.
  virtual void Close() = 0;
  virtual void Cancel() = 0;
  // The bytes of the next segment (or part of it); 0 at the end of the blob.
  virtual int Read(void* buffer, std::uint16_t size) = 0;
  virtual void Write(const void* bytes, std::uint16_t size) = 0;
  // Mode 1 from the current position, 2 from the end, any other from the start.
  virtual int Seek(int mode, int offset) = 0;
  // Each output may be null.
  virtual void GetInfo(int* totalLength, int* largestSegment, int* segments) = 0;
  // Makes a new blob holding the bytes, and closes it.
  virtual void Save(const void* bytes, std::int64_t length) = 0;
  virtual void Save(const std::string& bytes) = 0;
  // Reads the whole blob whose id this object holds.
  virtual void Load(std::string& bytes) = 0;
  virtual IDatabasePtr DatabasePtr() = 0;
  virtual ITransactionPtr TransactionPtr() = 0;

  // A blob still open for writing is cancelled, one open for reading closed.
  virtual ~IBlob() = default;
};

// Array columns are carried by their ids only.
class IArray {
 public:
  virtual IDatabasePtr DatabasePtr() = 0;
  virtual ITransactionPtr TransactionPtr() = 0;
  virtual ~IArray() = default;
};

}  // namespace SqlClient
