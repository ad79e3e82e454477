/*
 * Implements a recording double of the synchronizator: a method turns its arguments into text,
 * passes them to recordCall, which stores the call and looks up the scripted answer under one
 * mutex, and returns that answer's HRESULT after writing any out-values. exchangeStringsEx goes
 * one step further and takes its hits from a separate queue of text search answers. The calls,
 * scripts, questions and two object counters sit in a single process-wide record, which the
 * functions of standIn fill and read. A script must therefore be in place before the call it is
 * meant for, and what one test leaves behind is seen by the next until reset.
 */
#include "platform/syncengine/SyncEngineStandIn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/com/ComObject.h"
#include "platform/com/TaskMemory.h"
#include "platform/kernel/ThreadId.h"
#include "platform/threads/Thread.h"

namespace SyncEngine {
namespace {

// The counters are atomics outside the mutex because they follow the objects that exist, not the
// history: constructors and destructors change them without the lock, and reset leaves them as
// they are.
struct Record {
  std::mutex mutex;
  std::vector<RecordedCall> calls;                // guarded by mutex
  std::map<std::string, ScriptedAnswer> answers;  // guarded by mutex
  std::deque<TextSearchAnswer> textAnswers;       // guarded by mutex
  std::vector<TextSearchQuestion> questions;      // guarded by mutex
  std::atomic<int> live{0};
  // Counts objects, not references: one that has both a connection and a log adds 1. It is raised
  // after live and lowered before it, so it does not exceed live.
  std::atomic<int> holding{0};
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe, so no order of static initialization matters.
Record& record() {
  static Record instance;
  return instance;
}

// Records the call and gives its scripted answer.
ScriptedAnswer recordCall(const char* method, std::string arguments) {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  // The thread is asked for here, on the caller's own thread, which is what lets a test check
  // where a call ran.
  r.calls.push_back({method, std::move(arguments), GetCurrentThreadId(), threadLocalStorageHelper().isMyThread()});
  const auto found = r.answers.find(method);
  // The answer is copied while the lock is held, so a later script or reset cannot change it. A
  // method without a script gets S_OK, a null pointer and 0.
  return found != r.answers.end() ? found->second : ScriptedAnswer{};
}

// Records the question and gives the text search's next answer; none while no text
// search answer was scripted (the method then answers as every other one).
std::optional<TextSearchAnswer> recordQuestion(const wchar_t* mailbox, ULONG count, const char** items) {
  // The question is built before the lock is taken and copies the texts, because the caller's
  // arrays need to last only for the call.
  TextSearchQuestion question;
  question.ownMailbox = mailbox == nullptr;
  if (mailbox != nullptr) question.mailbox = mailbox;
  // A null array gives no items whatever the count says; a null entry becomes an empty text, so
  // that later items keep their positions.
  for (ULONG i = 0; i < count && items != nullptr; ++i)
    question.items.emplace_back(items[i] != nullptr ? items[i] : "");
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  // The question is kept even when no answer is scripted, so a test can read it in either case.
  r.questions.push_back(std::move(question));
  if (r.textAnswers.empty()) return std::nullopt;
  TextSearchAnswer answer = r.textAnswers.front();
  // The answer is copied before the pop, which destroys the front element. With answers A and B
  // queued, the first call gets A and removes it; the second gets B, which stays as the single
  // element for later calls.
  if (r.textAnswers.size() > 1) r.textAnswers.pop_front();
  return answer;
}

// Asks for at least one element, so that an answer with zero hits still gives a non-null array,
// distinct from one left out on purpose. The result is null when the allocation fails.
template <class T>
T* taskArray(std::size_t count) {
  return static_cast<T*>(CoTaskMemAlloc(std::max<std::size_t>(count, 1) * sizeof(T)));
}

// The answer's hits in task memory through the out-values.
void handOut(const TextSearchAnswer& answer, ULONG* exact, ULONG* count, ULONG** conditions, char*** texts,
             ULONG** numbers) {
  const std::size_t n = answer.hits.size();
  if (exact != nullptr) *exact = answer.exact;
  // The count comes from the hits alone, so it still names them when an array is left out: two
  // hits with withoutTexts give a count of 2 and null texts.
  if (count != nullptr) *count = static_cast<ULONG>(n);
  if (conditions != nullptr) {
    *conditions = answer.withoutConditions ? nullptr : taskArray<ULONG>(n);
    // Testing the array in the loop condition covers both an array left out and a failed
    // allocation.
    for (std::size_t i = 0; *conditions != nullptr && i < n; ++i) (*conditions)[i] = answer.hits[i].condition;
  }
  if (texts != nullptr) {
    *texts = answer.withoutTexts ? nullptr : taskArray<char*>(n);
    for (std::size_t i = 0; *texts != nullptr && i < n; ++i) {
      const TextSearchHit& hit = answer.hits[i];
      // One byte more than the size makes room for the terminator that c_str supplies: "abc" takes
      // 4 bytes. Each text is a block of its own, to be freed before the array that holds its
      // address.
      char* copy = hit.nullText ? nullptr : static_cast<char*>(CoTaskMemAlloc(hit.text.size() + 1));
      if (copy != nullptr) std::memcpy(copy, hit.text.c_str(), hit.text.size() + 1);
      (*texts)[i] = copy;
    }
  }
  if (numbers != nullptr) {
    *numbers = answer.withoutNumbers ? nullptr : taskArray<ULONG>(n);
    for (std::size_t i = 0; *numbers != nullptr && i < n; ++i) (*numbers)[i] = answer.hits[i].number;
  }
}

// The texts of the record's arguments.
std::string text(const void* pointer) { return pointer != nullptr ? "set" : "null"; }
// Integers and the unscoped flag, priority and reason enumerations convert to long long, so this
// overload serves them all. Pointers to pointers have no overload of their own and go to the const
// void* one, which is why out-parameters read "set" or "null".
std::string text(long long number) { return std::to_string(number); }
// The braced form has 38 characters, 39 with the terminator, so it fits the 40 of the buffer.
std::string text(const GUID& id) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3],
                id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return buffer;
}
// Characters from 0x80 up become "?", which keeps the record plain ASCII. A null pointer gives
// null without quotes, so it differs from the text "null".
std::string text(const wchar_t* value) {
  if (value == nullptr) return "null";
  std::string out = "\"";
  for (; *value != 0; ++value) out += *value < 0x80 ? static_cast<char>(*value) : '?';
  return out + "\"";
}
std::string text(const char* value) { return value != nullptr ? "\"" + std::string(value) + "\"" : "null"; }

// The comma fold runs from left to right and sets a separator once out has content. No text
// overload returns an empty string, so an empty out means the first argument.
template <class... Args>
std::string join(const Args&... args) {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + text(args)), ...);
  return out;
}

