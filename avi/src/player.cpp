// QPXAVI: the player. The container (riff.h), the index file (pca.h), the
// codec (rle8.h) and the sound conversion (pcm.h) are separate; this file
// ties them to the memory manager, the back buffer, the palette and the
// sound kit.
//
// Memory: one block for the player (a handle, re-read after every call that
// may allocate), one array of frame records and one of sound records, one
// block per sound chunk (not movable and not swapable: the kit reads it at
// interrupt time), one block per loaded frame. Before anything is allocated
// the movie's description is read once without keeping anything, so a
// damaged movie or index file is refused with nothing allocated and a
// movie that cannot fit is refused instead of ending in the heap's fatal
// stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "avi_qv9m.h"
#include "dos/dos.h"
#include "extender/extender.h"
#include "grafqv9m.h"
#include "pca.h"
#include "pcm.h"
#include "riff.h"
#include "rle8.h"
#include "sound_link.h"

using namespace qpx::avi;

namespace {

constexpr dword kPreloadReserve = 1048576;  // preloading stops at this much free memory
constexpr int kFadeMs = 500;
constexpr dword kFrameEvent = 0x80000026;
// Init copies at most this many characters; the extra byte in Player::name stays zero from the
// memset and ends the string.
constexpr std::size_t kNameMax = 259;

struct FrameRec {
  dword kind, offset, size;
  word buffer;  // the loaded data while queued
};

struct SoundRec {
  dword start_ms, size;
  word bytes;  // HSimple<unsigned char>
};

// Lives in a movable block that Init fills with zeros, so no constructor runs for it. A pointer to
// it holds only until the next call that may allocate.
struct Player {
  HClass<QPXDiskFile> file;
  sdword width, height;
  dword bitCount, compression, colourCount;
  dword msPerFrame, fraction;
  dword totalFrames;
  HSimple<FrameRec> frames;
  dword frameCount;
  // nextShow <= nextLoad <= frameCount holds throughout. Frames before nextShow have been
  // released, and those from nextLoad on are still only on disk.
  dword nextShow;  // frames [nextShow, nextLoad) are queued
  dword nextLoad;
  HSimple<SoundRec> sounds;
  dword soundCount;
  dword nextSound;
  std::int64_t frequency, startCount;
  // In milliseconds after startCount, as is SoundRec::start_ms.
  qword nextFrameTime;
  dword period;
  sbyte firstFrame;
  // Set once a frame has been taken for display; Stop fades out only then.
  sbyte shown;
  // Pace the reads of frames that were not preloaded, in thousandths of a frame; see Preload and
  // FetchFrame.
  std::int64_t accumulator, step;
  dword regCount;
  ColourReg regs[kMaxColours];
  HSimple<unsigned char> display;  // 768 bytes, display form
  float gamma;
  char name[kNameMax + 1];
  QPXAVICallback callback;
};

HAny<Player> g_player;
// Beside the player: whether the colours must be sent, and what was sent.
sbyte g_palette_changed = 0;
dword g_last_sent_count = 0;
ColourReg g_last_sent[kMaxColours];

Player* P() { return g_player.ptr(); }

class FileSource : public Source {
 public:
  // A negative size from the file counts as empty, so each read then returns 0.
  explicit FileSource(QPXFile* f) : f_(f), size_(f->size() < 0 ? 0 : std::uint64_t(f->size())) {}
  std::uint64_t size() override { return size_; }
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    if (offset >= size_) return 0;
    // The position is set on each call, so walks and frame reads can share one file. The cast
    // needs offsets below 2 GB, which Init ensures for movies.
    f_->position = f_->start + sdword(offset);
    return f_->read(buffer, 1, n);
  }

 private:
  QPXFile* f_;
  std::uint64_t size_;
};

class FileSink : public Sink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  // A short write counts as failure. The sink does not close the file; WriteIndex does.
  bool write(const void* data, std::size_t n) override { return std::fwrite(data, 1, n, f_) == n; }

 private:
  std::FILE* f_;
};

