// qpxavi: movies for the engine's player.
//
//   qpxavi make -o OUT.avi [--fps N | --frame-us N] [--palette FILE.pal]
//               [--sound TRACK.wav] FRAME...
//   qpxavi list MOVIE.avi
//   qpxavi play MOVIE.avi
//
// make: numbered frames (pictures, or 8-bit RLE BMP files whose codes are
// taken as they are) into an RLE8 movie with one palette (chosen from
// the colours of all frames by median cut, or given as a 768-byte palette
// file), and the PCM sound of a WAV file, kept in its own format. A single
// FRAME with a printf number in it ("shot%03d.png") stands for the files
// it numbers from 0 (or 1) up. The movie is written whole or not at all.
// list: the movie's chunks and streams, as the player reads them.
// play: the movie in the window, through the library a game uses; a key or
// a mouse button stops it.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "avi_qv9m.h"
#include "snd_qv9m.h"
#include "colour.h"
#include "grafqv9m.h"
#include "extender/extender.h"
#include "host/display.h"
#include "picture.h"
#include "median_cut.h"
#include "pcm.h"
#include "riff.h"
#include "rle8_encode.h"
#include "tool_support.h"

using namespace qpxtool;
namespace avi = qpx::avi;

namespace {

// Builds, inspects and plays AVI movies with 8-bit RLE video. Make holds all frames in memory,
// settles one palette, turns pictures into codes against the frame before, and passes codes and
// sound to WriteAvi, which returns the finished file as one byte vector. List lets the avi walker
// report to a Lister and prints the totals with the header it filled. Play brings up system,
// library image, video, sound and movie in that order and takes them down in reverse. Each command
// returns the exit status that main passes on.
const char kUsage[] =
    "usage: qpxavi make -o OUT.avi [--fps N | --frame-us N] [--palette FILE.pal] [--sound TRACK.wav] FRAME...\n"
    "       qpxavi list MOVIE.avi\n"
    "       qpxavi play MOVIE.avi\n"
    "FRAME: pictures in order, or one name with a printf number (\"f%03d.png\")\n"
    "for the files it numbers from 0 or 1 up. 8-bit RLE BMP frames (all with one\n"
    "colour table) are taken as they are; other pictures are put on one palette.\n"
    "The frame rate is 15 frames a second unless given.\n";

// Returns the failure status so that a caller can report and leave in one statement.
int Fail(const std::string& message) {
  qpx::tool::Say(message);
  return qpx::tool::kFailed;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return qpx::tool::kUsage;
}

using Bytes = std::vector<std::uint8_t>;

// An empty file counts as read and gives an empty vector, so the parsers check the length before
// they index.
bool ReadWhole(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void Put32(Bytes& b, std::uint32_t v) { PutLE32(b, v); }
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
// Overwrites four bytes that are already in b. WriteAvi uses it to fill in chunk sizes that are
// known only once the contents have been appended.
void Put32At(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// Takes exactly four characters, so short names carry their padding, as in "AVI ".
void PutId(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(id[i]));
}

// --- frames --------------------------------------------------------------------

struct Frame {
  // Make fills either rgba, four bytes a pixel, or rle for a frame, and refuses a movie that mixes
  // the two kinds.
  int w = 0, h = 0;
  Bytes rgba;  // a picture to encode, or
  Bytes rle;   // the codes of an RLE BMP
};

// An 8-bit RLE BMP: its codes, size and colour table.
bool ReadRleBmp(const std::string& path, const Bytes& f, Frame& out, Palette& colours, std::string& error) {
  // False means "not an RLE BMP, try the picture reader"; true with error set means it is one but
  // damaged, so the caller must look at error after true. The 54 bytes are the 14-byte file header
  // and the 40-byte info header, which covers every fixed field read below.
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return false;
  const std::uint32_t data = avi::Le32(&f[10]), header = avi::Le32(&f[14]);
  if (header < 40 || 14 + std::size_t(header) > f.size()) return false;
  const std::int32_t w = std::int32_t(avi::Le32(&f[18])), h = std::int32_t(avi::Le32(&f[22]));
  const unsigned bits = avi::Le16(&f[28]);
  const std::uint32_t compression = avi::Le32(&f[30]);
  // Compression 1 is BI_RLE8. Other bitmaps are left to the picture reader.
  if (bits != 8 || compression != 1) return false;
  // A negative height would mean rows stored top down, which BMP does not allow for RLE data.
  if (w <= 0 || h <= 0 || data > f.size()) {
    error = path + ": a damaged RLE BMP";
    return true;
  }
  std::uint32_t used = avi::Le32(&f[46]);
  // Zero stands for the full table of 256. Entries that the file is too short to hold stay black.
  if (used == 0 || used > 256) used = 256;
  colours.fill(0);
  for (std::uint32_t i = 0; i < used && 14 + header + 4 * i + 3 < f.size(); ++i) {
    const std::uint8_t* e = &f[14 + header + 4 * i];
    // The file stores blue, green, red and a spare byte; the palette wants red, green, blue.
    colours[i * 3] = e[2], colours[i * 3 + 1] = e[1], colours[i * 3 + 2] = e[0];
  }
  std::uint32_t size = avi::Le32(&f[34]);
  // A missing size, or one that runs past the end, is replaced by all that follows the data
  // offset.
  if (size == 0 || data + std::size_t(size) > f.size()) size = std::uint32_t(f.size() - data);
  out.w = w, out.h = h;
  out.rle.assign(f.begin() + data, f.begin() + data + size);
  return true;
}

// A name with one printf number in it ("shot%03d.png": "%", an optional
// width, "d"; "%%" stands for "%"), or false.
bool IsNumberPattern(const std::string& s) {
  // The name later serves as the format string of snprintf with a single int argument, so any
  // other conversion, or a second number, must be turned away here.
  int numbers = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
      continue;
    }
    // Up to three digits may follow the percent sign: in "%03d" j passes 0 and 3 and stops on d,
    // while "%0003d" stops on the 3 and is refused.
    std::size_t j = i + 1;
    while (j < s.size() && j - i <= 3 && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j >= s.size() || s[j] != 'd') return false;
    ++numbers;
    i = j;
  }
  return numbers == 1;
}

