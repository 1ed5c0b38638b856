// qpxsnd: turns sound files into the engine's ".RAW" samples (8-bit unsigned
// mono, 11,025 samples a second) and writes the sound sections of "oxa.ini".
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_support.h"
#include "convert.h"
#include "mem_qv9m.h"

namespace fs = std::filesystem;

namespace {

// These match the exit statuses promised at the end of kHelp.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kHelp[] =
    "usage: qpxsnd [-o DIR] [--ini FILE [--section NAME]] SOUND...\n"
    "\n"
    "Turns each sound file (WAV, FLAC, OGG and whatever else libsndfile reads)\n"
    "into DIR/NAME.RAW: 8-bit unsigned mono at 11,025 samples a second, the\n"
    "engine's sample format (stereo is mixed down, other rates resampled).\n"
    "\n"
    "SOUND is FILE[,OPTION=VALUE...] with the options\n"
    "  name=NAME        the sound's name (default: the file name without its\n"
    "                   extension); at most 10 letters, digits, '_' or '-'\n"
    "  loopcount=N      repeats after the first pass: 0 (once), 1 ... 65534, or\n"
    "                   'endless'\n"
    "  looppoint=P      where the repeated section begins, and its length\n"
    "  looplength=L     (0: the whole sample repeats); sample bytes, or\n"
    "                   seconds with an 's' (0.25s)\n"
    "  volume=V         0 to 32767 (default 32767)\n"
    "\n"
    "  -o DIR           where the .RAW files go (default: the current directory)\n"
    "  --ini FILE       write the sound list into FILE (an \"oxa.ini\"): keys\n"
    "                   \"sounds\" and \"sound1\", \"sound2\", ... in section\n"
    "                   --section (default System), and a section per sound with\n"
    "                   \"sample\", \"looppoint\", \"looplength\", \"loopcount\" and\n"
    "                   \"volume\". Other keys of FILE are kept.\n"
    "  --help           this text\n"
    "\n"
    "\n"
    "example:\n"
    "  qpxsnd -o snd --ini oxa.ini --section GAME shot.wav hum.ogg,loopcount=endless\n"
    "\n"
    "Pack DIR into a library image under /CDDATA/SOUNDS (ufstool) for QPXSound.\n"
    "Exit status: 0 done, 1 failed (messages say why), 2 wrong usage.\n";

// One SOUND argument after parsing. The loop fields stay text: first as the user typed them, then,
// once the sample's size is known, as plain byte counts ready for the ini file.
struct Sound {
  std::string file;
  std::string name;
  long loop_count = 0;
  std::string loop_point = "0", loop_length = "0";
  long volume = 0x7FFF;
};

// Returns the exit status, so main can report and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "qpxsnd: %s\n(qpxsnd --help tells more)\n", message.c_str());
  return kUsage;
}