// The movie's name with the extension of its file-name part replaced by "PCA".
std::string IndexName(const std::string& movie) {
  std::size_t part = movie.find_last_of("\\/:");
  part = part == std::string::npos ? 0 : part + 1;
  // Searches only behind the last separator, so a dot in a directory name does not count:
  // "films.old/intro" gives "films.old/intro.PCA". The first dot of the file name is the one that
  // cuts: "clip.v2.avi" gives "clip.PCA".
  const std::size_t dot = movie.find('.', part);
  return (dot == std::string::npos ? movie : movie.substr(0, dot)) + ".PCA";
}

// Reports go to standard output; the two the original sent to the error
// stream (a missing movie, an unknown compression) go there.
void ErrorLine(const std::string& text) { std::cout << text << std::flush; }
void ErrorStreamLine(const std::string& text) { std::cerr << text << std::flush; }

float ReadGamma() {
  char text[32];
  QPXSystem::GetRegistryString("GammaCorr", "1.0", text, sizeof text);
  return float(std::strtod(text, nullptr));
}

void ConvertColours(const ColourReg* regs, dword n, float gamma, byte* out) {
  // Clears the whole palette first, so entries from n on come out black.
  std::memset(out, 0, QPXVideo::kPaletteBytes);
  for (dword i = 0; i < n && i < 256; ++i) {
    const std::uint16_t c[3] = {regs[i].red, regs[i].green, regs[i].blue};
    for (int k = 0; k < 3; ++k) {
      // The shift takes 16 bits down to the 6 of the display form, then gamma scales and the clamp
      // keeps 0-63. A red of 200 is stored as 51,400 and gives 50; with gamma 1.2 it becomes 60,
      // with 1.5 it would be 75 and is held at 63.
      float v = float(c[k] >> 10) * gamma;
      v = v < 0 ? 0 : v > 63 ? 63 : v;
      out[i * 3 + k] = byte(v);
    }
  }
}

void ConvertInto(Player* p) {
  ConvertColours(p->regs, p->regCount, p->gamma, p->display.ptr());
}

// --- the description, counted first and then loaded --------------------------

struct Counts {
  // soundBytes is the converted size, while largestRaw is the biggest chunk as it lies in the
  // movie. An index holds converted sound, so largestRaw stays 0 there.
  dword frames = 0, sounds = 0;
  dword largestFrame = 0, largestRaw = 0;
  std::uint64_t soundBytes = 0;
};

// Enough memory for everything Init keeps and the largest block it then
// needs at once, with the heap's own overhead per block.
bool FitsInMemory(const Counts& c, const char* name, bool report = true) {
  const std::uint64_t kPerBlock = 32;
  // The four fixed blocks are the player, the display palette and the two lists. The frame buffer
  // and the raw sound buffer are never needed together, since loading sound ends before preloading
  // starts, so only the larger one counts.
  const std::uint64_t need = sizeof(Player) + QPXVideo::kPaletteBytes + 4 * kPerBlock +
                             std::uint64_t(c.frames) * sizeof(FrameRec) +
                             std::uint64_t(c.sounds) * (sizeof(SoundRec) + kPerBlock) + c.soundBytes +
                             (c.largestFrame > c.largestRaw ? c.largestFrame : c.largestRaw) + kPerBlock;
  const dword free = QPXMEMTmp::Memfree();
  if (need <= free) return true;
  if (report)
    ErrorLine("ERROR: '" + std::string(name) + "' needs " + std::to_string(need) + " bytes of memory, " +
            std::to_string(free) + " are free.\n");
  return false;
}

class CountWalk : public WalkEvents {
 public:
  // Keeps a reference to the header that the same walk is still filling in, so the sound format
  // cannot be read here yet.
  explicit CountWalk(const MovieHeader& h) : h_(h) {}
  bool streamCount(std::uint32_t n) override {
    std::cout << "AVI: This file has " << n << " streams. Vidrun currently only supports the\n"
              << "     first two of them. Contact Author.\n"
              << std::flush;
    return true;
  }
  bool unknownStreamType(std::uint32_t type) override {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", type);
    std::cout << "unknown fccType at strf 0x" << hex << " - ignoring this stream.\n" << std::flush;
    return true;
  }
  bool frame(std::uint32_t, std::uint32_t size) override {
    // Empty frames count too, because LoadWalk makes a record for each of them.
    ++c.frames;
    if (size > c.largestFrame) c.largestFrame = size;
    return true;
  }
  bool sound(std::uint32_t, std::uint32_t size) override {
    // Made at the first sound chunk, when the header's audio format is known. One converter serves
    // all chunks, so its carried state matches that of the load and both passes reach the same
    // byte counts.
    if (!conv_) conv_.emplace(h_.audio);
    ++c.sounds;
    if (size > c.largestRaw) c.largestRaw = size;
    c.soundBytes += conv_->advance(size);
    return true;
  }
  Counts c;

