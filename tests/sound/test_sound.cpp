// QPXSound: start-up from "oxa.ini" and from given settings with every
// failure text, the sound table from the index file or "oxa.ini", plays at
// once and delayed, the master volume, the direct play, detection, and the
// return of sample memory.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "sound_test.h"

namespace {

using namespace snd_test;

// Reads in binary mode so that sizes and bytes compare exactly. A file that cannot be opened gives
// an empty string, so a missing file shows up as a wrong size.
std::string FileBytes(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Despite the name there are four entries, and the tests address them by position: 0 is a short
// one-shot, 2 loops without end (0xFFFF), and 3 has no samples. Reordering them breaks nearly
// every test below.
std::vector<SoundDef> Three() {
  return {{"hit", Square(2000, 40)},
          {"key", Sine(1500, 880)},
          {"hum", Sine(1103, 441), 0xFFFF},
          {"gone", ""}};
}

class Sound : public SoundTest {};

// With no device configured Init() still returns true, so only On tells whether there is sound.
// The calls that follow must leave the delay queue, the timer and the disk untouched.
TEST_F(Sound, WithoutADeviceIdSoundIsOffAndEveryMemberANoOp) {
  Setup(Three(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(QPXSound::Init());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(QPXSound::On);
  EXPECT_EQ(QPXSound::Play(0, 0x7FFF), -1);
  HSimple<unsigned char> bytes;
  // While sound is off even an empty handle gives true here. With sound on, the same kind of call
  // is refused with false, as the direct play test shows.
  EXPECT_TRUE(QPXSound::Play(bytes, 10, 1, 0x7FFF, 0, 0x10000));
  EXPECT_EQ(QPXSound::DelayPlay(0, 5, 0x7FFF, nullptr, nullptr), -1);
  EXPECT_EQ(QPXSound::NDelayed, 0);
  QPXSound::Process(10);
  EXPECT_TRUE(QPXSound::IsDone());
  EXPECT_FALSE(QPXSound::Create(0).isValid());
  EXPECT_EQ(QPXSound::GetSoundId(const_cast<char*>("hit")), -1);
  EXPECT_STREQ(QPXSound::GetSoundName(0), "none");
  EXPECT_TRUE(QPXSound::FreeMem());
  EXPECT_FALSE(QPXSound::WinEvent(1, 2, 3, 4));
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
  EXPECT_FALSE(std::filesystem::exists("SNDTEST.SND"));
  EXPECT_EQ(Printed(), "");
}

// The result of Init() tells whether an index was read, not whether sound works: the first call
// gives false with On set, since the table had to be built, and the second gives true.
TEST_F(Sound, FirstInitWritesTheIndexAndTheSecondReadsIt) {
  std::vector<SoundDef> six = Three();
  six.push_back({"five", Square(100, 10)});
  six.push_back({"six", Square(100, 10), 3, 10, 20, 0x4000});
  Setup(six);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(QPXSound::Init());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Device: Test Card, Port: 220h, DMA: 1, IRQ: 5\nLoading sounds....\n");
  EXPECT_TRUE(QPXSound::On);
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 1);
  EXPECT_EQ(QPXCallBackTimer::GetRate(QPXSound::ServiceEvent), 40u);
  // FreeMem is overloaded, so the cast is needed to pick the form that takes an unsigned, which is
  // the one registered as the hook.
  EXPECT_TRUE(QPXSystem::ContainsCleanUpHook(static_cast<void (*)(unsigned)>(&QPXSound::FreeMem)));
  ASSERT_EQ(QPXSound::NSounds, 6u);
  const std::string index = FileBytes("SNDTEST.SND");
  // The index is a 4-byte count followed by 36-byte records: 4 + 6 * 36 = 220 bytes. The sixth
  // record therefore starts at 4 + 5 * 36 = 184.
  ASSERT_EQ(index.size(), 4u + 6 * 36);
  EXPECT_EQ(index.substr(0, 4), std::string("\x06\0\0\0", 4));
  EXPECT_EQ(index.substr(4 + 5 * 36, 4), std::string("six\0", 4));

  // Run after both starts, so the table built from the ini and the one read back from the index
  // must agree field by field. Samples are not loaded at start-up, hence the invalid data handles.
  auto check = [] {
    const QPXSoundClass* t = QPXSound::Sounds.ptr();
    EXPECT_STREQ(t[0].name, "hit");
    EXPECT_EQ(t[0].size, 2000u);
    EXPECT_EQ(t[0].id, 0);
    EXPECT_EQ(t[2].loopCount, 0xFFFF);
    EXPECT_STREQ(t[3].name, "gone");
    EXPECT_EQ(t[3].id, 0xFFFF);
    // A listed sound without samples is found and gives its stored id, 0xFFFF. That differs from
    // -1, which means the name is not in the table at all.
    EXPECT_EQ(QPXSound::GetSoundId(const_cast<char*>("gone")), 0xFFFF);
    EXPECT_EQ(QPXSound::GetSoundId(const_cast<char*>("Hit")), -1);  // names compare with case
    EXPECT_EQ(t[5].loopPoint, 10u);
    EXPECT_EQ(t[5].loopLength, 20u);
    EXPECT_EQ(t[5].loopCount, 3);
    EXPECT_EQ(t[5].volume, 0x4000);
    EXPECT_EQ(t[5].id, 5);
    for (dword i = 0; i < QPXSound::NSounds; ++i) {
      EXPECT_EQ(t[i].useCount, 0u);
      EXPECT_FALSE(t[i].data.isValid());
    }
  };
  check();
  // Deinit() has to undo each thing Init() set up: the timer reference, the table and the clean-up
  // hook. A hook left behind would be called for a table that is gone.
  QPXSound::Deinit();
  EXPECT_FALSE(QPXSound::On);
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
  EXPECT_EQ(QPXSound::NSounds, 0u);
  EXPECT_FALSE(QPXSystem::ContainsCleanUpHook(static_cast<void (*)(unsigned)>(&QPXSound::FreeMem)));
  QPXSound::Deinit();  // off: nothing

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(QPXSound::Init());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Device: Test Card, Port: 220h, DMA: 1, IRQ: 5\n");
  check();
  // Init while on loads the table again and keeps the driver; what the old
  // table played is stopped and freed.
  const unsigned event = QPXSound::ServiceEvent;
  QPXSound::Play(2, 0x7FFF);
  ASSERT_TRUE(QPXSound::Sounds.ptr()[2].data.isSet());
  // Counts the live heap blocks while the endless sample is loaded. The reload must lower this by
  // exactly one, the sample's block; leaking one other block would leave the number unchanged.
  const dword blocks = dword(QPXMem::MallocCount - QPXMem::FreeCount);
  EXPECT_TRUE(QPXSound::Init());
  EXPECT_TRUE(QPXSound::IsDone());
  EXPECT_FALSE(QPXSound::Sounds.ptr()[2].data.isValid());
  EXPECT_EQ(dword(QPXMem::MallocCount - QPXMem::FreeCount), blocks - 1);
  EXPECT_EQ(QPXSound::ServiceEvent, event);
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 1);
  EXPECT_EQ(Printed(), "");
}

// Low byte first, whatever the host's byte order: 1491 is 0x5D3 and becomes D3 05 00 00. The brace
// form builds the string from four characters, so zero bytes are kept.
std::string Le32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Builds one 36-byte index record: name at 0, size at 16, id at 32. Loop point (20), loop length
// (24), loop count (28) and volume (30) stay zero unless a test patches them. A name of 16
// characters or more fills its field with no terminating zero.
std::string Record(const char* name, std::uint32_t size, std::uint16_t id) {
  std::string r(36, '\0');
  std::memcpy(r.data(), name, std::min<std::size_t>(std::strlen(name), 16));
  r.replace(16, 4, Le32(size));
  r[32] = char(id);
  r[33] = char(id >> 8);
  return r;
}

// Each case must fail the index check and fall back to building the table, which also replaces the
// bad file. Init() then returns false, as it does when no index exists.
TEST_F(Sound, DamagedIndexFilesAreRefusedAndTheTableBuiltFromTheIni) {
  struct Case {
    const char* what;
    // The literals convert through a plain C string, which ends at the first zero. "count cut
    // short" is therefore a single byte, 02, where the count needs four.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"count cut short", "\x02\0"},
      {"records cut short", Le32(4) + Record("hit", 2000, 0) + Record("key", 1500, 1)},
      {"huge count", Le32(0xFFFFFFF0u) + Record("hit", 2000, 0)},
      {"more than the table can hold", Le32(1491) + std::string(1491 * 36, '\0')},
      {"an id outside the table", Le32(1) + Record("hit", 2000, 7)},
      {"garbage", std::string(500, '\xA5')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Setup(Three());
    { std::ofstream("SNDTEST.SND", std::ios::binary) << c.bytes; }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(QPXSound::Init());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Loading sounds"), std::string::npos);
    EXPECT_EQ(QPXSound::NSounds, 4u);
    EXPECT_EQ(QPXSound::GetSoundId(const_cast<char*>("hum")), 2);
    // The damaged file has been overwritten by a good one of four records: 4 + 4 * 36 = 148 bytes.
    EXPECT_EQ(FileBytes("SNDTEST.SND").size(), 4u + 4 * 36);
    // The next case calls Setup() again, so both the sound system and the library are taken down
    // first.
    QPXSound::Deinit();
    QPXUFSLib::Lib.destroy();
  }
}

// 1490 is the largest count accepted; the case of 1491 above is refused. The library gets no
// sounds here, so the entries exist in the table but have nothing to play.
TEST_F(Sound, AnIndexOf1490SoundsIsRead) {
  Setup({}, DefaultDigital());
  std::string index = Le32(1490);
  // Each id equals the record's position. An id outside the table would get the whole index
  // refused, as in the case with id 7 and a single record.
  for (int i = 0; i < 1490; ++i) index += Record(("s" + std::to_string(i)).c_str(), 10, std::uint16_t(i));
  { std::ofstream("SNDTEST.SND", std::ios::binary) << index; }
  EXPECT_TRUE(QPXSound::Init());
  ASSERT_EQ(QPXSound::NSounds, 1490u);
  EXPECT_STREQ(QPXSound::GetSoundName(1489), "s1489");
  EXPECT_EQ(QPXSound::GetSoundId(const_cast<char*>("s1489")), 1489);
  // Valid ids run from 0 to 1489, so 1490 is the first one past the end.
  EXPECT_STREQ(QPXSound::GetSoundName(1490), "none");
  EXPECT_EQ(QPXSound::GetSoundId(const_cast<char*>("nothing")), -1);
  // Ids beyond the table and entries whose samples are not there do nothing.
  EXPECT_EQ(QPXSound::Play(1490, 0x7FFF), -1);
  EXPECT_EQ(QPXSound::Play(-1, 0x7FFF), -1);
  EXPECT_EQ(QPXSound::Play(3, 0x7FFF), -1);
  EXPECT_TRUE(QPXSound::IsDone());
}

// Both indexes are valid and differ only in the name, so the name shows which one was read.
// Setup() also supplies four sounds, and a count of 1 proves that the table was not built from
// them.
TEST_F(Sound, TheIndexInTheLibraryImageComesFirst) {
  dir_.Write("img/CDDATA/SOUNDS/SNDTEST.SND", Le32(1) + Record("fromimage", 2000, 0));
  dir_.Write("SNDTEST.SND", Le32(1) + Record("fromdisk", 2000, 0));
  Setup(Three());
  EXPECT_TRUE(QPXSound::Init());
  ASSERT_EQ(QPXSound::NSounds, 1u);
  EXPECT_STREQ(QPXSound::GetSoundName(0), "fromimage");
  // A damaged one in the image is refused like one on disk.
  QPXSound::Deinit();
  QPXUFSLib::Lib.destroy();
  std::filesystem::remove_all("img");
  dir_.Write("img/CDDATA/SOUNDS/SNDTEST.SND", Le32(3) + Record("cut", 2000, 0));
  Setup(Three());
  EXPECT_FALSE(QPXSound::Init());
  // The cut index claims three records and holds one. The table has the four entries of Three()
  // instead, so none of the damaged file was used.
  EXPECT_EQ(QPXSound::NSounds, 4u);
}

TEST_F(Sound, IndexEntriesThatClaimMoreThanTheirSamplesHold) {
  // "hit" claims 99,999 bytes and a loop far past its 2,000; "nil" is an
  // empty file in the image.
  Setup({{"hit", Square(2000, 40)}});
  { std::ofstream("img/CDDATA/SOUNDS/nil.RAW", std::ios::binary); }
  {
    // The file is added under a bare name, so the library's current directory decides where it
    // lands. The root is made current again afterwards.
    QPXUFSLib::Lib->cd("/CDDATA/SOUNDS");
    ASSERT_TRUE(QPXUFSLib::Lib->add("img/CDDATA/SOUNDS/nil.RAW", "nil.RAW"));
    QPXUFSLib::Lib->cd("/");
  }
  // Record() leaves the loop fields and the volume at zero, so they are patched in at their
  // offsets, low byte first.
  std::string hit = Record("hit", 99999, 0);
  hit.replace(20, 4, Le32(50000));  // loop point
  hit.replace(24, 4, Le32(10));     // loop length
  hit[28] = 2;                      // loop count
  hit[30] = char(0xFF);             // volume 0x7FFF
  hit[31] = 0x7F;
  { std::ofstream("SNDTEST.SND", std::ios::binary) << Le32(2) + hit + Record("nil", 10, 1); }
  ASSERT_TRUE(QPXSound::Init());
  QPXSound::Play(0, 0x7FFF);
  // Loading the sample corrects the size from the claimed 99,999 to the 2,000 bytes really there.
  // Keeping the claim would let the card read past the block.
  EXPECT_EQ(QPXSound::Sounds.ptr()[0].size, 2000u);
  QPXSound::Play(1, 0x7FFF);
  EXPECT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 1u);
  // Three passes of 2,000 bytes at 11,025 per second last about 0.54 seconds, so the run covers
  // the whole sound and some silence after it.
  Run(0.7);
  // The loop section past the end is ignored: the whole sample plays 3 times.
  std::size_t first = audio_.size(), last = 0;
  // The output interleaves left and right, so steps of two look at the left channel alone and i /
  // 2 is the frame number.
  for (std::size_t i = 0; i < audio_.size(); i += 2)
    if (audio_[i] != 0) {
      first = std::min(first, i / 2);
      last = i / 2;
    }
  // Both ends are counted, hence the + 1. A loop count of 2 means two repeats after the first
  // pass, and each sample byte fills four output frames: 3 * 2000 * 4 = 24,000.
  EXPECT_EQ(last + 1 - first, 3u * 2000 * 4);
  EXPECT_TRUE(QPXSound::IsDone());
}

// Unlike a missing device id, which gives true, each of these makes Init() return false. The first
// three print nothing, so the caller cannot rely on a message.
TEST_F(Sound, StartUpFailuresFromTheIni) {
  struct Case {
    const char* what;
    std::string digital;
    bool driver_file;
    // The text is matched exactly, with the port in decimal: 0x220 prints as 544. Settings left
    // out of the ini show as IRQ 5 and DMA 1, and a missing device name as an empty string.
    std::string printed;
  } cases[] = {
      {"port 0", "DeviceID    = 0xE015\r\nDevicePort  = 0\r\n", true, ""},
      {"port not configured", "DeviceID    = 0xE015\r\n", true, ""},
      {"no driver file", DefaultDigital(), false, ""},
      {"another card", "DeviceID    = 0xE001\r\nDevicePort  = 0x220\r\n", true,
       "QPX Sound Init: sound device not found\n"},
      {"another port", "DeviceID    = 0xE015\r\nDevicePort  = 0x240\r\n", true,
       "QPX Sound Init: no hardware at that port\n"},
      {"another IRQ",
       "DeviceID    = 0xE015\r\nDeviceName  =Test Card\r\nDevicePort  = 0x220\r\nDeviceIRQ   =7\r\n",
       true,
       "QPX Sound Init: Settings (Port: 544, IRQ: 7, DMA; 1),\n                for card 'Test Card' "
       "not accepted from driver.\n"},
      {"another DMA", "DeviceID    = 0xE015\r\nDevicePort  = 0x220\r\nDeviceDMA   =3\r\n", true,
       "QPX Sound Init: Settings (Port: 544, IRQ: 5, DMA; 3),\n                for card '' not "
       "accepted from driver.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Setup(Three(), c.digital);
    if (!c.driver_file) std::filesystem::remove("HMIDRV.386");
    EXPECT_FALSE(QPXSound::Init());
    EXPECT_EQ(Printed(), c.printed);
    EXPECT_FALSE(QPXSound::On);
    EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
    // The timer is checked in the kit as well as in the counter, because a failed start must not
    // leave it installed for the next case.
    EXPECT_FALSE(sos::TimerInstalled());
    EXPECT_EQ(QPXSound::NSounds, 0u);
    if (!c.driver_file) dir_.Write("HMIDRV.386", "QPX virtual sound driver: digital\n");
    QPXUFSLib::Lib.destroy();
  }
  // A key spelled without its padding is not the key.
  Setup(Three(), "DeviceID=0xE015\r\nDevicePort=0x220\r\n");
  // The device id is not found, so this is the same as having no device: true, with sound off.
  EXPECT_TRUE(QPXSound::Init());
  EXPECT_FALSE(QPXSound::On);
}

// The ini is set up without digital settings, so the values can come only from the arguments. This
// form of Init() has its own failure texts, and here a missing driver file is reported instead of
// passing silently.
TEST_F(Sound, StartUpWithGivenSettings) {
  Setup(Three(), "");
  struct Case {
    const char* what;
    int id, port, dma, irq;
    bool driver_file;
    std::string printed;
  } cases[] = {
      {"another card", 0xE001, 0x220, 1, 5, true,
       "ERROR: Init Driver\ncard:0000E001, dma:1, irq:5, port:00000220\n"},
      {"another DMA", 0xE015, 0x220, 0, 5, true, "ERROR: Driver Settings\n"},
      {"no driver file", 0xE015, 0x220, 1, 5, false, "ERROR: HMIDRV.386\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.driver_file) std::filesystem::remove("HMIDRV.386");
    EXPECT_FALSE(QPXSound::Init(c.id, c.port, c.dma, c.irq));
    EXPECT_EQ(Printed(), c.printed);
    EXPECT_FALSE(QPXSound::On);
    EXPECT_EQ(QPXCallBackTimer::TimerOn, 0);
    dir_.Write("HMIDRV.386", "QPX virtual sound driver: digital\n");
  }
  // The timer cannot be had.
  ASSERT_EQ(sos::TimerInitSystem(sos::kStandardTimerRate, 2), sos::kOk);
  EXPECT_FALSE(QPXSound::Init(0xE015, 0x220, 1, 5));
  EXPECT_EQ(Printed(), "ERROR: CallBackTimer\n");
  // Gives the kit's timer back; otherwise the successful start below would fail in the same way.
  sos::TimerUninitSystem();
  // Success, without the "Device:" line; a second call restarts.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(QPXSound::Init(0xE015, 0x220, 1, 5));  // the index was missing
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Loading sounds...\n");
  EXPECT_TRUE(QPXSound::On);
  EXPECT_TRUE(QPXSound::Init(0xE015, 0x220, 1, 5));
  // The restart leaves one timer reference, not two. With two, a single Deinit() would leave the
  // timer installed.
  EXPECT_EQ(QPXCallBackTimer::TimerOn, 1);
  EXPECT_EQ(Printed(), "");
  // Debugger mode: true, and off.
  QPXSound::Deinit();
  QPXSystem::IsNT = 1;
  EXPECT_TRUE(QPXSound::Init(0xE015, 0x220, 1, 5));
  EXPECT_TRUE(QPXSound::Init());
  EXPECT_FALSE(QPXSound::On);
  // IsNT is static and outlives the test, so it is set back for the tests that follow in the same
  // process.
  QPXSystem::IsNT = 0;
}

// The -1 from Play() is no sign of failure: the count of playing samples rises all the same.
// Callers get no handle for a sound started this way.
TEST_F(Sound, PlaysAreHeardAndTheirSamplesPinnedWhilePlaying) {
  Setup(Three());
  QPXSound::Init();
  EXPECT_EQ(QPXSound::Play(0, 0x7FFF), -1);
  EXPECT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 1u);
  const QPXSoundClass* e = QPXSound::Sounds.ptr();
  ASSERT_TRUE(e[0].data.isSet());
  EXPECT_FALSE(QPXMem::IsVolatile(e[0].data.ptr()));
  // Not movable: compaction leaves it where the card reads it.
  const void* where = e[0].data.ptr();
  QPXMEMTmp::Compress(0x7FFFFFFF, nullptr);
  // The table pointer is fetched anew after Compress() instead of using the one taken before,
  // because compaction may move blocks that are not pinned.
  EXPECT_EQ(QPXSound::Sounds.ptr()[0].data.ptr(), where);
  // 2,000 bytes at 11,025 per second last about 0.18 seconds, so after 0.1 the sample is still
  // playing when Process() reaches its entry.
  Run(0.1);
  EXPECT_GT(Peak(0), 20000);
  // Idle samples become volatile one entry per Process, never while playing.
  QPXSound::Process(1);  // entry 0: still playing
  EXPECT_FALSE(QPXMem::IsVolatile(QPXSound::Sounds.ptr()[0].data.ptr()));
  Run(1);
  EXPECT_TRUE(QPXSound::IsDone());
  // Four calls go once round the four-entry table, so entry 0 gets its turn wherever the round
  // stands.
  for (int i = 0; i < 4; ++i) QPXSound::Process(1);
  EXPECT_TRUE(QPXMem::IsVolatile(QPXSound::Sounds.ptr()[0].data.ptr()));
  // Playing it again makes it fixed again.
  QPXSound::Play(0, 0x7FFF);
  EXPECT_FALSE(QPXMem::IsVolatile(QPXSound::Sounds.ptr()[0].data.ptr()));
  EXPECT_FALSE(QPXSound::IsDone());
}

std::vector<int> g_fired;
// Notes the user data so that tests can check the order of the calls. The result decides the play:
// nonzero lets it start, and zero, returned for 99, drops it.
signed char Fire(QPXSound& r) {
  g_fired.push_back(int(reinterpret_cast<std::intptr_t>(r.userData)));
  return r.userData != reinterpret_cast<void*>(99);
}

// The queue is kept sorted by remaining delay, with equal delays in the order they were added. The
// entry of 4 added last goes to the front, and after 3 ticks the queue reads 1, 2, 2.
TEST_F(Sound, DelayedPlaysFireInOrderWhenDue) {
  Setup(Three());
  QPXSound::Init();
  g_fired.clear();
  QPXSound::DelayPlay(0, 5, 0x7FFF, reinterpret_cast<void*>(1), Fire);
  QPXSound::DelayPlay(1, 5, 0x7FFF, reinterpret_cast<void*>(2), Fire);
  QPXSound::DelayPlay(0, 4, 0x7FFF, reinterpret_cast<void*>(99), Fire);  // cancels itself
  ASSERT_EQ(QPXSound::NDelayed, 3);
  QPXSound::Process(3);
  ASSERT_EQ(QPXSound::NDelayed, 3);
  EXPECT_EQ(QPXSound::DelayQueue[1].delay, 2);
  EXPECT_EQ(QPXSound::DelayQueue[2].delay, 2);
  EXPECT_TRUE(g_fired.empty());
  QPXSound::Process(5);
  EXPECT_EQ(QPXSound::NDelayed, 0);
  EXPECT_EQ(g_fired, (std::vector<int>{99, 1, 2}));
  // Three entries fired but only two sound, since the one marked 99 was dropped by its callback.
  EXPECT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 2u);
  // Delay 0 starts at once, through the callback.
  QPXSound::DelayPlay(1, 0, 0x7FFF, reinterpret_cast<void*>(3), Fire);
  EXPECT_EQ(g_fired.back(), 3);
  EXPECT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 3u);
  // The queue holds 128; the 129th is refused.
  for (int i = 0; i < 129; ++i) QPXSound::DelayPlay(0, 1000 - i, 0x7FFF, nullptr, nullptr);
  EXPECT_EQ(QPXSound::NDelayed, 128);
  // Each new delay is shorter than the one before and goes to the front. The last one accepted,
  // with i = 127, leaves 873 there; 872 is refused.
  EXPECT_EQ(QPXSound::DelayQueue[0].delay, 1000 - 127);
  // FreeMem() empties it.
  EXPECT_TRUE(QPXSound::FreeMem());
  EXPECT_EQ(QPXSound::NDelayed, 0);
}

TEST_F(Sound, MasterVolume) {
  Setup(Three());
  QPXSound::Init();
  // Volumes above 256 are cut to 256, which is full level, so the 128 set below is half.
  EXPECT_TRUE(QPXSound::SetVolume(1000));
  EXPECT_EQ(QPXSound::GetVolume(), 256);
  EXPECT_TRUE(QPXSound::SetVolume(128));
  QPXSound::Play(0, 0x7FFF);
  Run(0.1);
  // A full square peaks at 127 * 256 = 32,512. The centre pan takes it to 0.7071 of that, about
  // 22,989, and half volume to about 11,495.
  EXPECT_NEAR(Peak(0), 127 * 256 * 0.7071 / 2, 60);
  // The first play has had only 0.1 of its 0.18 seconds. Restarting ends it, so the count of 0
  // further down tells of the muted plays alone.
  QPXSound::Deinit();
  QPXSound::Init();
  // 0: nothing reaches the card, and nothing stays loaded for it.
  QPXSound::SetVolume(0);
  QPXSound::Play(0, 0x7FFF);
  QPXSound::DelayPlay(1, 0, 0x7FFF, nullptr, nullptr);
  HSimple<unsigned char> bytes;
  bytes.resizeCount(100);
  // With the volume at 0 a direct play still reports true, but no sample starts and LastDirect
  // stays -1.
  EXPECT_TRUE(QPXSound::Play(bytes, 100, 7, 0x7FFF, 0, 0x10000));
  EXPECT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 0u);
  EXPECT_EQ(QPXSound::LastDirect, -1);
  EXPECT_FALSE(QPXSound::Sounds.ptr()[0].data.isValid());
  EXPECT_FALSE(QPXSound::Sounds.ptr()[1].data.isValid());
  bytes.release();
}

