/*
 * Gives stores small numbers and keeps the table on disk and in the registry. create works out the
 * two locations from the configuration, then load reads both copies and lets parse fill the table.
 * The three public number methods lock mutex_ themselves, while load, parse, format and save take
 * no lock and rely on the caller holding it. Changes reach storage through save, which turns the
 * whole table into text, writes the file first and goes on to the registry once the file is in
 * place. highest_ runs beside the table and decides the next number.
 */
#include "dbserver/db/StoreIdentifiers.h"

#include <boost/make_shared.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_array.hpp>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ExceptionToHResult.h"
#include "common/SafeFormat.h"
#include "comsupport/StrUtils.h"
#include "config/DataDirs/DataDirectories.h"
#include "config/Registry/RegistrySchema.h"
#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "platform/files/FileOperations.h"
#include "platform/files/Files.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Time.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

namespace bmi = boost::multi_index;

const wchar_t kFileName[] = L"storeids.fld";
// With the pause below this gives up to 19 sleeps of 500 ms, about 9.5 seconds, because the
// twentieth failure is reported without another wait. The caller may hold mutex_ all that time, so
// lookups wait too.
constexpr int kOpenAttempts = 20;
constexpr DWORD kSharingPause = 500;
constexpr DWORD kReadChunk = 512;

struct StoreNumber {
  Guid store;
  ULONG number;
};

struct ByGuid {};
struct ByNumber {};

std::wstring bstrText(BSTR text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

// ASCII letters compared without case, everything else byte for byte.
bool equalNoCaseAscii(const std::string& a, const std::string& b) {
  // The sizes are compared first because the comparison below gets bare C strings and so has no
  // lengths of its own to go by.
  return a.size() == b.size() && strUtils::compareNoCaseAscii(a.c_str(), b.c_str()) == 0;
}

// Cuts at CR, LF, space and tab (dropped) and at ":" and ";" (tokens of their own).
std::vector<std::string> tokenize(const std::string& text) {
  // The text "h;\r\nG:5;\r\n" becomes "h", ";", "G", ":", "5", ";". Line ends carry no meaning of
  // their own: the semicolons alone separate the header and the entries.
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is emptied before the next token is
    // collected.
    current.clear();
  };
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      flush();
    } else if (c == ':' || c == ';') {
      flush();
      tokens.emplace_back(1, c);
    } else {
      current.push_back(c);
    }
  }
  flush();
  return tokens;
}

// Leading digits in decimal; 0 without any, and 0 (refused) beyond 32 bits.
ULONG readNumber(const std::string& token) {
  // The limit is checked after each digit, so value is at most 0xFFFFFFFF before the next
  // multiplication and cannot overflow 64 bits. "5abc" gives 5, "abc" gives 0 and "4294967296"
  // gives 0, which parse refuses like a written zero.
  std::uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<ULONG>(value);
}

}  // namespace

// Both indexes are unique, so an insert fails when either the GUID or the number is already
// present, and the table is then unchanged. The GUID index comes first and is therefore the one
// used by plain insert, erase and iteration.
struct StoreIdentifiers::Table {
  bmi::multi_index_container<
      StoreNumber,
      bmi::indexed_by<bmi::ordered_unique<bmi::tag<ByGuid>, bmi::member<StoreNumber, Guid, &StoreNumber::store>>,
                      bmi::ordered_unique<bmi::tag<ByNumber>, bmi::member<StoreNumber, ULONG, &StoreNumber::number>>>>
      pairs;
};

namespace {

// The only maker of the objects: construction stays with create.
class StoreIdentifiersCreator : public StoreIdentifiers {
 public:
  // The base constructor is protected, which make_shared could not call; this public one lets it
  // build the object.
  explicit StoreIdentifiersCreator(const boost::shared_ptr<ILogger>& logger) : StoreIdentifiers(logger) {}
};

}  // namespace