 private:
  const MovieHeader& h_;
  std::optional<PcmConverter> conv_;
};

// The second walk: frame records and converted sound.
class LoadWalk : public WalkEvents {
 public:
  // The header passed in is the one the first walk filled; the second walk fills another. The
  // conversion thus uses the same format that the counts were made with.
  LoadWalk(const MovieHeader& h, Source& src) : h_(h), src_(src) {}
  // The counts are the first walk's: a file that changed in between stops.
  bool frame(std::uint32_t offset, std::uint32_t size) override {
    Player* p = P();
    if (frames_ >= p->frameCount) return false;
    FrameRec& f = p->frames[frames_++];
    // A frame without bytes becomes kFrameEmpty. The buffer stays null until LoadFrame reads the
    // data.
    f = {size ? kFrameData : kFrameEmpty, offset, size, QPX_NULL_HANDLE};
    return true;
  }
  bool sound(std::uint32_t offset, std::uint32_t size) override {
    if (sounds_ >= P()->soundCount) return false;
    if (!conv_) conv_.emplace(h_.audio);
    // Works on a copy of the converter, so the state is unmoved and the convert below yields
    // exactly this many bytes.
    const std::uint64_t out = conv_->outputFor(size);
    void* raw = QPXMEMTmp::Malloc(size);
    QPXMem::SetPtrData(raw, "AVI Sound");
    const bool ok = src_.readAt(offset, raw, size) == size;
    HSimple<unsigned char> bytes;
    if (out > 0) {
      bytes.resize(dword(out));
      QPXMem::SetPtrData(bytes.ptr(), "Snd");
      QPXMem::ClrSwapable(bytes);
      QPXMem::ClrMovable(bytes);
      conv_->convert(static_cast<const std::uint8_t*>(raw), size, bytes.ptr());
    } else {
      // A chunk too short to complete an output sample still goes through the converter, whose
      // state has to move on for the next chunk.
      conv_->convert(static_cast<const std::uint8_t*>(raw), size, nullptr);
    }
    QPXMEMTmp::Free(raw);
    // Fetched again, since the allocations above may have moved the player.
    Player* p = P();
    // Start times from the running total, so that rounding does not add up.
    p->sounds[sounds_++] = {dword(total_ * 1000 / kKitRate), dword(out), bytes.handle};
    // With chunks of 1,000 samples the starts are 0, 90 and 181 ms; adding up a rounded 90 would
    // give 180 for the third.
    total_ += out;
    // The record is stored even after a failed read, so that Release finds the block; false then
    // ends the walk.
    return ok;
  }
  dword frames_ = 0, sounds_ = 0;

 private:
  const MovieHeader& h_;
  Source& src_;
  std::optional<PcmConverter> conv_;
  std::uint64_t total_ = 0;
};

// First pass over an index: only counts, so that the lists can be sized and the memory checked
// before anything is loaded.
class CountIndex : public PcaEvents {
 public:
  bool header(const PcaHeader&, const ColourReg*, std::uint32_t, bool, std::uint32_t) override { return true; }
  bool sound(std::uint32_t, std::uint32_t size, std::uint64_t) override {
    ++c.sounds;
    // The index holds sound that is already converted, so the sizes add up without a converter.
    c.soundBytes += size;
    return true;
  }
  bool frame(std::uint32_t, std::uint32_t, std::uint32_t size) override {
    ++c.frames;
    if (size > c.largestFrame) c.largestFrame = size;
    return true;
  }
  Counts c;
};

