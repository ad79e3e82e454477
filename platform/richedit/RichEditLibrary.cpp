/*
 * Presents the rich edit control as a built-in library, described by a table of three functions.
 * One decides from a name whether the library is meant; the other two register and remove the two
 * window classes, which share one factory. Names are put in lower case first, and the later
 * comparisons rely on that.
 */
#include "platform/richedit/RichEditLibrary.h"

#include <cctype>
#include <memory>
#include <string>

#include "platform/richedit/RichEdit.h"
#include "platform/richedit/RichEditControl.h"

namespace vesk::richedit {
namespace {

std::string lowered(std::u16string_view text) {
  std::string result;
  for (const char16_t c : text) {
    // The empty result matches nothing: answersTo turns it into ".dll".
    if (c > 0x7F) return {};  // no name of the library holds one
    result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return result;
}

bool isSeparator(char c) noexcept { return c == '\\' || c == '/'; }

// "microsoft shared" then "office" and a version number, at the end of a folder path.
bool isOfficeFolder(std::string_view folder) {
  while (!folder.empty() && isSeparator(folder.back())) folder.remove_suffix(1);
  std::size_t cut = folder.size();
  while (cut > 0 && !isSeparator(folder[cut - 1])) --cut;
  const std::string_view version = folder.substr(cut);
  // At least one digit must follow, so "office16" passes and "office" does not.
  if (version.size() <= 6 || version.substr(0, 6) != "office") return false;
  for (const char c : version.substr(6)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  folder = folder.substr(0, cut);
  while (!folder.empty() && isSeparator(folder.back())) folder.remove_suffix(1);
  constexpr std::string_view kShared = "microsoft shared";
  // The folder name has to match as a whole: "my-microsoft shared" ends the same way but has no
  // separator before it.
  return folder.size() >= kShared.size() && folder.substr(folder.size() - kShared.size()) == kShared &&
         (folder.size() == kShared.size() || isSeparator(folder[folder.size() - kShared.size() - 1]));
}

bool answersTo(std::u16string_view name) {
  const std::string path = lowered(name);
  std::size_t cut = path.size();
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  std::string file = path.substr(cut);
  if (file.find('.') == std::string::npos) file += ".dll";
  if (cut == 0) return file == "msftedit.dll" || file == "riched20.dll";
  // With a folder in front, just riched20.dll is accepted, and only below an Office folder.
  return file == "riched20.dll" && isOfficeFolder(std::string_view(path).substr(0, cut));
}

std::shared_ptr<windows::MessageWindow> makeControl(DWORD) { return std::make_shared<RichEditControl>(); }

void attach() {
  windows::registerWindowClass(MSFTEDIT_CLASS, makeControl);
  windows::registerWindowClass(RICHEDIT_CLASSW, makeControl);
}

void detach() {
  windows::unregisterWindowClass(MSFTEDIT_CLASS);
  windows::unregisterWindowClass(RICHEDIT_CLASSW);
}

}  // namespace

const module::BuiltinLibrary kControlLibrary = {answersTo, attach, detach};

}  // namespace vesk::richedit
