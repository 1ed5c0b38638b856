// qpxsonggen: writes the two Standard MIDI Files the build turns into its
// songs: THEME.MID (format 1, a loop marked "loopStart"/"loopEnd") and
// FANFARE.MID (format 0, a global branch by the kit's controllers 113/114
// that skips a section). Short and made from note lists, so they are ours.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct E {
  std::uint32_t tick;
  std::string bytes;
};

std::string Var(std::uint32_t v) {
  std::string out(1, char(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), char(0x80 | (v & 0x7F)));
  return out;
}
std::string Be(std::uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char(std::uint8_t(v >> (8 * i)));
  return s;
}
std::string Track(std::vector<E> ev) {
  std::string body;
  std::uint32_t now = 0;
  std::stable_sort(ev.begin(), ev.end(), [](const E& a, const E& b) { return a.tick < b.tick; });
  for (const E& e : ev) {
    body += Var(e.tick - now) + e.bytes;
    now = e.tick;
  }
  body += Var(0) + std::string("\xFF\x2F\x00", 3);
  return "MTrk" + Be(std::uint32_t(body.size()), 4) + body;
}
std::string Meta(int type, const std::string& data) {
  return std::string(1, char(0xFF)) + char(type) + Var(std::uint32_t(data.size())) + data;
}
std::string Msg(int a, int b, int c = -1) {
  std::string s{char(a), char(b)};
  if (c >= 0) s += char(c);
  return s;
}
void Notes(std::vector<E>& ev, int ch, const std::vector<int>& notes, std::uint32_t start, std::uint32_t len,
           int vel) {
  std::uint32_t t = start;
  for (int n : notes) {
    if (n > 0) {
      ev.push_back({t, Msg(0x90 | ch, n, vel)});
      ev.push_back({t + len - 4, Msg(0x80 | ch, n, 0)});
    }
    t += len;
  }
}
bool Save(const char* name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary);
  out << bytes;
  return bool(out);
}

}  // namespace


int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? std::string(argv[1]) + "/" : "";
  constexpr std::uint32_t kQ = 96;  // ticks a quarter, 120 a minute: 192 a second

  // THEME: an intro bar, then a four-bar loop of melody, bass and drums.
  std::vector<E> conductor = {{0, Meta(0x51, Be(500000, 3))}, {0, Meta(0x03, "Theme")},
                              {4 * kQ, Meta(0x06, "loopStart")}, {20 * kQ, Meta(0x06, "loopEnd")}};
  std::vector<E> melody = {{0, Msg(0xC0, 80)}, {0, Msg(0xB0, 7, 100)}};
  Notes(melody, 0, {64, 67, 71, 67}, 0, kQ, 90);
  Notes(melody, 0, {72, 71, 67, 64, 65, 69, 72, 69, 71, 67, 62, 67, 64, 0, 60, 0}, 4 * kQ, kQ, 96);
  std::vector<E> bass = {{0, Msg(0xC1, 33)}, {0, Msg(0xB1, 7, 110)}};
  Notes(bass, 1, {40, 40, 40, 40}, 0, kQ, 100);
  Notes(bass, 1, {36, 36, 36, 36, 41, 41, 41, 41, 43, 43, 43, 43, 36, 36, 36, 36}, 4 * kQ, kQ, 100);
  std::vector<E> drums;
  for (int beat = 4; beat < 20; ++beat) {
    drums.push_back({std::uint32_t(beat) * kQ, Msg(0x99, beat % 2 ? 38 : 36, 100)});
    drums.push_back({std::uint32_t(beat) * kQ + 40, Msg(0x89, beat % 2 ? 38 : 36, 0)});
    drums.push_back({std::uint32_t(beat) * kQ + kQ / 2, Msg(0x99, 42, 70)});
    drums.push_back({std::uint32_t(beat) * kQ + kQ / 2 + 20, Msg(0x89, 42, 0)});
  }
  const std::string theme = "MThd" + Be(6, 4) + Be(1, 2) + Be(4, 2) + Be(kQ, 2) + Track(conductor) +
                            Track(melody) + Track(bass) + Track(drums);

  // FANFARE: at bar 2 a global branch (114 1) skips bars 3-4 to the mark
  // (113 1) at bar 5, then the last chord.
  std::vector<E> one = {{0, Meta(0x51, Be(400000, 3))}, {0, Msg(0xC2, 56)}, {0, Msg(0xC3, 61)}};
  Notes(one, 2, {60, 64, 67, 72, 67, 72}, 0, kQ, 100);
  Notes(one, 3, {48, 0, 55, 0, 48, 0}, 0, kQ, 90);
  one.push_back({8 * kQ - 2, Msg(0xB2, 114, 1)});
  Notes(one, 2, {30, 31, 32, 33, 34, 35, 36, 37}, 8 * kQ, kQ, 120);  // never heard
  one.push_back({16 * kQ, Msg(0xB2, 113, 1)});
  Notes(one, 2, {72, 76, 79, 84}, 16 * kQ, kQ / 2, 110);
  Notes(one, 3, {36, 43}, 16 * kQ, kQ, 100);
  const std::string fanfare = "MThd" + Be(6, 4) + Be(0, 2) + Be(1, 2) + Be(kQ, 2) + Track(one);

  if (!Save((dir + "THEME.MID").c_str(), theme) || !Save((dir + "FANFARE.MID").c_str(), fanfare)) {
    std::fprintf(stderr, "qpxsonggen: could not write into %s\n", dir.empty() ? "." : dir.c_str());
    return 1;
  }
  return 0;
}
