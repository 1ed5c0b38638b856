// qpxbank: the FM synth's banks "MELODIC.BNK" and "DRUM.BNK" (format in
// platform/sos/synth.h) from a General MIDI OPL bank in the GENMIDI form
// ("#OPL_II#", 175 instruments: 128 by program, then drums for notes 35 to
// 81), read from a WAD's "GENMIDI" lump (freedoom's is under a BSD
// licence) or from a file holding the lump alone.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tool_support.h"

namespace {

// Turns a GENMIDI instrument bank into two files of 128 fixed-size entries, one for melodic
// programs and one for drum notes. main reads the whole source into memory, Lump finds the bank in
// it, and Entry rewrites the first voice of one instrument into one output entry. The length is
// checked once before the conversion loop, and Entry and the pointer arithmetic there rely on that
// check. The first error ends the run with a message and a non-zero status.
const char kHelp[] =
    "usage: qpxbank [-o DIR] GENMIDI-SOURCE\n"
    "\n"
    "Writes DIR/MELODIC.BNK and DIR/DRUM.BNK, the FM instrument banks of the\n"
    "sound kit, from a GENMIDI bank: a WAD file (IWAD or PWAD) holding a\n"
    "\"GENMIDI\" lump, or the lump itself (\"#OPL_II#\"). Files are written\n"
    "beside and renamed into place.\n";

constexpr std::size_t kInstrumentBytes = 36;
constexpr std::size_t kInstruments = 175;
constexpr std::size_t kEntryBytes = 16;

// The caller must make sure that four bytes exist at `at`. Going through uint8_t prevents sign
// extension of bytes above 127.
std::uint32_t Le32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

// The GENMIDI lump inside a WAD, or the file itself; empty when neither.
std::string Lump(const std::string& file, std::string* why) {
  if (file.compare(0, 8, "#OPL_II#") == 0) return file;
  if (file.size() < 12 || (file.compare(0, 4, "IWAD") != 0 && file.compare(0, 4, "PWAD") != 0)) {
    *why = "neither a WAD file nor a GENMIDI lump";
    return {};
  }
  // Held in 64 bits so that the sums in the bounds checks cannot wrap: both fields can be close to
  // 2^32.
  const std::uint64_t count = Le32(file, 4), table = Le32(file, 8);
  if (table + count * 16 > file.size()) {
    *why = "the WAD's directory runs past its end";
    return {};
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t e = std::size_t(table + i * 16);
    // A directory name may fill all 8 bytes without a terminator; the ninth byte supplies it for
    // strcmp.
    char name[9] = {};
    std::memcpy(name, file.data() + e + 8, 8);
    if (std::strcmp(name, "GENMIDI") != 0) continue;
    const std::uint64_t pos = Le32(file, e), size = Le32(file, e + 4);
    if (pos + size > file.size()) {
      *why = "the GENMIDI lump runs past the WAD's end";
      return {};
    }
    return file.substr(std::size_t(pos), std::size_t(size));
  }
  *why = "the WAD has no GENMIDI lump";
  return {};
}

// One instrument's first voice as a bank entry.
void Entry(const unsigned char* in, unsigned char* out, bool drum) {
  const std::uint16_t flags = std::uint16_t(in[0] | in[1] << 8);
  const unsigned char* v = in + 4;
  const unsigned char* mod = v;
  const unsigned char* car = v + 7;
  out[0] = mod[0];
  // Two source bytes share one output byte, so they must use different bits, as key scaling and
  // level do in an OPL register.
  out[1] = std::uint8_t(mod[4] | mod[5]);
  out[2] = mod[1];
  out[3] = mod[2];
  out[4] = mod[3];
  out[5] = car[0];
  out[6] = std::uint8_t(car[4] | car[5]);
  out[7] = car[1];
  out[8] = car[2];
  out[9] = car[3];
  out[10] = v[6];
  // Signed little-endian: bytes F4 FF give -12. The clamp is needed because the entry has one byte
  // for the offset, so 300 becomes 127.
  int offset = std::int16_t(v[14] | v[15] << 8);
  if (offset < -128) offset = -128;
  if (offset > 127) offset = 127;
  out[11] = std::uint8_t(std::int8_t(offset));
  out[12] = in[3];
  out[13] = (flags & 1) || drum ? 1 : 0;
  // Byte 13 is 1 for every drum, flag or not. When the source lacks the flag, its in[3] is not
  // used and 60 takes its place.
  if (drum && !(flags & 1)) out[12] = 60;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::string error;
  if (qpx::tool::WriteWholeFile(path.string(), bytes.data(), bytes.size(), &error)) return true;
  std::fprintf(stderr, "qpxbank: %s\n", error.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".", source;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::fputs(qpx::tool::kExitStatusHelp, stdout);
      return 0;
    } else if (a == "-o" && i + 1 < argc) {
      dir = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "qpxbank: unknown option %s\n(qpxbank --help tells more)\n", a.c_str());
      return 2;
    } else if (source.empty()) {
      source = a;
    } else {
      std::fprintf(stderr, "qpxbank: one source only\n");
      return 2;
    }
  }
  if (source.empty()) {
    std::fprintf(stderr, "qpxbank: a GENMIDI source is needed\n(qpxbank --help tells more)\n");
    return 2;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qpxbank: %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  std::stringstream all;
  all << in.rdbuf();
  std::string why;
  const std::string lump = Lump(all.str(), &why);
  if (lump.empty()) {
    std::fprintf(stderr, "qpxbank: %s: %s\n", source.c_str(), why.c_str());
    return 1;
  }
  // A lump found in a WAD was matched by name alone, so the signature is checked here too. At
  // least 8 + 175 * 36 = 6308 bytes are needed; more is accepted.
  if (lump.size() < 8 + kInstruments * kInstrumentBytes || lump.compare(0, 8, "#OPL_II#") != 0) {
    std::fprintf(stderr, "qpxbank: %s: the GENMIDI bank is cut short or damaged\n", source.c_str());
    return 1;
  }
  const auto* ins = reinterpret_cast<const unsigned char*>(lump.data() + 8);
  for (int kind = 0; kind < 2; ++kind) {
    // 16 + 128 * 16 = 2064 bytes, zero-filled, so header and entry bytes that are not set below
    // are 0, among them the last two of each entry.
    std::string bank(16 + 128 * kEntryBytes, '\0');
    std::memcpy(bank.data(), "QPXOPLBK", 8);
    bank[8] = kind == 0 ? 'M' : 'D';
    bank[9] = 1;
    bank[10] = char(128);
    auto* out = reinterpret_cast<unsigned char*>(bank.data() + 16);
    for (int n = 0; n < 128; ++n) {
      unsigned char* e = out + n * kEntryBytes;
      if (kind == 0) {
        Entry(ins + n * kInstrumentBytes, e, false);
      } else if (n >= 35 && n <= 81) {
        // Drums follow the 128 melodic instruments: note 35 is instrument 128 and note 81 is 174,
        // the last.
        Entry(ins + (128 + n - 35) * kInstrumentBytes, e, true);
      } else {
        e[13] = 2;  // no drum on this note
      }
    }
    if (!WriteFile(std::filesystem::path(dir) / (kind == 0 ? "MELODIC.BNK" : "DRUM.BNK"), bank)) return 1;
  }
  return 0;
}
