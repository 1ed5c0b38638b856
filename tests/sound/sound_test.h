// Helpers of the sound tests: a working directory with the kit's driver
// files, a library image with samples under "/CDDATA/SOUNDS", an "oxa.ini",
// the card's mixed output, and what the library prints.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "core/src/internal.h"
#include "snd_qv9m.h"
#include "sos/card.h"
#include "sos/sos_testing.h"
#include "tests/support/temp_dir.h"

namespace snd_test {

namespace fs = std::filesystem;
namespace sos = qpx::pc::sos;

// 8-bit unsigned samples.
inline std::string Square(std::size_t n, int period, int amplitude = 127) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = char(128 + ((i / (period / 2)) % 2 ? -amplitude : amplitude));
  return s;
}
inline std::string Sine(std::size_t n, double hz, int amplitude = 100) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = char(128 + int(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 11025.0))));
  return s;
}

struct SoundDef {
  std::string name;     // section and sample name
  std::string bytes;    // the .RAW file; empty = missing from the image
  int loop_count = 0;
  int loop_point = 0;
  int loop_length = 0;
  int volume = 0x7FFF;
};

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpWith(32u << 20); }
  void SetUpWith(dword heap) {
    ::setenv("QPX_AUDIO", "none", 0);  // unless a test asks for an output
    ASSERT_TRUE(qpx::pc::clock::Select(qpx::pc::clock::Mode::kVirtual));
    qpx::core::ResetForTests(heap);
    QPXSystem::IsNT = 0;
    std::snprintf(QPXSystem::AppName, sizeof QPXSystem::AppName, "SNDTEST");
    sos::SetVirtualCard(sos::VirtualCard{});
    dir_.Write("HMIDRV.386", "QPX virtual sound driver: digital\n");
    dir_.Write("HMIDET.386", "QPX virtual sound driver: detection\n");
    old_cout_ = std::cout.rdbuf(out_.rdbuf());
    sos::testing::SetAudioCapture(&Capture, this);
  }
  void TearDown() override {
    QPXSound::Deinit();
    while (QPXCallBackTimer::TimerOn) QPXCallBackTimer::Deinit();
    QPXSound::NDelayed = 0;
    QPXSound::MasterVolume = 256;
    QPXSound::DetectCursor = -1;
    QPXUFSLib::Lib.destroy();
    sos::testing::SetAudioCapture(nullptr, nullptr);
    sos::SetVirtualCard(sos::VirtualCard{});
    std::cout.rdbuf(old_cout_);
  }

  // The image "snd.ufs" with the sounds' samples, and "oxa.ini" naming them.
  // `digital` is the body of section [DIGITAL] ("" for none).
  void Setup(const std::vector<SoundDef>& sounds, const std::string& digital = DefaultDigital(),
             const std::string& extra = "") {
    fs::create_directories("img/CDDATA/SOUNDS");
    for (const SoundDef& s : sounds)
      if (!s.bytes.empty()) dir_.Write("img/CDDATA/SOUNDS/" + s.name + ".RAW", s.bytes);
    std::string ini = "[System]\r\nUFSMain=snd.ufs\r\nsounds=" + std::to_string(sounds.size()) + "\r\n";
    for (std::size_t i = 0; i < sounds.size(); ++i)
      ini += "sound" + std::to_string(i + 1) + "=" + sounds[i].name + "\r\n";
    ini += extra + "\r\n";
    if (!digital.empty()) ini += "[DIGITAL]\r\n" + digital + "\r\n";
    for (const SoundDef& s : sounds) {
      ini += "[" + s.name + "]\r\nloopcount=" + std::to_string(s.loop_count) +
             "\r\nlooppoint=" + std::to_string(s.loop_point) +
             "\r\nlooplength=" + std::to_string(s.loop_length) +
             "\r\nvolume=" + std::to_string(s.volume) + "\r\n\r\n";
    }
    dir_.Write("oxa.ini", ini);
    {
      QPXUFSLib* lib = new QPXUFSLib;
      ASSERT_TRUE(lib->open("snd.ufs"));
      ASSERT_TRUE(lib->add("img/CDDATA", "CDDATA"));
      ASSERT_TRUE(lib->save());
      delete lib;
    }
    ASSERT_TRUE(QPXUFSLib::Init());
  }
  static std::string DefaultDigital() {
    return "DeviceID    = 0xE015\r\nDeviceName  =Test Card\r\nDevicePort  = 0x220\r\n"
           "DeviceIRQ   =5\r\nDeviceDMA   =1\r\n";
  }

  // Runs the timer (and so the card) for `seconds`.
  void Run(double seconds) { sos::testing::RunTimers(std::uint64_t(seconds * 1e9)); }
  std::string Printed() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  static void Capture(const std::int16_t* frames, std::size_t n, void* self) {
    auto* t = static_cast<SoundTest*>(self);
    t->audio_.insert(t->audio_.end(), frames, frames + 2 * n);
  }
  // Peak of the left or right channel over the captured output.
  int Peak(int channel) const {
    int p = 0;
    for (std::size_t i = std::size_t(channel); i < audio_.size(); i += 2)
      p = std::max(p, std::abs(int(audio_[i])));
    return p;
  }

  qpx::test::TempDir dir_;
  std::ostringstream out_;
  std::streambuf* old_cout_ = nullptr;
  std::vector<std::int16_t> audio_;
};

}  // namespace snd_test
