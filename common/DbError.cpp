/*
 * Allocates and frees error records with the COM task allocator; the value-initialisation zeroes
 * the block, so a record never filled in can be freed too.
 */
#include "common/DbError.h"

#include <new>

#include "common/TaskMemHolders.h"
#include "platform/com/TaskMemory.h"

_DbError* allocDbError() noexcept {
  void* block = CoTaskMemAlloc(sizeof(_DbError));
  return block == nullptr ? nullptr : new (block) _DbError{};
}

void freeDbError(_DbError* record) noexcept {
  if (record == nullptr) return;
  freeBstr(&record->systemMessage);
  freeBstr(&record->message);
  CoTaskMemFree(record);
}
