// Disc images: ISO files made by genisoimage, cue sheets around them and
// around sox tones, and damaged images that must not loop or read outside.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cdrom/disc.h"
#include "cdrom/redbook.h"
#include "tests/support/cd_images.h"
#include "tests/support/temp_dir.h"

namespace qpx::pc::cdrom {
namespace {

using qpx::test::ReadBytes;
using qpx::test::TempDir;
using qpx::test::WriteBytes;

// The fixed seed makes the bytes the same on every run, since the standard defines mt19937's
// sequence, so a failure can be reproduced. Each character keeps the low 8 bits of one draw, and
// zero bytes can occur.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Builds a fresh image for each test and keeps two references to compare against: data_, the
// contents of one file, and iso_, the whole image. The tests use bare names such as "disc.iso"
// beside dir_.Write paths, so they rely on dir_ being the working directory. A skip or a failed
// ASSERT in SetUp keeps the test body from running.
class DiscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qpx::test::HaveTool("genisoimage") || !qpx::test::HaveTool("sox")) GTEST_SKIP() << "genisoimage and sox needed (scripts/deps.sh)";
    // 5000 bytes is two full 2048-byte sectors plus 904, so reading the file back crosses sector
    // borders and ends inside a sector.
    data_ = Random(5000, 1);
    dir_.Write("tree/CDDATA/SYSTEM/FILE.DAT", data_);
    dir_.Write("tree/README.TXT", "hello\n");
    dir_.Write("tree/COPYRIGH.TXT", "(c)\n");
    dir_.Write("tree/ABSTRACT.TXT", "abstract\n");
    ASSERT_TRUE(qpx::test::MakeIso("tree", "disc.iso",
                                   "-copyright COPYRIGH.TXT -abstract ABSTRACT.TXT -biblio README.TXT"));
    iso_ = ReadBytes("disc.iso");
  }
  TempDir dir_;
  std::string data_;
  std::vector<std::uint8_t> iso_;
};

TEST_F(DiscTest, IsoFileReadsAsTheImageHoldsIt) {
  std::string error;
  auto disc = Disc::Open("disc.iso", &error);
  ASSERT_TRUE(disc) << error;
  ASSERT_EQ(disc->Layout().tracks.size(), 1u);
  // The leadout is the first sector past the end, so valid sectors run from 0 to leadout - 1; both
  // neighbours of that range are tried below.
  EXPECT_EQ(disc->Layout().leadout, std::int32_t(iso_.size() / 2048));
  std::uint8_t sector[2048];
  for (std::int32_t lba = 0; lba < disc->Layout().leadout; ++lba) {
    ASSERT_TRUE(disc->ReadData(lba, sector));
    ASSERT_EQ(std::memcmp(sector, &iso_[std::size_t(lba) * 2048], 2048), 0) << lba;
  }
  EXPECT_FALSE(disc->ReadData(disc->Layout().leadout, sector));
  EXPECT_FALSE(disc->ReadData(-1, sector));

  const IsoVolume* v = disc->Volume();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->CopyrightFile(), "COPYRIGH.TXT");
  EXPECT_EQ(v->AbstractFile(), "ABSTRACT.TXT");
  EXPECT_EQ(v->BibliographyFile(), "README.TXT");
  IsoEntry e;
  // One path mixes a leading backslash, both separators and lower case, all of which Find must
  // accept.
  ASSERT_TRUE(v->Find("\\cddata\\System/file.dat", &e));
  EXPECT_EQ(e.size, data_.size());
  std::string back(data_.size(), '\0');
  // Asks for 5100 bytes with room for 5000: Read has to stop at the file's size, or it would write
  // past the string.
  EXPECT_EQ(v->Read(e, 0, back.data(), back.size() + 100), data_.size());
  EXPECT_EQ(back, data_);
  EXPECT_EQ(v->Read(e, 4999, back.data(), 10), 1u);
  EXPECT_TRUE(v->Find("CDDATA\\..\\README.TXT", &e));
  EXPECT_FALSE(v->Find("\\CDDATA\\NOPE.DAT", &e));
  // README.TXT is a file, so a path that goes on through it must fail.
  EXPECT_FALSE(v->Find("\\README.TXT\\X", &e));
  std::vector<IsoEntry> list;
  ASSERT_TRUE(v->List(v->Root(), &list));
  std::vector<std::string> names;
  for (const auto& x : list) names.push_back(x.name);
  // The listing drops the ";1" version that the file records carry, and leaves out the directory's
  // own "." and ".." records.
  EXPECT_EQ(names, (std::vector<std::string>{"ABSTRACT.TXT", "CDDATA", "COPYRIGH.TXT", "README.TXT"}));
}