// The caller owns the bytes and must keep them in place while the card reads them. That is why the
// block is made unmovable before the play and released only after StopAll() has ended it.
TEST_F(Sound, DirectPlayOfTheCallersBytes) {
  Setup(Three());
  QPXSound::Init();
  HSimple<unsigned char> bytes;
  EXPECT_FALSE(QPXSound::Play(bytes, 100, 7, 0x7FFF, 0, 0x10000));
  bytes.resizeCount(400);
  // For unsigned 8-bit samples silence is 128, so 250 is a steady level of 122 * 256 = 31,232,
  // well above the limit tested below.
  std::memset(bytes.ptr(), 250, 400);
  EXPECT_FALSE(QPXSound::Play(bytes, 0, 7, 0x7FFF, 0, 0x10000));
  QPXMem::ClrMovable(HAny<void>(bytes));
  // A size past the block plays only the block.
  EXPECT_TRUE(QPXSound::Play(bytes, 100000, 7, 0x7FFF, -0x8000, 0x10000));
  ASSERT_GE(QPXSound::LastDirect, 0);
  EXPECT_EQ(sos::GetSampleId(QPXSound::DriverHandle, QPXSound::LastDirect), 7u);
  // The pan range starting at -0x8000 maps to 0 in the driver. That is hard left, so the right
  // channel must be silent.
  EXPECT_EQ(sos::GetSamplePan(QPXSound::DriverHandle, QPXSound::LastDirect), 0u);
  // 400 bytes last about 0.036 seconds; stopping at 0.025 keeps the sample active for StopAll() to
  // end.
  Run(0.025);
  EXPECT_GT(Peak(0), 25000);
  EXPECT_EQ(Peak(1), 0);
  QPXSound::StopAll();
  EXPECT_EQ(QPXSound::LastDirect, -1);
  EXPECT_TRUE(QPXSound::IsDone());
  // Fire-and-forget plays are not StopAll's.
  QPXSound::Play(1, 0x7FFF);
  QPXSound::StopAll();
  EXPECT_FALSE(QPXSound::IsDone());
  bytes.release();
}