class LoadIndex : public PcaEvents {
 public:
  explicit LoadIndex(Source& pca) : pca_(pca) {}
  bool header(const PcaHeader& h, const ColourReg* regs, std::uint32_t n, bool, std::uint32_t total) override {
    Player* p = P();
    p->width = h.width, p->height = h.height;
    p->bitCount = h.bitCount, p->colourCount = h.colourCount;
    // ReadPca has already refused any other compression; this stores the constant that NextState
    // compares with.
    p->compression = kCompressionRle8;
    p->msPerFrame = h.msPerFrame, p->fraction = h.fraction;
    p->totalFrames = total;
    p->regCount = n;
    // ReadPca has limited n to kMaxColours, the size of regs.
    std::memcpy(p->regs, regs, sizeof(ColourReg) * n);
    return true;
  }
  bool sound(std::uint32_t start, std::uint32_t size, std::uint64_t offset) override {
    if (sounds_ >= P()->soundCount) return false;
    HSimple<unsigned char> bytes;
    if (size) {
      bytes.resize(size);
      QPXMem::SetPtrData(bytes.ptr(), "Snd");
      QPXMem::ClrSwapable(bytes);
      QPXMem::ClrMovable(bytes);
      // A short read is noted instead of returned, so the record below is still stored and its
      // block can be released. ReadIndex looks at ok afterwards.
      if (pca_.readAt(offset, bytes.ptr(), size) != size) ok = false;
    }
    P()->sounds[sounds_++] = {start, size, bytes.handle};
    return true;
  }
  bool frame(std::uint32_t kind, std::uint32_t offset, std::uint32_t size) override {
    if (frames_ >= P()->frameCount) return false;
    P()->frames[frames_++] = {kind, offset, kind == kFrameData ? size : 0, QPX_NULL_HANDLE};
    return true;
  }
  dword frames_ = 0, sounds_ = 0;
  bool ok = true;

 private:
  Source& pca_;
};

void AllocateLists(const Counts& c) {
  Player* p = P();
  // Both lists are built in local handles and stored only after the player pointer is fetched
  // again, because each allocation may move the player.
  HSimple<FrameRec> frames;
  frames.resizeCount(c.frames);
  QPXMem::SetPtrData(frames.ptr(), "AviFrame");
  HSimple<SoundRec> sounds;
  if (c.sounds) {
    sounds.resizeCount(c.sounds);
    QPXMem::SetPtrData(sounds.ptr(), "Snd");
  }
  p = P();
  p->frames = frames;
  p->frameCount = c.frames;
  p->sounds = sounds;
  p->soundCount = c.sounds;
  // Gives each sound record a null handle, so a load that stops half-way can be released over the
  // full count. Frame records need no such step: Release looks only at those from nextShow to
  // nextLoad, and both are 0 until Preload.
  for (dword i = 0; i < c.sounds; ++i) p->sounds[i].bytes = QPX_NULL_HANDLE;
}

// The index file, when it is whole and belongs to this very movie. False
// (nothing kept) when it is missing, damaged or stale.
bool ReadIndex(const std::string& index, const PcaStamp& movie, const char* name) {
  QPXDiskFile pca;
  if (!pca.open(index.c_str(), QPX_FILE_READ)) return false;
  FileSource src(&pca);
  CountIndex count;
  const PcaResult r = ReadPca(src, movie.movieSize, count);
  // An index is used only if it reads through, carries a stamp equal to the movie's and fits in
  // memory. The memory check is silent here, as Init falls back to walking the movie and makes its
  // own check with a message.
  if (r.error != PcaError::kNone || !r.stamped || !(r.stamp == movie) || !FitsInMemory(count.c, name, false)) {
    pca.close();
    return false;
  }
  AllocateLists(count.c);
  LoadIndex load(src);
  // The second pass loads what the first one counted. LoadIndex stops if there are more records
  // than the lists have room for.
  const PcaResult again = ReadPca(src, movie.movieSize, load);
  pca.close();
  // A failure at this point leaves partly filled lists in the player; Init releases them before it
  // walks the movie.
  return again.error == PcaError::kNone && load.ok;
}

