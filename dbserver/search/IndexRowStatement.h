#pragma once
// IndexRowStatement: the REPLACE INTO statement that stores one object as one row of an
// index table of the search daemon:
//   REPLACE INTO <table> (id, <column>, ...) values (<document id>, '<value>', ...)
// Make it, add any number of columns (values escaped by the caller), finish once.
// Adding after finishing does nothing and a second finish changes nothing.
//
// Also the two small formatting helpers of the index column names.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wintypes.h"

class IndexRowStatement {
 public:
  IndexRowStatement(const std::string& tableName, std::int64_t documentId);

  void addColumn(const std::string& column, const std::string& escapedValue);
  const std::string& finish();

 private:
  std::string statement_;
  std::string values_;
  bool finished_ = false;
};

// printf-style formatting into a buffer of `count` bytes (the callers use 64), always
// terminated; the number of characters written.
int printfToBuffer(char* buffer, std::size_t count, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "X%08X" of a tag: the schema name of an inline string column.
std::string inlineColumnName(ULONG tag);