// Each call resumes behind the device found last, using DetectCursor. Reaching the end of the list
// gives false and sets the cursor back to -1, so the next call starts over.
TEST_F(Sound, DetectionStepsThroughTheDeviceList) {
  Setup(Three(), "");
  int id = 0, port = 0;
  EXPECT_TRUE(QPXSound::FindHardware(id, port));
  EXPECT_EQ(id, 0xE015);
  EXPECT_EQ(port, 0x220);
  EXPECT_EQ(QPXSound::DetectCursor, 4);
  EXPECT_FALSE(QPXSound::FindHardware(id, port));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(port, 0);  // the last one tried was absent
  EXPECT_EQ(QPXSound::DetectCursor, -1);
  // The card's id and port are settings.
  sos::VirtualCard card;
  card.device_id = 0xE02F;
  card.port = 0x240;
  sos::SetVirtualCard(card);
  EXPECT_TRUE(QPXSound::FindHardware(id, port));
  EXPECT_EQ(id, 0xE02F);
  EXPECT_EQ(port, 0x240);
  sos::SetVirtualCard(sos::VirtualCard{});
  // The last success left the cursor inside the list; it is reset so that the call without the
  // detection file starts from the beginning.
  QPXSound::DetectCursor = -1;
  std::filesystem::remove("HMIDET.386");
  EXPECT_FALSE(QPXSound::FindHardware(id, port));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(port, -1);
}

