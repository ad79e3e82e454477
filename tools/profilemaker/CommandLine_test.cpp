// ProfileMaker run as a child process: arguments, exit status and exact output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/profilemaker/testing/ProfileMakerFixture.h"

namespace {

// Compared whole with standard output, so each space and line break counts. /HELP alone prints it
// with status 0; a rejected command line prints it too, with the reason on standard error.
const std::string kUsage =
    "\n"
    "PROFILEMAKER - Utility for creating MAPI profile with VESK messaging service\n\n"
    "Using:\n\n"
    "PROFILEMAKER /help\n\n"
    "or (for user / password authentication)\n\n"
    "PROFILEMAKER /profile=<profile> /host=<host> /user=<user>\n    /password=<password> [/port=<port>] "
    "[/tlimit=<tlimit>]\n    [/quiet] [/nossl] [/nocompression] [/offline] [/rename] [/nosavepass]\n\n"
    "or (for secure password authentication)\n\n"
    "PROFILEMAKER /profile=<profile> /host=<host> /spa [/port=<port>]\n    [/tlimit=<tlimit>] [/quiet] [/nossl] "
    "[/nocompression] [/offline] [/rename]\n\n"
    "help              Display this help.\n"
    "profile           Name of MAPI profile to be created (compound name has to be\n                  enclosed in "
    "quotation marks)\n"
    "host              Name of Ostrel TalvoRelay\n"
    "user              Login name of Ostrel TalvoRelay account\n"
    "password          Password of Ostrel TalvoRelay account\n"
    "port              Number of http port\n"
    "tlimit            Time limit of http connection\n"
    "quiet             Suppress any reports to console.\n"
    "nossl             Disable secure connection (SSL).\n"
    "nocompression     Disable compression of http data.\n"
    "offline           Don't communicate with Ostrel TalvoRelay during profile\n                  creation. Only "
    "partial configuration will be done.\n"
    "rename            Use alternate name if profile already exists.\n"
    "nosavepass        Disable to save password into profile.\n"
    "spa               Use secure password authentication method.\n"
    "\n";

// An exit status keeps one byte: 0x80070057 becomes 0x57.
constexpr int kRejected = 0x57;  // the low byte of E_INVALIDARG

// message brings its own leading and trailing line breaks; the closing line is the same for each
// rejected command line.
std::string rejected(const std::string& message) { return message + "Error in command line.\n\n"; }

// The defaults match the arguments that with() builds, so a case names only what differs. The
// password is expected as eight asterisks although the one passed, pw, has two characters: its
// length is not shown.
struct Listing {
  std::string profile = "P";
  std::string host = "mail.example.com";
  bool spa = false;
  std::string user = "u";
  std::string password = "********";
  bool ssl = true;
  int port = 443;
  bool offline = false;
};

// Pads the label to 25 columns and adds a space, so values start in column 27: "Host" gets 21
// spaces and then the separating one. resize would cut a longer label, but the longest used here
// has 21 characters.
std::string row(const std::string& label, const std::string& value) {
  std::string line = label;
  line.resize(25, ' ');
  return line + " " + value + "\n";
}
std::string yes(bool flag) { return flag ? "yes" : "no"; }

// What an accepted run writes to standard output when the work succeeds.
std::string accepted(const Listing& l) {
  std::string out = "\nProfileMaker is invoked with parameters:\n\n";
  out += row("Profile name", l.profile) + row("Host", l.host) + row("SPA", yes(l.spa));
  if (!l.spa) out += row("User name", l.user) + row("Password", l.password) + row("Save Password", "yes");
  // Time limit, compression and rename are fixed texts because no accepted case below changes
  // them.
  out += row("SSL", yes(l.ssl)) + row("Port", std::to_string(l.port)) + row("Time limit", "180") +
         row("Compression", "yes") + row("Enable profile rename", "no") + row("Offline configuration", yes(l.offline));
  out +=
      "\nCreating MAPI profile.\nCreating message service.\nConfiguring message service.\nCreating address book.\n"
      "Setting as default profile.\n";
  return out + "\nMAPI profile '" + l.profile + "' is ready to use.\n";
}

class ProfileMakerCommandLine : public vesk::testing::ProfileMakerFixture {};

// The cases share one fixture and run in table order. The accepted ones use different profile
// names, except for Twice, whose second run needs the profile left by the first.
TEST_F(ProfileMakerCommandLine, ArgumentsGiveTheirExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // A complete command line for user and password, with the options under test appended.
  const auto with = [](std::string profile, std::vector<std::string> extra) {
    std::vector<std::string> arguments{"/profile=" + profile, "/host=mail.example.com", "/user=u", "/password=pw"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  // Ports 0 and 65536 are out of range, while -1 is accepted and leaves the default 443. Offline,
  // the password may be missing but the user may not. Option names match in full and in either
  // case, after a slash or a dash: -Host works, /hostname does not. /quiet silences a run that
  // fails at work, so only its status tells, but not a rejected command line. The second Twice
  // ends with 5, the low byte of 0x80070005, and its expected output is cut at the first "Creating
  // ", keeping the parameter list, before the one step that was reached is added.
  const Case cases[] = {
      {{"/HELP"}, 0, kUsage, ""},
      {{"/help", "/profile=x"}, kRejected, kUsage, rejected("\nUnexpected parameter: /help.\n")},
      {with("P", {"/port=0"}), kRejected, kUsage, rejected("\nParameter out of range: port.\n")},
      {with("P", {"/port=65536"}), kRejected, kUsage, rejected("\nParameter out of range: port.\n")},
      {with("P", {"/tlimit=10000"}), kRejected, kUsage, rejected("\nParameter out of range: tlimit.\n")},
      {with("P", {"/port=abc"}), kRejected, kUsage, rejected("\nInvalid parameter: abc.\n")},
      {with("NoPort", {"/port=-1"}), 0, accepted({.profile = "NoPort"}), ""},
      {{"/profile=S", "/host=h", "/spa", "/user=u"}, kRejected, kUsage, rejected("\nUnexpected parameter: user.\n")},
      {{"/profile=S", "/host=h", "/spa", "/password=p"},
       kRejected,
       kUsage,
       rejected("\nUnexpected parameter: password.\n")},
      {{"/profile=Off", "/host=mail.example.com", "/user=u", "/offline"},
       0,
       accepted({.profile = "Off", .password = "", .offline = true}),
       ""},
      {{"/profile=Off2", "/host=h", "/password=p", "/offline"},
       kRejected,
       kUsage,
       rejected("\nMissing parameter(s).\n")},
      {{"/profile=  Spaced Name  ", "/host=mail.example.com", "/user=u", "/password=pw"},
       0,
       accepted({.profile = "Spaced Name"}),
       ""},
      {{"/profile=H", "-Host=mail.example.com", "/user=u", "/password=pw"}, 0, accepted({.profile = "H"}), ""},
      {{"/profile=H2", "/hostname=server", "/user=u", "/password=pw"},
       kRejected,
       kUsage,
       rejected("\nInvalid parameter: /hostname=server.\n")},
      {with("Plain", {"/nossl", "/port=8080"}), 0, accepted({.profile = "Plain", .ssl = false, .port = 8080}), ""},
      {with("Secure", {"/port=8080"}), 0, accepted({.profile = "Secure", .port = 8080}), ""},
      {{"/profile=Q", "/host=bad host", "/user=u", "/password=pw", "/quiet"}, 0x19, "", ""},
      {{"/quiet", "/bogus"}, kRejected, kUsage, rejected("\nInvalid parameter: /bogus.\n")},
      {with("Twice", {}), 0, accepted({.profile = "Twice"}), ""},
      {with("Twice", {}), 5,
       accepted({.profile = "Twice"}).substr(0, accepted({.profile = "Twice"}).find("Creating ")) +
           "Creating MAPI profile.\n",
       "\nError occurred: 0x80070005 E_ACCESSDENIED\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments) line += argument + " ";
    // Failures in this loop share the same source lines; the trace tells which command line was
    // run.
    SCOPED_TRACE(line);
    const vesk::testing::Outcome outcome = vesk::testing::runProfileMaker(c.arguments);
    // EXPECT rather than ASSERT, so a wrong status still shows both outputs and the later cases
    // still run.
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace
