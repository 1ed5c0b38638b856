// Settings: QPX_<NAME> in the environment first, then [Host] of oxa.ini.
#include <gtest/gtest.h>

#include "settings.h"
#include "tests/support/temp_dir.h"

using namespace qpx::pc;
using qpx::test::ScopedEnv;
using qpx::test::TempDir;

namespace {

// Beyond the cases noted in the table below, this text has the section name in lower case, spaces
// round a key and its value, and a key with nothing after the equals sign.
constexpr const char* kIni =
    "[System]\r\n"
    "RamKb=1\r\n"
    "[host]\r\n"
    "ramkb=2048\r\n"
    "FatalPauseMs = 250 \r\n"
    "DriveC=/srv/game\r\n"
    "DebugOutput=\r\n"
    "RAMKB=9999\r\n"
    "[Other]\r\n"
    "Card=vga\r\n";

TEST(Settings, EnvironmentFirstThenHostSectionByCamelCaseKey) {
  TempDir dir;
  dir.Write("OXA.INI", kIni);  // found the DOS way, whatever its case
  ReloadSettings();
  struct Case {
    const char* name;
    const char* env;  // value of QPX_<name>, or null for unset
    bool found;
    const char* value;
  } cases[] = {
      {"RAM_KB", nullptr, true, "2048"},  // [Host] only, first occurrence, key case ignored
      {"RAM_KB", "4096", true, "4096"},   // environment wins
      {"RAM_KB", "", true, "2048"},       // empty variable counts as unset
      {"FATAL_PAUSE_MS", nullptr, true, "250"},
      {"DRIVE_C", nullptr, true, "/srv/game"},
      {"DEBUG_OUTPUT", nullptr, true, ""},
      {"CARD", nullptr, false, ""},  // only in another section
      {"AUDIO", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    const std::string var = std::string("QPX_") + c.name;
    // Lives for one pass of the loop, so a case's variable does not reach the next case.
    ScopedEnv env(var.c_str(), c.env);
    // A starting value that no case expects: DEBUG_OUTPUT must replace it with an empty string,
    // which shows that a present but empty key is really stored.
    std::string value = "untouched";
    EXPECT_EQ(GetSetting(c.name, &value), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

TEST(Settings, IntegersFallBackToTheDefaultWhenMissingOrMalformed) {
  TempDir dir;
  dir.Write("oxa.ini", "[Host]\nRamKb=8192\nFatalPauseMs=12ms\nCard= 7 \n");
  ReloadSettings();
  // Clears variables the caller may have set, since they would win over the file.
  ScopedEnv a("QPX_RAM_KB", nullptr), b("QPX_FATAL_PAUSE_MS", nullptr), c("QPX_CARD", nullptr),
      d("QPX_DISPLAY", nullptr);
  EXPECT_EQ(GetSettingInt("RAM_KB", 1), 8192);
  // "12ms" is refused whole and not read as 12, while the spaces in " 7 " below do no harm.
  EXPECT_EQ(GetSettingInt("FATAL_PAUSE_MS", 5000), 5000);
  EXPECT_EQ(GetSettingInt("CARD", 0), 7);
  EXPECT_EQ(GetSettingInt("DISPLAY", -3), -3);
}

TEST(Settings, HostValuesAreCachedUntilReload) {
  TempDir dir;
  ScopedEnv env("QPX_RAM_KB", nullptr);
  dir.Write("oxa.ini", "[Host]\nRamKb=100\n");
  ReloadSettings();
  EXPECT_EQ(GetSettingInt("RAM_KB", 0), 100);
  dir.Write("oxa.ini", "[Host]\nRamKb=200\n");
  // The file already says 200, but the value read at the first lookup stands until the reload.
  EXPECT_EQ(GetSettingInt("RAM_KB", 0), 100);
  ReloadSettings();
  EXPECT_EQ(GetSettingInt("RAM_KB", 0), 200);
  std::filesystem::remove(dir.path() / "oxa.ini");
  ReloadSettings();
  // Removing the file and reloading must also forget the cached 200.
  EXPECT_EQ(GetSettingInt("RAM_KB", 0), 0) << "no file, no [Host] values";
}

}  // namespace