StoreIdentifiers::StoreIdentifiers(const boost::shared_ptr<ILogger>& logger)
    : table_(std::make_unique<Table>()), logger_(logger) {}

// Defined here, where Table is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
StoreIdentifiers::~StoreIdentifiers() = default;

HRESULT StoreIdentifiers::create(const _ServerConfiguration* configuration, boost::shared_ptr<StoreIdentifiers>& out,
                                 const boost::shared_ptr<ILogger>& logger) {
  try {
    auto created = boost::make_shared<StoreIdentifiersCreator>(logger);
    created->loadConfiguration(configuration);
    {
      // Nobody else can see the object yet; the lock keeps the rule that the table and highest_
      // are touched with mutex_ held. It is released before the object is handed to out.
      const std::lock_guard<std::mutex> lock(created->mutex_);
      created->load();
    }
    out = created;
    return S_OK;
  } catch (const std::exception& error) {
    return exceptionToHResult(logger, error, logFacility::database, __FILE__, __LINE__, "StoreIdentifiers::create");
  }
}

void StoreIdentifiers::loadConfiguration(const _ServerConfiguration* configuration) {
  // Raised as an exception, which create turns into the HRESULT it returns.
  if (configuration == nullptr) VESK_HERE("StoreIdentifiers::loadConfiguration").raise(E_INVALIDARG);
  profileLess_ = configuration->profileType != 0;
  profileName_ = bstrText(configuration->profileName);
  serviceNumber_ = static_cast<ULONG>(configuration->serviceNumber);
  headerName_ = strUtils::toNarrow(bstrText(configuration->serverHost));
  // Must follow the assignments above, since the path is built from profileLess_, profileName_ and
  // serviceNumber_.
  createFilePath();
  const std::wstring mapiProfile = bstrText(configuration->clientProfileName);
  if (profileLess_ || mapiProfile.empty()) {
    registryKey_ = RegistrySchema::instance().getProductKey();
  } else {
    std::wstring section;
    // On failure registryKey_ stays empty. That is a valid state: readRegistry then reports no
    // copy, the registry write is skipped, and the file alone holds the numbers.
    if (SUCCEEDED(VeskRegistryUtils::getSectionKeyPath(mapiProfile, serviceNumber_, true, section))) {
      registryKey_ = section;
    }
  }
}

void StoreIdentifiers::createFilePath() {
  std::wstring folder;
  const HRESULT hr =
      profileLess_ ? getLocalDataRoot(folder, true) : getProfileDataDir(folder, profileName_, serviceNumber_, true);
  if (FAILED(hr)) VESK_HERE("StoreIdentifiers::createFilePath").raise(hr);
  filePath_ = vesk::files::withTrailingSeparator(folder) + kFileName;
}

void StoreIdentifiers::load() {
  std::string fileText;
  std::string registryText;
  const bool fileRead = readFile(fileText);
  const bool registryRead = readRegistry(registryText);
  if (fileRead && registryRead) {
    // The registry copy is preferred when both exist. The raw texts are compared, so two equal
    // copies are left untouched even if their header differs from headerName_; any difference
    // rewrites both from the table.
    if (parse(registryText)) {
      if (fileText != registryText) save();
    } else {
      parse(fileText);
      save();
    }
  } else if (fileRead) {
    // With a registry key the save also creates the registry copy that was not found. Without one,
    // a file that parses is left as it is and only a malformed one is rewritten.
    if (!registryKey_.empty()) {
      parse(fileText);
      save();
    } else if (!parse(fileText)) {
      save();
    }
  } else if (registryRead) {
    parse(registryText);
    save();
  }
}

