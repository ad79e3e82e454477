#pragma once
// One answer of the mail server to a running search's text conditions for a set of
// folders, and the lower-casing of the server's folder and message texts.

#include <string>
#include <vector>

#include "common/Guid.h"
#include "dbserver/search/SearchHitsTable.h"
#include "platform/hresults.h"

struct ServerAnswer {
  bool hasMailFolders = false;        // the asked folders hold a mail folder
  bool allMailFolders = false;        // every asked folder is a mail folder
  HRESULT hr = S_OK;                  // S_OK when nothing was asked
  bool exact = false;                 // exact matching, else word search
  std::vector<searchHits::Hit> hits;  // sorted by number then text id, without duplicates
  std::vector<Guid> mailFolders;      // the mail folders asked about
  std::vector<Guid> exactFolders;     // the folders answered exactly
};

// A copy with A-Z lowered.
std::string asciiToLower(const std::string& text);