// Written beside the index and renamed over it; a failure leaves no trace.
void WriteIndex(const std::string& index, const MovieHeader& h, const PcaStamp& stamp) {
  const std::string temp = index + "~";
  std::FILE* f = qpx::pc::dos::Fopen(temp.c_str(), "wb");
  // Without an index the movie still plays, so failures here go unreported.
  if (!f) return;
  FileSink s(f);
  const Player* p = P();
  PcaHeader ph;
  ph.width = h.video.width, ph.height = h.video.height;
  ph.colourCount = h.video.colourCount, ph.bitCount = h.video.bitCount;
  ph.msPerFrame = p->msPerFrame, ph.fraction = p->fraction;
  for (int i = 0; i < kMaxColours; ++i) {
    // The movie's table holds blue, green, red; the index wants red first.
    ph.colours[i][0] = h.video.colours[i][2];
    ph.colours[i][1] = h.video.colours[i][1];
    ph.colours[i][2] = h.video.colours[i][0];
  }
  bool ok = PutPcaHeader(s, ph) && PutPcaColours(s, p->regs, p->regCount, true) &&
            PutPcaFrameCount(s, p->totalFrames);
  for (dword i = 0; ok && i < p->soundCount; ++i) {
    const SoundRec& r = p->sounds[i];
    ok = PutPcaSound(s, r.start_ms, r.size, r.size ? QPXMemHandles::GetPtr(r.bytes) : nullptr);
  }
  ok = ok && PutPcaEnd(s);
  for (dword i = 0; ok && i < p->frameCount; ++i) {
    const FrameRec& r = p->frames[i];
    ok = PutPcaFrame(s, r.kind, r.offset, r.size);
  }
  // The stamp goes last, so an index without its end has no stamp and is refused by ReadIndex.
  ok = ok && PutPcaEnd(s) && PutPcaStamp(s, stamp) && std::fflush(f) == 0;
  // Closed in every case, and its result counts too, since a write error may show only then.
  if (std::fclose(f) != 0) ok = false;
  if (!ok || qpx::pc::dos::ReplaceFile(temp.c_str(), index.c_str()) != 0) qpx::pc::dos::Remove(temp.c_str());
}

// --- frames ------------------------------------------------------------------

void LoadFrame(dword i) {
  Player* p = P();
  // A copy, because the allocation below may move the list.
  FrameRec r = p->frames[i];
  HSimple<byte> buffer;
  if (r.kind == kFrameData && r.size) {
    buffer.resize(r.size);
    QPXMem::SetPtrData(buffer.ptr(), "AVI Buffer");
    p = P();
    QPXFile* f = p->file.ptr();
    f->position = f->start + sdword(r.offset);
    const std::size_t got = f->read(buffer.ptr(), 1, r.size);
    // A movie cut short since Init: the missing bytes decode as nothing.
    if (got < r.size) std::memset(buffer.ptr() + got, 0, r.size - got);
  }
  // Reaches the record through P() again after the allocation. An empty frame stores the handle of
  // a buffer that was never sized.
  P()->frames[i].buffer = buffer.handle;
}

void Preload() {
  while (P()->nextLoad < P()->frameCount && QPXMEMTmp::Memfree() > kPreloadReserve) {
    const dword i = P()->nextLoad;
    // The loop condition has just shown more free memory than the reserve, so the subtraction
    // cannot wrap. With 1,500,000 bytes free, a frame of more than 451,424 bytes ends preloading.
    if (P()->frames[i].size > QPXMEMTmp::Memfree() - kPreloadReserve) break;
    LoadFrame(i);
    P()->nextLoad = i + 1;
  }
  Player* p = P();
  // The step is the number of frames per preloaded one, times 1000. With 300 frames and 100
  // preloaded it is 3000: one call in three lives off the queue and the other two read a frame
  // each, so the queue lasts to the end. With nothing preloaded it is 0, and each call reads its
  // own frame.
  p->step = p->nextLoad ? std::int64_t(p->totalFrames) * 1000 / p->nextLoad : 0;
  // Starts one call short of a full step, so the first FetchFrame reaches it and needs no read.
  p->accumulator = p->step - 1000;
}

