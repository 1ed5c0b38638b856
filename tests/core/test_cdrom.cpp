// CD-ROM drives and tracks through the whole chain: IQPXCDROM -> INT 2Fh ->
// the virtual PC's MSCDEX -> disc images made by genisoimage and sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "cdrom/cdrom.h"
#include "cdrom/redbook.h"
#include "cdrom_internal.h"
#include "audio/audio.h"
#include "clock/clock.h"
#include "dos/dos.h"
#include "extender/extender.h"
#include "internal.h"
#include "mem_qv9m.h"
#include "tests/support/cd_images.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cd = qpx::pc::cdrom;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using qpx::test::ScopedEnv;

// Frames of each audio track of the test disc, and their tones.
constexpr int kTrack2Hz = 441, kTrack3Hz = 882;
// Whole seconds give exact sector counts at 75 sectors a second: 225 for track 2 and 150 for track
// 3. The position checks below rest on that.
constexpr double kTrack2Seconds = 3.0, kTrack3Seconds = 2.0;

// Time moves only as the test waits.
void Advance(double seconds) { qpx::pc::clock::SleepForNs(std::int64_t(seconds * 1e9)); }

// Every device request and direct MSCDEX call the system makes.
struct Call {
  // The low half of EAX at the time of the interrupt, which is the function asked for.
  std::uint16_t ax;
  std::uint8_t command;  // 1510h: the request's command byte
  // A copy of the request as it was sent. The tests read its length at 0, its addressing mode at
  // 13, and from 14 on the fields that depend on the command.
  std::uint8_t header[26];
};
// Global because the interrupt handler is a plain function. SetUp does not empty it, so a test
// that counts requests clears it first.
std::vector<Call> g_calls;
// The handler that Spy replaced. It stays null when SetUp skips the test before hooking the
// interrupt, and TearDown then has nothing to put back.
qpx::pc::InterruptHandler g_mscdex = nullptr;
void* g_mscdex_context = nullptr;
// Records first and forwards afterwards, so the log holds what the caller sent and not what the
// driver wrote back into the request.
void Spy(qpx::pc::RealModeRegs& r, void*) {
  Call c{std::uint16_t(r.eax), 0, {}};
  if (c.ax == 0x1510) {
    // ES:BX points to the request in real-mode memory. Only the low 16 bits of EBX are the offset.
    // The copy is needed because later requests may use the same place.
    qpx::pc::CopyFromConventional(c.header, qpx::pc::RealPtr(r.es, std::uint16_t(r.ebx)), 26);
    c.command = c.header[2];
  }
  g_calls.push_back(c);
  g_mscdex(r, g_mscdex_context);
}

