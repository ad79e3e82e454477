#include "platform/searchd/Catalog.h"

#include <cstdio>

namespace vesk::searchd {

Catalog::Catalog(std::filesystem::path store) : store_(std::move(store)) {
  std::filesystem::create_directories(store_);
  for (const auto& entry : std::filesystem::directory_iterator(store_)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || entry.is_symlink() || !isValidName(name)) continue;
    try {
      tables_.emplace(name, IndexTable::open(entry.path(), name));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vesk-searchd: the table folder %s is not used: %s\n", name.c_str(), error.what());
    }
  }
}

bool Catalog::isValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::shared_ptr<IndexTable> Catalog::find(const std::string& name) {
  const std::lock_guard guard(mutex_);
  const auto found = tables_.find(name);
  return found != tables_.end() ? found->second : nullptr;
}

std::shared_ptr<IndexTable> Catalog::get(const Name& name) {
  auto table = find(name.text);
  if (!table) failAt(name.offset, "unknown table");
  return table;
}

bool Catalog::create(const Name& name, std::vector<ColumnSchema> columns,
                     const std::map<std::string, std::string>& options) {
  if (!isValidName(name.text)) failAt(name.offset, "invalid table name");
  const std::lock_guard guard(mutex_);
  if (tables_.count(name.text) != 0) return false;
  const auto folder = store_ / name.text;
  if (std::filesystem::exists(std::filesystem::symlink_status(folder)))
    failAt(name.offset, "cannot create the table: its directory is not empty");
  try {
    tables_.emplace(name.text, IndexTable::create(folder, name.text, std::move(columns), options));
  } catch (const std::runtime_error&) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw;
  }
  return true;
}

bool Catalog::drop(const Name& name) {
  std::shared_ptr<IndexTable> table;
  {
    const std::lock_guard guard(mutex_);
    const auto found = tables_.find(name.text);
    if (found == tables_.end()) {
      // A folder left without a readable table goes as well, so that the name can be used again.
      std::error_code ignored;
      if (isValidName(name.text)) std::filesystem::remove_all(store_ / name.text, ignored);
      return false;
    }
    table = found->second;
    tables_.erase(found);
  }
  table->close();
  std::filesystem::remove_all(store_ / name.text);
  return true;
}

void Catalog::flushAll() {
  const std::lock_guard guard(mutex_);
  for (auto& [name, table] : tables_) table->flush();
}

void Catalog::closeAll() {
  const std::lock_guard guard(mutex_);
  for (auto& [name, table] : tables_) table->close();
  tables_.clear();
}

}  // namespace vesk::searchd