// Spreads the reads of frames not preloaded over the movie: a read every
// step that the preloaded ones do not cover.
bool FetchFrame(dword& index) {
  Player* p = P();
  p->accumulator += 1000;
  // A call passes without a read only while the queue holds a frame; an empty queue forces one
  // whatever the accumulator says.
  if (p->nextShow < p->nextLoad && p->accumulator >= p->step) {
    p->accumulator -= p->step;
  } else if (p->nextLoad < p->frameCount) {
    LoadFrame(p->nextLoad);
    p = P();
    ++p->nextLoad;
  }
  if (p->nextShow >= p->nextLoad) {
    // frameCount stands for "nothing to show"; NextState then skips drawing, and true ends the
    // movie.
    index = p->frameCount;
    return true;
  }
  index = p->nextShow++;
  return p->nextShow >= p->frameCount;
}

void Release(Player* p) {
  // Only queued frames still hold a buffer, as NextState frees each one after drawing it. This has
  // to come before the frame list is released.
  for (dword i = p->nextShow; i < p->nextLoad; ++i) HAny<void>(p->frames[i].buffer).release();
  if (p->file.isValid()) {
    if (QPXDiskFile* f = p->file.ptr()) f->close();
    p->file.destroy();
  }
  // The chunks go before the list that holds their handles, and the player block goes last, since
  // all other handles are reached through it. The sound must have been stopped by then.
  for (dword i = 0; i < p->soundCount; ++i) HAny<void>(P()->sounds[i].bytes).release();
  P()->sounds.release();
  P()->frames.release();
  P()->display.release();
  g_player.release();
}

void Stop() {
  if (g_player.isValid()) {
    // The sound ends before the fade, which would otherwise run with chunks still playing.
    StopMovieSound();
    Player* p = P();
    // With no frame shown yet there is no picture to fade.
    if (p->shown && videoMemory) {
      ConvertInto(p);
      QPXVideo::FadeOut(kFadeMs, p->display, nullptr);
    }
  }
  // The callback comes last and the player is not touched after it, so the callback may call
  // Deinit. Stop itself releases nothing.
  if (g_player.isValid() && P()->callback) P()->callback(0);
}

}  // namespace