// The disc images on disk, made once for the suite. Only the process that made them removes them.
class Images {
 public:
  Images() {
    // A child run of this program (death tests) uses its parent's images.
    if (const char* parent = std::getenv("QPX_TEST_CD_IMAGES")) {
      root_ = parent;
      // In a child, success means just that the parent's ISO could be read. owner_ stays false, so
      // the child's destructor leaves the files for the parent.
      iso = qpx::test::ReadBytes(root_ / "disc.iso");
      ok_ = !iso.empty();
      return;
    }
    owner_ = true;
    // The process id keeps test programs running side by side out of each other's directory.
    root_ = fs::temp_directory_path() / ("qpxcd" + std::to_string(::getpid()));
    fs::create_directories(root_ / "tree/CDDATA/SOUNDS");
    // DataTrackIsAReadOnlyDosDrive makes the same bytes again from seed 5 to check the file, so
    // seed, length and the way the bytes are drawn must change in both places. The 70,000 bytes
    // fill 34 sectors of 2,048 and 368 bytes of another, which tests the short last sector.
    std::mt19937 rng(5);
    std::string big(70000, '\0');
    for (char& c : big) c = char(rng());
    qpx::test::WriteFile(root_ / "tree/CDDATA/SOUNDS/BIG.DAT", big);
    qpx::test::WriteFile(root_ / "tree/COPYRIGH.TXT", "(c)\n");
    qpx::test::WriteFile(root_ / "tree/ABSTRACT.TXT", "abstract\n");
    qpx::test::WriteFile(root_ / "tree/BIBLIO.TXT", "biblio\n");
    const std::string r = root_.string() + "/";
    // The chain stops at the first tool that fails; ok_ is then false and SetUp skips the tests.
    ok_ = qpx::test::MakeIso(r + "tree", r + "disc.iso",
                             "-copyright COPYRIGH.TXT -abstract ABSTRACT.TXT -biblio BIBLIO.TXT") &&
          qpx::test::MakeTone(r + "t2.raw", kTrack2Hz, kTrack2Seconds) &&
          qpx::test::MakeTone(r + "t3.wav", kTrack3Hz, kTrack3Seconds);
    if (!ok_) return;
    iso = qpx::test::ReadBytes(root_ / "disc.iso");
    // The cue sheet names raw sectors of 2,352 bytes, so the ISO's 2,048-byte sectors are wrapped
    // to that size first.
    qpx::test::WriteBytes(root_ / "data.bin", qpx::test::ToMode1Raw(iso));
    // The PREGAP of 2 seconds adds 150 sectors that are in no file. Track 2 therefore starts at
    // the data's sector count plus 150, and track 3 follows 225 sectors later.
    qpx::test::WriteFile(root_ / "disc.cue",
                         "FILE data.bin BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
                         "FILE t2.raw BINARY\n TRACK 02 AUDIO\n  PREGAP 00:02:00\n  INDEX 01 00:00:00\n"
                         "FILE t3.wav WAVE\n TRACK 03 AUDIO\n  INDEX 01 00:00:00\n");
    ::setenv("QPX_TEST_CD_IMAGES", root_.c_str(), 1);
  }
  ~Images() {
    if (!owner_) return;
    ::unsetenv("QPX_TEST_CD_IMAGES");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  std::string Path(const char* name) const { return (root_ / name).string(); }
  // The bytes of disc.iso. Its size divided by 2,048 is the length of the data track, from which
  // the tests work out the later positions.
  std::vector<std::uint8_t> iso;

 private:
  fs::path root_;
  bool ok_ = false;
  bool owner_ = false;
};
// Null when genisoimage or sox is missing.
Images* g_images = nullptr;

// Gives drive D two discs, the mixed one of disc.cue and then the plain ISO, and drive E the ISO
// alone. Tests swap D's disc by its index, 0 or 1.
class CdRom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QPX_AUDIO", "none", 0);  // CD audio is mixed on the clock, not heard
    // On the virtual clock the seconds of play and pause pass only through Advance, so the checks
    // on timing are exact and do not wait.
    qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual);
    if (qpx::test::HaveTool("genisoimage") && qpx::test::HaveTool("sox")) g_images = new Images;
  }
  static void TearDownTestSuite() {
    delete g_images;
    g_images = nullptr;
  }
  void SetUp() override {
    if (!g_images || !g_images->ok()) GTEST_SKIP() << "genisoimage and sox needed (scripts/deps.sh)";
    qpx::core::ResetForTests(1u << 20);
    UseDrives(g_images->Path("disc.cue") + ";" + g_images->Path("disc.iso"), g_images->Path("disc.iso"));
    g_mscdex = qpx::pc::SetInterruptHandler(0x2F, Spy, nullptr, &g_mscdex_context);
  }
  void TearDown() override {
    // Also reached after a skip in SetUp, hence the test for null.
    if (g_mscdex) qpx::pc::SetInterruptHandler(0x2F, g_mscdex, g_mscdex_context);
    g_mscdex = nullptr;
    d_.reset();
    e_.reset();
    version_.reset();
    cd::ResetCdrom();
  }
  // Sets up both drives anew; an empty string leaves that letter without a drive. The virtual PC
  // and the library are both reset, so that neither keeps what it held of the former drives.
  void UseDrives(const std::string& d, const std::string& e) {
    d_.reset();  // each restores what it found: the newest goes first
    e_.reset();
    d_ = std::make_unique<ScopedEnv>("QPX_CDROM_D", d.empty() ? nullptr : d.c_str());
    e_ = std::make_unique<ScopedEnv>("QPX_CDROM_E", e.empty() ? nullptr : e.c_str());
    cd::ResetCdrom();
    qpx::core::ResetCdromForTests();
  }
  void UseVersion(const char* v) {
    // Without this reset the new object would be built before the old one is destroyed, and the
    // old one would then restore its value over the new setting.
    version_.reset();
    version_ = std::make_unique<ScopedEnv>("QPX_MSCDEX_VERSION", v);
    cd::ResetCdrom();
    qpx::core::ResetCdromForTests();
  }
  // A missing drive is only noted as a failure, since ASSERT cannot be used in a function that
  // returns a value. The caller destroys the handle.
  HClass<IQPXCDROM> Drive(char letter = 'D') {
    HClass<IQPXCDROM> h = IQPXCDROM::Create(letter);
    EXPECT_TRUE(h.isSet());
    return h;
  }
  std::size_t Sent(std::uint8_t command) const {
    std::size_t n = 0;
    // Direct calls are logged with command 0, so the function number must match as well.
    for (const Call& c : g_calls) n += c.ax == 0x1510 && c.command == command;
    return n;
  }
  // The pointer leads into g_calls and may dangle once another call is logged, so read it before
  // using the drive again.
  const Call* LastSent(std::uint8_t command) const {
    for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it)
      if (it->ax == 0x1510 && it->command == command) return &*it;
    return nullptr;
  }
  // Reads by bytes because fields such as the one at offset 14 are not aligned. The top byte is
  // made unsigned before the shift, which could otherwise overflow an int.
  static std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
  }
  std::unique_ptr<ScopedEnv> d_, e_, version_;
};

// Red Book addresses hold minute, second and frame and start 150 frames before sector 0, so
// 00:02:16 is sector 16.
std::int32_t SectorOf(std::uint32_t red_book) { return cd::RedBookToLba(red_book); }