std::vector<std::string> ExpandFrames(const std::vector<std::string>& args, std::string& error) {
  // Several names, or one without a percent sign, are used literally.
  if (args.size() != 1 || args[0].find('%') == std::string::npos) return args;
  if (!IsNumberPattern(args[0])) {
    error = args[0] + ": a frame pattern holds one number, as in shot%03d.png";
    return {};
  }
  std::vector<std::string> out;
  char name[4096];
  for (int i = 0;; ++i) {
    std::snprintf(name, sizeof name, args[0].c_str(), i);
    if (std::filesystem::exists(name)) {
      out.push_back(name);
    } else if (i > 1 || !out.empty()) {
      // The first gap after a hit ends the sequence. With files 1, 2 and 4, number 0 is passed
      // over, 1 and 2 are taken and the missing 3 stops the search.
      break;
    }
  }
  if (out.empty()) error = "no frame matches " + args[0];
  return out;
}

// --- sound -------------------------------------------------------------------------

struct Wav {
  avi::AudioFormat format;
  Bytes data;
};

bool ReadWav(const std::string& path, Wav& wav, std::string& error) {
  Bytes f;
  if (!ReadWhole(path, f)) {
    error = "cannot read " + path;
    return false;
  }
  if (f.size() < 12 || std::memcmp(&f[0], "RIFF", 4) != 0 || std::memcmp(&f[8], "WAVE", 4) != 0) {
    error = path + ": not a WAV file";
    return false;
  }
  bool have_format = false, have_data = false;
  for (std::size_t at = 12; at + 8 <= f.size();) {
    const std::uint32_t size = avi::Le32(&f[at + 4]);
    const std::size_t body = at + 8;
    // A chunk that claims more than the file holds is cut to what is there, so a truncated
    // recording still gives its sound.
    const std::size_t n = std::min<std::size_t>(size, f.size() - body);
    if (!std::memcmp(&f[at], "fmt ", 4) && n >= 16) {
      avi::AudioFormat& a = wav.format;
      a.formatTag = avi::Le16(&f[body]);
      a.channels = avi::Le16(&f[body + 2]);
      a.samplesPerSecond = avi::Le32(&f[body + 4]);
      a.avgBytesPerSecond = avi::Le32(&f[body + 8]);
      a.blockAlign = avi::Le16(&f[body + 12]);
      a.bitsPerSample = avi::Le16(&f[body + 14]);
      // WAVE_FORMAT_EXTENSIBLE with the PCM sub-format is plain PCM.
      if (a.formatTag == 0xFFFE && n >= 26 && avi::Le16(&f[body + 24]) == 1) a.formatTag = 1;
      have_format = true;
    } else if (!std::memcmp(&f[at], "data", 4)) {
      wav.data.assign(f.begin() + body, f.begin() + body + n);
      have_data = true;
    }
    // Chunks start on even offsets: a body of 3 bytes is followed by one pad byte. The stated size
    // is used here, not the cut one, so an overlong chunk ends the loop.
    at = body + size + (size & 1);
  }
  if (!have_format || !have_data) {
    error = path + ": no format or no data chunk";
    return false;
  }
  // Four-bit sound is excluded on top of the player's own test. One such channel would make
  // blockAlign 1 * 4 / 8 = 0, and the data length is divided by it below.
  if (!avi::AcceptedAudio(wav.format) || wav.format.bitsPerSample == 4) {
    error = path + ": the sound must be PCM of 1 or 2 channels and 8 or 16 bits (sox can convert it)";
    return false;
  }
  // Both values are derived again instead of being taken from the file: 16-bit stereo gives 2 * 16
  // / 8 = 4 bytes a block.
  wav.format.blockAlign = std::uint16_t(wav.format.channels * wav.format.bitsPerSample / 8);
  wav.format.avgBytesPerSecond = wav.format.samplesPerSecond * wav.format.blockAlign;
  // Drops an incomplete block at the end; with 4-byte blocks, 10 bytes become 8.
  wav.data.resize(wav.data.size() / wav.format.blockAlign * wav.format.blockAlign);
  return true;
}

