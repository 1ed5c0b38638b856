// Library loading by DOS file name: LoadLibraryA, GetProcAddress, FreeLibrary.
#include <gtest/gtest.h>

#include <filesystem>

#include "extender/extender.h"
#include "tests/support/temp_dir.h"

using namespace qpx::pc;
using qpx::test::ScopedEnv;
using qpx::test::TempDir;

namespace {

using AnswerFn = int (*)();

// A failed lookup becomes -1, which no test expects, so a missing entry shows up as a failed
// comparison with 42 instead of a call through a null pointer.
int CallAnswer(std::uintptr_t module) {
  auto fn = reinterpret_cast<AnswerFn>(GetProcAddress(module, "TplugAnswer"));
  return fn ? fn() : -1;
}

TEST(Loader, LoadsBesideThePlatformLibraryAndCountsReferences) {
  const std::uintptr_t h = LoadLibraryA("TPLUGQV9M.DLL");
  // A handle of 32 or more means success; smaller values are error codes, as the next test checks.
  ASSERT_GE(h, 32u);
  EXPECT_EQ(CallAnswer(h), 42);
  EXPECT_EQ(GetProcAddress(h, "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetProcAddress(h, nullptr), nullptr);

  EXPECT_EQ(LoadLibraryA("tplugqv9m.dll"), h) << "same file, same handle";
  EXPECT_EQ(FreeLibrary(h), 1);
  EXPECT_EQ(CallAnswer(h), 42) << "one reference left";
  EXPECT_EQ(FreeLibrary(h), 1);
  EXPECT_EQ(GetProcAddress(h, "TplugAnswer"), nullptr);
  // Two loads were matched by two frees that answered 1. The count is now used up, so a third free
  // of the same handle answers 0, as do values that were never handles.
  EXPECT_EQ(FreeLibrary(h), 0);
  EXPECT_EQ(FreeLibrary(0), 0);
  EXPECT_EQ(FreeLibrary(2), 0);
}

TEST(Loader, FailuresAreSmallHandles) {
  TempDir dir;
  dir.Write("BROKEN.DLL", "MZ this is no shared object");
  EXPECT_EQ(LoadLibraryA("NOSUCHQV9M.DRV"), 2u);
  EXPECT_EQ(LoadLibraryA(""), 2u);
  EXPECT_EQ(LoadLibraryA(nullptr), 2u);
  // The file must be found despite the different case for the answer to be 11; a failed search
  // would give 2, as for the names above.
  EXPECT_EQ(LoadLibraryA("broken.dll"), 11u);
  EXPECT_EQ(GetProcAddress(2, "TplugAnswer"), nullptr);
}

TEST(Loader, DosRulesFirstThenPluginPath) {
  TempDir dir;
  const std::filesystem::path fixture = QPX_TEST_PLUGIN_FILE;
  std::filesystem::create_directories(dir.path() / "drivers");
  std::filesystem::create_directories(dir.path() / "plug");
  std::filesystem::copy_file(fixture, dir.path() / "drivers/mydrv.drv");
  std::filesystem::copy_file(fixture, dir.path() / "plug/libothrqv9m.so");
  std::filesystem::copy_file(fixture, dir.path() / "plug/Third.so");
  std::filesystem::copy_file(fixture, dir.path() / "plug/FOURQV9M.DRV");
  // The list starts with a missing directory and an empty entry, and the search has to get past
  // both to reach plug.
  const std::string path = "/nonexistent::" + (dir.path() / "plug").string();
  ScopedEnv env("QPX_PLUGIN_PATH", path.c_str());

  // Kept loaded until after the loop, so that comparing each plug-in's handle with it is
  // meaningful.
  const std::uintptr_t builtin = LoadLibraryA("TPLUGQV9M.DLL");
  ASSERT_GE(builtin, 32u);
  // A name with a directory (and an unmapped drive) still finds the plug-in
  // directories by its file-name part.
  for (const char* name : {"DRIVERS\\MYDRV.DRV", "C:\\LIB\\OTHRQV9M.DRV", "third.dll", "fourqv9m.drv"}) {
    const std::uintptr_t h = LoadLibraryA(name);
    ASSERT_GE(h, 32u) << name;
    EXPECT_NE(h, builtin) << name << " is another file";
    EXPECT_EQ(CallAnswer(h), 42) << name;
    EXPECT_EQ(FreeLibrary(h), 1);
  }
  EXPECT_EQ(FreeLibrary(builtin), 1);

  ScopedEnv no_path("QPX_PLUGIN_PATH", nullptr);
  // This file name loaded in the loop above, so the answer 2 shows that only the plug-in path had
  // made it reachable.
  EXPECT_EQ(LoadLibraryA("OTHRQV9M.DRV"), 2u);
}

}  // namespace