// Walks the tokens with three states: header up to the first ";", then GUID up to ":", then number
// up to ";". An empty text yields no tokens and counts as well-formed, with highest_ set to 0.
bool StoreIdentifiers::parse(const std::string& text) {
  enum class State { Header, Guid, Number } state = State::Header;
  ULONG highest = 0;
  Guid current;
  for (const std::string& token : tokenize(text)) {
    switch (state) {
      case State::Header:
        if (token == ";") {
          state = State::Guid;
          // Forgets the previous GUID, so that an entry such as ":6;" cannot take over the one
          // before it and is refused in the Number state.
          current = Guid();
        } else if (profileLess_ && !equalNoCaseAscii(token, headerName_)) {
          return false;
        }
        break;
      case State::Guid:
        if (token == ":") {
          state = State::Number;
        } else {
          Guid read;
          if (token.size() != 36 || FAILED(read.tryAssign(token))) return false;
          current = read;
        }
        break;
      case State::Number: {
        if (token == ";") {
          state = State::Guid;
          current = Guid();
          break;
        }
        // An entry without a GUID of its own is malformed.
        const ULONG number = readNumber(token);
        if (number == 0 || !current) return false;
        // Refused when the GUID or the number is already in the table, whether from this text or
        // from before the call.
        if (!table_->pairs.insert(StoreNumber{current, number}).second) {
          table_->pairs.clear();
          return false;
        }
        if (number > highest) highest = number;
        break;
      }
    }
  }
  // Reached only when the whole text was accepted. The maximum is tracked separately because the
  // entries may come in any order of numbers.
  highest_ = highest;
  return true;
}

std::string StoreIdentifiers::format() const {
  std::string text = headerName_ + ";\r\n";
  // Runs in GUID order, the order of the first index, so the same table gives the same text
  // whatever order the stores were added in.
  for (const StoreNumber& pair : table_->pairs) {
    text += pair.store.toPlainString() + ":" + strUtils::toString(static_cast<std::uint32_t>(pair.number)) + ";\r\n";
  }
  return text;
}

bool StoreIdentifiers::save() {
  const std::string text = format();
  // The file decides the result. If it cannot be written, the registry is left alone and the
  // caller learns of it; a failed registry write is merely logged and still counts as saved.
  if (!setIdentifiersStringToFile(text)) {
    logError("StoreIdentifiers::save", __LINE__,
             safeFormat(L"Can't save storeidentifiers to file in profile %s", profileName_), S_OK);
    return false;
  }
  setIdentifiersStringToRegistry(text);
  return true;
}

HANDLE StoreIdentifiers::openFile(const std::wstring& path, bool write) const {
  for (int attempt = 1;; ++attempt) {
    HANDLE file = write ? CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)
                        : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    // Another open handle on the file is taken as passing and waited for; other errors end the
    // loop at once.
    if (error == ERROR_SHARING_VIOLATION && attempt < kOpenAttempts) {
      Sleep(kSharingPause);
      continue;
    }
    // A missing file is normal when reading, for example on the first start, and is not logged.
    if (!write && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return INVALID_HANDLE_VALUE;
    logError("StoreIdentifiers::openFile", __LINE__, L"Opening storeIdentifier file failed", HRESULT_FROM_WIN32(error));
    return INVALID_HANDLE_VALUE;
  }
}

bool StoreIdentifiers::replaceFile(const std::wstring& fresh) const {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(fresh.c_str(), filePath_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION && attempt < kOpenAttempts) {
      Sleep(kSharingPause);
      continue;
    }
    logError("StoreIdentifiers::replaceFile", __LINE__, L"Replacing storeIdentifier file failed",
             HRESULT_FROM_WIN32(error));
    return false;
  }
}

bool StoreIdentifiers::readFile(std::string& text) const {
  const UniqueHandle file(openFile(filePath_, false));
  // An existing but empty file still counts as read, unlike an empty registry value, which
  // readRegistry treats as absent.
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  text.clear();
  char chunk[kReadChunk];
  DWORD read = 0;
  while (ReadFile(file.get(), chunk, kReadChunk, &read, nullptr) && read > 0) text.append(chunk, read);
  return true;
}