TEST_F(CdRom, FactoriesFindDrivesByLetterAndInOrder) {
  // -1 asks for the first drive, whatever its letter.
  HClass<IQPXCDROM> first = IQPXCDROM::Create(-1);
  ASSERT_TRUE(first.isSet());
  EXPECT_EQ(first->GetDriveLetter(), 'D');
  // Numbers count from A as 0, so D is 3.
  EXPECT_EQ(first->GetDriveNumber(), 3);
  EXPECT_TRUE(first->IsPresent());
  HClass<IQPXCDROM> lower = IQPXCDROM::Create('d');
  ASSERT_TRUE(lower.isSet());
  EXPECT_EQ(lower->GetDriveNumber(), 3);
  EXPECT_FALSE(IQPXCDROM::Create('c').isSet());
  EXPECT_FALSE(IQPXCDROM::Create('!').isSet());

  // A null handle starts the search at the first drive.
  HClass<IQPXCDROM> from_null = IQPXCDROM::Next(HClass<IQPXCDROM>());
  ASSERT_TRUE(from_null.isSet());
  EXPECT_EQ(from_null->GetDriveLetter(), 'D');
  HClass<IQPXCDROM> e = IQPXCDROM::Next(first);
  ASSERT_TRUE(e.isSet());
  EXPECT_EQ(e->GetDriveLetter(), 'E');
  EXPECT_EQ(first->GetDriveLetter(), 'D');  // the given handle is left alone
  EXPECT_FALSE(IQPXCDROM::Next(e).isSet());
  // Both handles name one object. Once lower destroys it, the copy counts as null, and Next begins
  // again at D instead of going on to E.
  HClass<IQPXCDROM> dangling = lower;
  lower.destroy();
  HClass<IQPXCDROM> again = IQPXCDROM::Next(dangling);
  ASSERT_TRUE(again.isSet());
  EXPECT_EQ(again->GetDriveLetter(), 'D');
  // lower and dangling are left out because their object is already destroyed.
  for (auto* h : {&first, &from_null, &e, &again}) h->destroy();

  qpx::pc::RealModeRegs other{};
  other.eax = 0x1600;  // not MSCDEX's: passed down the chain, where nothing answers
  qpx::pc::IssueRealModeInterrupt(0x2F, &other);
  // The carry flag together with an unchanged EAX shows that no handler took the call.
  EXPECT_TRUE(other.eflags & qpx::pc::kCarryFlag);
  EXPECT_EQ(other.eax, 0x1600u);

  // The checks that follow are EXPECT and not ASSERT, so a failure still reaches the line that
  // sets IsNT back to 0.
  QPXSystem::IsNT = 1;  // debugger mode: no CD-ROM support
  EXPECT_FALSE(IQPXCDROM::Create(-1).isSet());
  EXPECT_FALSE(IQPXCDROM::Create('D').isSet());
  EXPECT_FALSE(IQPXCDROM::Next(HClass<IQPXCDROM>()).isSet());
  QPXSystem::IsNT = 0;

  UseDrives("", "");  // no drives: MSCDEX is not there, and INT 2Fh goes on down the chain
  EXPECT_FALSE(IQPXCDROM::Create(-1).isSet());
  EXPECT_FALSE(IQPXCDROM::Create('D').isSet());
  qpx::pc::RealModeRegs r{};
  r.eax = 0x1600;
  qpx::pc::IssueRealModeInterrupt(0x2F, &r);
  EXPECT_TRUE(r.eflags & qpx::pc::kCarryFlag);
}

