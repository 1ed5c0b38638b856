// Cue sheets: what the parser refuses, and where the layout puts tracks,
// gaps and file data.
#include <gtest/gtest.h>

#include "cdrom/cue.h"
#include "cdrom/redbook.h"

namespace qpx::pc::cdrom {
namespace {

// Every sheet here has to fail in ParseCue alone, before any file length is known. Each text is
// meant to break one rule, and "seconds past 59" and "frames past 74" use the first value out of
// range, 60 and 75, since a second holds 75 frames.
TEST(CueParse, RefusesWhatCannotBePlaced) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"no tracks", "FILE \"a.bin\" BINARY\n"},
      {"track before file", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
      {"tracks out of order", "FILE a.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\nTRACK 01 AUDIO\nINDEX 01 00:10:00\n"},
      {"track number 0", "FILE a.bin BINARY\nTRACK 00 AUDIO\nINDEX 01 00:00:00\n"},
      {"track without INDEX 01", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:10:00\n"},
      {"last track without index", "FILE a.bin BINARY\nTRACK 01 AUDIO\n"},
      {"index outside track", "FILE a.bin BINARY\nINDEX 01 00:00:00\n"},
      {"seconds past 59", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n"},
      {"frames past 74", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n"},
      {"indexes going back", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:10:00\nINDEX 02 00:05:00\n"},
      {"pregap after index", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nPREGAP 00:02:00\n"},
      {"unsupported mode", "FILE a.bin BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n"},
      {"file without type", "FILE \"a.bin\"\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
  };
  for (const Case& c : cases) {
    // Sheet and error are new for each case, so a message left by an earlier case can't satisfy
    // the check that error is filled.
    CueSheet sheet;
    std::string error;
    EXPECT_FALSE(ParseCue(c.text, &sheet, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// One sheet mixes a UTF-8 byte order mark, CRLF line ends, indentation, lower-case commands and a
// quoted name with a space. REM, CATALOG, TITLE, FLAGS and the garbage line must neither stop the
// parse nor change the tracks around them.
TEST(CueParse, ReadsCommandsWithoutRegardToCaseAndSkipsTheRest) {
  const char* text =
      "\xEF\xBB\xBFREM made by hand\r\n"
      "CATALOG 0000000000000\r\n"
      "file \"My Disc.bin\" binary\r\n"
      "  track 01 mode1/2352\r\n"
      "    TITLE \"Data\"\r\n"
      "    index 01 00:00:00\r\n"
      "  TRACK 02 AUDIO\r\n"
      "    FLAGS DCP\r\n"
      "    PREGAP 00:02:00\r\n"
      "    INDEX 01 01:00:00\r\n"
      "    POSTGAP 00:01:00\r\n"
      "garbage that is not a command\r\n"
      "FILE two.wav WAVE\r\n"
      "  TRACK 03 AUDIO\r\n"
      "    INDEX 00 00:00:00\r\n"
      "    INDEX 01 00:01:30\r\n";
  CueSheet sheet;
  std::string error;
  ASSERT_TRUE(ParseCue(text, &sheet, &error)) << error;
  // The counts are asserted, not just expected, because the lines after them index into the
  // vectors.
  ASSERT_EQ(sheet.files.size(), 2u);
  EXPECT_EQ(sheet.files[0].name, "My Disc.bin");
  EXPECT_EQ(sheet.files[0].type, FileType::kBinary);
  EXPECT_EQ(sheet.files[1].type, FileType::kDecoded);
  ASSERT_EQ(sheet.tracks.size(), 3u);
  EXPECT_EQ(sheet.tracks[0].mode, TrackMode::kMode1_2352);
  // Gap lengths are stored in frames: 00:02:00 is 2 * 75 = 150, and the 00:01:00 postgap is 75.
  EXPECT_EQ(sheet.tracks[1].pregap, 150);
  EXPECT_EQ(sheet.tracks[1].postgap, 75);
  // The indexes vector goes by order of appearance, not by index number: track 2 has no INDEX 00,
  // so slot 0 holds its INDEX 01. The time stays relative to the file; the 150 frames of pregap
  // are not added to it.
  EXPECT_EQ(sheet.tracks[1].indexes[0].frames, 60 * 75);
  EXPECT_EQ(sheet.tracks[2].file, 1u);
  // Track 3 does have an INDEX 00, so its INDEX 01 sits in slot 1.
  EXPECT_EQ(sheet.tracks[2].indexes[1].frames, 75 + 30);
}

TEST(CueLayout, PlacesTracksGapsAndFileOffsets) {
  // One BINARY file: a 100-frame data track, then two audio tracks; track 3
  // has an INDEX 00 two seconds before its INDEX 01. Then a WAVE file.
  const char* text =
      "FILE d.bin BINARY\n"
      "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
      "TRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:01:25\nPOSTGAP 00:00:10\n"
      "TRACK 03 AUDIO\nINDEX 00 00:05:00\nINDEX 01 00:07:00\n"
      "FILE t.wav WAVE\n"
      "TRACK 04 AUDIO\nINDEX 01 00:00:00\n";
  CueSheet sheet;
  std::string error;
  ASSERT_TRUE(ParseCue(text, &sheet, &error)) << error;
  // d.bin: 100 + 275 (to 00:05:00) + 300 frames of 2352 bytes; t.wav: 10 s.
  const std::vector<std::uint64_t> lengths = {675ull * 2352, 441000};
  // The unit of a length depends on the file's type: bytes for BINARY, sample frames for a decoded
  // file. A CD frame holds 588 samples, so 441000 / 588 = 750 frames.
  DiscLayout layout;
  ASSERT_TRUE(LayoutCue(sheet, lengths, &layout, &error)) << error;
  ASSERT_EQ(layout.tracks.size(), 4u);
  EXPECT_EQ(layout.tracks[0].start, 0);
  EXPECT_EQ(layout.tracks[1].start, 100 + 150);        // after its 2 s pregap of silence
  // Track 2 takes file frames 100 to 375, which is 275 on the disc from 250 to 525. Its postgap
  // ends at 535, and start means INDEX 01, so track 3 starts at 685.
  EXPECT_EQ(layout.tracks[2].start, 250 + 275 + 10 + 150);  // INDEX 00 at 535, 01 two seconds on
  // Counted from track 3's INDEX 00 at 535, because that gap is part of the 300 frames read from
  // the file (375 to 675).
  EXPECT_EQ(layout.tracks[3].start, 535 + 300);
  EXPECT_EQ(layout.leadout, 835 + 750);
  // Extents: data, pregap, track 2's data, postgap, track 3, track 4.
  ASSERT_EQ(layout.extents.size(), 6u);
  // A file of -1 marks silence that takes up disc positions but no file data. Track 3's INDEX 00
  // gap gets no such extent, since its data is in d.bin.
  EXPECT_EQ(layout.extents[1].file, -1);
  EXPECT_EQ(layout.extents[1].frames, 150);
  // The pregap moves the disc position to 250 but uses no file bytes, so track 2 still reads from
  // file frame 100.
  EXPECT_EQ(layout.extents[2].offset, 100u * 2352);
  EXPECT_EQ(layout.extents[3].file, -1);
  EXPECT_EQ(layout.extents[4].offset, 375u * 2352);
  EXPECT_EQ(layout.extents[5].offset, 0u);
  // Extents must join without holes or overlaps, so that each disc position before the lead-out
  // belongs to one extent.
  for (std::size_t i = 1; i < layout.extents.size(); ++i)
    EXPECT_EQ(layout.extents[i].lba, layout.extents[i - 1].lba + layout.extents[i - 1].frames);
}

TEST(CueLayout, MixedSectorSizesInOneFile) {
  const char* text =
      "FILE d.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
      "TRACK 02 AUDIO\nINDEX 01 00:00:10\n";
  CueSheet sheet;
  std::string error;
  ASSERT_TRUE(ParseCue(text, &sheet, &error));
  DiscLayout layout;
  // Index times count frames, whose size is that of the track they pass through. The first 10
  // frames are 2048 bytes each, so track 2 begins at byte 20480, not at 10 * 2352 = 23520, and the
  // remaining 47040 bytes make 20 audio frames.
  ASSERT_TRUE(LayoutCue(sheet, {10ull * 2048 + 20 * 2352}, &layout, &error)) << error;
  EXPECT_EQ(layout.extents[1].offset, 10u * 2048);
  EXPECT_EQ(layout.leadout, 30);
}

TEST(CueLayout, RefusesIndexesPastTheFileAndDiscsTooLong) {
  struct Case {
    const char* what;
    const char* text;
    std::uint64_t length;
  };
  // These sheets are valid as text and fail only against a file length. 2352 * 75 is one second,
  // so an INDEX 01 at 00:01:00 leaves its track no data at all. The two 99-minute pregaps add up
  // to 891000 frames.
  const Case cases[] = {
      {"index past the end", "FILE d.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 10:00:00\n", 2352 * 75},
      {"INDEX 01 at the end", "FILE d.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:01:00\n", 2352 * 75},
      {"empty file", "FILE d.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", 0},
      {"huge pregap", "FILE d.bin BINARY\nTRACK 01 AUDIO\nPREGAP 99:00:00\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 99:00:00\nINDEX 01 00:00:10\n", 2352 * 75},
      {"data from a WAVE file", "FILE d.wav WAVE\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", 44100},
      {"file longer than a disc", "FILE d.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", 2352ull * 500000},
  };
  for (const Case& c : cases) {
    CueSheet sheet;
    std::string error;
    ASSERT_TRUE(ParseCue(c.text, &sheet, &error)) << c.what << ": " << error;
    DiscLayout layout;
    EXPECT_FALSE(LayoutCue(sheet, {c.length}, &layout, &error)) << c.what;
  }
}

TEST(RedBook, AddressesRoundTrip) {
  EXPECT_EQ(LbaToRedBook(0), 0x000200u);
  EXPECT_EQ(RedBookToLba(0x000200), 0);
  // The address packs minute, second and frame into one byte each, in binary and not BCD: frame 74
  // is 4Ah. LBA 0 is 00:02:00, so 4424 + 150 = 4574 frames, or 01:00:74.
  EXPECT_EQ(LbaToRedBook(4500 - 150 + 74), 0x01004Au);  // 01:00:74
  // The values sit on both sides of each carry: 74 and 75 around a second, 4349 (00:59:74) and
  // 4350 (01:00:00) around a minute.
  for (std::int32_t lba : {0, 1, 74, 75, 4349, 4350, 333000})
    EXPECT_EQ(RedBookToLba(LbaToRedBook(lba)), lba);
}

}  // namespace
}  // namespace qpx::pc::cdrom