TEST_F(DiscTest, CueSheetWithRawDataAndToneTracks) {
  WriteBytes("data.bin", qpx::test::ToMode1Raw(iso_));
  ASSERT_TRUE(qpx::test::MakeTone("tone2.raw", 441, 2.0));
  ASSERT_TRUE(qpx::test::MakeTone("Tone3.flac", 882, 1.0));
  ASSERT_TRUE(qpx::test::MakeTone("t4.ogg", 1323, 1.0));
  ASSERT_TRUE(qpx::test::MakeTone("t5.be", 2205, 1.0));
  // Three names differ from those on disk: "C:\Burn\DATA.BIN" must find data.bin and
  // "../../tone3.flac" must find Tone3.flac, so only the last path component counts, matched
  // without regard to case. The fourth and fifth names are unquoted.
  dir_.Write("disc.cue",
             "FILE \"C:\\Burn\\DATA.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
             "FILE \"tone2.raw\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n"
             "FILE \"../../tone3.flac\" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n"
             "FILE t4.ogg WAVE\n  TRACK 04 AUDIO\n    INDEX 01 00:00:00\n"
             "FILE t5.be MOTOROLA\n  TRACK 05 AUDIO\n    INDEX 01 00:00:00\n");
  std::string error;
  auto disc = Disc::Open("disc.cue", &error);
  ASSERT_TRUE(disc) << error;
  const std::int32_t data_sectors = std::int32_t(iso_.size() / 2048);
  ASSERT_EQ(disc->LastTrack(), 5);
  // At 75 sectors a second, the two-second PREGAP takes 150 sectors that no file supplies. Track
  // 2's two seconds take 150 more, and each later one-second track 75, which puts the leadout at
  // data_sectors + 525.
  EXPECT_EQ(disc->Track(2)->start, data_sectors + 150);
  EXPECT_EQ(disc->Track(3)->start, data_sectors + 150 + 150);
  EXPECT_EQ(disc->Track(4)->start, data_sectors + 300 + 75);
  EXPECT_EQ(disc->Track(5)->start, data_sectors + 300 + 150);
  EXPECT_EQ(disc->Layout().leadout, data_sectors + 300 + 225);
  std::uint8_t sector[2048];
  // The track stores 2352-byte raw sectors, so ReadData must strip the 12 sync and 4 header bytes
  // in front and the error correction behind to match the plain image.
  ASSERT_TRUE(disc->ReadData(17, sector));
  EXPECT_EQ(std::memcmp(sector, &iso_[17 * 2048], 2048), 0);
  EXPECT_FALSE(disc->ReadData(disc->Track(2)->start, sector));  // audio is not read cooked
  ASSERT_TRUE(disc->Volume());

  // 588 stereo pairs make a sector, so this holds two seconds. ReadAudio takes its position and
  // count in pairs, not sectors: 44100 is one second.
  std::vector<std::int16_t> pcm(2 * 150 * 588);
  disc->ReadAudio(std::int64_t(disc->Track(2)->start) * kSamplesPerFrame, pcm.data(), 44100);
  EXPECT_NEAR(qpx::test::ToneHz(pcm.data(), 44100), 441, 3);
  disc->ReadAudio(std::int64_t(disc->Track(3)->start) * kSamplesPerFrame, pcm.data(), 44100);
  EXPECT_NEAR(qpx::test::ToneHz(pcm.data(), 44100, 1), 882, 3);
  // MOTOROLA marks big-endian samples; left unswapped, track 5 would not come out as a clean 2205
  // Hz tone.
  for (auto [track, hz] : {std::pair{4, 1323}, std::pair{5, 2205}}) {
    disc->ReadAudio(std::int64_t(disc->Track(track)->start) * kSamplesPerFrame, pcm.data(), 44100);
    EXPECT_NEAR(qpx::test::ToneHz(pcm.data(), 44100), hz, 5) << track;
    EXPECT_NEAR(qpx::test::Peak(pcm.data(), 44100, 0), 16384, 5000) << track;  // Vorbis is lossy
  }
  disc->ReadAudio(std::int64_t(data_sectors) * kSamplesPerFrame, pcm.data(), 150 * 588);  // the pregap
  EXPECT_EQ(qpx::test::Peak(pcm.data(), 150 * 588, 0), 0);
  disc->ReadAudio(0, pcm.data(), 588);  // data reads as silence
  EXPECT_EQ(qpx::test::Peak(pcm.data(), 588, 0), 0);
}