TEST_F(CdRom, VersionRulesForDeviceRequests) {
  struct Case {
    const char* setting;
    bool answers;
    int major, minor;
    const char* current;  // empty: new enough
  };
  // The minor number is in hex digits: 2.10 is major 2 and minor 0x10, and the message prints the
  // pair as 210, the lowest version accepted. With no MSCDEX both numbers are 0 and the message
  // shows ffffffff.
  const Case cases[] = {
      {"2.10", true, 2, 0x10, ""},
      {"2.23", true, 2, 0x23, ""},
      {"2.00", true, 2, 0, "200"},
      {"0x0", true, 1, 0, "100"},  // BX = 0 counts as 1.00
      {"none", false, 0, 0, "ffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    UseVersion(c.setting);
    HClass<IQPXCDROM> d = Drive();
    // No version gives -5, so the checks prove that both values are written even when there is no
    // answer.
    int major = -5, minor = -5;
    EXPECT_EQ(d->GetMSCDEXVersion(major, minor) != 0, c.answers);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    g_calls.clear();
    // Captured for the accepted versions too, which must print nothing.
    CaptureStdout();
    int first = -1, last = -1;
    const bool range = d->GetTrackRange(first, last);
    const std::string out = GetCapturedStdout();
    if (*c.current) {
      EXPECT_FALSE(range);
      // A refused request does not leave the caller's value alone: first goes from -1 to 0.
      EXPECT_EQ(first, 0);
      EXPECT_EQ(out, std::string("ERROR: MSCDEX is to old, please find a newer version.\n"
                                 "       Current: ") + c.current + ", Expected: 210\n");
      EXPECT_EQ(Sent(3), 0u);  // refused before it was sent
      // The direct functions still work.
      char name[64] = "x";
      EXPECT_TRUE(d->GetNoticeFileName(name));
      EXPECT_STREQ(name, "COPYRIGH.TXT");
      std::uint8_t sector[2048];
      EXPECT_TRUE(d->ReadSectors(sector, 16, 1));
    } else {
      EXPECT_TRUE(range);
      EXPECT_EQ(out, "");
      EXPECT_EQ(first, 1);
      EXPECT_EQ(last, 3);
    }
    d.destroy();
  }
}

TEST_F(CdRom, CatalogueTracksAndLengths) {
  HClass<IQPXCDROM> d = Drive();
  const std::int32_t data = std::int32_t(g_images->iso.size() / 2048);
  const std::int32_t t2 = std::int32_t(kTrack2Seconds * 75), t3 = std::int32_t(kTrack3Seconds * 75);
  // The size exceeds the lead-out's sector by 150, because it counts from the Red Book origin
  // while sectors count from 0.
  EXPECT_EQ(d->GetVolumeSize(), std::uint32_t(data + 150 + t2 + t3 + 150));
  EXPECT_EQ(SectorOf(d->GetLeadOut()), data + 150 + t2 + t3);
  EXPECT_FALSE(d->GetTrack(0).isSet());
  EXPECT_FALSE(d->GetTrack(4).isSet());
  // Indexed by track number, so entry 0 stays unset; the loop at the end calls destroy on it as
  // well.
  HClass<IQPXCDTrack> track[4];
  for (int t = 1; t <= 3; ++t) {
    track[t] = d->GetTrack(t);
    ASSERT_TRUE(track[t].isSet()) << t;
  }
  EXPECT_TRUE(track[1]->IsDataTrack());
  EXPECT_FALSE(track[2]->IsDataTrack());
  EXPECT_EQ(track[1]->GetLength(), data + 150);  // up to track 2's start, its pregap included
  EXPECT_EQ(track[2]->GetLength(), t2);
  // With D data sectors the size is D + 675 and the track starts at D + 375, so 675 - 150 - 375
  // leaves 150.
  EXPECT_EQ(track[3]->GetLength(), t3);  // the last: volume size - 150 - its start

  char name[64];
  EXPECT_TRUE(d->GetAbstractFileName(name));
  EXPECT_STREQ(name, "ABSTRACT.TXT");
  EXPECT_TRUE(d->GetBibliographyFileName(name));
  EXPECT_STREQ(name, "BIBLIO.TXT");
  QPXCDROMCapabilities caps;
  // The field belongs to the caller and must come through the call unchanged.
  caps.user = 0x12345678;
  ASSERT_TRUE(d->GetCapabilities(caps));
  EXPECT_EQ(caps.user, 0x12345678u);
  EXPECT_EQ(caps.dataAndAudio, 1);
  EXPECT_EQ(caps.audioChannels, 1);
  EXPECT_EQ(caps.redBook, 1);
  EXPECT_EQ(caps.readWrite, 0);

  // The other disc has one track: track 3 becomes illegal.
  ASSERT_TRUE(cd::ChangeDisc('D', 1));
  EXPECT_TRUE(d->HasMediaChanged());
  CaptureStdout();
  // The handle still says track 3. The range is checked at the time of the call, so an old handle
  // gives 0 and a message after the change.
  EXPECT_EQ(track[3]->GetLength(), 0);
  EXPECT_EQ(GetCapturedStdout(), "ERROR: illegal track 3, must be [1..1]\n");
  for (auto& t : track) t.destroy();
  d.destroy();
}

TEST_F(CdRom, SectorReadsMatchTheIso) {
  HClass<IQPXCDROM> d = Drive();
  const std::vector<std::uint8_t>& iso = g_images->iso;
  std::uint8_t sector[2048];
  for (long s = 0; s < long(iso.size() / 2048); ++s) {
    ASSERT_TRUE(d->ReadSectors(sector, s, 1));
    ASSERT_EQ(std::memcmp(sector, &iso[std::size_t(s) * 2048], 2048), 0) << s;
  }
  HClass<IQPXCDROM> e = Drive('E');
  // Sector 16 holds the ISO 9660 primary volume descriptor, so it is a place sure to hold data on
  // either disc.
  ASSERT_TRUE(e->ReadSectors(sector, 16, 1));
  EXPECT_EQ(std::memcmp(sector, &iso[16 * 2048], 2048), 0);

  // A marker: the calls that are refused or transfer nothing must leave it in place.
  std::memset(sector, 0x5A, sizeof sector);
  CaptureStdout();
  EXPECT_FALSE(d->ReadSectors(sector, 16, 2));
  EXPECT_EQ(GetCapturedStdout(), "CD-ERROR: only one sector can be read at once.\n");
  EXPECT_EQ(sector[0], 0x5A);
  CaptureStdout();
  EXPECT_FALSE(d->WriteSectors(sector, 16, 2));
  EXPECT_EQ(GetCapturedStdout(), "CD-ERROR: only one sector can be written at once.\n");
  // A count of one passes the check on the count, and the request then fails without a message.
  EXPECT_FALSE(d->WriteSectors(sector, 16, 1));  // read-only medium
  EXPECT_TRUE(d->ReadSectors(sector, 16, 0));   // nothing transferred
  EXPECT_TRUE(d->ReadSectors(sector, 16, -1));
  EXPECT_EQ(sector[0], 0x5A);
  // The sector count plus the 150 of the pregap is the first sector of track 2, which has no
  // 2,048-byte data to give.
  EXPECT_FALSE(d->ReadSectors(sector, long(iso.size() / 2048) + 150, 1));  // an audio sector
  EXPECT_FALSE(d->ReadSectors(sector, 10000000, 1));
  d.destroy();
  e.destroy();
}

TEST_F(CdRom, DoorLockAndMediaChanged) {
  HClass<IQPXCDROM> d = Drive();
  EXPECT_FALSE(d->HasMediaChanged());
  EXPECT_FALSE(d->IsDoorOpen());
  EXPECT_FALSE(d->IsDoorLocked());
  EXPECT_TRUE(d->HasDisc());
  EXPECT_TRUE(d->LockDoor(1));
  EXPECT_TRUE(d->IsDoorLocked());
  CaptureStdout();
  // The lock makes the eject fail, so the door is still closed when it is unlocked below.
  EXPECT_FALSE(d->Eject());
  EXPECT_EQ(GetCapturedStdout(), "Error while MSCDEX command 'Eject Disk'\n");
  EXPECT_TRUE(d->LockDoor(0));
  EXPECT_EQ(LastSent(12) ? 1 : 0, 1);
  EXPECT_TRUE(d->Eject());
  EXPECT_TRUE(d->IsDoorOpen());
  EXPECT_FALSE(d->HasDisc());
  std::uint8_t sector[2048];
  EXPECT_FALSE(d->ReadSectors(sector, 16, 1));
  CaptureStdout();
  EXPECT_EQ(d->GetVolumeSize(), 0u);
  EXPECT_EQ(GetCapturedStdout(), "Error while MSCDEX command 'Volume Size'\n");
  EXPECT_TRUE(d->CloseTray());
  EXPECT_TRUE(d->HasDisc());
  // Closing the tray counts as a change even with the same disc inside.
  EXPECT_TRUE(d->HasMediaChanged());
  EXPECT_FALSE(d->HasMediaChanged());  // reading it clears it
  EXPECT_TRUE(d->ResetDrive());
  // The second argument picks the addressing: 0 for sectors, 1 for Red Book. This call and the
  // next name the same place.
  EXPECT_TRUE(d->Seek(16, 0));
  EXPECT_TRUE(d->Seek(long(cd::LbaToRedBook(16)), 1));
  EXPECT_FALSE(d->Seek(10000000, 0));
  // The newest seek is the one that failed. It was sent, unlike a request refused for its version,
  // with mode 0 and the sector at offset 20.
  const Call* seek = LastSent(0x83);
  ASSERT_TRUE(seek);
  EXPECT_EQ(seek->header[0], 13);
  EXPECT_EQ(seek->header[13], 0);
  EXPECT_EQ(Le32(seek->header + 20), 10000000u);
  d.destroy();
}

TEST_F(CdRom, VolumesAndInputs) {
  HClass<IQPXCDROM> d = Drive();
  int v[4], in[4];
  ASSERT_TRUE(d->GetChannelVolumes(v[0], v[1], v[2], v[3]));
  EXPECT_EQ(v[0], 255);
  EXPECT_TRUE(d->SetChannelInputs(1, 0, 3, 2));
  // SetVolume reads the channel settings, changes the volumes and writes the whole set back. That
  // is why the inputs survive, while the volumes of channels 2 and 3 become 0.
  EXPECT_TRUE(d->SetVolume(200, 100));
  ASSERT_TRUE(d->GetChannelVolumes(v[0], v[1], v[2], v[3]));
  EXPECT_EQ(v[0], 200);
  EXPECT_EQ(v[1], 100);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 0);
  ASSERT_TRUE(d->GetChannelInputs(in[0], in[1], in[2], in[3]));
  EXPECT_EQ(in[0], 1);  // the inputs were kept
  EXPECT_EQ(in[1], 0);
  EXPECT_EQ(in[2], 3);
  EXPECT_EQ(in[3], 2);
  int l, r;
  EXPECT_TRUE(d->GetVolume(l, r));
  EXPECT_EQ(l, 200);
  EXPECT_EQ(r, 100);
  EXPECT_TRUE(d->SetChannelVolumes(0x1FF, 7, 8, 9));  // the low byte of each
  EXPECT_TRUE(d->GetChannelVolumes(v[0], v[1], v[2], v[3]));
  EXPECT_EQ(v[0], 0xFF);
  EXPECT_EQ(v[3], 9);
  const Call* set = LastSent(12);
  ASSERT_TRUE(set);
  // Offset 14 holds the far address of the transfer buffer. The shift leaves its segment, which
  // must be the same for reading (3) and writing (12).
  EXPECT_EQ(Le32(set->header + 14) >> 16, Le32(LastSent(3)->header + 14) >> 16);  // one transfer buffer

  // Failed requests are reported, yet these answer true.
  UseVersion("2.00");
  CaptureStdout();
  // The old version makes both halves of SetVolume fail, the read and the write, so both messages
  // are expected from this one call.
  EXPECT_TRUE(d->SetVolume(1, 2));
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Error while MSCDEX command 'Get Audio Channel Info'\n"), std::string::npos);
  EXPECT_NE(out.find("Error while MSCDEX command 'Set Audio Channel Info'\n"), std::string::npos);
  d.destroy();
}

