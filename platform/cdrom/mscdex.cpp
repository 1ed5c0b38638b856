// MSCDEX on INT 2Fh, AH = 15h, over the drives named in the settings. Other
// AH values, and everything when no CD-ROM drive is configured (MSCDEX not
// loaded), go to the previous handler of INT 2Fh.
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "cdrom/cdrom.h"
#include "cdrom/drive.h"
#include "clock/clock.h"
#include "extender/extender.h"
#include "settings.h"

namespace qpx::pc::cdrom {
namespace {

constexpr std::uint16_t kDosInvalidFunction = 1;
constexpr std::uint16_t kDosInvalidDrive = 15;
constexpr std::uint16_t kDosWriteProtected = 19;
constexpr std::uint16_t kDefaultVersion = 0x223;  // MSCDEX 2.23
constexpr std::size_t kRequestBytes = 26;         // the longest header the drives read
constexpr std::size_t kFileIdBytes = 38;          // 37 characters and a zero byte

struct Machine {
  std::shared_ptr<Drive> drives[26];
  std::vector<int> numbers;  // drive numbers in letter order
  bool version_answers = true;
  std::uint16_t version = kDefaultVersion;
};

constinit std::mutex g_lock;
constinit Machine* g_machine = nullptr;  // guarded by g_lock; never freed while in use
constinit std::mutex g_source_lock;
constinit audio::Source* g_source = nullptr;  // guarded by g_source_lock
// The stream frame just past the last one mixed; -1 before the first mix.
constinit std::atomic<std::int64_t> g_stream_end{-1};
constexpr std::int64_t kResyncFrames = 4410;  // 100 ms
constinit InterruptHandler g_previous = nullptr;
constinit void* g_previous_context = nullptr;

std::string Trim(std::string s) {
  const std::size_t a = s.find_first_not_of(" \t");
  const std::size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// "2.10" is BX = 0x210: the major number in the high byte and the two minor
// digits as the two hex digits of the low byte, the form the engine compares
// against. "0x..." gives BX as written; "none" makes 150Ch fail (carry set).
void ReadVersion(Machine* m) {
  std::string v;
  if (!GetSetting("MSCDEX_VERSION", &v)) return;
  v = Trim(v);
  if (v == "none" || v == "NONE") {
    m->version_answers = false;
    return;
  }
  char* end = nullptr;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    const unsigned long bx = std::strtoul(v.c_str() + 2, &end, 16);
    if (*end == '\0' && bx <= 0xFFFF) m->version = std::uint16_t(bx);
    return;
  }
  const unsigned long major = std::strtoul(v.c_str(), &end, 10);
  unsigned long minor = 0;
  if (*end == '.') {
    const char* digits = end + 1;
    minor = std::strtoul(digits, &end, 16);
    if (std::strlen(digits) == 1) minor <<= 4;  // "2.1" is 2.10
  }
  if (*end == '\0' && major <= 0xFF && minor <= 0xFF) m->version = std::uint16_t(major << 8 | minor);
}

Machine* LoadMachine() {
  auto* m = new Machine;
  for (int n = 0; n < 26; ++n) {
    const char key[] = {'C', 'D', 'R', 'O', 'M', '_', char('A' + n), '\0'};
    std::string value;
    if (!GetSetting(key, &value)) continue;
    std::vector<std::string> images;
    std::size_t at = 0;
    while (at <= value.size()) {
      const std::size_t semi = value.find(';', at);
      const std::string one = Trim(value.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
      if (!one.empty()) images.push_back(one);
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    if (images.empty()) continue;
    m->drives[n] = std::make_shared<Drive>(n, std::move(images));
    m->numbers.push_back(n);
  }
  ReadVersion(m);
  return m;
}

Machine* GetMachine() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_machine) g_machine = LoadMachine();
  return g_machine;
}

std::shared_ptr<Drive> DriveOf(int number) {
  if (number < 0 || number >= 26) return nullptr;
  Machine* m = GetMachine();
  std::lock_guard<std::mutex> hold(g_lock);
  return m->drives[number];
}

int NumberOf(char letter) {
  const int c = std::toupper(static_cast<unsigned char>(letter));
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

std::size_t Pull(void*, void* frames, std::size_t count) {
  auto* out = static_cast<std::int16_t*>(frames);
  std::memset(out, 0, count * 4);
  MixAudio(out, count);
  return count;
}

// The sound output's source for CD audio, opened with the first play.
void EnsureAudioSource() {
  std::lock_guard<std::mutex> hold(g_source_lock);
  if (g_source) return;
  audio::SourceConfig c;
  c.name = "cd audio";
  c.format = {44100, 2, audio::SampleType::kS16};
  c.pull = Pull;
  g_source = audio::OpenSource(c);
}

void Fail(RealModeRegs& r, std::uint16_t code) {
  r.eax = (r.eax & 0xFFFF0000u) | code;
  r.eflags |= kCarryFlag;
}
void Succeed(RealModeRegs& r) { r.eflags &= ~kCarryFlag; }
void SetBx(RealModeRegs& r, std::uint16_t v) { r.ebx = (r.ebx & 0xFFFF0000u) | v; }
std::uint32_t EsBx(const RealModeRegs& r) { return RealPtr(r.es, std::uint16_t(r.ebx)); }

void Mscdex(RealModeRegs& r, Machine* m) {
  const std::uint8_t al = std::uint8_t(r.eax);
  const int cx = int(r.ecx & 0xFFFF);
  switch (al) {
    case 0x00:  // drive letters: count and the first
      SetBx(r, std::uint16_t(m->numbers.size()));
      r.ecx = (r.ecx & 0xFFFF0000u) | std::uint16_t(m->numbers.front());
      Succeed(r);
      return;
    case 0x02:
    case 0x03:
    case 0x04: {  // copyright, abstract and bibliography file names
      auto d = DriveOf(cx);
      if (!d) return Fail(r, kDosInvalidDrive);
      std::string name;
      if (const std::uint16_t err = d->FileName(al - 2, &name)) return Fail(r, err);
      char out[kFileIdBytes] = {};
      std::memcpy(out, name.data(), std::min(name.size(), kFileIdBytes - 1));
      CopyToConventional(EsBx(r), out, kFileIdBytes);
      Succeed(r);
      return;
    }
    case 0x08: {  // absolute read: DX sectors from SI:DI to ES:BX
      auto d = DriveOf(cx);
      if (!d) return Fail(r, kDosInvalidDrive);
      const std::uint32_t lba = (r.esi & 0xFFFF) << 16 | (r.edi & 0xFFFF);
      if (const std::uint16_t err = d->ReadSectors(lba, std::uint16_t(r.edx), EsBx(r)))
        return Fail(r, err);
      Succeed(r);
      return;
    }
    case 0x09:  // absolute write: a CD is read-only
      if (!DriveOf(cx)) return Fail(r, kDosInvalidDrive);
      return Fail(r, kDosWriteProtected);
    case 0x0B:  // drive check
      SetBx(r, 0xADAD);
      r.eax = (r.eax & 0xFFFF0000u) | (DriveOf(cx) ? 0x5AD8u : 0u);
      Succeed(r);
      return;
    case 0x0C:  // version
      if (!m->version_answers) return Fail(r, kDosInvalidFunction);
      SetBx(r, m->version);
      Succeed(r);
      return;
    case 0x0D: {  // drive numbers, one byte each
      std::uint8_t list[26];
      for (std::size_t i = 0; i < m->numbers.size(); ++i) list[i] = std::uint8_t(m->numbers[i]);
      CopyToConventional(EsBx(r), list, m->numbers.size());
      Succeed(r);
      return;
    }
    case 0x10: {  // device request
      auto d = DriveOf(cx);
      std::uint8_t header[kRequestBytes];
      CopyFromConventional(header, EsBx(r), sizeof header);
      std::uint16_t status;
      if (!d) {
        status = kStatusError | kStatusDone | 0x01;  // unknown unit
        Fail(r, kDosInvalidDrive);
      } else {
        if (header[2] == 0x84 || header[2] == 0x88) EnsureAudioSource();
        status = d->Request(header, sizeof header);
        Succeed(r);
      }
      const std::uint8_t s[2] = {std::uint8_t(status), std::uint8_t(status >> 8)};
      CopyToConventional(AdvanceRealPtr(EsBx(r), 3), s, 2);
      return;
    }
    default: return Fail(r, kDosInvalidFunction);
  }
}

void Int2F(RealModeRegs& r, void*) {
  if (std::uint8_t(r.eax >> 8) == 0x15) {
    Machine* m = GetMachine();
    if (!m->numbers.empty()) return Mscdex(r, m);
  }
  if (g_previous) {
    g_previous(r, g_previous_context);
  } else {
    r.eflags |= kCarryFlag;  // nobody else answers
  }
}

__attribute__((constructor)) void InstallMscdex() {
  g_previous = SetInterruptHandler(0x2F, Int2F, nullptr, &g_previous_context);
}

}  // namespace

void ResetCdrom() {
  {
    std::lock_guard<std::mutex> hold(g_source_lock);
    if (g_source) audio::CloseSource(g_source);
    g_source = nullptr;
  }
  g_stream_end.store(-1);
  Machine* old;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    old = g_machine;
    g_machine = nullptr;
  }
  // Drives still held by a running request or file live on through their
  // shared pointers; the table itself is not reused.
  if (old)
    for (auto& d : old->drives)
      if (d) d->StopAudio();
  delete old;
}

bool IsCdromDrive(char letter) { return DriveOf(NumberOf(letter)) != nullptr; }

int ImageCount(char letter) {
  auto d = DriveOf(NumberOf(letter));
  return d ? d->ImageCount() : 0;
}

int CurrentImage(char letter) {
  auto d = DriveOf(NumberOf(letter));
  return d ? d->CurrentImage() : -1;
}

bool ChangeDisc(char letter, int index) {
  auto d = DriveOf(NumberOf(letter));
  return d && d->Change(index);
}

void NextDiscEverywhere() {
  for (int n = 0; n < 26; ++n) {
    auto d = DriveOf(n);
    if (d && d->ImageCount() > 1) d->Change((d->CurrentImage() + 1) % d->ImageCount());
  }
}

std::shared_ptr<const Disc> DiscInDrive(char letter) {
  auto d = DriveOf(NumberOf(letter));
  return d ? d->ReadyDisc() : nullptr;
}

// The frames asked for are the ones just before the clock's present; the
// stream runs on from call to call and goes back to the clock only when it
// has drifted by more than 100 ms (a device's own buffering, a stall).
void MixAudio(std::int16_t* stereo, std::size_t frames) {
  const std::int64_t now =
      std::int64_t(static_cast<__int128>(ClockNanos()) * 44100 / 1000000000);
  std::int64_t end = g_stream_end.load() + std::int64_t(frames);
  if (g_stream_end.load() < 0 || end - now > kResyncFrames || now - end > kResyncFrames) end = now;
  g_stream_end.store(end);
  for (int n = 0; n < 26; ++n)
    if (auto d = DriveOf(n)) d->Mix(stereo, frames, end);
}

std::int64_t ClockNanos() { return clock::NowNs(); }

}  // namespace qpx::pc::cdrom