// --- the movie file ----------------------------------------------------------------

struct Chunk {
  // Four characters and the terminating zero, as PutId reads the id back from here for the index.
  char id[5];
  std::uint32_t offset, size;  // offset of the header, from "movi"
  bool key;
};

Bytes WriteAvi(const std::vector<Bytes>& frames, bool key_frames_all, int w, int h, const Palette& pal,
               std::uint32_t frame_us, const Wav* wav) {
  const std::uint32_t n = std::uint32_t(frames.size());
  // A WAV without samples gives a movie with no sound stream at all.
  const bool sound = wav && !wav->data.empty();
  // The sound goes with the frames: chunk k holds the samples of frame k's time.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  if (sound) {
    const std::uint64_t rate = wav->format.samplesPerSecond, align = wav->format.blockAlign;
    const std::uint64_t total = wav->data.size() / align;
    std::uint64_t from = 0;
    for (std::uint32_t k = 0; from < total; ++k) {
      // Each end is computed from the start of the movie, so rounding does not add up. At 22,050
      // Hz and 66,666 us the first two ends are 1469 and 2939, which makes pieces of 1469 and 1470
      // samples. The product needs 64 bits.
      std::uint64_t to = std::uint64_t(k + 1) * frame_us * rate / 1000000;
      // This also ends the loop, since from reaches total at the last frame however long the sound
      // is.
      if (k + 1 >= n) to = total;  // the rest after the last frame
      if (to > total) to = total;
      if (to > from) pieces.push_back({std::size_t(from * align), std::size_t((to - from) * align)});
      from = to;
    }
  }
  std::uint32_t largest = 0;
  // The largest frame goes into the headers as the suggested read buffer and sets the peak data
  // rate.
  for (const Bytes& f : frames) largest = std::max(largest, std::uint32_t(f.size()));

  Bytes b;
  PutId(b, "RIFF");
  Put32(b, 0);
  PutId(b, "AVI ");
  PutId(b, "LIST");
  // Remembers where the size field is. The size patched in later counts from just after that
  // field, so it includes the list's four-letter type; the other lists work the same way.
  const std::size_t hdrl = b.size();
  Put32(b, 0);
  PutId(b, "hdrl");
  PutId(b, "avih");
  // The main header is 14 fields of 4 bytes, so adding or dropping a field below means changing
  // this number.
  Put32(b, 56);
  Put32(b, frame_us);
  // Peak bytes a second, video alone: a largest frame of 10,000 bytes at 50,000 us gives 200,000.
  Put32(b, std::uint32_t(std::uint64_t(largest) * 1000000 / std::max<std::uint32_t>(frame_us, 1)));
  Put32(b, 0);     // padding granularity
  Put32(b, 0x10);  // AVIF_HASINDEX
  Put32(b, n);
  Put32(b, 0);
  Put32(b, sound ? 2 : 1);
  Put32(b, largest);
  Put32(b, std::uint32_t(w));
  Put32(b, std::uint32_t(h));
  for (int i = 0; i < 4; ++i) Put32(b, 0);

  // Video stream.
  PutId(b, "LIST");
  const std::size_t strl = b.size();
  Put32(b, 0);
  PutId(b, "strl");
  PutId(b, "strh");
  Put32(b, 56);
  PutId(b, "vids");
  PutId(b, "mrle");
  Put32(b, 0), Put32(b, 0), Put32(b, 0);  // flags, priority+language, initial frames
  // Rate divided by scale is the frame rate: 1000000 / 66666 is about 15 frames a second, with no
  // rounding of the frame time itself.
  Put32(b, frame_us);                     // scale
  Put32(b, 1000000);                      // rate
  Put32(b, 0);                            // start
  Put32(b, n);                            // length
  Put32(b, largest);
  Put32(b, 0xFFFFFFFF);  // quality
  Put32(b, 0);           // sample size
  Put16(b, 0), Put16(b, 0), Put16(b, std::uint32_t(w)), Put16(b, std::uint32_t(h));
  PutId(b, "strf");
  // The 40-byte bitmap header and 256 colours of 4 bytes each.
  Put32(b, 40 + 1024);
  Put32(b, 40);
  Put32(b, std::uint32_t(w));
  // A positive height means that rows run from the bottom up.
  Put32(b, std::uint32_t(h));
  Put16(b, 1);
  Put16(b, 8);
  Put32(b, 1);  // BI_RLE8
  Put32(b, std::uint32_t(w) * std::uint32_t(h));
  Put32(b, 0), Put32(b, 0);
  Put32(b, 256), Put32(b, 0);
  for (int i = 0; i < 256; ++i) {
    b.push_back(pal[i * 3 + 2]), b.push_back(pal[i * 3 + 1]), b.push_back(pal[i * 3]), b.push_back(0);
  }
  Put32At(b, strl, std::uint32_t(b.size() - strl - 4));

  if (sound) {
    const avi::AudioFormat& a = wav->format;
    PutId(b, "LIST");
    const std::size_t strl2 = b.size();
    Put32(b, 0);
    PutId(b, "strl");
    PutId(b, "strh");
    Put32(b, 56);
    PutId(b, "auds");
    Put32(b, 0);
    Put32(b, 0), Put32(b, 0), Put32(b, 0);
    // For sound, rate divided by scale is the sample rate: 16-bit stereo at 22,050 Hz gives 88200
    // / 4. The length below is counted in the same blocks.
    Put32(b, a.blockAlign);
    Put32(b, a.avgBytesPerSecond);
    Put32(b, 0);
    Put32(b, std::uint32_t(wav->data.size() / a.blockAlign));
    Put32(b, std::uint32_t(a.avgBytesPerSecond));
    Put32(b, 0xFFFFFFFF);
    // A sample size other than zero tells readers that one chunk holds many samples of this fixed
    // size.
    Put32(b, a.blockAlign);
    Put16(b, 0), Put16(b, 0), Put16(b, 0), Put16(b, 0);
    PutId(b, "strf");
    Put32(b, 16);
    Put16(b, 1);
    Put16(b, a.channels);
    Put32(b, a.samplesPerSecond);
    Put32(b, a.avgBytesPerSecond);
    Put16(b, a.blockAlign);
    Put16(b, a.bitsPerSample);
    Put32At(b, strl2, std::uint32_t(b.size() - strl2 - 4));
  }
  Put32At(b, hdrl, std::uint32_t(b.size() - hdrl - 4));

  PutId(b, "LIST");
  const std::size_t movi = b.size();
  Put32(b, 0);
  PutId(b, "movi");
  std::vector<Chunk> index;
  auto chunk = [&](const char* id, const std::uint8_t* data, std::size_t size, bool key) {
    Chunk c{};
    std::memcpy(c.id, id, 5);
    // Offsets count from the "movi" type, which lies just after the size field, so the first chunk
    // has offset 4. This must be taken before the header is appended.
    c.offset = std::uint32_t(b.size() - (movi + 4));
    c.size = std::uint32_t(size);
    c.key = key;
    index.push_back(c);
    PutId(b, id);
    // The stated size leaves out the pad byte added below, and so does the index entry.
    Put32(b, std::uint32_t(size));
    b.insert(b.end(), data, data + size);
    if (size & 1) b.push_back(0);
  };
  for (std::uint32_t k = 0; k < n || k < pieces.size(); ++k) {
    // The first frame is coded without a predecessor and can start playback. Later frames are
    // marked as key frames only when they come from RLE BMP files.
    if (k < n) chunk("00dc", frames[k].data(), frames[k].size(), k == 0 || key_frames_all);
    if (k < pieces.size()) chunk("01wb", wav->data.data() + pieces[k].first, pieces[k].second, true);
  }
  Put32At(b, movi, std::uint32_t(b.size() - movi - 4));
  PutId(b, "idx1");
  // Each index entry is four 32-bit values: id, flags, offset and size.
  Put32(b, std::uint32_t(index.size() * 16));
  for (const Chunk& c : index) {
    PutId(b, c.id);
    Put32(b, c.key ? 0x10 : 0);  // AVIIF_KEYFRAME
    Put32(b, c.offset);
    Put32(b, c.size);
  }
  // Patched last, when the whole length is known; the RIFF id and the size field themselves are
  // not counted.
  Put32At(b, 4, std::uint32_t(b.size() - 8));
  return b;
}