// Writes the scripted out-values where the caller gave room for them.
template <class T>
void put(T** out, const ScriptedAnswer& answer) {
  // The scripted pointer goes out as it stands, without a copy: repeated calls give the same
  // address, and whoever scripted it must keep what it points to alive.
  if (out != nullptr) *out = static_cast<T*>(answer.outPointer);
}
// A ULONG* takes the scripted number; a ULONG** matches the template above and takes the pointer.
void put(ULONG* out, const ScriptedAnswer& answer) {
  if (out != nullptr) *out = answer.outNumber;
}

// Holds references of its own to the connection and log, so they outlive the creator's pointers
// until letGo drops them.
class StandInSynchronizator : public ComObjectRoot, public ISynchronizator {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<StandInSynchronizator, ISynchronizator>()}; }

  StandInSynchronizator(IUnknown* connection, IUnknown* log) : connection_(connection), log_(log) {
    ++record().live;
    if (connection_ || log_) ++record().holding;
  }
  // After a stop, letGo finds nothing held and leaves the holding counter alone, so an object is
  // not subtracted twice.
  ~StandInSynchronizator() {
    letGo();
    --record().live;
  }

  HRESULT actionA() override { return recordCall("actionA", "").hr; }
  HRESULT actionB() override { return recordCall("actionB", "").hr; }
  HRESULT setConfiguration(_ServerConfiguration* configuration, int permanent) override {
    return recordCall("setConfiguration", join(configuration, permanent)).hr;
  }
  HRESULT actionC() override { return recordCall("actionC", "").hr; }
  HRESULT actionD() override { return recordCall("actionD", "").hr; }
  // The references are dropped whatever HRESULT is scripted, even a failure. A second stop is
  // recorded too but has nothing left to release.
  HRESULT stop() override {
    const HRESULT hr = recordCall("stop", "").hr;
    letGo();
    return hr;
  }
  HRESULT getConnectionInfo(_ConnectionInfo** info) override {
    const ScriptedAnswer answer = recordCall("getConnectionInfo", join(info));
    // The out-value is written whatever the HRESULT, so a script can pair a failure with a
    // pointer.
    put(info, answer);
    return answer.hr;
  }
  HRESULT queueObjectRequestEx(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                               _QueueRequestPriority priority, int value) override {
    return recordCall("queueObjectRequestEx", join(objectId, storeId, flags, priority, value)).hr;
  }
  HRESULT queueObjectRequest(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags,
                             _QueueRequestPriority priority) override {
    return recordCall("queueObjectRequest", join(objectId, storeId, flags, priority)).hr;
  }
  HRESULT queueObjectInvoke(GUID objectId, GUID storeId, _SynchronizatorCallFlags flags, _InvokeReason reason,
                            _QueueRequestPriority priority) override {
    return recordCall("queueObjectInvoke", join(objectId, storeId, flags, reason, priority)).hr;
  }
  HRESULT queueIdRequest(GUID id, _SynchronizatorCallFlags flags, _QueueRequestPriority priority) override {
    return recordCall("queueIdRequest", join(id, flags, priority)).hr;
  }
  HRESULT queueRequestA(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) override {
    return recordCall("queueRequestA", join(flags, priority)).hr;
  }
  HRESULT queueRequestB(_SynchronizatorCallFlags flags, _QueueRequestPriority priority) override {
    return recordCall("queueRequestB", join(flags, priority)).hr;
  }
  HRESULT submitStream(IStream* stream, wchar_t* first, wchar_t* second, ULONG value) override {
    return recordCall("submitStream", join(stream, first, second, value)).hr;
  }
  HRESULT queueNumberedRequest(ULONG number, _QueueRequestPriority priority) override {
    return recordCall("queueNumberedRequest", join(number, priority)).hr;
  }
  HRESULT getSharingList(_SynchronizatorCallFlags flags, _SharingList** list) override {
    const ScriptedAnswer answer = recordCall("getSharingList", join(flags, list));
    put(list, answer);
    return answer.hr;
  }
  HRESULT setSharingList(_SynchronizatorCallFlags flags, _SharingList* list) override {
    return recordCall("setSharingList", join(flags, list)).hr;
  }
  HRESULT getServerInfo(_SynchronizatorCallFlags flags, const wchar_t* name, ULONG first, ULONG second,
                        _ServerInfo** info) override {
    const ScriptedAnswer answer = recordCall("getServerInfo", join(flags, name, first, second, info));
    put(info, answer);
    return answer.hr;
  }
  HRESULT setFlagValues(_SynchronizatorCallFlags flags, int first, int second, int third) override {
    return recordCall("setFlagValues", join(flags, first, second, third)).hr;
  }
  HRESULT applyFlags(_SynchronizatorCallFlags flags) override { return recordCall("applyFlags", join(flags)).hr; }
  // The hr passed in is just recorded; the result is the scripted one.
  HRESULT getLastError(long hr, _DbError** error) override {
    const ScriptedAnswer answer = recordCall("getLastError", join(hr, error));
    put(error, answer);
    return answer.hr;
  }
  HRESULT getLog(ILog** log) override {
    const ScriptedAnswer answer = recordCall("getLog", join(log));
    put(log, answer);
    return answer.hr;
  }
  HRESULT attachObject(IUnknown* object, GUID id) override { return recordCall("attachObject", join(object, id)).hr; }
  HRESULT actionE() override { return recordCall("actionE", "").hr; }
  HRESULT queryIdsForText(const wchar_t* query, ULONG count, GUID* ids, _HResultArray** results) override {
    // The ids are noted as "set" or "null"; the GUIDs in the array do not enter the record, their
    // count does.
    const ScriptedAnswer answer = recordCall("queryIdsForText", join(query, count, ids, results));
    put(results, answer);
    return answer.hr;
  }
  HRESULT setFlagNumber(_SynchronizatorCallFlags flags, ULONG number, int value) override {
    return recordCall("setFlagNumber", join(flags, number, value)).hr;
  }
  HRESULT passText(const wchar_t* value) override { return recordCall("passText", join(value)).hr; }
  HRESULT actionF() override { return recordCall("actionF", "").hr; }
  HRESULT exchangeStrings(const wchar_t* name, const char* input, ULONG count, const char** strings, ULONG* resultCount,
                          char*** results, ULONG** lengths) override {
    const ScriptedAnswer answer =
        recordCall("exchangeStrings", join(name, input, count, strings, resultCount, results, lengths));
    // One script feeds three out-values: resultCount gets outNumber, while results and lengths
    // both get the same outPointer.
    put(resultCount, answer);
    put(results, answer);
    put(lengths, answer);
    return answer.hr;
  }
  HRESULT exchangeStringsEx(const wchar_t* mailbox, ULONG wordCount, const char** words, ULONG* exact, ULONG* hitCount,
                            ULONG** conditions, char*** texts, ULONG** numbers) override {
    const ScriptedAnswer scripted =
        recordCall("exchangeStringsEx", join(mailbox, wordCount, words, exact, hitCount, conditions, texts, numbers));
    const std::optional<TextSearchAnswer> answer = recordQuestion(mailbox, wordCount, words);
    // Without a text search answer the general script decides. The exact value is then not written
    // and keeps what the caller had in it.
    if (!answer) {
      put(hitCount, scripted);
      put(conditions, scripted);
      put(texts, scripted);
      put(numbers, scripted);
      return scripted.hr;
    }
    // Runs after recordQuestion has released the mutex, which is not recursive: the function may
    // itself call the synchronizator or script answers without locking itself out.
    if (answer->whileAsked) answer->whileAsked();
    // A failing answer leaves the out-values untouched, though the question is recorded and
    // whileAsked has run.
    if (FAILED(answer->hr)) return answer->hr;
    handOut(*answer, exact, hitCount, conditions, texts, numbers);
    return answer->hr;
  }

 private:
  void letGo() {
    // Must be read before the resets, which erase the evidence that anything was held.
    const bool held = connection_ || log_;
    connection_.reset();
    log_.reset();
    if (held) --record().holding;
  }

  ComPtr<IUnknown> connection_;
  ComPtr<IUnknown> log_;
};

}  // namespace