TEST_F(CdRom, PlayStopResumeFollowTheClock) {
  HClass<IQPXCDROM> d = Drive();
  HClass<IQPXCDTrack> data = d->GetTrack(1), t2 = d->GetTrack(2), t3 = d->GetTrack(3);
  g_calls.clear();
  EXPECT_FALSE(data->Play());
  // 0x84 is play and 0x85 is stop. A data track is turned down before either is sent.
  EXPECT_EQ(Sent(0x84) + Sent(0x85), 0u);  // nothing but the track question
  EXPECT_FALSE(d->IsBusy());

  ASSERT_TRUE(t2->Play());
  const Call* play = LastSent(0x84);
  ASSERT_TRUE(play);
  // Mode 1 at offset 13 marks a Red Book start. The start is at 14 and the number of sectors, 225
  // here, at 18.
  EXPECT_EQ(play->header[0], 13);
  EXPECT_EQ(play->header[13], 1);
  const std::int32_t start = SectorOf(Le32(play->header + 14));
  EXPECT_EQ(start, std::int32_t(g_images->iso.size() / 2048) + 150);
  EXPECT_EQ(Le32(play->header + 18), std::uint32_t(kTrack2Seconds * 75));
  EXPECT_TRUE(d->IsBusy());
  Advance(1.0);
  EXPECT_TRUE(t3->Stop());  // any track of the drive
  EXPECT_FALSE(d->IsBusy());
  Advance(5.0);  // paused: time does not run out the play
  EXPECT_TRUE(t2->Resume());
  EXPECT_TRUE(d->IsBusy());
  // 1.0 s before the pause and 1.99 s after it make 2.99 of 3 seconds, so the track still plays;
  // the next 0.02 s take it past the end.
  Advance(1.99);
  EXPECT_TRUE(d->IsBusy());
  Advance(0.02);  // 3 s of the track played in all
  EXPECT_FALSE(d->IsBusy());
  EXPECT_FALSE(t2->Resume());
  // Stopping an idle drive succeeds, although resuming it does not.
  EXPECT_TRUE(t2->Stop());

  // Stopping twice forgets where to resume.
  ASSERT_TRUE(t3->Play());
  // The first stop is a pause that Resume could continue; the second one drops the position.
  EXPECT_TRUE(t3->Stop());
  EXPECT_TRUE(t3->Stop());
  EXPECT_FALSE(t3->Resume());
  // A seek, an eject and a disc change all end a play.
  ASSERT_TRUE(t3->Play());
  EXPECT_TRUE(d->Seek(16, 0));
  EXPECT_FALSE(d->IsBusy());
  ASSERT_TRUE(t3->Play());
  EXPECT_TRUE(d->Eject());
  EXPECT_FALSE(d->IsBusy());
  EXPECT_FALSE(t3->Play());  // door open
  EXPECT_TRUE(d->CloseTray());
  ASSERT_TRUE(t3->Play());
  // Disc 0 is the one already in the drive, and choosing it again still ends the play.
  ASSERT_TRUE(cd::ChangeDisc('D', 0));
  EXPECT_FALSE(d->IsBusy());
  for (auto* t : {&data, &t2, &t3}) t->destroy();
  d.destroy();
}

