// Helpers of the movie tests: a small AVI writer that can also write what a
// damaged or unusual movie holds, and the outside tools.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace at {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as RIFF stores its numbers: 0x01020304 is appended as 04 03 02 01.
inline void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void PutId(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(id[i]));
}
inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
  // Each byte is widened before its shift, since a high byte moved 24 places would not fit an int.
  // The caller must make sure that four bytes exist at this offset.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
inline std::uint16_t Get16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

struct Chunk {
  std::string id;
  Bytes data;
};

// Zero in totalFrames or streams asks Build to work the number out, so a header that really says 0
// can't be requested through them.
struct Movie {
  std::int32_t width = 8, height = 4;
  std::uint32_t usPerFrame = 1000;
  std::uint32_t totalFrames = 0;  // 0: the number of frames
  std::uint32_t streams = 0;      // 0: as many as written
  std::uint32_t compression = 1;
  std::uint32_t avihSize = 56;
  std::vector<std::uint8_t> rgb;  // colours, 3 bytes each
  bool audio = false;
  std::uint16_t channels = 1, bits = 8;
  std::uint32_t rate = 11025;
  std::uint16_t formatTag = 1;
  bool thirdStream = false;  // a "txts" stream after the others
  std::vector<Chunk> data;   // the "movi" list, in order ("00dc", "01wb", "00pc", ...)
};

inline void Sized(Bytes& b, const char* id, const Bytes& body) {
  PutId(b, id);
  Put32(b, std::uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  // RIFF chunks start at even offsets. The pad byte is not counted in the size: three bytes of
  // data store size 3 but take 12 bytes with the header.
  if (body.size() & 1) b.push_back(0);
}

inline Bytes List(const char* type, const Bytes& body) {
  Bytes b = {'L', 'I', 'S', 'T'};
  // The size also covers the four type bytes. No padding is needed here, because Build fills lists
  // with output of Sized and List, which is even in length.
  Put32(b, std::uint32_t(body.size() + 4));
  PutId(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes StreamHeader(const char* type) {
  Bytes h(56, 0);
  std::memcpy(h.data(), type, 4);
  return h;
}

inline Bytes Build(const Movie& m) {
  std::uint32_t frames = 0;
  // Counts ids that begin with "00d", such as "00dc"; palette chunks ("00pc") and sound ("01wb")
  // are left out.
  for (const Chunk& c : m.data) frames += c.id.size() == 4 && c.id[0] == '0' && c.id[1] == '0' && c.id[2] == 'd';
  const std::uint32_t streams = m.streams ? m.streams : 1 + m.audio + m.thirdStream;
  Bytes avih;
  Put32(avih, m.usPerFrame);
  Put32(avih, 0), Put32(avih, 0), Put32(avih, 0);
  Put32(avih, m.totalFrames ? m.totalFrames : frames);
  Put32(avih, 0);
  Put32(avih, streams);
  Put32(avih, 0);
  Put32(avih, std::uint32_t(m.width)), Put32(avih, std::uint32_t(m.height));
  // The fields above take 40 bytes. The default size of 56 adds 16 zero bytes, while a value below
  // 40 cuts fields off the end.
  avih.resize(m.avihSize, 0);

  Bytes vf;
  Put32(vf, 40);
  Put32(vf, std::uint32_t(m.width)), Put32(vf, std::uint32_t(m.height));
  Put16(vf, 1), Put16(vf, 8);
  Put32(vf, m.compression);
  Put32(vf, 0), Put32(vf, 0), Put32(vf, 0);
  Put32(vf, std::uint32_t(m.rgb.size() / 3)), Put32(vf, 0);
  // The colour table wants blue, green, red and a zero byte, so each triple is turned round. An
  // incomplete triple at the end is dropped, matching the count written above.
  for (std::size_t i = 0; i + 2 < m.rgb.size(); i += 3) {
    vf.push_back(m.rgb[i + 2]), vf.push_back(m.rgb[i + 1]), vf.push_back(m.rgb[i]), vf.push_back(0);
  }
  Bytes strl;
  Sized(strl, "strh", StreamHeader("vids"));
  Sized(strl, "strf", vf);
  Bytes hdrl;
  Sized(hdrl, "avih", avih);
  const Bytes video = List("strl", strl);
  hdrl.insert(hdrl.end(), video.begin(), video.end());
  if (m.audio) {
    Bytes af;
    Put16(af, m.formatTag), Put16(af, m.channels);
    Put32(af, m.rate);
    // Bytes per second. Multiplying before dividing keeps 4-bit sound right: 11025 * 1 * 4 / 8
    // gives 5512.
    Put32(af, m.rate * m.channels * m.bits / 8);
    Put16(af, m.channels * m.bits / 8), Put16(af, m.bits);
    Bytes s;
    Sized(s, "strh", StreamHeader("auds"));
    Sized(s, "strf", af);
    const Bytes l = List("strl", s);
    hdrl.insert(hdrl.end(), l.begin(), l.end());
  }
  if (m.thirdStream) {
    Bytes s;
    Sized(s, "strh", StreamHeader("txts"));
    Sized(s, "strf", Bytes(8, 0));
    const Bytes l = List("strl", s);
    hdrl.insert(hdrl.end(), l.begin(), l.end());
  }
  Bytes movi;
  for (const Chunk& c : m.data) Sized(movi, c.id.c_str(), c.data);
  Bytes body = {'A', 'V', 'I', ' '};
  const Bytes h = List("hdrl", hdrl), mv = List("movi", movi);
  body.insert(body.end(), h.begin(), h.end());
  // A reader has to step over this chunk to find "movi"; it can't expect that list right after
  // "hdrl".
  Sized(body, "JUNK", Bytes(6, 0));
  body.insert(body.end(), mv.begin(), mv.end());
  Bytes riff = {'R', 'I', 'F', 'F'};
  Put32(riff, std::uint32_t(body.size()));
  riff.insert(riff.end(), body.begin(), body.end());
  return riff;
}

// A grey ramp of n colours.
inline std::vector<std::uint8_t> Ramp(int n) {
  std::vector<std::uint8_t> rgb(std::size_t(n) * 3);
  for (int i = 0; i < n; ++i) {
    // The channels run differently, and red wraps at 256: colour 100 is (44, 155, 100). Blue alone
    // keeps up to 256 colours distinct.
    rgb[std::size_t(i) * 3] = std::uint8_t(i * 3);
    rgb[std::size_t(i) * 3 + 1] = std::uint8_t(255 - i);
    rgb[std::size_t(i) * 3 + 2] = std::uint8_t(i);
  }
  return rgb;
}

inline void WriteFile(const std::string& name, const Bytes& data) {
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
inline Bytes ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Output of a shell command; empty when it fails.
inline Bytes Run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  Bytes out;
  std::uint8_t buf[65536];
  // Reads to the end of the output before pclose, so the command can't stall on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
  return pclose(p) == 0 ? out : Bytes();
}

// The samples of a WAV file's "data" chunk.
inline Bytes WavData(const Bytes& wav) {
  // Starts past "RIFF", the size and "WAVE". A 16-byte chunk at 12 puts the next one at 36; a
  // "data" size reaching past the file is cut to what is there.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = Get32(wav, at + 4);
    if (std::memcmp(&wav[at], "data", 4) == 0)
      return Bytes(wav.begin() + std::ptrdiff_t(at + 8),
                   wav.begin() + std::ptrdiff_t(std::min<std::size_t>(at + 8 + size, wav.size())));
    at += 8 + size + (size & 1);
  }
  return {};
}

inline bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace at
