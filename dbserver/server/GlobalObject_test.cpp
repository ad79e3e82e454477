/*
 * Checks GlobalObject without any connection groups: cookies, remembered passwords, optimisation
 * switches, the shared log, publication, and the registration that its constructor starts. Each
 * test makes its own instances, but the registry values, the log files and the process launcher
 * lie outside them, so tests set what they need before constructing one. Configuration supplies
 * the records for the password calls, and codeOf turns a raised HResultException into its code so
 * that raising and returning calls can share one table. The steps of that table depend on each
 * other and must run in the order they are written.
 */
#include "dbserver/server/GlobalObject.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "common/HResultException.h"
#include "config/Log/CommonLog.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/launcher/ProcessLauncher.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"

namespace {

namespace fs = std::filesystem;

// A configuration record with the texts it is given, freed at the end of the scope.
class Configuration {
 public:
  Configuration(const char16_t* profile, LONG serviceNumber, const char16_t* password, LONG keepsPassword)
      : record_(allocServerConfiguration()) {
    // A null text stays a null pointer instead of becoming an empty string, because the password
    // calls treat the two differently: a missing profile name is refused when remembering.
    record_->profileName = profile != nullptr ? SysAllocString(profile) : nullptr;
    record_->password = password != nullptr ? SysAllocString(password) : nullptr;
    record_->serviceNumber = serviceNumber;
    record_->keepsPassword = keepsPassword;
  }
  ~Configuration() { freeServerConfiguration(record_); }
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  _ServerConfiguration* get() const noexcept { return record_; }
  // The marker keeps a missing password distinguishable from an empty one, which the steps on
  // forgetting rely on.
  std::u16string password() const { return record_->password != nullptr ? record_->password : u"<null>"; }