// The dma and irq arguments are both the starting point and the result. The lists offer 3 * 4 = 12
// pairs, of which the card takes only DMA 1 with IRQ 5, so a search continued from that pair finds
// nothing.
TEST_F(Sound, FindSettingsStepsThroughAcceptedPairs) {
  Setup(Three(), "");
  QPXArray<int, 1> dmas, irqs;
  for (int d : {0, 1, 3}) dmas.add(d);
  for (int q : {2, 5, 7, 10}) irqs.add(q);
  int dma = 0, irq = 2;
  EXPECT_TRUE(QPXSound::FindSettings(0xE015, 0x220, dma, irq, dmas, irqs));
  EXPECT_EQ(dma, 1);
  EXPECT_EQ(irq, 5);
  // Again from there: the only pair was found.
  EXPECT_FALSE(QPXSound::FindSettings(0xE015, 0x220, dma, irq, dmas, irqs));
  // Values not in the lists start at the beginning.
  dma = 9;
  irq = 9;
  EXPECT_TRUE(QPXSound::FindSettings(0xE015, 0x220, dma, irq, dmas, irqs));
  EXPECT_EQ(dma, 1);
  EXPECT_EQ(irq, 5);
  EXPECT_FALSE(QPXSound::FindSettings(0xFFFF, 0x220, dma, irq, dmas, irqs));
  EXPECT_FALSE(QPXSound::FindSettings(0xE001, 0x220, dma, irq, dmas, irqs));
  // The earlier success left 1 and 5 in the variables. Starting there would fail even at the right
  // port, so they are set back to prove that the port is the cause.
  dma = 0;
  irq = 2;
  EXPECT_FALSE(QPXSound::FindSettings(0xE015, 0x240, dma, irq, dmas, irqs));
  EXPECT_EQ(dma, 0);
  std::filesystem::remove("HMIDET.386");
  EXPECT_FALSE(QPXSound::FindSettings(0xE015, 0x220, dma, irq, dmas, irqs));
}

