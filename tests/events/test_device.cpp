// The device list: loading plug-ins from "oxa.ini" with their install lines,
// the failing plug-ins (unloaded again), the calls fanned out to devices,
// Override, and stored settings.
#include <cctype>
#include <cstdio>
#include <fstream>

#include "evt_test.h"
#include "test_device_log.h"

namespace {

using namespace evt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Looks for the file name in this process's memory map, so a test can tell whether the loader
// really let a library go, not just whether the device list forgot it. Any line containing the
// name counts, so no path is needed.
bool Mapped(const char* library_file) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(library_file) != std::string::npos) return true;
  return false;
}

// Holds a test plug-in loaded, so that its log outlives the device list's use.
class Held {
 public:
  // Takes a hold of its own on the library, apart from those of the device list. A handle below 32
  // is the loader's way of reporting failure.
  explicit Held(const char* dos_name) : lib_(qpx::pc::LoadLibraryA(dos_name)) {
    EXPECT_GE(lib_, 32u) << dos_name;
    auto get = reinterpret_cast<TestDeviceLogFn>(qpx::pc::GetProcAddress(lib_, "TestDeviceLogOf"));
    // Without the export the log falls back to a private one, so the tests can still read through
    // the pointer. The reset that follows is needed because the log is a global of the library: a
    // plug-in that Init loaded earlier has already counted its open there.
    log = get ? get() : &none_;
    *log = TestDeviceLog{};
  }
  // Gives up only this hold. A check that the library is unmapped must therefore come after the
  // object's scope has ended.
  ~Held() { qpx::pc::FreeLibrary(lib_); }
  TestDeviceLog* log;

 private:
  std::uintptr_t lib_;
  TestDeviceLog none_;
};

class Devices : public EventTest {};

// One registry and what Init is expected to make of it. The output is compared as a whole, so the
// order of the lines matters too.
struct InstallCase {
  const char* why;
  std::vector<std::string> ini;
  bool answer;
  std::string out;
  dword devices;
};
// Found by the test framework when it prints a parameter, so a failure shows the case's
// description.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.why; }


class Install : public Devices, public testing::WithParamInterface<InstallCase> {};

TEST_P(Install, PrintsItsLinesAndKeepsWhatLoaded) {
  const InstallCase& c = GetParam();
  WriteIni(c.ini);
  CaptureStdout();
  const sbyte answer = QPXDevice::Init();
  EXPECT_EQ(GetCapturedStdout(), c.out);
  // The answer and the count are checked apart because a false answer doesn't mean an empty list:
  // in "required missing" Init fails, yet the device loaded before the failure stays.
  EXPECT_EQ(answer != 0, c.answer);
  EXPECT_EQ(QPXDevice::Count(), c.devices);
}

const std::string kTestDevOk = "Installing 'TestDev' Ver. 1.2 : OK\n";