 private:
  _ServerConfiguration* record_;
};

// Only HResultException is translated. Another exception type leaves the function and fails the
// test instead of passing as a code.
HRESULT codeOf(const std::function<void()>& work) {
  try {
    work();
    return S_OK;
  } catch (const HResultException& error) {
    return error.getHResult();
  }
}

TEST(GlobalObject, CookiesAndPasswordsKeepWhatTheyAreGiven) {
  GlobalObject global;
  LONG value = -1;
  // `kept` and `restored` share the key ("profile", 1), so what is remembered from the first can
  // be restored into the second. The last argument decides whether restorePassword acts: 1 means
  // the record keeps its own password and is left alone, 0 lets it be replaced.
  Configuration kept(u"profile", 1, u"kept", 1);
  Configuration restored(u"profile", 1, u"typed", 0);
  Configuration otherService(u"profile", 2, u"typed", 0);
  Configuration noProfile(nullptr, 1, u"secret", 0);
  Configuration noPassword(u"silent", 1, nullptr, 0);

  struct Step {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  };
  const auto text = [](bool answer) { return std::string(answer ? "true" : "false"); };
  // Codes are compared as unsigned decimal text: S_OK becomes "0" and E_INVALIDARG, 0x80070057,
  // becomes "2147942487". A step that expects S_OK and then the password "kept" therefore compares
  // with "0kept".
  const auto code = [](HRESULT hr) { return std::to_string(static_cast<ULONG>(hr)); };
  const auto password = [](const Configuration& c) { return utf::utf16ToUtf8(c.password()); };
  const std::string invalid = code(E_INVALIDARG);
  // The answer of a call, then what it left behind, in that order.
  const auto after = [](std::string answer, const std::function<std::string()>& left) { return answer + left(); };
  // Captures `value` by reference and so shows what the latest getCookie wrote. A miss after a hit
  // that stored 7 gives "false0", which proves that the old number was overwritten with 0.
  const auto cookie = [&] { return std::to_string(value); };
  // Building the table runs nothing; the lambdas are called one by one in the loop at the end.
  // `restored` changes on the way, from "typed" to "kept" and finally to the empty password.
  const Step steps[] = {
      {"a new cookie", [&] { return text(global.putCookie(L"p00000001", L"a", 5, false)); }, "true"},
      {"kept without overwrite", [&] { return text(global.putCookie(L"p00000001", L"a", 6, false)); }, "false"},
      {"still the first value", [&] { return after(text(global.getCookie(L"p00000001", L"a", &value)), cookie); },
       "true5"},
      {"replaced with overwrite", [&] { return text(global.putCookie(L"p00000001", L"a", 7, true)); }, "true"},
      {"the new value", [&] { return after(text(global.getCookie(L"p00000001", L"a", &value)), cookie); }, "true7"},
      {"another key has its own cookies",
       [&] { return after(text(global.getCookie(L"p00000002", L"a", &value)), cookie); }, "false0"},
      {"an unknown name", [&] { return after(text(global.getCookie(L"p00000001", L"b", &value)), cookie); }, "false0"},
      {"put with a null name", [&] { return code(codeOf([&] { global.putCookie(L"p00000001", nullptr, 1, true); })); },
       invalid},
      {"put with a null key", [&] { return code(codeOf([&] { global.putCookie(nullptr, L"a", 1, true); })); }, invalid},
      {"get into a null value", [&] { return code(codeOf([&] { global.getCookie(L"p00000001", L"a", nullptr); })); },
       invalid},
      {"get with a null name", [&] { return code(codeOf([&] { global.getCookie(L"p00000001", nullptr, &value); })); },
       invalid},
      {"nothing changed by the null calls",
       [&] { return after(text(global.getCookie(L"p00000001", L"a", &value)), cookie); }, "true7"},

      {"restore with nothing remembered", [&] { return code(global.restorePassword(restored.get())); }, code(S_OK)},
      {"the typed password stays", [&] { return password(restored); }, "typed"},
      {"remember a kept password", [&] { return code(global.rememberPassword(kept.get())); }, code(S_OK)},
      {"restored into a configuration without its own",
       [&] { return after(code(global.restorePassword(restored.get())), [&] { return password(restored); }); },
       code(S_OK) + "kept"},
      {"a configuration that keeps its password is left alone",
       [&] {
         // Has the same key as the remembered password, so only its own keepsPassword of 1 can
         // explain that "own" survives.
         Configuration keeps(u"profile", 1, u"own", 1);
         return after(code(global.restorePassword(keeps.get())), [&] { return password(keeps); });
       },
       code(S_OK) + "own"},
      {"another service number remembers nothing",
       [&] { return after(code(global.restorePassword(otherService.get())), [&] { return password(otherService); }); },
       code(S_OK) + "typed"},
      {"forget stores an empty password", [&] { return code(global.forgetPassword(kept.get())); }, code(S_OK)},
      {"which is restored as empty",
       [&] { return after(code(global.restorePassword(restored.get())), [&] { return password(restored); }); },
       code(S_OK)},
      {"a missing password is remembered as empty",
       [&] {
         global.rememberPassword(noPassword.get());
         // Starts with "typed" so that an empty result can only come from the restore. Remembering
         // a missing password thus stores an entry, and is not the same as having none, which
         // would leave "typed" in place.
         Configuration again(u"silent", 1, u"typed", 0);
         global.restorePassword(again.get());
         return password(again);
       },
       ""},
      {"remember without a configuration", [&] { return code(global.rememberPassword(nullptr)); }, invalid},
      {"remember without a profile name", [&] { return code(global.rememberPassword(noProfile.get())); }, invalid},
      {"forget without a configuration", [&] { return code(global.forgetPassword(nullptr)); }, invalid},
      {"forget without a profile name", [&] { return code(global.forgetPassword(noProfile.get())); }, invalid},
      {"restore without a configuration", [&] { return code(global.restorePassword(nullptr)); }, invalid},
      {"nothing remembered for a null profile name, which looks up the empty one",
       [&] { return after(code(global.restorePassword(noProfile.get())), [&] { return password(noProfile); }); },
       code(S_OK) + "secret"},
  };
  // EXPECT lets the later steps run after a mismatch; as they build on earlier ones, the first
  // step reported is the one to look at.
  for (const Step& step : steps) EXPECT_EQ(step.run(), step.expected) << step.what;
}

TEST(GlobalObject, OptimisationMaskIsReadOnceAndBitsSwitchOffOnlyTheirOptimisation) {
  struct Case {
    std::optional<DWORD> stored;  // none: the value is missing
    bool bit1;
    bool bit2;
    bool bit4;
  };
  // Each row lists the answers for bits 1, 2 and 4. A stored 4 switches off only the last; a
  // stored 3 is 1 + 2, so the first two are off and 4 stays on.
  const Case cases[] = {// The missing value comes first, while the test's registry is still empty.
                        {std::nullopt, true, true, true},
                        {0, true, true, true},
                        {4, true, true, false},
                        {3, false, false, true}};
  for (const Case& c : cases) {
    if (c.stored) vesk::testing::setProductDword(L"Database Optimizations Disabled", *c.stored);
    // A new instance for each row, because the mask is read once per instance and then kept.
    GlobalObject global;
    EXPECT_EQ(global.isDatabaseOptimizationEnabled(1), c.bit1);
    EXPECT_EQ(global.isDatabaseOptimizationEnabled(2), c.bit2);
    EXPECT_EQ(global.isDatabaseOptimizationEnabled(4), c.bit4);
    // Read once: a later change is not seen.
    vesk::testing::setProductDword(L"Database Optimizations Disabled", 7);
    // The 7 just stored includes bit 4, so the rows that expect true here would turn false if the
    // registry were read again. It also stays in the registry, which is why each later row stores
    // its own value first.
    EXPECT_EQ(global.isDatabaseOptimizationEnabled(4), c.bit4);
  }
}

// Fails its first creations of the shared log.
class FailingLogGlobal final : public GlobalObject {
 public:
  // The number of creations still to fail. With 1, the next getLog fails and the one after it
  // reaches the real creation.
  int failures = 0;