TEST_F(CdRom, PlayFromTakesBothLocationsAsRedBook) {
  HClass<IQPXCDROM> d = Drive();
  HClass<IQPXCDTrack> t2 = d->GetTrack(2);
  ASSERT_TRUE(t2->Play());
  const std::int32_t start = SectorOf(Le32(LastSent(0x84)->header + 14));
  const std::int32_t end = start + std::int32_t(kTrack2Seconds * 75);
  // The half second already played must not show in the positions below, because PlayFrom does not
  // count from the current place.
  Advance(0.5);
  // Each PlayFrom counts from the start of the last play request, which is
  // where the previous PlayFrom began.
  std::int32_t from = start;
  // Starts are 75, 150, 75 and 75 sectors after the track's start, which leaves 150, 75, 150 and
  // 150 of its 225 sectors to play.
  for (int seconds : {1, 1, -1, 0}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(t2->PlayFrom(seconds));
    from += seconds * 75;
    const Call* play = LastSent(0x84);
    EXPECT_EQ(play->header[13], 1);
    EXPECT_EQ(SectorOf(Le32(play->header + 14)), from);
    EXPECT_EQ(Le32(play->header + 18), std::uint32_t(end - from));
    EXPECT_TRUE(d->IsBusy());
  }
  // Past the end of the play: nothing is left to play.
  t2->PlayFrom(10);
  // The start is now 75 + 750 = 825 sectors in, past the 225 of the track; the count stops at 0
  // instead of wrapping to a huge unsigned number.
  EXPECT_EQ(Le32(LastSent(0x84)->header + 18), 0u);
  EXPECT_FALSE(d->IsBusy());
  t2.destroy();
  d.destroy();
}

TEST_F(CdRom, DataTrackIsAReadOnlyDosDrive) {
  std::string want(70000, '\0');
  {
    std::mt19937 rng(5);
    for (char& c : want) c = char(rng());
  }
  QPXDiskFile f;
  // Letter case does not matter in the drive, the directories or the name.
  ASSERT_TRUE(f.open("d:\\cddata\\Sounds\\big.dat", QPX_FILE_READ));
  EXPECT_EQ(f.size(), 70000);
  std::string got(want.size(), '\0');
  // Ten bytes more than the file holds are asked for; the read returns just the 70,000 there are.
  EXPECT_EQ(f.read(got.data(), 1, got.size() + 10), want.size());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(f.atEnd());

  QPXDiskFile w;
  EXPECT_FALSE(w.open("D:\\CDDATA\\SOUNDS\\BIG.DAT", QPX_FILE_UPDATE));
  EXPECT_FALSE(w.open("D:\\NEW.DAT", QPX_FILE_WRITE));
  EXPECT_FALSE(w.open("D:\\CDDATA", QPX_FILE_READ));
  EXPECT_TRUE(qpx::pc::dos::Exists("D:\\COPYRIGH.TXT"));
  EXPECT_TRUE(qpx::pc::dos::IsDirectory("D:/CDDATA"));
  EXPECT_FALSE(qpx::pc::dos::IsDirectory("D:\\COPYRIGH.TXT"));
  // These calls return 0 for success, so anything else is the refusal wanted.
  EXPECT_NE(qpx::pc::dos::Remove("D:\\COPYRIGH.TXT"), 0);
  EXPECT_NE(qpx::pc::dos::Mkdir("D:\\NEWDIR"), 0);
  qpx::pc::dos::FindData fd;
  const long search = qpx::pc::dos::FindFirst("D:\\*.TXT", &fd);
  ASSERT_GE(search, 0);
  // FindFirst already delivers the first match, so the list starts with it before FindNext is
  // called.
  std::vector<std::string> names{fd.name};
  while (qpx::pc::dos::FindNext(search, &fd) == 0) names.push_back(fd.name);
  qpx::pc::dos::FindClose(search);
  EXPECT_EQ(names, (std::vector<std::string>{"ABSTRACT.TXT", "BIBLIO.TXT", "COPYRIGH.TXT"}));

  // Changing the disc leaves an open file on the disc it was opened on; a
  // drive with its door open has no files.
  ASSERT_TRUE(cd::ChangeDisc('D', 1));
  HClass<IQPXCDROM> d = Drive();
  EXPECT_TRUE(d->Eject());
  EXPECT_FALSE(qpx::pc::dos::Exists("D:\\COPYRIGH.TXT"));
  EXPECT_FALSE(w.open("D:\\COPYRIGH.TXT", QPX_FILE_READ));
  EXPECT_TRUE(d->CloseTray());
  EXPECT_TRUE(w.open("D:\\COPYRIGH.TXT", QPX_FILE_READ));
  w.close();
  // The earlier read left the position at the end. Setting it to 0 rereads the start, after both a
  // disc change and an eject.
  f.position = 0;
  EXPECT_EQ(f.read(got.data(), 1, 100), 100u);
  EXPECT_EQ(got.substr(0, 100), want.substr(0, 100));
  f.close();
  d.destroy();
}