int Make(int argc, char** argv) {
  std::string out, palette_file, sound_file;
  std::uint32_t frame_us = 1000000 / 15;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that comes last, without its value, fails its own test, falls through to the dash
    // test and gets the usage text.
    const bool has = i + 1 < argc;
    if (a == "-o" && has) {
      out = argv[++i];
    } else if (a == "--palette" && has) {
      palette_file = argv[++i];
    } else if (a == "--sound" && has) {
      sound_file = argv[++i];
    } else if ((a == "--fps" || a == "--frame-us") && has) {
      char* end = nullptr;
      const double v = std::strtod(argv[++i], &end);
      // The whole argument has to be a number. Writing the test as !(v > 0) refuses NaN along with
      // zero and negative values.
      if (!end || *end || !(v > 0) || v > 1e9) return Fail("bad value for " + a + ": " + argv[i]);
      frame_us = a == "--fps" ? std::uint32_t(std::lround(1000000.0 / v)) : std::uint32_t(v);
      // Reached by rounding, as 3,000,000 frames a second is 0.33 us, or by cutting off a
      // fraction, as with --frame-us 0.5.
      if (frame_us == 0) return Fail("frame rate too high");
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      names.push_back(a);
    }
  }
  if (out.empty() || names.empty()) return Usage();
  std::string error;
  names = ExpandFrames(names, error);
  if (names.empty()) return Fail(error);

  std::vector<Frame> frames(names.size());
  Palette bmp_palette{};
  bool all_rle = true, any_rle = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Bytes file;
    if (!ReadWhole(names[i], file)) return Fail("cannot read " + names[i]);
    Palette colours{};
    if (ReadRleBmp(names[i], file, frames[i], colours, error)) {
      // ReadRleBmp also returns true for a damaged file, with the reason in error.
      if (!error.empty()) return Fail(error);
      // Codes are palette indexes that are copied unchanged, so all these frames must share one
      // table.
      if (any_rle && colours != bmp_palette) return Fail(names[i] + ": its colour table differs from the first frame's");
      bmp_palette = colours;
      any_rle = true;
    } else {
      all_rle = false;
      Picture img;
      if (!ReadPicture(names[i], img, error)) return Fail(error);
      frames[i].w = img.w, frames[i].h = img.h;
      frames[i].rgba = std::move(img.rgba);
    }
    // The encoder compares frames pixel by pixel and the movie header holds a single size.
    if (frames[i].w != frames[0].w || frames[i].h != frames[0].h)
      return Fail(names[i] + ": " + std::to_string(frames[i].w) + "x" + std::to_string(frames[i].h) +
                  ", not the first frame's size");
  }
  if (any_rle && !all_rle) return Fail("the frames mix RLE BMP files and pictures");

  Palette pal{};
  if (!palette_file.empty()) {
    if (any_rle) return Fail("RLE BMP frames keep their own colours; --palette is for pictures");
    if (!ReadPalette(palette_file, pal, error)) return Fail(error);
  } else if (any_rle) {
    pal = bmp_palette;
  } else {
    std::unordered_map<std::uint32_t, std::uint64_t> seen;
    for (const Frame& f : frames)
      for (std::size_t k = 0; k < f.rgba.size(); k += 4)
        ++seen[std::uint32_t(f.rgba[k]) << 16 | std::uint32_t(f.rgba[k + 1]) << 8 | f.rgba[k + 2]];
    std::vector<Count> colours;
    for (auto [rgb, n] : seen) colours.push_back({rgb, n});
    // The hash map yields its entries in no fixed order. Sorting by colour gives the median cut
    // the same input for the same pictures on every platform.
    std::sort(colours.begin(), colours.end(), [](const Count& a, const Count& b) { return a.rgb < b.rgb; });
    const std::vector<Rgb> chosen = MedianCut(colours, 256);
    // Entries beyond the chosen colours stay black, because pal starts out zeroed.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      pal[i * 3] = std::uint8_t(std::lround(chosen[i].r));
      pal[i * 3 + 1] = std::uint8_t(std::lround(chosen[i].g));
      pal[i * 3 + 2] = std::uint8_t(std::lround(chosen[i].b));
    }
  }

  std::vector<Bytes> codes;
  if (any_rle) {
    // Only the codes are moved out; the frame sizes are still needed for the header and the final
    // message.
    for (Frame& f : frames) codes.push_back(std::move(f.rle));
  } else {
    const Matcher match(pal, 0);
    // The palette is fixed by now, so a colour's nearest entry holds for all frames and is
    // searched for just once.
    std::unordered_map<std::uint32_t, std::uint8_t> cache;
    Bytes prev, cur(std::size_t(frames[0].w) * frames[0].h);
    for (const Frame& f : frames) {
      for (std::size_t k = 0; k < cur.size(); ++k) {
        const std::uint32_t rgb = std::uint32_t(f.rgba[k * 4]) << 16 | std::uint32_t(f.rgba[k * 4 + 1]) << 8 |
                                  f.rgba[k * 4 + 2];
        auto it = cache.find(rgb);
        if (it == cache.end())
          it = cache.emplace(rgb, std::uint8_t(match.nearest({double(f.rgba[k * 4]), double(f.rgba[k * 4 + 1]),
                                                               double(f.rgba[k * 4 + 2])})))
                   .first;
        cur[k] = it->second;
      }
      // The first frame gets a null predecessor and so stands alone, which is what its key flag in
      // WriteAvi promises.
      codes.push_back(Rle8Encoder::Encode(cur.data(), prev.empty() ? nullptr : prev.data(), f.w, f.h));
      // Must follow the encoding, or the frame would be compared with itself.
      prev = cur;
    }
  }

  Wav wav;
  if (!sound_file.empty() && !ReadWav(sound_file, wav, error)) return Fail(error);
  const Bytes movie = WriteAvi(codes, any_rle, frames[0].w, frames[0].h, pal, frame_us,
                               sound_file.empty() ? nullptr : &wav);
  if (!qpx::tool::WriteWholeFile(out, movie.data(), movie.size(), &error)) return Fail(error);
  std::fprintf(qpx::tool::Out(), "%s: %zu frames of %dx%d, %u us each%s, %zu bytes\n", out.c_str(), codes.size(), frames[0].w,
              frames[0].h, frame_us, sound_file.empty() ? "" : ", with sound", movie.size());
  return 0;
}