// The names in the output show how a value becomes a file name: its first four letters in
// capitals, then "QV9M" and the extension, so "missing.dll" gives "MISSQV9M.DLL". In the case with
// 200 x's the cut at 119 characters also loses ".dll", which leaves "XXXXQV9M". The huge count
// still answers true, since a key that isn't there is skipped and is no failure.
INSTANTIATE_TEST_SUITE_P(
    Lines, Install,
    testing::Values(
        InstallCase{"optional missing", {"inputs=2", "input1=tdev.dll", "input2=missing.dll,OPTIONAL"},
                    true, kTestDevOk, 1},
        InstallCase{"required missing", {"inputs=2", "input1=tdev.dll", "input2=missing.dll"},
                    false, kTestDevOk + "Installing 'MISSQV9M.DLL': FAILED\n", 1},
        InstallCase{"no version", {"inputs=2", "input1=tnov.dll", "input2=tnul.dll"}, true,
                    "Installing 'NoVersion': OK\nInstalling 'NullVersion': OK\n", 2},
        InstallCase{"failing, required",
                    {"inputs=3", "input1=tnoe.dll", "input2=tinv.dll", "input3=tfal.dll"}, false,
                    "Installing 'TNOEQV9M.DLL': FAILED\nInstalling 'TINVQV9M.DLL': FAILED\n"
                    "Installing 'TFALQV9M.DLL': FAILED\n",
                    0},
        InstallCase{"failing, optional in any case",
                    {"inputs=3", "input1=tnoe.dll,optional", "input2=tinv.dll,Optional",
                     "input3=tfal.dll,OPTIONAL"},
                    true, "", 0},
        InstallCase{"(none) skipped, missing keys too",
                    {"inputs=4", "input1=(NONE)", "input2=(none)", "input4=tdev.dll"}, true,
                    kTestDevOk, 1},
        InstallCase{"other flags are required",
                    {"inputs=2", "input1=tdev.dll,REQUIRED", "input2=missing.dll,OPTIONALLY"}, false,
                    kTestDevOk + "Installing 'MISSQV9M.DLL': FAILED\n", 1},
        InstallCase{"negative count", {"inputs=-3", "input1=tdev.dll"}, true, "", 0},
        InstallCase{"no count", {"input1=tdev.dll"}, true, "", 0},
        InstallCase{"value cut at 119 characters",
                    {"inputs=1", "input1=" + std::string(200, 'x') + ".dll"}, false,
                    "Installing 'XXXXQV9M': FAILED\n", 0},
        InstallCase{"huge count",
                    {"inputs=2147483647", "input1=tdev.dll"}, true,
                    "ERROR: QPXDevice, inputs=2147483647 is more than 256; input1 to input256 are "
                    "read\n" + kTestDevOk,
                    1}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "no version" becomes
      // "no_version". Two descriptions that differ only in punctuation would clash.
      std::string name = info.param.why;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(Devices, NoRegistryMeansNoDevices) {
  CaptureStdout();
  EXPECT_TRUE(QPXDevice::Init());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(QPXDevice::Count(), 0u);
}

TEST_F(Devices, AFailedPlugInIsClosedFreedAndUnloaded) {
  WriteIni({"inputs=1", "input1=tfal.dll"});
  {
    // Must exist before Init: the failed plug-in is unloaded inside Init, and its counts would be
    // gone with it.
    Held held("TFALQV9M.DLL");
    CaptureStdout();
    EXPECT_FALSE(QPXDevice::Init());
    GetCapturedStdout();
    EXPECT_EQ(held.log->opens, 1);
    EXPECT_EQ(held.log->closes, 1);
  }
  // Checked outside the block, since the hold above would keep the library mapped.
  EXPECT_FALSE(Mapped("libtfalqv9m.so"));
  for (const char* lib : {"libtnoeqv9m.so", "libtinvqv9m.so"}) {
    // Skipping three characters drops the "lib" prefix: "libtnoeqv9m.so" gives the value
    // "tnoeqv9m.so".
    WriteIni({"inputs=1", std::string("input1=") + (lib + 3)});
    CaptureStdout();
    QPXDevice::Init();
    GetCapturedStdout();
    EXPECT_FALSE(Mapped(lib)) << lib;
  }
}

TEST_F(Devices, InitTwiceLoadsTwiceAndDeinitClosesAndUnloadsEach) {
  WriteIni({"inputs=1", "input1=tdev.dll"});
  {
    Held held("TDEVQV9M.DLL");
    CaptureStdout();
    EXPECT_TRUE(QPXDevice::Init());
    // A second Init adds to the list instead of starting it over. Both devices come from one
    // library and share its log, so each count below is two: one call per device.
    EXPECT_TRUE(QPXDevice::Init());
    GetCapturedStdout();
    ASSERT_EQ(QPXDevice::Count(), 2u);
    EXPECT_NE(QPXDevice::At(0).library, 0u);
    EXPECT_NE(QPXDevice::At(0).device, QPXDevice::At(1).device);
    EXPECT_EQ(held.log->opens, 2);
    QPXDevice::Poll();
    QPXDevice::Show();
    QPXDevice::Hide();
    EXPECT_EQ(held.log->polls, 2);
    EXPECT_EQ(held.log->shows, 2);
    EXPECT_EQ(held.log->hides, 2);
    QPXDevice::Deinit();
    EXPECT_EQ(held.log->closes, 2);
    EXPECT_EQ(QPXDevice::Count(), 0u);
  }
  // Each entry has its own hold on the library, so Deinit has to free it twice; one release too
  // few would leave it mapped.
  EXPECT_FALSE(Mapped("libtdevqv9m.so"));
}

TEST_F(Devices, CmdGoesToTheFirstDeviceWithTheIdUntilOneAnswers) {
  // Three devices share id 9 and answer 0, 5 and 7. Cmd asks them in list order and stops at the
  // first answer that isn't zero: A is asked, B answers 5, C is never reached.
  AddFake<0>(9, "A", 0);
  AddFake<1>(9, "B", 5);
  AddFake<2>(9, "C", 7);
  AddFake<3>(8, "D", 1);
  EXPECT_EQ(QPXDevice::Cmd(9, 1, 2, 3), 5);
  EXPECT_EQ(g_fakes[0].cmds, 1);
  EXPECT_EQ(g_fakes[1].cmds, 1);
  EXPECT_EQ(g_fakes[2].cmds, 0);
  EXPECT_EQ(g_fakes[3].cmds, 0);
  EXPECT_EQ(g_fakes[1].a, 1u);
  EXPECT_EQ(g_fakes[1].b, 2u);
  EXPECT_EQ(g_fakes[1].c, 3u);
  // With B answering 0 as well, the search goes on to C and returns its 7.
  g_fakes[1].answer = 0;
  EXPECT_EQ(QPXDevice::Cmd(9, 0, 0, 0), 7);
  EXPECT_EQ(QPXDevice::Cmd(77, 0, 0, 0), 0);

  // WinEvent asks all of them, whatever the first answers.
  g_fakes[0].win_answer = 1;
  EXPECT_TRUE(QPXDevice::WinEvent(1, 2, 3, 4));
  for (const FakeSpec& f : g_fakes) EXPECT_EQ(f.win_events, 1);
  g_fakes[0].win_answer = 0;
  EXPECT_FALSE(QPXDevice::WinEvent(1, 2, 3, 4));
}

TEST_F(Devices, NamesIdsAndFurtherObjects) {
  AddFake<0>(9, "A");
  AddFake<1>(8, "B");
  AddFake<2>(8, "B2");
  EXPECT_EQ(QPXDevice::GetDeviceID("B"), 8u);
  // Names are compared with case. No match and a null name give the same answer, all bits set.
  EXPECT_EQ(QPXDevice::GetDeviceID("b"), 0xFFFFFFFFu);
  EXPECT_EQ(QPXDevice::GetDeviceID(nullptr), 0xFFFFFFFFu);
  // B and B2 share id 8; the entry that comes first in the list is used, here and in Create below.
  EXPECT_STREQ(QPXDevice::GetDeviceName(8), "B");
  EXPECT_EQ(QPXDevice::GetDeviceName(5), nullptr);
  EXPECT_FALSE(QPXDevice::Create(5).isValid());

  HClass<IQPXDevice> extra = QPXDevice::Create(8);
  ASSERT_TRUE(extra.isSet());
  EXPECT_NE(extra, QPXDevice::At(1).device);
  EXPECT_STREQ(extra->getName(), "B");
  EXPECT_EQ(g_fakes[1].opens, 0);  // the caller opens it if it wants
  // The extra object never enters the list, so Deinit won't free it; the caller has to, through
  // its handle.
  HAny<void>(extra.handle).release();
  EXPECT_EQ(QPXDevice::Count(), 3u);
}

TEST_F(Devices, OverrideReplacesRemovesOrAdds) {
  AddFake<0>(9, "A");
  AddFake<1>(9, "A2");
  // Markers that are never followed. They let the test tell an output that was left alone from one
  // that was set to null.
  QPXDeviceCreate old_create = reinterpret_cast<QPXDeviceCreate>(1);
  HClass<IQPXDevice> old_device(0x1234);

  // An unknown id without a create function changes nothing, writes nothing.
  CaptureStdout();
  EXPECT_FALSE(QPXDevice::Override(5, nullptr, old_create, old_device));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(old_create, reinterpret_cast<QPXDeviceCreate>(1));
  EXPECT_EQ(old_device.handle, 0x1234);
  EXPECT_EQ(QPXDevice::Count(), 2u);

  // Replacing the first with id 9: the caller gets the old pair, the new
  // device is not opened.
  const HClass<IQPXDevice> first = QPXDevice::At(0).device;
  // Filled in by hand because AddFake would itself call Override, with an id that adds a device
  // instead of replacing one.
  g_fakes[2] = FakeSpec{};
  g_fakes[2].id = 9;
  g_fakes[2].name = "New";
  CaptureStdout();
  EXPECT_TRUE(QPXDevice::Override(9, MakeFake<2>, old_create, old_device));
  EXPECT_EQ(GetCapturedStdout(), "Overriding A\n");
  EXPECT_EQ(old_create, &MakeFake<0>);
  EXPECT_EQ(old_device, first);
  EXPECT_STREQ(QPXDevice::GetDeviceName(9), "New");
  EXPECT_EQ(g_fakes[2].opens, 0);
  // The list no longer owns the replaced device, so closing and freeing it falls to the caller.
  old_device->close();
  HAny<void>(old_device.handle).release();

  // Removing: the device is handed over and the list shrinks.
  CaptureStdout();
  // Two entries have id 9 again, and the replacement took over the first one's place, so it is the
  // one removed. A2 then answers for the id.
  EXPECT_TRUE(QPXDevice::Override(9, nullptr, old_create, old_device));
  EXPECT_EQ(GetCapturedStdout(), "Overriding New\n");
  EXPECT_EQ(QPXDevice::Count(), 1u);
  EXPECT_STREQ(QPXDevice::GetDeviceName(9), "A2");
  HAny<void>(old_device.handle).release();

  // An unknown id with a create function is added, without a library.
  g_fakes[3] = FakeSpec{};
  g_fakes[3].id = 4;
  g_fakes[3].name = "Four";
  CaptureStdout();
  EXPECT_TRUE(QPXDevice::Override(4, MakeFake<3>, old_create, old_device));
  EXPECT_EQ(GetCapturedStdout(), "Adding\n");
  EXPECT_EQ(QPXDevice::Count(), 2u);
  // A zero library marks an entry that came from no plug-in, in contrast to those Init loads.
  EXPECT_EQ(QPXDevice::At(1).library, 0u);
  EXPECT_STREQ(QPXDevice::GetDeviceName(4), "Four");
}

// Settings: tdev writes 8 bytes and reads back only 3; the fake writes none.
template <class File> void StoreAndRestore(const char* name) {
  File file;
  ASSERT_TRUE(file.open(name, QPX_FILE_CREATE_UPDATE));
  file.write("HEAD", 1, 4);
  // HEAD and TAIL around the settings show that StoreOn writes from the current position and
  // leaves it right behind its last byte.
  EXPECT_TRUE(QPXDevice::StoreOn(file));
  file.write("TAIL", 1, 4);

  // The layout is a count, then for each device a length, an id and that many bytes, the numbers
  // taking four bytes with the lowest first. Here that is 2 devices; 8 bytes for id 0x7001, "@" to
  // "G" being 0x40 to 0x47; then 0 bytes for id 9. The lengths passed to the strings keep the
  // zeros, which would otherwise end them.
  const std::string expect = std::string("HEAD") + std::string("\x02\0\0\0", 4) +
                             std::string("\x08\0\0\0\x01\x70\0\0", 8) + "@ABCDEFG" +
                             std::string("\0\0\0\0\x09\0\0\0", 8) + "TAIL";
  file.position = 0;
  // Four bytes more than expected are asked for, so anything written after TAIL shows up as a
  // difference.
  std::string bytes(expect.size() + 4, '?');
  bytes.resize(file.read(bytes.data(), 1, bytes.size()));
  EXPECT_EQ(bytes, expect);

  Held held("TDEVQV9M.DLL");
  file.position = 4;
  EXPECT_TRUE(QPXDevice::RestoreFrom(file));
  EXPECT_EQ(held.log->restores, 1);
  // The device took three of its eight bytes; the fourth is still zero from the reset in Held.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(held.log->restored), 4), std::string("@AB\0", 4));
  EXPECT_EQ(held.log->closes, 0) << "restored objects are freed without close";
  char tail[5] = {};
  // Reading TAIL here proves that RestoreFrom skips the five bytes the device left unread.
  // Otherwise the next record would be read from the middle of this one.
  EXPECT_EQ(file.read(tail, 1, 4), 4u);
  EXPECT_STREQ(tail, "TAIL");
  file.close();
}

TEST_F(Devices, StoreOnAndRestoreFromLeaveThePositionAfterTheLastRecord) {
  WriteIni({"inputs=1", "input1=tdev.dll"});
  CaptureStdout();
  ASSERT_TRUE(QPXDevice::Init());
  GetCapturedStdout();
  AddFake<0>(9, "Fake");
  {
    SCOPED_TRACE("disk file");
    StoreAndRestore<QPXDiskFile>("state.bin");
  }
  {
    SCOPED_TRACE("memory file");
    StoreAndRestore<QPXMemFile>("state2.bin");
  }
}

TEST_F(Devices, RestoreSkipsUnknownIdsAndSurvivesDamage) {
  WriteIni({"inputs=1", "input1=tdev.dll"});
  CaptureStdout();
  ASSERT_TRUE(QPXDevice::Init());
  GetCapturedStdout();
  Held held("TDEVQV9M.DLL");

  struct Case {
    const char* why;
    std::string bytes;
    int restores;
  };
  // In the first case the record for 0x5555 is skipped by its length of 2, which brings the reader
  // to the one for 0x7001. A count of 0xFFFFFFFF with no records must end at the end of the file.
  // "Record cut short" has only three of the four bytes of a length. In the last case the device
  // is still called once, though just three bytes follow, and the second record is never found.
  const Case cases[] = {
      {"unknown id first", std::string("\x02\0\0\0" "\x02\0\0\0\x55\x55\0\0" "zz" "\x03\0\0\0\x01\x70\0\0" "xyz", 25), 1},
      {"empty", "", 0},
      {"count larger than the records", std::string("\xFF\xFF\xFF\xFF", 4), 0},
      {"record cut short", std::string("\x01\0\0\0\x08\0\0", 7), 0},
      {"length past any file", std::string("\x02\0\0\0\xFF\xFF\xFF\x7F\x01\x70\0\0" "abc", 15), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    qpx::test::WriteFile("damaged.bin", c.bytes);
    *held.log = TestDeviceLog{};
    QPXDiskFile file;
    ASSERT_TRUE(file.open("damaged.bin", QPX_FILE_READ));
    // Damage ends the restoring early but isn't reported: the answer is true in all these cases.
    EXPECT_TRUE(QPXDevice::RestoreFrom(file));
    EXPECT_EQ(held.log->restores, c.restores);
    file.close();
  }
}

TEST_F(Devices, AnEmptyListAnswersAsWhenNothingMatches) {
  QPXDevice::Poll();
  QPXDevice::Show();
  QPXDevice::Hide();
  EXPECT_FALSE(QPXDevice::WinEvent(0, 0, 0, 0));
  EXPECT_EQ(QPXDevice::Cmd(QPX_DEVICE_MOUSE, QPX_MOUSE_SET_POSITION, 1, 2), 0);
  QPXMemFile file;
  ASSERT_TRUE(file.open("empty.bin", QPX_FILE_CREATE_UPDATE));
  EXPECT_TRUE(QPXDevice::StoreOn(file));
  // Only the count is written, a zero of four bytes, and restoring reads just that.
  EXPECT_EQ(file.size(), 4);
  file.position = 0;
  EXPECT_TRUE(QPXDevice::RestoreFrom(file));
  EXPECT_EQ(file.position, 4);
  file.close();
}

}  // namespace
