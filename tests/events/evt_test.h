// Helpers of the event library's tests: a fresh directory with an
// "oxa.ini", a handler that records what it is handed, and devices made in
// the test itself (added through QPXDevice::Override).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Evt_qv9m.h"
#include "extender/extender.h"
#include "tests/support/temp_dir.h"

inline std::ostream& operator<<(std::ostream& os, const QPXEventRecord& e) {
  return os << std::hex << "{0x" << e.type << ", 0x" << e.data1 << ", 0x" << e.data2 << "}"
            << std::dec;
}

namespace evt_test {

// Everything the recording handler was handed, frame brackets included.
inline std::vector<QPXEventRecord> g_seen;
inline sbyte Recorder(unsigned type, unsigned data1, unsigned data2) {
  g_seen.push_back({type, data1, data2});
  return 1;
}
// The types seen, without the frame brackets.
inline std::vector<dword> SeenTypes() {
  std::vector<dword> types;
  for (const QPXEventRecord& e : g_seen)
    if (e.type != QPX_EV_FRAME_START && e.type != QPX_EV_FRAME_END) types.push_back(e.type);
  return types;
}

inline std::string ReadFile(const std::filesystem::path& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "[System]" with the given lines, CR LF each, as a game ships it.
inline void WriteIni(const std::vector<std::string>& lines) {
  std::string text = "[System]\r\n";
  for (const std::string& l : lines) text += l + "\r\n";
  qpx::test::WriteFile("oxa.ini", text + "\r\n");
}

// Devices made by the tests: N picks the entry of g_fakes that sets its id
// and name, what cmd answers, and where its calls are counted.
struct FakeSpec {
  unsigned id = 0;
  const char* name = "";
  sbyte answer = 0;
  int opens = 0, closes = 0, cmds = 0, polls = 0, shows = 0, hides = 0, win_events = 0;
  sbyte win_answer = 0;
  unsigned a = 0, b = 0, c = 0;
};
inline FakeSpec g_fakes[4];

template <int N> class Fake : public IQPXDevice {
 public:
  sbyte open() override { return ++g_fakes[N].opens, 1; }
  void close() override { ++g_fakes[N].closes; }
  sbyte cmd(unsigned a, unsigned b, unsigned c) override {
    FakeSpec& s = g_fakes[N];
    ++s.cmds;
    s.a = a;
    s.b = b;
    s.c = c;
    return s.answer;
  }
  sbyte winEvent(unsigned, unsigned, unsigned short, unsigned) override {
    ++g_fakes[N].win_events;
    return g_fakes[N].win_answer;
  }
  void poll() override { ++g_fakes[N].polls; }
  void show() override { ++g_fakes[N].shows; }
  void hide() override { ++g_fakes[N].hides; }
  unsigned getDeviceId() override { return g_fakes[N].id; }
  const char* getName() override { return g_fakes[N].name; }
};
template <int N> HClass<IQPXDevice> MakeFake() { return HClass<IQPXDevice>::adopt(new Fake<N>); }

// Appends a test-made device to the list.
template <int N> void AddFake(unsigned id, const char* name, sbyte answer = 0) {
  g_fakes[N] = FakeSpec{};
  g_fakes[N].id = id;
  g_fakes[N].name = name;
  g_fakes[N].answer = answer;
  QPXDeviceCreate old_create = nullptr;
  HClass<IQPXDevice> old_device;
  testing::internal::CaptureStdout();
  QPXDevice::Override(0xABCD0000u + N, MakeFake<N>, old_create, old_device);
  testing::internal::GetCapturedStdout();
}

class EventTest : public testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    std::strcpy(QPXSystem::AppName, "EVTTEST");
  }
  void TearDown() override {
    QPXEvent::Deinit();
    QPXDevice::Deinit();
    QPXEvent::Ignored = 0;
    QPXEvent::Dropped = 0;
  }
  qpx::test::TempDir dir_;
};

}  // namespace evt_test