// --- list ----------------------------------------------------------------------

std::string IdText(std::uint32_t id) {
  // The first character sits in the low byte, so 0x20495641 reads "AVI ". Bytes outside printable
  // ASCII show as question marks.
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = char(id >> (8 * i));
    s += c >= 32 && c < 127 ? c : '?';
  }
  return s;
}

class Lister : public avi::WalkEvents {
 public:
  void chunk(std::uint32_t id, std::uint32_t offset, std::uint32_t size, int depth) override {
    // The low two bytes are the first two characters, here stream number "00" or "01". The ids of
    // header chunks and lists do not match and are printed without limit.
    const bool data = (id & 0xFFFF) == ('0' | '0' << 8) || (id & 0xFFFF) == ('0' | '1' << 8);
    if (data && ++data_chunks_ > 8) return;  // data chunks: the first few only
    // The empty string padded to depth * 2 columns makes the indentation.
    std::fprintf(qpx::tool::Out(), "%10u %*s%s %u\n", offset, depth * 2, "", IdText(id).c_str(), size);
  }
  bool streamCount(std::uint32_t n) override {
    std::fprintf(qpx::tool::Out(), "note: %u streams; the player uses the first two\n", n);
    return true;
  }
  bool unknownStreamType(std::uint32_t type) override {
    std::fprintf(qpx::tool::Out(), "note: stream type %s is ignored\n", IdText(type).c_str());
    return true;
  }
  bool frame(std::uint32_t, std::uint32_t size) override {
    // The comparison adds one for a frame of no bytes, so empty frames are counted within the
    // total as well.
    frames++, frame_bytes += size, empty += size == 0;
    return true;
  }
  bool sound(std::uint32_t, std::uint32_t size) override {
    sounds++, sound_bytes += size;
    return true;
  }
  std::uint64_t frames = 0, frame_bytes = 0, empty = 0, sounds = 0, sound_bytes = 0;