TEST_F(DiscTest, BadSheetsAndFilesAreRefused) {
  ASSERT_TRUE(qpx::test::MakeTone("t.raw", 441, 0.5));
  std::filesystem::create_directories("sub");
  struct Case {
    const char* what;
    std::string cue;
  };
  // The sheet goes into sub/ while t.raw lies one level up. The file exists, so refusing
  // "../t.raw" shows that the lookup stays in the sheet's own directory.
  const Case cases[] = {
      {"missing file", "FILE nothere.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
      {"outside the sheet's directory", "FILE \"../t.raw\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
      {"a directory", "FILE \"..\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
      {"garbage", Random(3000, 7)},
  };
  for (const Case& c : cases) {
    dir_.Write("sub/x.cue", c.cue);
    std::string error;
    EXPECT_FALSE(Disc::Open("sub/x.cue", &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  std::string error;
  EXPECT_FALSE(Disc::Open("nothere.iso", &error));
  EXPECT_FALSE(Disc::Open("t.raw", &error));  // neither a sheet nor ISO 9660
}

// Directory records of a genisoimage image, found by walking the root.
std::size_t RecordOffset(const std::vector<std::uint8_t>& iso, std::uint32_t dir_extent, const char* name) {
  // Only the directory's first sector is searched. A record starts with its own length, has its
  // name's length at byte 32 and the name from byte 33; a zero length ends the walk.
  const std::size_t base = std::size_t(dir_extent) * 2048;
  for (std::size_t at = base; at < base + 2048 && iso[at] != 0; at += iso[at])
    if (iso[at + 32] == std::strlen(name) && std::memcmp(&iso[at + 33], name, std::strlen(name)) == 0)
      return at;
  // No directory record can sit at offset 0, so 0 means not found; callers must check it before
  // patching.
  return 0;
}

// ISO 9660 stores such numbers twice, little-endian and then big-endian. 0x7FFFFFF0 becomes F0 FF
// FF 7F 7F FF FF F0. Writing both halves makes the damage visible whichever one a reader uses.
void Put32Both(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    b[at + 7 - std::size_t(i)] = std::uint8_t(v >> (8 * i));
  }
}

TEST_F(DiscTest, DamagedDirectoriesDoNotLoopOrReadOutside) {
  const std::size_t pvd = 16 * 2048;
  // The root's record sits at byte 156 of the volume descriptor in sector 16, with its extent 2
  // bytes in. Three bytes suffice for an image this small.
  const std::uint32_t root = std::uint32_t(iso_[pvd + 158] | iso_[pvd + 159] << 8 | iso_[pvd + 160] << 16);
  const std::size_t cddata = RecordOffset(iso_, root, "CDDATA");
  const std::size_t readme = RecordOffset(iso_, root, "README.TXT;1");
  ASSERT_NE(cddata, 0u);
  ASSERT_NE(readme, 0u);
  // CDDATA points back at the root: a directory that contains itself.
  std::vector<std::uint8_t> looped = iso_;
  Put32Both(looped, cddata + 2, root);
  // README.TXT's extent lies past the end of the volume; its size is huge.
  Put32Both(looped, readme + 2, 0x7FFFFFF0);
  // Within a record, the extent is at byte 2 and the size at byte 10.
  Put32Both(looped, readme + 10, 0xFFFFFFF0);
  WriteBytes("looped.iso", looped);
  std::string error;
  auto disc = Disc::Open("looped.iso", &error);
  ASSERT_TRUE(disc) << error;
  const IsoVolume* v = disc->Volume();
  ASSERT_TRUE(v);
  IsoEntry e;
  std::string deep;
  // Every component resolves to the root again, so without a depth limit this lookup would
  // succeed.
  for (int i = 0; i < 200; ++i) deep += "\\CDDATA";
  EXPECT_FALSE(v->Find(deep, &e));  // stops at the depth limit
  // The name is intact, so Find still succeeds; it is Read that must notice the bad extent and
  // return nothing.
  ASSERT_TRUE(v->Find("README.TXT", &e));
  char buf[64];
  EXPECT_EQ(v->Read(e, 0, buf, sizeof buf), 0u);

  // The root directory itself outside the volume: no volume at all.
  std::vector<std::uint8_t> bad_root = iso_;
  Put32Both(bad_root, pvd + 156 + 2, 0x00FFFFFF);
  WriteBytes("badroot.iso", bad_root);
  EXPECT_FALSE(Disc::Open("badroot.iso", &error));
  // A truncated image keeps what it has and refuses the rest.
  WriteBytes("short.iso", std::vector<std::uint8_t>(iso_.begin(), iso_.begin() + 17 * 2048));
  disc = Disc::Open("short.iso", &error);
  // Refusing the image outright is accepted too; if it opens, the lost file must not be found.
  if (disc) {
    EXPECT_FALSE(disc->Volume() && disc->Volume()->Find("CDDATA\\SYSTEM\\FILE.DAT", &e));
  }
}

}  // namespace
}  // namespace qpx::pc::cdrom