// Accepts a decimal number from lo to hi with nothing after it; *out is untouched on failure.
// errno is cleared first because strtol sets it on overflow but does not reset it on success.
bool ParseLong(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Bytes at 11,025 Hz, from "N" or "Xs".
bool ParsePosition(const std::string& s, long* out) {
  if (!s.empty() && s.back() == 's') {
    errno = 0;
    char* end = nullptr;
    const double sec = std::strtod(s.c_str(), &end);
    // The number has to stop exactly at the final 's'. Writing the test as !(sec >= 0) also turns
    // away NaN, and the limit of an hour keeps the result at or below 39,690,000 bytes. For
    // example, 0.25s is 2756.25 samples and rounds to 2756.
    if (end != s.c_str() + s.size() - 1 || errno == ERANGE || !(sec >= 0) || sec > 3600) return false;
    *out = std::lround(sec * qpxsnd::kRate);
    return true;
  }
  return ParseLong(s, 0, 0x7FFFFFFF, out);
}

// The name becomes a file name, an ini section and an ini value, so this character set keeps out
// path separators, brackets and line breaks.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 10) return false;
  // Read as unsigned char because isalnum is undefined for negative values other than EOF.
  for (unsigned char c : n)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

// Splits at commas, the first of which ends the file name, so a path containing a comma cannot be
// given. "hum.ogg,loopcount=endless" yields file "hum.ogg", name "hum" and loop_count 65535. A
// repeated option overrides the earlier one.
bool ParseSound(const std::string& text, Sound* s, std::string* why) {
  std::size_t at = text.find(',');
  s->file = text.substr(0, at);
  if (s->file.empty()) {
    *why = "a SOUND needs a file name: " + text;
    return false;
  }
  s->name = fs::path(s->file).stem().string();
  while (at != std::string::npos) {
    const std::size_t next = text.find(',', at + 1);
    const std::string opt = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next;
    const std::size_t eq = opt.find('=');
    const std::string key = opt.substr(0, eq);
    // An option without '=' gets an empty value, which the number parsers and ValidName then
    // refuse.
    const std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
    long v = 0;
    if (key == "name") {
      s->name = value;
    } else if (key == "loopcount") {
      // 0xFFFF is kept for 'endless', which is why a number may go no higher than 65534. The error
      // returns here use the comma operator: they store the message, then yield false.
      if (value == "endless") s->loop_count = 0xFFFF;
      else if (ParseLong(value, 0, 0xFFFE, &v)) s->loop_count = v;
      else return *why = "loopcount wants 0 to 65534 or 'endless': " + opt, false;
    } else if (key == "looppoint" || key == "looplength") {
      // The value is parsed only to check it and is stored as text; main converts it again after
      // decoding.
      if (!ParsePosition(value, &v)) return *why = key + " wants bytes or seconds (0.5s): " + opt, false;
      (key == "looppoint" ? s->loop_point : s->loop_length) = value;
    } else if (key == "volume") {
      if (!ParseLong(value, 0, 0x7FFF, &v)) return *why = "volume wants 0 to 32767: " + opt, false;
      s->volume = v;
    } else {
      return *why = "unknown option '" + key + "' in " + text, false;
    }
  }
  // Checked after the options, so name= can rescue a file whose own name is too long or has other
  // characters.
  if (!ValidName(s->name)) {
    *why = "'" + s->name + "' cannot name a sound (at most 10 letters, digits, '_' or '-'); give name=NAME";
    return false;
  }
  return true;
}

bool WriteKey(const std::string& section, const std::string& key, const std::string& value,
              const std::string& ini) {
  return QPXSystem::WriteRegistryString(section.c_str(), key.c_str(), value.c_str(), ini.c_str()) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  qpx::tool::StartEngineConsole("qpxsnd");  // the standard output: the tool's lines only
  std::string out_dir = ".";
  std::string ini;
  std::string section = "System";
  std::vector<Sound> sounds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, qpx::tool::Out());
      return 0;
    }
    if (a == "-o" || a == "--ini" || a == "--section") {
      if (i + 1 >= argc) return Usage(a + " needs a value");
      (a == "-o" ? out_dir : a == "--ini" ? ini : section) = argv[++i];
      continue;
    }
    // A lone "-" is not taken as an option and goes on to ParseSound.
    if (a.size() > 1 && a[0] == '-') return Usage("unknown option " + a);
    Sound s;
    std::string why;
    if (!ParseSound(a, &s, &why)) return Usage(why);
    // Two sounds with one name would overwrite each other's .RAW file and ini section.
    for (const Sound& other : sounds)
      if (other.name == s.name) return Usage("two sounds named '" + s.name + "'");
    sounds.push_back(s);
  }
  if (sounds.empty()) return Usage("no SOUND given");
  // A bracket or line break would corrupt the section header in the ini file.
  if (section.empty() || section.find_first_of("[]\r\n") != std::string::npos)
    return Usage("--section wants a plain section name");
  std::error_code ec;
  if (!fs::is_directory(out_dir, ec)) {
    std::fprintf(stderr, "qpxsnd: %s is not a directory\n", out_dir.c_str());
    return kFailed;
  }
  // Stops at the first failure; .RAW files already written stay, but the ini file has not been
  // touched yet.
  for (Sound& s : sounds) {
    std::vector<float> mono;
    std::string error;
    if (!qpxsnd::ReadMono(s.file, &mono, &error)) {
      std::fprintf(stderr, "qpxsnd: %s\n", error.c_str());
      return kFailed;
    }
    const std::vector<std::uint8_t> bytes = qpxsnd::ToUnsigned8(mono);
    long point = 0, length = 0;
    // The results need no check: ParseSound accepted the same text, and the defaults "0" parse
    // too.
    ParsePosition(s.loop_point, &point);
    ParsePosition(s.loop_length, &length);
    // ReadMono never succeeds with an empty sample, so the default point 0 gets through.
    if (std::size_t(point) >= bytes.size() && (length || point)) {
      std::fprintf(stderr, "qpxsnd: %s: the loop point %ld is past the sample's %zu bytes\n",
                   s.file.c_str(), point, bytes.size());
      return kFailed;
    }
    // A section running past the end is cut to fit: with 1,000 bytes, point 600 and length 500,
    // the length becomes 400. A length of 0 stays 0 and keeps its meaning of the whole sample.
    if (std::size_t(point + length) > bytes.size()) length = long(bytes.size()) - point;
    // From here both are byte counts, so a position given in seconds reaches the ini file as a
    // plain number.
    s.loop_point = std::to_string(point);
    s.loop_length = std::to_string(length);
    const std::string raw = (fs::path(out_dir) / (s.name + ".RAW")).string();
    if (!qpxsnd::WriteWhole(raw, bytes.data(), bytes.size(), &error)) {
      std::fprintf(stderr, "qpxsnd: %s\n", error.c_str());
      return kFailed;
    }
    std::fprintf(qpx::tool::Out(), "%s: %zu bytes (%.2f s)\n", raw.c_str(), bytes.size(), double(bytes.size()) / qpxsnd::kRate);
  }
  if (ini.empty()) return 0;
  QPXSystem::InitSystem("qpxsnd");
  bool ok = WriteKey(section, "sounds", std::to_string(sounds.size()), ini);
  // Keys count from sound1. The first failed write ends the loop and leaves the earlier keys in
  // place; DeinitSystem runs either way.
  for (std::size_t i = 0; ok && i < sounds.size(); ++i) {
    const Sound& s = sounds[i];
    ok = WriteKey(section, "sound" + std::to_string(i + 1), s.name, ini) &&
         WriteKey(s.name, "sample", s.name + ".RAW", ini) &&
         WriteKey(s.name, "looppoint", s.loop_point, ini) &&
         WriteKey(s.name, "looplength", s.loop_length, ini) &&
         WriteKey(s.name, "loopcount", std::to_string(s.loop_count), ini) &&
         WriteKey(s.name, "volume", std::to_string(s.volume), ini);
  }
  QPXSystem::DeinitSystem();
  if (!ok) {
    std::fprintf(stderr, "qpxsnd: %s could not be written\n", ini.c_str());
    return kFailed;
  }
  std::fprintf(qpx::tool::Out(), "%s: %zu sounds listed in [%s]\n", ini.c_str(), sounds.size(), section.c_str());
  return 0;
}