 private:
  std::uint64_t data_chunks_ = 0;
};

int List(const std::string& path) {
  Bytes file;
  if (!ReadWhole(path, file)) return Fail("cannot read " + path);
  avi::MemorySource src(file.data(), file.size());
  avi::MovieHeader h;
  Lister l;
  const avi::WalkResult r = avi::Walk(src, h, l);
  std::FILE* out = qpx::tool::Out();
  std::fprintf(out, "streams: %u, frames in the main header: %u, %u us per frame (%u ms)\n", h.streams, h.totalFrames,
              h.microsecondsPerFrame, h.microsecondsPerFrame / 1000);
  // Also printed when the walk stopped over the compression, so that the user sees which one was
  // refused. The sound line below does the same for its format.
  if (h.haveVideo || r.error == avi::WalkError::kCompression)
    std::fprintf(out, "video: %dx%d, %u bits, %s, %u colours; %llu frames (%llu empty), %llu bytes\n", h.video.width,
                h.video.height, h.video.bitCount, avi::CompressionName(h.video.compression).c_str(),
                h.video.colourCount, (unsigned long long)l.frames, (unsigned long long)l.empty,
                (unsigned long long)l.frame_bytes);
  if (h.haveAudio || r.error == avi::WalkError::kAudioFormat) {
    const avi::AudioFormat& a = h.audio;
    std::fprintf(out, "sound: format %u, %u channels, %u Hz, %u bits; %llu chunks, %llu bytes\n", a.formatTag,
                a.channels, a.samplesPerSecond, a.bitsPerSample, (unsigned long long)l.sounds,
                (unsigned long long)l.sound_bytes);
  }
  // Comes after the totals, which then cover what was walked before the error.
  if (r.error != avi::WalkError::kNone) {
    std::fprintf(out, "the player refuses it: %s (at byte %u)\n", avi::WalkErrorText(r.error), r.offset);
    return qpx::tool::kFailed;
  }
  return 0;
}