// The driver reads sample memory while it plays, so Deinit() has to stop the samples first.
// Compressing the heap afterwards disturbs the freed space, and the empty output shows that
// nothing plays from it.
TEST_F(Sound, DeinitStopsPlayingSamplesBeforeFreeingThem) {
  Setup(Three());
  QPXSound::Init();
  QPXSound::Play(2, 0x7FFF);  // endless
  QPXSound::Play(0, 0x7FFF);
  Run(0.05);
  ASSERT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 2u);
  QPXSound::Deinit();
  EXPECT_EQ(sos::SamplesPlaying(0), 0u);
  // The freed bytes are gone from the heap; nothing reads them any more.
  audio_.clear();
  QPXMEMTmp::Compress(0x7FFFFFFF, nullptr);
  Run(0.5);
  EXPECT_TRUE(audio_.empty());
}

TEST_F(Sound, AGameThatExitsWithoutDeinitEndsCleanly) {
  Setup(Three());
  const pid_t pid = fork();
  if (pid == 0) {
    QPXSound::Init();
    QPXSound::Play(2, 0x7FFF);  // endless
    Run(0.1);
    // std::exit runs the exit handlers and static destructors, which _exit would skip, and those
    // are what this test is about. Code 3 reports that sound never came on.
    std::exit(QPXSound::On ? 0 : 3);  // the library stops the card on its way out
  }
  int status = 0;
  // Polls for up to 200 * 50 ms = 10 seconds, so a child that hangs fails the test instead of
  // blocking it.
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  // Only 0 means the child is still running. If the loop has already collected it, this call gives
  // -1 and the status from the loop stands.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child hung at exit";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The clean-up hook under a small heap: 40 endless sounds of 30,000 bytes.
class SoundPressure : public SoundTest {
 protected:
  // The 40 samples take 1,200,000 of the 2,097,152 bytes, leaving less than 900,000. A request for
  // 1,048,576 can then be met only by giving samples back.
  void SetUp() override { SetUpWith(2u << 20); }
};

TEST_F(SoundPressure, TheCleanUpHookGivesIdleSamplesBack) {
  std::vector<SoundDef> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"s" + std::to_string(i), Square(30000, 50), 0xFFFF});
  Setup(forty);
  QPXSound::Init();
  // One keeps playing as a fire-and-forget start; 39 are played by objects
  // and stopped again.
  QPXSound::Play(0, 0x7FFF);
  // Playing through an object loads the sample, and stopping and destroying the object leaves it
  // loaded but idle. That gives the hook 39 samples it may free.
  for (int i = 1; i < 40; ++i) {
    HClass<IQPXSound> o = QPXSound::Create(i);
    ASSERT_TRUE(o->play());
    o->stop();
    o.destroy();
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(QPXSound::Sounds.ptr()[i].data.isSet()) << i;
  // A request the heap cannot serve as it is: the hook frees idle endless
  // samples, but not the one the card plays.
  void* big = QPXMEMTmp::Malloc(1u << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(QPXSound::Sounds.ptr()[0].data.isSet());
  int freed = 0;
  // A sample freed by the hook loses its handle, so isValid() is false. A discarded volatile block
  // keeps a valid handle with a null pointer, as the next test counts.
  for (int i = 1; i < 40; ++i) freed += !QPXSound::Sounds.ptr()[i].data.isValid();
  EXPECT_GE(freed, 10);
  // Overwrites the new block so that a playing sample wrongly freed and reused would be heard:
  // 0x5A is only 38 from the middle value of 128, far too quiet for the lower limit below.
  std::memset(big, 0x5A, 1u << 20);
  audio_.clear();
  Run(0.2);
  EXPECT_GT(Peak(0), 20000);  // still the square, not the 0x5A bytes
  // One square at the centre peaks at about 22,989, so the limit leaves room for that sound alone.
  EXPECT_LT(Peak(0), 23200);
  QPXMEMTmp::Free(big);
  // With 0 the hook stops what plays, then frees it.
  QPXSound::FreeMem(0u);
  EXPECT_TRUE(QPXSound::IsDone());
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(QPXSound::Sounds.ptr()[i].data.isValid()) << i;
}

}  // namespace