HRESULT createSynchronizator(_ServerConfiguration* configuration, IUnknown* connection, IUnknown* log, ULONG mode,
                             ISynchronizator** out) {
  // Recorded before out is checked, so a call with a null out shows up as well. The configuration
  // and mode are used nowhere else.
  const ScriptedAnswer answer = recordCall("createSynchronizator", join(configuration, connection, log, mode));
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (FAILED(answer.hr)) return answer.hr;
  const HRESULT hr = ComObject<StandInSynchronizator>::createInstance(IID_ISynchronizator,
                                                                      reinterpret_cast<void**>(out), connection, log);
  // A failed creation wins over the script; otherwise a scripted success such as S_FALSE reaches
  // the caller together with the object.
  return FAILED(hr) ? hr : answer.hr;
}

namespace standIn {

// The object counters are not cleared: objects that are still alive lower them when they end, and
// zeroing would make them negative.
void reset() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  r.calls.clear();
  r.answers.clear();
  r.textAnswers.clear();
  r.questions.clear();
}

void script(const std::string& method, const ScriptedAnswer& answer) {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  // A second script for the same method replaces the first; there is no queue here, unlike the
  // text search.
  r.answers[method] = answer;
}

std::vector<RecordedCall> calls() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  return r.calls;
}

std::vector<RecordedCall> callsOf(const std::string& method) {
  std::vector<RecordedCall> found;
  // calls() returns a copy that lives as long as the loop, so moving elements out of it leaves the
  // record intact.
  for (RecordedCall& call : calls()) {
    if (call.method == method) found.push_back(std::move(call));
  }
  return found;
}

void scriptTextSearch(const TextSearchAnswer& answer) {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  r.textAnswers.push_back(answer);
}

std::vector<TextSearchQuestion> textSearchQuestions() {
  Record& r = record();
  const std::lock_guard guard(r.mutex);
  return r.questions;
}

// Both counters are read without the mutex and one at a time, so the pair is no common snapshot
// while other threads make or stop objects.
int liveObjects() { return record().live.load(); }
int holdingObjects() { return record().holding.load(); }

}  // namespace standIn
}  // namespace SyncEngine