// The sound output's "wav" back end under the virtual clock: the tone of the
// track played, when it starts, how long it plays, the pause, and the
// volumes of the two output channels. sox judges frequency and amplitude.
TEST_F(CdRom, PlayedAudioOnTheWavOutput) {
  if (!qpx::test::HaveTool("sox")) GTEST_SKIP() << "sox needed";
  // The child is this program run again: it finds the file's name in the
  // environment the parent leaves it.
  const char* named = std::getenv("QPX_TEST_CD_WAV");
  // Only the parent makes a directory. If the child made its own, it would write the sound where
  // the parent does not look.
  std::unique_ptr<qpx::test::TempDir> dir;
  if (!named) dir = std::make_unique<qpx::test::TempDir>();
  const std::string wav = named ? named : (dir->path() / "cd.wav").string();
  ScopedEnv pass("QPX_TEST_CD_WAV", wav.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the output is chosen once per process
  // The child leaves through std::exit inside the block, so the checks after it run only in the
  // parent. Exit code 2 would mean the track was still playing at the end.
  EXPECT_EXIT(
      {
        ::setenv("QPX_AUDIO", "wav", 1);
        ::setenv("QPX_WAV", wav.c_str(), 1);
        qpx::pc::ReloadSettings();
        qpx::pc::audio::StartOutput();  // the file starts at the clock's 0
        HClass<IQPXCDROM> d = IQPXCDROM::Create('D');
        HClass<IQPXCDTrack> t2 = d->GetTrack(2);
        d->SetVolume(255, 128);
        Advance(0.5);
        t2->Play();
        Advance(1.0);
        t2->Stop();
        Advance(0.5);
        t2->Resume();
        Advance(3.0);
        qpx::pc::audio::StopOutput();
        std::exit(d->IsBusy() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::uint8_t> bytes = qpx::test::ReadBytes(wav);
  ASSERT_GT(bytes.size(), 44u);
  // 44 bytes of header, then 4 bytes for each frame of 16-bit stereo.
  const std::size_t frames = (bytes.size() - 44) / 4;
  // The waits add up to 0.5 + 1 + 0.5 + 3 = 5 seconds, or 220,500 frames; 441 frames are 10 ms.
  EXPECT_NEAR(double(frames), 5.0 * 44100, 441);
  std::vector<std::int16_t> pcm(2 * frames);
  std::memcpy(pcm.data(), bytes.data() + 44, frames * 4);
  // 10 ms blocks that hold sound.
  std::vector<bool> loud;
  // A block of 441 frames holds more than four periods of the 441 Hz tone, 100 frames each, so a
  // sounding block cannot fall between two peaks.
  for (std::size_t b = 0; b + 441 <= frames; b += 441) loud.push_back(qpx::test::Peak(&pcm[2 * b], 441, 0) > 100);
  std::size_t first = 0;
  while (first < frames && std::abs(pcm[2 * first]) < 100) ++first;
  EXPECT_NEAR(double(first), 0.5 * 44100, 30);  // the play began at 0.5 s
  std::size_t sounding = 0;
  for (bool l : loud) sounding += l;
  EXPECT_NEAR(double(sounding), 300, 3);  // 3 s of the track, in two parts
  // Sound is due from 0.5 to 1.5 s and from 2.0 to 4.0 s. These moments lie before, between and
  // after the two parts. With 100 blocks a second, 1.75 s is block 175.
  for (double t : {0.25, 1.75, 4.5}) EXPECT_FALSE(loud[std::size_t(t * 100)]) << t;
  for (double t : {1.0, 2.5, 3.9}) EXPECT_TRUE(loud[std::size_t(t * 100)]) << t;

  // Runs sox on part of one channel and returns its statistics by name. sox writes them to
  // standard error, hence the redirection. If sox cannot be started the map is empty, and a name
  // looked up in it reads as 0.
  auto stat = [&](int channel, double from, double length) {
    const std::string cmd = "sox '" + wav + "' -n remix " + std::to_string(channel) + " trim " +
                            std::to_string(from) + " " + std::to_string(length) + " stat 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::map<std::string, double> out;
    char line[256];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string l(line);
      const std::size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string key = l.substr(0, colon);
      // Cuts only the blanks before the colon. Those inside a name stay, which is why the key
      // below has three spaces in "Rough   frequency".
      key.erase(key.find_last_not_of(' ') + 1);
      out[key] = std::atof(l.c_str() + colon + 1);
    }
    if (p) ::pclose(p);
    return out;
  };
  // Both spans keep 0.1 s away from the edges: 0.6 to 1.4 s in the first part, 2.1 to 3.9 s in the
  // second.
  auto left = stat(1, 0.6, 0.8), right = stat(2, 2.1, 1.8);
  EXPECT_NEAR(left["Rough   frequency"], kTrack2Hz, 5);
  EXPECT_NEAR(right["Rough   frequency"], kTrack2Hz, 5);
  EXPECT_NEAR(left["Maximum amplitude"], 0.5, 0.02);            // volume 255
  // 0.5 * 128 / 255 is about 0.251.
  EXPECT_NEAR(right["Maximum amplitude"], 0.5 * 128 / 255, 0.02);  // volume 128
  EXPECT_NEAR(stat(1, 1.6, 0.3)["Maximum amplitude"], 0.0, 0.001);  // paused
}

// libcdio's cd-info reads the same sheet: its track table must be ours.
TEST_F(CdRom, TrackTableAgreesWithCdInfo) {
  if (!qpx::test::HaveTool("cd-info")) GTEST_SKIP() << "cd-info needed (scripts/deps.sh)";
  // The relative names below land in this directory, the same place that dir.path() gives for the
  // sheet.
  qpx::test::TempDir dir;
  const auto raw = qpx::test::ToMode1Raw(g_images->iso);
  auto tone = qpx::test::ReadBytes(g_images->Path("t2.raw"));
  // The data is followed by three copies of the 225-sector tone, enough for the last index the
  // sheets name.
  std::vector<std::uint8_t> all = raw;
  all.insert(all.end(), tone.begin(), tone.end());
  all.insert(all.end(), tone.begin(), tone.end());
  all.insert(all.end(), tone.begin(), tone.end());
  qpx::test::WriteBytes("all.bin", all);
  const std::int32_t data = std::int32_t(raw.size() / 2352);
  // Turns a count of sectors into minute, second and frame, with 4,500 to the minute: 4,650
  // becomes 01:02:00. Sheet times count from the start of the file, so no 150 is added.
  auto msf = [](std::int32_t f) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", f / 4500, f / 75 % 60, f % 75);
    return std::string(b);
  };
  const std::int32_t t = std::int32_t(kTrack2Seconds * 75);
  // The first sheet mixes a pregap of 150 sectors stored in the file, a track without one and a
  // pregap of 10 sectors. The second has a single audio track that starts 75 sectors after the
  // tone does.
  const std::string shapes[] = {
      "FILE \"all.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
      " TRACK 02 AUDIO\n  INDEX 00 " + msf(data) + "\n  INDEX 01 " + msf(data + 150) + "\n"
      " TRACK 03 AUDIO\n  INDEX 01 " + msf(data + t) + "\n"
      " TRACK 04 AUDIO\n  INDEX 00 " + msf(data + 2 * t) + "\n  INDEX 01 " + msf(data + 2 * t + 10) + "\n",
      "FILE \"all.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
      " TRACK 02 AUDIO\n  INDEX 01 " + msf(data + 75) + "\n",
  };
  for (const std::string& cue : shapes) {
    qpx::test::WriteFile("all.cue", cue);
    UseDrives((dir.path() / "all.cue").string(), "");
    std::FILE* p = ::popen("cd-info --no-device-info --no-cddb -A -v -I -c all.cue 2>/dev/null", "r");
    ASSERT_TRUE(p);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
    std::map<int, std::int32_t> theirs;
    // Takes the track number and, after the time, the sector. Lines of other shapes in the output
    // are passed over.
    std::regex row(R"(^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) )");
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_search(l, m, row)) theirs[std::stoi(m[1])] = std::stoi(m[2]);
    }
    // The second sheet gives the fewest rows: two tracks and the lead-out.
    ASSERT_GE(theirs.size(), 3u) << out;
    HClass<IQPXCDROM> d = Drive();
    int first, last;
    ASSERT_TRUE(d->GetTrackRange(first, last));
    // One row more than there are tracks, because cd-info lists the lead-out too, under number
    // 170.
    EXPECT_EQ(std::size_t(last - first + 2), theirs.size());
    for (int n = first; n <= last; ++n) {
      HClass<IQPXCDTrack> tr = d->GetTrack(n);
      ASSERT_TRUE(tr.isSet());
      // Our start: the lead-out less the lengths of this and later tracks.
      std::int32_t s = SectorOf(d->GetLeadOut());
      // Works because a length runs up to the next track's start with any pregap included. For
      // track 3 of 4, the lengths of tracks 4 and 3 come off the lead-out.
      for (int k = last; k >= n; --k) {
        HClass<IQPXCDTrack> tk = d->GetTrack(k);
        s -= std::int32_t(tk->GetLength());
        tk.destroy();
      }
      EXPECT_EQ(s, theirs[n]) << "track " << n << "\n" << cue;
      tr.destroy();
    }
    EXPECT_EQ(SectorOf(d->GetLeadOut()), theirs[170]);
    d.destroy();
  }
}

TEST_F(CdRom, NoConventionalMemoryIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no buffers yet
  // The child uses up the DOS memory in the smallest requests until one fails, so that the first
  // call needing a transfer buffer finds 0 bytes left. Reaching std::exit(0) would mean the
  // failure was not fatal, and the expected code 1 would not match.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the report goes to standard output
        HClass<IQPXCDROM> d = IQPXCDROM::Create('D');
        std::uint16_t seg;
        std::uint32_t largest;
        while (qpx::pc::DosAllocate(1, &seg, &largest) == 0) {
        }
        d->GetVolumeSize();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "ERROR: unable to alloc DOS memory for CD-ROM operations.\n"
      "       Asked for 2048 bytes, but had only 0 bytes.\n");
}

}  // namespace
