// mkturbulen [--seed N] [OUTPUT]: writes the perturbation table that
// Mathqv9m's enablePerturbation loads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool_support.h"
#include "turbulence.h"

namespace {

// Printed on standard output by --help, followed by the shared exit status text.
constexpr const char* kUsage =
    "usage: mkturbulen [--seed N] [OUTPUT]\n"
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
    "  -h, --help  show this text\n"
    "\n"
    "example:\n"
    "  mkturbulen --seed 7 data/turbulen.bin\n"
    "\n"
    "The file is written whole or not at all.\n";

// Prints to standard error and hands back the usage status for main to return.
int Usage(const std::string& message) {
  std::fprintf(stderr, "mkturbulen: %s\n(mkturbulen --help tells how to use it)\n", message.c_str());
  return qpx::tool::kUsage;
}

bool ParseSeed(const char* text, std::uint64_t* seed) {
  // strtoull would accept a minus sign and wrap the value, turning -1 into 2^64-1, so signs are
  // refused before the call. Empty text is refused here too, as strtoull would report it as 0.
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // Rejects numbers above 64 bits and trailing characters such as the "x" in "7x"; *seed is then
  // left alone.
  if (errno == ERANGE || *end != '\0') return false;
  *seed = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 0;
  const char* output = nullptr;
  // Set by "--", after which every argument counts as an output name, so a file called "-x" can be
  // written.
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      std::fputs(qpx::tool::kExitStatusHelp, stdout);
      return qpx::tool::kDone;
    }
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--seed" || arg.rfind("--seed=", 0) == 0)) {
      const char* value = nullptr;
      if (arg == "--seed") {
        if (i + 1 >= argc) return Usage("--seed needs a number");
        value = argv[++i];
      } else {
        // Skips the 7 characters of "--seed="; with nothing after them, ParseSeed refuses the
        // empty value. If the seed is given twice, the last one counts.
        value = argv[i] + 7;
      }
      if (!ParseSeed(value, &seed)) return Usage(std::string("bad seed '") + value + "'");
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option '" + arg + "'");
    } else if (output) {
      // Output names do not override each other as seeds do; a second one ends the run.
      return Usage("more than one output file given");
    } else {
      output = argv[i];
    }
  }
  // Only a missing argument gets the default name; one given as an empty string is an error.
  if (!output) output = "turbulen.bin";
  if (!*output) return Usage("empty output file name");

  // The table is built only after all arguments have passed, so a usage error creates no file.
  const std::vector<std::uint8_t> bytes = mkturbulen::MakeTurbulence(seed);
  std::string error;
  if (!qpx::tool::WriteWholeFile(output, bytes.data(), bytes.size(), &error)) {
    std::fprintf(stderr, "mkturbulen: %s\n", error.c_str());
    return qpx::tool::kFailed;
  }
  return qpx::tool::kDone;
}
