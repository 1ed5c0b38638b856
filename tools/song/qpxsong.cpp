// qpxsong: Standard MIDI Files (format 0 and 1) to the engine's songs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "convert.h"
#include "tool_support.h"

namespace {

// Command-line front end around Convert: it parses options into a ConvertOptions, reads the whole
// input into memory, converts it, serialises the song and writes the result in one go. Number and
// Ids validate option values, and a bad value ends the run with status 2 before a file is opened.
// Writing starts after conversion and serialisation have both finished, so a damaged input leaves
// the output untouched. Warnings go to the standard error and do not change the exit status.
const char kHelp[] =
    "usage: qpxsong [OPTIONS] INPUT.MID OUTPUT\n"
    "\n"
    "Converts a Standard MIDI File (format 0 or 1) into a song for QPXMusic\n"
    "(\"HMIMIDIP013195\" blocks): tempo changes are folded into one fixed tick\n"
    "rate, track 0 is a conductor and every MIDI channel gets a track of its\n"
    "own, with a device list saying which MIDI drivers play it.\n"
    "\n"
    "Loops and branches of the source become branch records:\n"
    "  marker (or text) \"loopStart\" ... \"loopEnd\"   a global loop\n"
    "  controllers 109 v + 110 n ... 111 v           a global loop v, n passes\n"
    "  controllers 115 v + 116 n ... 117 v           a local loop of one channel\n"
    "  controller 113 v ... 114 v                    a global branch to the 113\n"
    "  controller 120 v ... 121 v                    a local branch to the 120\n"
    "\n"
    "  --rate N             ticks a second, 1-1000 (default: the file's own when\n"
    "                       it has one fitting tempo, else 120)\n"
    "  --devices ID,...     device ids of every track, up to 5 (default\n"
    "                       0xA000,0xA002: General MIDI and FM drivers)\n"
    "  --channel-devices C=ID,...\n"
    "                       the device list of channel C (1-16) alone\n"
    "  --loops N            passes of a \"loopStart\" loop: 2-254, or 'endless'\n"
    "                       (default)\n"
    "  --help               this text\n"
    "\n"
    "OUTPUT is written beside and renamed into place; \"-\" is the standard\n"
    "output.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "qpxsong: %s\n(qpxsong --help tells more)\n", message.c_str());
  return 2;
}

bool Number(const std::string& text, unsigned long lo, unsigned long hi, std::uint32_t* out) {
  // strtoul accepts a minus sign and wraps the value round, so a leading one is refused up front.
  if (text.empty() || text[0] == '-') return false;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes 0xA000 as hexadecimal, 120 as decimal and a leading 0 as octal: 010 is 8.
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end || errno || v < lo || v > hi) return false;
  *out = std::uint32_t(v);
  return true;
}

bool Ids(const std::string& text, std::vector<std::uint32_t>* ids) {
  std::stringstream in(text);
  std::string one;
  ids->clear();
  while (std::getline(in, one, ',')) {
    std::uint32_t v;
    // The size is tested before the push, so a sixth id fails. An empty item, as in 1,,2, fails in
    // Number.
    if (!Number(one, 0, 0xFFFFFFFFul, &v) || ids->size() == 5) return false;
    ids->push_back(v);
  }
  return !ids->empty();
}

}  // namespace

int main(int argc, char** argv) {
  qpx::song::ConvertOptions options;
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference: taking a value also steps the loop past it.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::fputs(qpx::tool::kExitStatusHelp, stdout);
      return 0;
    } else if (a == "--rate") {
      if (!value(&v) || !Number(v, 1, 1000, &options.rate)) return Usage("--rate wants 1 to 1000");
    } else if (a == "--devices") {
      std::vector<std::uint32_t> ids;
      if (!value(&v) || !Ids(v, &ids)) return Usage("--devices wants up to 5 ids, like 0xA000,0xA002");
      // Overwrites all five slots, so a shorter list does not keep the default 0xA002 behind it.
      for (std::size_t k = 0; k < 5; ++k) options.devices[k] = k < ids.size() ? ids[k] : 0;
    } else if (a == "--channel-devices") {
      std::vector<std::uint32_t> ids;
      std::uint32_t ch = 0;
      // A missing value and a missing = both end as npos, so the substr calls below run only with
      // a real split: 10=0xA002 gives channel 10 and one id.
      const std::size_t eq = value(&v) ? v.find('=') : std::string::npos;
      if (eq == std::string::npos || !Number(v.substr(0, eq), 1, 16, &ch) || !Ids(v.substr(eq + 1), &ids))
        return Usage("--channel-devices wants C=ID,... with C from 1 to 16");
      options.channel_devices[int(ch)] = ids;
    } else if (a == "--loops") {
      std::uint32_t n = 0;
      if (!value(&v)) return Usage("--loops wants a number or 'endless'");
      // 255 is the value for endless, which is why counts stop at 254.
      if (v == "endless") options.loop_count = 255;
      else if (Number(v, 2, 254, &n)) options.loop_count = std::uint8_t(n);
      else return Usage("--loops wants 2 to 254 or 'endless'");
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Usage("unknown option " + a);
    } else if (input.empty()) {
      input = a;
    } else if (output.empty()) {
      output = a;
    } else {
      return Usage("one input and one output");
    }
  }
  // Under this name it passes through the ordinary write path, and the /dev/ test below sends the
  // summary to the standard error, away from the song data.
  if (output == "-") output = "/dev/stdout";
  if (input.empty() || output.empty()) return Usage("an input MIDI file and an output song are needed");

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qpxsong: %s: %s\n", input.c_str(), std::strerror(errno));
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  const qpx::song::ConvertResult r = qpx::song::Convert(bytes.str(), options);
  if (!r.ok) {
    std::fprintf(stderr, "qpxsong: %s: %s\n", input.c_str(), r.error.c_str());
    return 1;
  }
  for (const std::string& w : r.warnings) std::fprintf(stderr, "qpxsong: %s: %s\n", input.c_str(), w.c_str());
  const std::string song = qpx::song::Write(r.song);

  // Beside, then renamed over: never a half-written song.
  std::string error;
  if (!qpx::tool::WriteWholeFile(output, song.data(), song.size(), &error)) {
    std::fprintf(stderr, "qpxsong: %s\n", error.c_str());
    return qpx::tool::kFailed;
  }
  // Onto a pipe or the terminal the summary goes to the standard error.
  std::FILE* say = output.rfind("/dev/", 0) == 0 ? stderr : stdout;
  // The rate cannot be 0 here, because a successful Convert gives one from 1 to 1000: 4800 ticks
  // at 120 a second print 40.0 s.
  std::fprintf(say, "%s: %zu tracks, %u ticks a second, %u ticks (%.1f s)\n", output.c_str(), r.song.tracks.size(),
              r.rate, r.ticks, double(r.ticks) / r.rate);
  return 0;
}