sbyte QPXAVI::Init(const char* name, QPXAVICallback callback) {
  Deinit();  // one player at a time
  if (!name) name = "";
  QPXDiskFile* file = new QPXDiskFile;
  if (!file || !file->open(name, QPX_FILE_READ)) {
    delete file;
    ErrorStreamLine("ERROR: File not found, AVI-File: '" + std::string(name) + "'.\n");
    return 0;
  }
  // From here on the handle owns the file, and each failure goes through fail.
  HClass<QPXDiskFile> held = HClass<QPXDiskFile>::adopt(file);
  // Once the player block exists it holds the file too, so Release closes it; before that the file
  // is closed here. An empty reason means that the message is already out.
  auto fail = [&](const std::string& why) -> sbyte {
    if (!why.empty()) ErrorLine(why);
    if (g_player.isValid()) {
      Release(P());
    } else {
      held->close();
      held.destroy();
    }
    return 0;
  };
  FileSource src(held.ptr());
  std::uint8_t riff[12];
  if (src.readAt(0, riff, 12) != 12 || Le32(riff) != Fourcc("RIFF") || Le32(riff + 8) != Fourcc("AVI "))
    return fail("ERROR: '" + std::string(name) + "' is not an AVI-File.\n");
  // File positions are signed 32-bit values, so larger offsets could not be reached.
  if (src.size() > 0x7FFFFFFF) return fail("ERROR: '" + std::string(name) + "' is larger than 2 GB.\n");

  PcaStamp stamp;
  stamp.movieSize = dword(src.size());
  qpx::pc::dos::FileTime(held->stream, &stamp.movieTime);
  // The index goes beside the movie, also when the search path found it.
  std::string where = name;
  if (!qpx::pc::dos::Exists(name)) {
    char found[260];
    if (QPXSystem::SearchPath(found, name)) where = found;
  }
  const std::string index = IndexName(where);

  g_player.resize(sizeof(Player));
  {
    Player* p = P();
    std::memset(static_cast<void*>(p), 0, sizeof(Player));
    p->file = held;
    // Assigned after the memset, so that each handle is empty in its own terms and not just zero
    // bytes.
    p->frames = HSimple<FrameRec>();
    p->sounds = HSimple<SoundRec>();
    p->display = HSimple<unsigned char>();
    p->callback = callback;
    std::strncpy(p->name, name, kNameMax);
    p->gamma = ReadGamma();
    p->msPerFrame = 100;
  }
  QPXMem::SetPtrData(P(), "QPXAVIFile");
  // Allocated into a local and stored through a fresh P(), since the allocation may move the
  // player.
  HSimple<unsigned char> display;
  display.resize(QPXVideo::kPaletteBytes);
  P()->display = display;
  qpx::pc::QueryPerformanceFrequency(&P()->frequency);
  qpx::pc::QueryPerformanceCounter(&P()->startCount);

  if (!ReadIndex(index, stamp, name)) {
    // The lists of a stale index read half-way go; the walk starts afresh.
    for (dword i = 0; i < P()->soundCount; ++i) HAny<void>(P()->sounds[i].bytes).release();
    P()->sounds.release();
    P()->frames.release();
    P()->soundCount = P()->frameCount = 0;

    MovieHeader h;
    CountWalk count(h);
    // This walk only counts and checks; lists and sound are allocated after it has passed.
    const WalkResult r = Walk(src, h, count);
    if (r.error == WalkError::kCompression) {
      ErrorStreamLine("ERROR: The compression method: '" + CompressionName(h.video.compression) +
                      "' is NOT implemented!\n");
      return fail("");
    }
    if (r.error != WalkError::kNone)
      return fail("ERROR: '" + std::string(name) + "' is damaged: " + WalkErrorText(r.error) + " (at byte " +
                  std::to_string(r.offset) + ").\n");
    // FitsInMemory has printed its own message when it returns false.
    if (!FitsInMemory(count.c, name)) return fail("");
    AllocateLists(count.c);
    {
      Player* p = P();
      p->width = h.video.width, p->height = h.video.height;
      p->bitCount = h.video.bitCount, p->colourCount = h.video.colourCount;
      p->compression = h.video.compression;
      p->msPerFrame = h.microsecondsPerFrame / 1000;
      // The rest below a millisecond as a 2^24 fraction: 66,667 microseconds give 66 ms and 667 *
      // 2^24 / 1000 = 11,190,403. The product needs 64 bits, and the result stays below 2^24, as
      // ReadPca demands.
      p->fraction = dword(std::uint64_t(h.microsecondsPerFrame % 1000) * (1u << 24) / 1000);
      p->totalFrames = h.totalFrames;
      p->regCount = h.video.colourCount;
      for (dword i = 0; i < p->regCount; ++i)
        p->regs[i] = MakeColourReg(h.video.colours[i][2], h.video.colours[i][1], h.video.colours[i][0]);
    }
    LoadWalk load(h, src);
    // A second header takes this walk's values, so that h, which load refers to, stays unchanged.
    MovieHeader again;
    if (Walk(src, again, load).error != WalkError::kNone)
      return fail("ERROR: '" + std::string(name) + "' could not be read.\n");
    // Needs the finished lists and the converted sound, so it follows the second walk.
    WriteIndex(index, h, stamp);
  }
  {
    Player* p = P();
    p->period = p->msPerFrame;
    g_palette_changed = 1;
    g_last_sent_count = 0;
  }
  // Comes after all other allocations, because it fills what memory is left down to the reserve.
  Preload();
  Player* p = P();
  p->firstFrame = 1;
  p->shown = 0;
  p->nextFrameTime = 0;
  return sbyte(0xFF);
}