// --- play ------------------------------------------------------------------------

// The library image with the default palette and font: the one "UFSMain"
// names, else the one the build or the installation carries (whose
// directory also holds the sound kit's driver files: it joins the search
// path unless one is set).
bool MountSystemImage(const char* argv0) {
  if (QPXUFSLib::Init()) return true;
  std::error_code ec;
  // Symbolic links are resolved, so a linked tool still finds its own tree: /opt/q/bin/qpxavi
  // looks for /opt/q/assets/system.ufs first. If the name cannot be resolved, the candidates are
  // relative to the current directory.
  const std::filesystem::path bin = std::filesystem::canonical(argv0, ec).parent_path();
  for (const auto& candidate : {bin.parent_path() / "assets" / "system.ufs",
                                bin.parent_path() / "share" / "qpx" / "system.ufs"}) {
    if (!std::filesystem::exists(candidate, ec)) continue;
    auto* lib = new QPXUFSLib;
    if (lib && lib->open(candidate.string().c_str())) {
      // Play destroys the image through this handle at its end.
      QPXUFSLib::Lib = HClass<QPXUFSLib>::adopt(lib);
      if (!QPXSystem::AppendPath[0]) {
        std::snprintf(QPXSystem::AppendPath, sizeof QPXSystem::AppendPath, "%s",
                      candidate.parent_path().string().c_str());
        QPXSystem::AppendPathSet = 1;
      }
      return true;
    }
    // The file exists but did not open; go on to the next candidate.
    delete lib;
  }
  return false;
}