bool StoreIdentifiers::readRegistry(std::string& text) const {
  if (registryKey_.empty()) return false;
  boost::shared_array<BYTE> data;
  DWORD length = 0;
  if (FAILED(getRegistryBinary(HKEY_CURRENT_USER, registryKey_, RegistrySchema::instance().storeIdentifiersName, data,
                               length)) ||
      length == 0) {
    return false;
  }
  text.assign(reinterpret_cast<const char*>(data.get()), length);
  return true;
}

bool StoreIdentifiers::setIdentifiersStringToFile(const std::string& text) const {
  // Written beside the file and renamed over it, so that a write that fails (a full disk)
  // leaves the numbers handed out before whole.
  const std::wstring fresh = filePath_ + L".new";
  bool written = false;
  {
    // The inner block closes this handle before the rename. It does not share deletion, so
    // renaming while it is open would be a sharing violation.
    const UniqueHandle file(openFile(fresh, true));
    if (file.get() == INVALID_HANDLE_VALUE) return false;
    DWORD count = 0;
    const DWORD size = static_cast<DWORD>(text.size());
    // Written through: the numbers must survive a crash right after they were handed out.
    written =
        WriteFile(file.get(), text.data(), size, &count, nullptr) && count == size && FlushFileBuffers(file.get());
  }
  if (written && replaceFile(fresh)) return true;
  // Removes what a failed write or rename left behind; the file itself has not been touched.
  DeleteFileW(fresh.c_str());
  return false;
}

void StoreIdentifiers::setIdentifiersStringToRegistry(const std::string& text) const {
  if (registryKey_.empty()) return;
  const HRESULT hr = setRegistryBinary(HKEY_CURRENT_USER, registryKey_, RegistrySchema::instance().storeIdentifiersName,
                                       reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
  if (FAILED(hr)) {
    logError("StoreIdentifiers::setIdentifiersStringToRegistry", __LINE__,
             L"Can't save storeidentifiers to registry - profile probably not exists", hr);
  }
}

void StoreIdentifiers::logError(const char* function, int line, const std::wstring& text, HRESULT hr) const {
  // The logger may be null, in which case errors go unlogged.
  if (logger_ && logger_->isEnabled(logSeverity::error, logFacility::database)) {
    logger_->log(logSeverity::error, logFacility::database, __FILE__, line, function, text, hr);
  }
}

HRESULT StoreIdentifiers::getStoreNumber(const Guid& store, ULONG& number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto& byGuid = table_->pairs.get<ByGuid>();
  if (const auto found = byGuid.find(store); found != byGuid.end()) {
    number = found->number;
    return S_OK;
  }
  // highest_ is not taken back if the save fails: with 1 saved and 2 failed, the next store gets
  // 3.
  const ULONG next = ++highest_;
  const auto inserted = table_->pairs.insert(StoreNumber{store, next});
  if (!inserted.second) return E_FAIL;
  number = next;
  if (save()) return S_OK;
  // Without this the next call would find the store and return a number that was never saved.
  table_->pairs.erase(inserted.first);
  return E_FAIL;
}

HRESULT StoreIdentifiers::assignStoreNumber(const Guid& store, ULONG number) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto& byGuid = table_->pairs.get<ByGuid>();
  const auto found = byGuid.find(store);
  if (found != byGuid.end()) {
    if (found->number == number) return S_OK;
  } else {
    // Keeps later numbers above the assigned one: after assigning 4, the next new store gets 5.
    if (number > highest_) highest_ = number;
    if (table_->pairs.insert(StoreNumber{store, number}).second) return S_OK;
  }
  // Reached when the store has another number or the number belongs to another store. Everything
  // is dropped and numbering restarts at 1; the result of the save does not change the answer.
  table_->pairs.clear();
  highest_ = 0;
  save();
  return MAPI_E_COLLISION;
}

HRESULT StoreIdentifiers::findStoreByNumber(ULONG number, Guid& store) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto& byNumber = table_->pairs.get<ByNumber>();
  const auto found = byNumber.find(number);
  if (found == byNumber.end()) return S_FALSE;
  store = found->store;
  return S_OK;
}