sbyte QPXAVI::NextState() {
  // No player counts as the end of the movie, so Events returns 0 and stops asking.
  if (!g_player.isValid()) return 1;
  Player* p = P();
  if (p->compression != kCompressionRle8) {
    char message[64];
    std::snprintf(message, sizeof message, "avi.compression = x%x.\n\n", p->compression);
    QPXError::Report(QPX_ERR_NOT_IMPLEMENTED, message, __LINE__, __FILE__);
    return 0;
  }
  std::int64_t now = 0;
  qpx::pc::QueryPerformanceCounter(&now);
  const std::int64_t elapsed = p->frequency > 0 ? (now - p->startCount) * 1000 / p->frequency : 0;
  // Most of the work below, sound included, happens only when a frame is due; otherwise the call
  // ends here.
  if (elapsed < std::int64_t(p->nextFrameTime)) return 0;
  // Moves on by one period, not to the present time, so a late movie catches up frame by frame and
  // drops none. With a period of 66, a frame shown at 200 ms that was due at 66 leaves the next
  // one due at 132, at once.
  p->nextFrameTime += p->period;
  dword index = 0;
  const bool last = FetchFrame(index);
  p = P();

  if (p->firstFrame) {
    // The first frame sends no palette here; the fade-in below brings the colours up after the
    // picture is decoded.
    clrScreen(1);
  } else if (g_palette_changed || g_last_sent_count != p->regCount ||
             std::memcmp(g_last_sent, p->regs, sizeof(ColourReg) * p->regCount) != 0) {
    // g_last_sent_count is still 0 after the first frame, so a movie with colours sends them once
    // more with the second; after that only a change does.
    std::memcpy(g_last_sent, p->regs, sizeof(ColourReg) * p->regCount);
    g_last_sent_count = p->regCount;
    g_palette_changed = 0;
    ConvertInto(p);
    if (::setPalette) ::setPalette(0, 256, p->display.ptr());
  }

  if (index < p->frameCount) {
    const FrameRec r = p->frames[index];
    // An empty frame has no buffer and draws nothing.
    if (r.buffer != QPX_NULL_HANDLE && videoMemory) {
      const Rle8Target t{videoMemory, std::size_t(scrWidth), scrWidth, scrHeight};
      DecodeRle8(static_cast<const std::uint8_t*>(QPXMemHandles::GetPtr(r.buffer)), r.size, p->width,
                 p->height, t);
    }
    // Freed at once, which makes room for the frames still to be read. The null handle below keeps
    // the record from naming a block that is gone.
    HAny<void>(r.buffer).release();
    P()->frames[index].buffer = QPX_NULL_HANDLE;
    P()->shown = 1;
  }

  p = P();
  if (p->firstFrame) {
    p->firstFrame = 0;
    g_palette_changed = 0;
    ConvertInto(p);
    if (videoMemory) QPXVideo::FadeIn(kFadeMs, p->display, nullptr);
    // The player is used again right after this call, so the callback must not end it.
    if (P()->callback) P()->callback(-1);
    // The clock starts anew, so the time spent on loading, fading and the callback does not count.
    // nextFrameTime is already one period, so the second frame comes one period after this point.
    qpx::pc::QueryPerformanceCounter(&P()->startCount);
  }

  p = P();
  if (p->nextSound < p->soundCount) {
    // At most one chunk starts per call, and only the next one in the list is looked at. elapsed
    // is the time measured at the top of the call.
    const SoundRec s = p->sounds[p->nextSound];
    if (elapsed >= std::int64_t(s.start_ms)) {
      PlayMovieSound(HSimple<unsigned char>(s.bytes), s.size);
      ++P()->nextSound;
    }
  }
  return last ? 1 : 0;
}

sbyte QPXAVI::Events(unsigned code, unsigned, unsigned) {
  // In the first group only codes with bit 0 clear stop the movie: 0x10010 does, 0x10011 does not.
  if ((code >> 16 == 1 && !(code & 1)) || code == 0x20002 || code == 0x20004) {
    Stop();
    return 0;
  }
  if (code == kFrameEvent) {
    // Also non-zero when no player exists; Stop then does nothing.
    if (NextState()) {
      Stop();
      return 0;
    }
  }
  return sbyte(0xFF);
}

void QPXAVI::Deinit() {
  // Makes a second call harmless, and lets Init call this whether or not a movie is open.
  if (!g_player.isValid()) return;
  // The kit may still be reading a chunk: stop it before the bytes go.
  if (P()->soundCount) StopMovieSound();
  // Ends the movie without a fade and without the callback; those belong to Stop.
  Release(P());
}