// A key or a mouse button pressed since the last look, through the BIOS
// (INT 16h) and the mouse driver (INT 33h), as a DOS program polls them: the
// tool needs no input plug-ins.
bool Pressed() {
  qpx::pc::RealModeRegs r{};
  r.eax = 0x0100;  // a key waiting? (ZF clear)
  qpx::pc::IssueRealModeInterrupt(0x16, &r);
  // Bit 0x40 of the flags is ZF, which the BIOS sets when no key is waiting.
  if (!(r.eflags & 0x40)) {
    r = {};
    // The first call only looks. Without this second one, function 0, the same key would be
    // reported again on the next poll.
    qpx::pc::IssueRealModeInterrupt(0x16, &r);  // take it
    return true;
  }
  for (std::uint32_t button = 0; button < 2; ++button) {
    r = {};
    // The driver returns the number of presses in BX and clears its count, so a short click
    // between two polls is still noticed and is reported once.
    r.eax = 0x0005, r.ebx = button;  // presses since the last call
    qpx::pc::IssueRealModeInterrupt(0x33, &r);
    if (r.ebx & 0xFFFF) return true;
  }
  return false;
}

int Play(const std::string& path, const char* argv0) {
  QPXSystem::InitSystem("QPXAVI");
  int status = 0;
  if (!MountSystemImage(argv0)) {
    status = Fail("no library image with the system palette (system.ufs)");
  } else if (QPXVideo::init(nullptr, nullptr, nullptr) != sbyte(0xFF)) {
    status = Fail("the display could not be opened");
  } else {
    // The card "oxa.ini" names, else the virtual PC's own. The sound library
    // writes its (empty) sound index for the tool: not left behind.
    const bool had_index = std::filesystem::exists("QPXAVI.SND");
    char device[32];
    QPXSystem::GetRegistryString("DIGITAL", "DeviceID    ", "", device, sizeof device, nullptr);
    if (device[0]) {
      QPXSound::Init();
    } else {
      QPXSound::Init(0xE015, 0x220, 1, 5);
    }
    // A missing sound card is no failure: the status stays 0 and playback goes on.
    if (!QPXSound::On) qpx::tool::Say("no sound card; the movie plays silently");
    // These init calls report success as 0xFF, so any other value means the movie could not be
    // started.
    if (QPXAVI::Init(path.c_str(), nullptr) != sbyte(0xFF)) {
      status = 1;
    } else {
      // The frame-start event drives the player, as a game's event loop
      // does; a press is a key-press event (even type of class 1).
      while (!qpx::pc::QuitRequested()) {
        // Events returning false ends playback, here in answer to the press and below when the
        // player has no more to do with the frame event. Pressed comes first, so the press event
        // is sent only after a real press.
        if (Pressed() && !QPXAVI::Events(0x10000u, 0xFFFFFFFFu, 0)) break;
        if (!QPXAVI::Events(0x80000026u, 0, 0)) break;
        refresh();
        qpx::pc::Sleep(1);  // on the platform's clock, real or virtual
      }
      QPXAVI::Deinit();
    }
    QPXSound::Deinit();
    // Done after the sound library has shut down. An index that existed before the run is kept.
    if (!had_index) std::filesystem::remove("QPXAVI.SND");
    QPXVideo::deinit();
  }
  // Reached on the failure paths too, where no image may have been mounted, hence the test.
  if (QPXUFSLib::Lib.isValid()) QPXUFSLib::Lib.destroy();
  QPXSystem::DeinitSystem();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  qpx::tool::StartEngineConsole("qpxavi");
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    // Requested help goes to the tool's normal output and counts as success, whereas Usage writes
    // to stderr and returns an error status.
    std::fputs(kUsage, qpx::tool::Out());
    std::fputs(QPX_PICTURE_FORMATS, qpx::tool::Out());
    std::fputs(qpx::tool::kExitStatusHelp, qpx::tool::Out());
    return qpx::tool::kDone;
  }
  if (cmd == "make") return Make(argc, argv);
  // Both commands take exactly one movie. Play also needs the program's own name to find the
  // library image beside it.
  if ((cmd == "list" || cmd == "play") && argc == 3) return cmd == "list" ? List(argv[2]) : Play(argv[2], argv[0]);
  return Usage();
}