 protected:
  // Reached on demand from getLog and not while the base is being constructed, so the counter can
  // be set at any time before the call.
  HRESULT createSharedLog(ComPtr<ILog>& out) override {
    if (failures > 0) {
      --failures;
      return E_OUTOFMEMORY;
    }
    return GlobalObject::createSharedLog(out);
  }
};

TEST(GlobalObject, SharedLogLivesExactlyWhileHeld) {
  FailingLogGlobal global;
  ILog* first = nullptr;
  ILog* second = nullptr;
  ASSERT_EQ(global.getLog(&first), S_OK);
  ASSERT_EQ(global.getLog(&second), S_OK);
  EXPECT_EQ(first, second);
  // The shared log is the one holder of the common log.
  const boost::weak_ptr<CommonLog> common = global.getCommonLog();
  // The shared pointer returned by getCommonLog was a temporary, so `common` only observes. From
  // here on the common log lives exactly as long as the shared log does.
  global.releaseLog(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_FALSE(common.expired()) << "one holder is left";
  global.releaseLog(&second);
  EXPECT_TRUE(common.expired()) << "the last holder took the shared log with it";
  global.releaseLog(&second);  // an empty pointer does nothing
  EXPECT_EQ(global.getLog(nullptr), E_POINTER);

  // Takes effect only because both holders have let go: a shared log that was still alive would be
  // handed out without a new creation.
  global.failures = 1;
  // A non-null start value that is never dereferenced. It makes the null check below prove that a
  // failing getLog clears the caller's pointer.
  ILog* failed = reinterpret_cast<ILog*>(0x1);
  EXPECT_EQ(global.getLog(&failed), E_OUTOFMEMORY);
  EXPECT_EQ(failed, nullptr);
  // Nothing was kept: the next one is made anew and is again the only holder's.
  ILog* again = nullptr;
  ASSERT_EQ(global.getLog(&again), S_OK);
  const boost::weak_ptr<CommonLog> commonAgain = global.getCommonLog();
  global.releaseLog(&again);
  EXPECT_TRUE(commonAgain.expired());
}

TEST(GlobalObject, PublishedInstanceAnswersTheCacheDatabasesProcessState) {
  vesk::testing::setProductDword(L"Database Optimizations Disabled", 4);
  {
    GlobalObject global;
    GlobalObject::publish(&global);
    EXPECT_EQ(GlobalObject::instance(), &global);
    // The free functions of DbProcess are asked here, not the instance, so the stored 4 can only
    // show through if publish has redirected them.
    EXPECT_FALSE(DbProcess::isDatabaseOptimizationEnabled(DbProcess::kMessageCreation));
    EXPECT_TRUE(DbProcess::isDatabaseOptimizationEnabled(DbProcess::kReuseCachedStatements));
    // The answer is the state before the call, so the first one is false although it sets the
    // flag. The next line reads true without setting it, clearing reports true once more, and the
    // last question finds it false.
    EXPECT_FALSE(DbProcess::testAndSetMigrationRunning(true));
    EXPECT_TRUE(global.testAndSetMigrationRunning(false)) << "one flag for both";
    EXPECT_TRUE(global.clearMigrationRunning());
    EXPECT_FALSE(DbProcess::testAndSetMigrationRunning(false));
    global.setCleanupPeriod(1234);
    EXPECT_EQ(global.getCleanupPeriod(), 1234u);
  }
  // Nothing withdrew the instance explicitly; leaving the block destroyed it, and its destructor
  // must do so. Otherwise the call below would go to an object that no longer exists.
  EXPECT_EQ(GlobalObject::instance(), nullptr) << "withdrawn with the instance";
  DbProcess::isDatabaseOptimizationEnabled(DbProcess::kMessageCreation);  // the default answers again
}

// Every log file of the test's folders, read whole.
std::string logFiles() {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(vesk::testing::testDir())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    all += bytes.str();
  }
  return all;
}

TEST(GlobalObject, ConstructionRegistersTheBrokerPluginAndGoesOnWhenThatFails) {
  // One launcher serves the whole process, so each row clears it first; otherwise launches of the
  // earlier rows would be counted as well.
  ProcessLauncher& launcher = ProcessLauncher::instance();
  struct Case {
    ProcessLauncher::Answer answer;
    const char* logged;
  };
  // The first row registers without trouble, the second cannot start the process, and the third
  // starts it but it does not finish in time. ERROR_ACCESS_DENIED is 5, the number expected at the
  // end of the second message.
  const Case cases[] = {
      {{ERROR_SUCCESS, true}, nullptr},
      {{ERROR_ACCESS_DENIED, true}, "Failed to start Microsoft.AAD.BrokerPlugin registration, error = 5"},
      {{ERROR_SUCCESS, false}, "Microsoft.AAD.BrokerPlugin registration timed out, closing process"},
  };
  for (const Case& c : cases) {
    launcher.reset();
    launcher.script(c.answer);
    { const GlobalObject global; }
    const auto launches = launcher.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].program, L"powershell");
    ASSERT_EQ(launches[0].arguments.size(), 2u);
    EXPECT_EQ(launches[0].arguments[0], L"-command");
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix and leaves the rest of the command open.
    EXPECT_EQ(launches[0].arguments[1].rfind(L"if (-not (Get-AppxPackage Microsoft.AAD.BrokerPlugin)) ", 0), 0u);
    if (c.logged != nullptr) {
      // Log files of earlier rows are read too; this works because the two expected messages
      // differ.
      EXPECT_NE(logFiles().find(c.logged), std::string::npos) << c.logged;
    }
  }
  // Leaves no scripted answer behind for tests that run later in the same process.
  launcher.reset();
}

}  // namespace
