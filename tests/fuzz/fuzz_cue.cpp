// The cue-sheet parser and the disc layout on arbitrary text. Crashes, hangs
// and reads outside buffers are failures, and so is a layout that places a
// frame outside its file or past the longest disc.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/cdrom/cue.h"
#include "platform/cdrom/redbook.h"

namespace cd = qpx::pc::cdrom;

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cue invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cd::CueSheet sheet;
  std::string error;
  if (!cd::ParseCue(text, &sheet, &error)) {
    Check(!error.empty(), "a refusal without a reason");
    return 0;
  }
  // File lengths from the text itself, so the fuzzer can steer them.
  std::vector<std::uint64_t> lengths;
  for (std::size_t i = 0; i < sheet.files.size(); ++i) {
    std::uint64_t h = 1469598103934665603ull ^ i;
    for (char c : sheet.files[i].name) h = (h ^ std::uint8_t(c)) * 1099511628211ull;
    lengths.push_back(h % (std::uint64_t(2352) * 20000));
  }
  cd::DiscLayout layout;
  if (!cd::LayoutCue(sheet, lengths, &layout, &error)) return 0;
  Check(layout.tracks.size() == sheet.tracks.size(), "a track lost");
  Check(layout.leadout <= cd::kMaxDiscFrames, "longer than a disc");
  std::int32_t at = 0;
  for (const cd::Extent& e : layout.extents) {
    Check(e.lba == at && e.frames > 0, "extents not contiguous");
    at += e.frames;
    if (e.file < 0) continue;
    const bool decoded = sheet.files[std::size_t(e.file)].type == cd::FileType::kDecoded;
    const std::uint64_t unit = decoded ? cd::kSamplesPerFrame : std::uint64_t(cd::SectorSize(e.mode));
    Check(e.offset + std::uint64_t(e.frames - 1) * unit < lengths[std::size_t(e.file)],
          "a frame past the end of its file");
  }
  Check(at == layout.leadout, "lead-out not at the end");
  for (std::size_t i = 0; i < layout.tracks.size(); ++i) {
    Check(layout.tracks[i].start >= 0 && layout.tracks[i].start < layout.leadout, "track start outside");
    if (i) Check(layout.tracks[i].start > layout.tracks[i - 1].start, "tracks not in order");
  }
  return 0;
}