namespace {

using namespace snd_test;

class SoundPressureVolatile : public SoundTest {
 protected:
  void SetUp() override { SetUpWith(2u << 20); }
};

// These sounds have no loop. Once finished they are marked volatile by Process(), and the memory
// manager may drop them without the hook; Play() must then load them again.
TEST_F(SoundPressureVolatile, IdleSamplesAreDiscardedAndLoadedAgain) {
  std::vector<SoundDef> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"s" + std::to_string(i), Square(30000, 50)});
  Setup(forty);
  QPXSound::Init();
  for (int i = 0; i < 40; ++i) QPXSound::Play(i, 0x7FFF);
  // 30,000 bytes last about 2.7 seconds, so three seconds are enough for all of them.
  Run(3);  // all finished
  ASSERT_TRUE(QPXSound::IsDone());
  for (int i = 0; i < 40; ++i) QPXSound::Process(1);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(QPXMem::IsVolatile(QPXSound::Sounds.ptr()[i].data.ptr())) << i;
  void* big = QPXMEMTmp::Malloc(1u << 20);  // the memory manager discards some
  ASSERT_NE(big, nullptr);
  int discarded = 0;
  for (int i = 0; i < 40; ++i) {
    const QPXSoundClass& e = QPXSound::Sounds.ptr()[i];
    discarded += e.data.isValid() && !e.data.ptr();
  }
  EXPECT_GE(discarded, 10);
  QPXMEMTmp::Free(big);
  for (int i = 0; i < 40; ++i) QPXSound::Play(i, 0x7FFF);
  // Two of these squares in phase would already clip, so the peak alone cannot show that all 40
  // were loaded again; this count does.
  EXPECT_EQ(sos::SamplesPlaying(QPXSound::DriverHandle), 40u);
  audio_.clear();
  Run(0.1);
  EXPECT_GE(Peak(0), 32767);  // 40 in phase: clipped, and every one there
}

}  // namespace
