#pragma once
// The stand-in of the SyncEngine library: createSynchronizator makes an object that
// records every call with its arguments and the thread it ran on, and answers what the
// test scripted for the method (S_OK and empty out-values by default). It keeps the
// connection and log it was made with until its stop or its destruction. The record and
// the script are process-wide; tests reset them.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/hresults.h"
#include "platform/syncengine/ISynchronizator.h"

namespace SyncEngine {

struct RecordedCall {
  // The method's name ("createSynchronizator" for the creation).
  std::string method;
  // The arguments as text, separated by ", ": numbers in decimal, GUIDs braced, pointers
  // as "null" or "set", texts quoted.
  std::string arguments;
  DWORD threadId = 0;
  // Whether it ran on a thread of the system's own.
  bool programThread = false;
};

// What a method answers: its HRESULT, the pointer it writes through a pointer-to-pointer
// out parameter and the number it writes through a ULONG out parameter.
struct ScriptedAnswer {
  HRESULT hr = S_OK;
  void* outPointer = nullptr;
  ULONG outNumber = 0;
};

// A scripted answer of the text search (exchangeStringsEx): the hits go out in task
// memory, each text and the three arrays allocated apart, as the caller frees them.
struct TextSearchHit {
  ULONG condition = 0;
  std::string text;
  ULONG number = 0;
  bool nullText = false;  // hands out a null text in the hit's place
};
struct TextSearchAnswer {
  HRESULT hr = S_OK;
  ULONG exact = 0;
  std::vector<TextSearchHit> hits;
  // The array left out (null) while the count still names the hits.
  bool withoutConditions = false;
  bool withoutTexts = false;
  bool withoutNumbers = false;
  // Runs inside the call before it answers (a client acting while the server is asked).
  std::function<void()> whileAsked{};
};
// What the text search was asked: the mailbox (null for the own one) and the items.
struct TextSearchQuestion {
  bool ownMailbox = true;
  std::wstring mailbox;
  std::vector<std::string> items;
};

namespace standIn {

// Forgets the record and the script.
void reset();
// The answer of every later call of the method (or of "createSynchronizator").
void script(const std::string& method, const ScriptedAnswer& answer);
std::vector<RecordedCall> calls();
// The calls of one method.
std::vector<RecordedCall> callsOf(const std::string& method);
// The answers of the text search, given in order to later calls; the last one stays
// for every call after it. Without any, the text search answers what script gave it.
void scriptTextSearch(const TextSearchAnswer& answer);
std::vector<TextSearchQuestion> textSearchQuestions();
// Synchronizators alive, and those of them that still hold a connection or a log.
int liveObjects();
int holdingObjects();

}  // namespace standIn
}  // namespace SyncEngine
