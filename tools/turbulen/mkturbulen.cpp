// mkturbulen [--seed N] [OUTPUT]: writes the perturbation table that
// Mathqv9m's enablePerturbation loads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "turbulence.h"

namespace {

constexpr const char* kUsage =
    "Usage: mkturbulen [--seed N] [OUTPUT]\n"
    "\n"
    "Writes OUTPUT (default \"turbulen.bin\"): exactly 524,288 bytes, a 1024 x 512\n"
    "field of 8-bit values stored row by row (1024 bytes a row, row 0 first).\n"
    "The field is smooth fractal value noise (six octaves, lattice cells of 128\n"
    "down to 4 pixels) stretched over 0..255, and it tiles: column 1023 runs on\n"
    "into column 0 and row 511 into row 0. Mathqv9m's enablePerturbation loads\n"
    "these bytes unchanged into iPerturbationTable; what they perturb is the\n"
    "game's choice.\n"
    "\n"
    "  --seed N    noise seed, a decimal (or 0x-prefixed hex) number from 0 to\n"
    "              2^64-1; the same seed always gives the same file (default 0)\n"
    "  -h, --help  show this text\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "mkturbulen: %s\nTry 'mkturbulen --help'.\n", message.c_str());
  return 2;
}

bool ParseSeed(const char* text, std::uint64_t* seed) {
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno == ERANGE || *end != '\0') return false;
  *seed = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 0;
  const char* output = nullptr;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--seed" || arg.rfind("--seed=", 0) == 0)) {
      const char* value = nullptr;
      if (arg == "--seed") {
        if (i + 1 >= argc) return Fail("--seed needs a number");
        value = argv[++i];
      } else {
        value = argv[i] + 7;
      }
      if (!ParseSeed(value, &seed)) return Fail(std::string("bad seed '") + value + "'");
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return Fail("unknown option '" + arg + "'");
    } else if (output) {
      return Fail("more than one output file given");
    } else {
      output = argv[i];
    }
  }
  if (!output) output = "turbulen.bin";
  if (!*output) return Fail("empty output file name");

  const std::vector<std::uint8_t> bytes = mkturbulen::MakeTurbulence(seed);
  std::FILE* f = std::fopen(output, "wb");
  if (!f) {
    std::fprintf(stderr, "mkturbulen: cannot create '%s': %s\n", output, std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  // fclose flushes the buffered tail, which is where a full disk shows.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "mkturbulen: cannot write '%s': %s\n", output,
                 std::strerror(written ? errno : write_errno));
    // No truncated table left behind; devices and the like are not ours to remove.
    std::error_code ec;
    if (std::filesystem::is_regular_file(output, ec)) std::remove(output);
    return 1;
  }
  return 0;
}
