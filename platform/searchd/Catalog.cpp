/*
 * Keeps the daemon's tables in a map from name to shared IndexTable, next to a set of names marked
 * corrupted, both guarded by one mutex. The constructor fills them: it scans the store, opens what
 * it can, renames what it cannot open and derives the marks from the renamed folders. Afterwards
 * get and create turn a marked name away before they look at the map, and drop clears the mark.
 * Callers receive a shared_ptr, so a table object outlives its removal from the map while a caller
 * still holds it.
 */
#include "platform/searchd/Catalog.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "platform/searchd/DaemonLog.h"

namespace vesk::searchd {
namespace {

constexpr std::string_view kSetAsideMark = ".damaged-";
constexpr std::string_view kIndexTablePrefix = "indexed_";

}  // namespace

Catalog::Catalog(std::filesystem::path store) : store_(std::move(store)) {
  std::filesystem::create_directories(store_);
  // The folders are collected first and opened later, because setAside renames entries of the very
  // directory this loop iterates over.
  std::vector<std::filesystem::path> folders;
  std::set<std::string> setAsideNames;
  for (const auto& entry : std::filesystem::directory_iterator(store_)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    if (isValidName(name)) {
      folders.push_back(entry.path());
    } else if (const auto mark = name.find(kSetAsideMark); mark != std::string::npos) {
      // "indexed_a.damaged-2" yields "indexed_a"; the "." keeps such a folder from passing
      // isValidName above.
      setAsideNames.insert(name.substr(0, mark));
    }
  }
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    try {
      tables_.emplace(name, IndexTable::open(folder, name));
    } catch (const std::exception& error) {
      std::error_code renameError;
      const auto aside = setAside(folder, name, renameError);
      if (renameError) {
        report("the table folder " + name + " cannot be opened (" + error.what() + ") nor set aside (" +
               renameError.message() + ")");
        // The folder keeps its name here, so create refuses that name until drop has removed the
        // folder.
        continue;
      }
      report("the table folder " + name + " cannot be opened (" + error.what() + "); it is set aside as " +
             aside.filename().string());
      setAsideNames.insert(name);
    }
  }
  for (const std::string& name : setAsideNames) {
    if (tables_.count(name) == 0 && isValidName(name) && name.starts_with(kIndexTablePrefix)) corrupted_.insert(name);
  }
}

std::filesystem::path Catalog::setAside(const std::filesystem::path& folder, const std::string& name,
                                        std::error_code& error) {
  // Takes the first free number: with ".damaged-1" and ".damaged-2" present, the folder becomes
  // ".damaged-3". symlink_status does not follow links, so a dangling link also counts as taken.
  for (int n = 1;; ++n) {
    const auto aside = store_ / (name + std::string(kSetAsideMark) + std::to_string(n));
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, error))) continue;
    std::filesystem::rename(folder, aside, error);
    return aside;
  }
}

void Catalog::refuseCorrupted(const Name& name) const {
  if (corrupted_.count(name.text) != 0)
    failAt(name.offset, "the table " + name.text + " is corrupted: its folder was set aside at start; drop it");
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
  const std::lock_guard guard(mutex_);
  // Checked before the lookup, since a marked name has no map entry and would otherwise be
  // reported as unknown.
  refuseCorrupted(name);
  const auto found = tables_.find(name.text);
  if (found == tables_.end()) failAt(name.offset, "unknown table");
  return found->second;
}

bool Catalog::create(const Name& name, std::vector<ColumnSchema> columns,
                     const std::map<std::string, std::string>& options) {
  if (!isValidName(name.text)) failAt(name.offset, "invalid table name");
  const std::lock_guard guard(mutex_);
  refuseCorrupted(name);
  if (tables_.count(name.text) != 0) return false;
  const auto folder = store_ / name.text;
  if (std::filesystem::exists(std::filesystem::symlink_status(folder)))
    failAt(name.offset, "cannot create the table: its directory is not empty");
  try {
    tables_.emplace(name.text, IndexTable::create(folder, name.text, std::move(columns), options));
  } catch (const std::runtime_error&) {
    std::error_code ignored;
    // Removes a half-made folder, which would make the next create of this name fail; an error
    // here is dropped so that the first one reaches the caller.
    std::filesystem::remove_all(folder, ignored);
    throw;
  }
  return true;
}

bool Catalog::drop(const Name& name) {
  std::shared_ptr<IndexTable> table;
  {
    const std::lock_guard guard(mutex_);
    // Comes before the lookup because a marked name has no table: drop then returns false, yet the
    // name can be created again.
    corrupted_.erase(name.text);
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
  // Closing and deleting happen outside the lock, so statements on other tables need not wait for
  // them.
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
