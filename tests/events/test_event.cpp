// The frame: the queue's limits, the handler stack, frame brackets, quit,
// modifiers, the typed history, cheats, "eventerr.log", and posts from a
// second thread while frames are processed.
#include <atomic>
#include <thread>

#include "evt_test.h"
#include "irq/irq.h"

namespace {

using namespace evt_test;
namespace fs = std::filesystem;

class Events : public EventTest {
 protected:
  void SetUp() override {
    // Comes first because it clears the record that the handler added below writes to.
    EventTest::SetUp();
    ASSERT_TRUE(QPXEvent::Init());
    // Recorder sits above the default handler. Since only the top handler is called, the default
    // one sees nothing until a test removes Recorder.
    ASSERT_TRUE(QPXEvent::AddHandler(Recorder));
  }
};

TEST_F(Events, AFrameHoldsTheFirst256PostsAndDropsTheRestUncounted) {
  // Each post carries its number, so the test can see which ones survive: 0 to 255 are delivered,
  // 256 to 299 are the 44 dropped. The 258 records are those 256 plus the two frame brackets,
  // hence the offset of one below.
  for (unsigned i = 0; i < 300; ++i) QPXEvent::Trigger(0x40000000, i, 0);
  EXPECT_TRUE(QPXEvent::Process());
  ASSERT_EQ(g_seen.size(), 258u);
  EXPECT_EQ(g_seen.front().type, QPX_EV_FRAME_START);
  EXPECT_EQ(g_seen.back().type, QPX_EV_FRAME_END);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(g_seen[i + 1].data1, i);
  EXPECT_EQ(QPXEvent::Ignored.load(), 0u);
  EXPECT_EQ(QPXEvent::Dropped.load(), 44u);

  // The next frame starts empty.
  g_seen.clear();
  EXPECT_TRUE(QPXEvent::Process());
  EXPECT_TRUE(SeenTypes().empty());
}

// Records first and refuses afterwards, so the refused event still shows up in the record.
sbyte RefuseFrameStart(unsigned type, unsigned data1, unsigned data2) {
  Recorder(type, data1, data2);
  return type != QPX_EV_FRAME_START;
}
sbyte RefuseSecond(unsigned type, unsigned data1, unsigned data2) {
  Recorder(type, data1, data2);
  return type != 0x40000002;
}

TEST_F(Events, AHandlerThatRefusesStopsTheFrameButFrameEndIsSent) {
  QPXEvent::AddHandler(RefuseFrameStart);
  QPXEvent::Trigger(0x40000001, 0, 0);
  EXPECT_FALSE(QPXEvent::Process());
  // Refusing the start bracket skips the whole queue: the post above is never handed on.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].type, QPX_EV_FRAME_START);
  EXPECT_EQ(g_seen[1].type, QPX_EV_FRAME_END);

  g_seen.clear();
  QPXEvent::RemoveHandler(RefuseFrameStart);
  QPXEvent::AddHandler(RefuseSecond);
  for (unsigned t : {0x40000001u, 0x40000002u, 0x40000003u}) QPXEvent::Trigger(t, 0, 0);
  EXPECT_FALSE(QPXEvent::Process());
  // The refused event is the last one delivered; 0x40000003 behind it is not.
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{0x40000001, 0x40000002}));
  EXPECT_EQ(g_seen.back().type, QPX_EV_FRAME_END);
}

TEST_F(Events, TheQuitKeyWithTheDefaultHandlerEndsTheNextFrame) {
  QPXEvent::RemoveHandler(Recorder);  // only the default handler is left
  // The key doesn't end the frame that handles it. The quit takes effect in the second frame and
  // is used up there, so the third runs normally.
  QPXEvent::Trigger(QPX_EV_QUIT_KEY, 27, 0);
  EXPECT_TRUE(QPXEvent::Process());
  EXPECT_FALSE(QPXEvent::Process());
  EXPECT_TRUE(QPXEvent::Process());
}

TEST_F(Events, AQuitRequestStopsTheFrameWithoutBeingHandedOn) {
  for (unsigned t : {0x40000001u, QPX_EV_QUIT, 0x40000003u}) QPXEvent::Trigger(t, 0, 0);
  EXPECT_FALSE(QPXEvent::Process());
  // Neither the quit nor the post behind it reaches the handler; the end bracket still does.
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{0x40000001}));
  EXPECT_EQ(g_seen.back().type, QPX_EV_FRAME_END);
}

// Accepts everything and records nothing, so an empty record means that it was called in place of
// Recorder.
sbyte Other(unsigned, unsigned, unsigned) { return 1; }

TEST_F(Events, OnlyTheTopHandlerIsCalledAndRemovalTakesTheTopmost) {
  EXPECT_FALSE(QPXEvent::AddHandler(nullptr));
  QPXEvent::AddHandler(Other);
  QPXEvent::AddHandler(Recorder);  // Recorder, Other, Recorder, default
  // Recorder is in the stack twice. Taking the upper one leaves Other on top; had the lower one
  // gone, Recorder would still see the next event.
  EXPECT_TRUE(QPXEvent::RemoveHandler(Recorder));
  QPXEvent::Trigger(0x40000001, 0, 0);
  QPXEvent::Process();
  EXPECT_TRUE(g_seen.empty()) << "Other is on top";
  EXPECT_TRUE(QPXEvent::RemoveHandler(Other));
  EXPECT_FALSE(QPXEvent::RemoveHandler(Other));
  QPXEvent::Trigger(0x40000001, 0, 0);
  QPXEvent::Process();
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{0x40000001}));
}

TEST_F(Events, OffMeansNothingIsQueuedAndProcessAnswersTrue) {
  QPXEvent::Deinit();
  // Posted while the queue is off, so it must be lost, not kept for the Init below.
  QPXEvent::Trigger(0x40000001, 0, 0);
  EXPECT_TRUE(QPXEvent::Process());
  ASSERT_TRUE(QPXEvent::Init());
  // Needed again because Deinit empties the handler stack.
  QPXEvent::AddHandler(Recorder);
  QPXEvent::Process();
  EXPECT_TRUE(SeenTypes().empty());
  EXPECT_TRUE(QPXEvent::Init()) << "already on";
}

TEST_F(Events, ModifiersTravelInData2AndTypedCharactersGoToTheHistory) {
  const dword a = QPXKeyPress(QPX_KEY_A);
  QPXEvent::Trigger(QPX_EV_SHIFT_DOWN, QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(a, 'A', 0x55);
  QPXEvent::Trigger(QPX_EV_CTRL_DOWN, QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(QPX_EV_ALT_DOWN, QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(QPX_EV_SHIFT_UP, QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(QPXKeyRelease(QPX_KEY_A), 'a', 0);
  QPXEvent::Trigger(QPXKeyPress(QPX_KEY_UP), QPX_EV_NO_CHAR, 0);
  QPXEvent::Trigger(QPX_EV_POINTER_MOVED, 0x00050006, 0x77);  // not a key: data2 kept
  QPXEvent::Process();
  // Shift is bit 1, Ctrl 2 and Alt 4, and a modifier's own event already carries its new state.
  // Shift down gives 1 and A keeps 1, replacing the 0x55 it was posted with; Ctrl makes 3, Alt 7,
  // and releasing Shift leaves 6 for the rest.
  const std::vector<dword> mods = {1, 1, 3, 7, 6, 6, 6};
  ASSERT_EQ(g_seen.size(), mods.size() + 3);
  for (std::size_t i = 0; i < mods.size(); ++i) EXPECT_EQ(g_seen[i + 1].data2, mods[i]) << i;
  // Record 8 is the pointer event: the start bracket is 0 and the seven key events are 1 to 7.
  EXPECT_EQ(g_seen[8].data2, 0x77u);
  EXPECT_EQ(QPXEvent::Modifiers, 6u);
  EXPECT_STREQ(QPXEvent::Typed, "A") << "only presses with a character are typed";

  // Newest first, twenty kept.
  for (char c = 'a'; c <= 'y'; ++c) QPXEvent::Trigger(a, dword(c), 0);
  QPXEvent::Process();
  EXPECT_STREQ(QPXEvent::Typed, "yxwvutsrqponmlkjihgf");
}

struct CheatCase {
  const char* typed;
  bool posts;
};
void PrintTo(const CheatCase& c, std::ostream* os) { *os << c.typed; }


class Cheats : public Events, public testing::WithParamInterface<CheatCase> {};

TEST_P(Cheats, FourLettersInAnyCasePostTheirEventOnTheNextFrame) {
  QPXEvent::AddCheat("iddq", 0x40001234, 7, 8);
  // At 26 letters this is longer than the twenty characters kept, so it can't match; it must not
  // disturb the other cheat either.
  QPXEvent::AddCheat("toolongforthehistoryofkeys", 0x40009999, 0, 0);
  for (const char* p = GetParam().typed; *p; ++p) {
    // The key is A throughout, as only the character counts for a cheat. The release that follows
    // each press carries the character too but isn't typed, so the letters stay next to each other
    // in the history.
    QPXEvent::Trigger(QPXKeyPress(QPX_KEY_A), dword(byte(*p)), 0);
    QPXEvent::Trigger(QPXKeyRelease(QPX_KEY_A), dword(byte(*p)), 0);
  }
  QPXEvent::Process();
  for (dword t : SeenTypes()) EXPECT_NE(t, 0x40001234u) << "not before the next frame";
  g_seen.clear();
  QPXEvent::Process();
  const QPXEventRecord cheat{0x40001234, 7, 8};
  if (GetParam().posts) {
    // The two brackets with the cheat's event between them.
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1], cheat);
  } else {
    EXPECT_TRUE(SeenTypes().empty());
  }
}

// "xiddq" matches because only the latest letters are compared. "qddi" guards the direction: the
// history is kept newest first, so typing it leaves "iddq" there, which must not count.
INSTANTIATE_TEST_SUITE_P(Typed, Cheats,
                         testing::Values(CheatCase{"iddq", true}, CheatCase{"IdDq", true},
                                         CheatCase{"xiddq", true}, CheatCase{"idd", false},
                                         CheatCase{"iddx", false}, CheatCase{"qddi", false}));

TEST_F(Events, DeinitEmptiesCheatsHistoryAndHandlers) {
  QPXEvent::AddCheat("ab", 0x40000077, 0, 0);
  QPXEvent::Trigger(QPXKeyPress(QPX_KEY_A), 'a', 0);
  QPXEvent::Process();
  QPXEvent::Deinit();
  EXPECT_STREQ(QPXEvent::Typed, "");
  ASSERT_TRUE(QPXEvent::Init());
  QPXEvent::AddHandler(Recorder);
  g_seen.clear();
  // Together with the 'a' typed before Deinit this would complete "ab" if the cheat and the
  // history had survived.
  QPXEvent::Trigger(QPXKeyPress(QPX_KEY_B), 'b', 0);
  QPXEvent::Process();
  // A cheat's event arrives one frame late, so a second frame is needed to show that none comes.
  QPXEvent::Process();
  EXPECT_EQ(SeenTypes(), (std::vector<dword>{QPXKeyPress(QPX_KEY_B)}));
}

TEST_F(Events, IgnoredPostsAreAppendedToTheLogAtDeinit) {
  qpx::test::WriteFile("eventerr.log", "Events Ignored: 1\n");
  // Set directly, since a post that is really ignored depends on the timing of two threads.
  QPXEvent::Ignored = 12;
  QPXEvent::Deinit();
  EXPECT_EQ(ReadFile("eventerr.log"), "Events Ignored: 1\nEvents Ignored: 12\n");
  // This round ignores nothing and must add no line, which also shows that the first Deinit
  // cleared the count.
  ASSERT_TRUE(QPXEvent::Init());
  QPXEvent::Deinit();
  EXPECT_EQ(ReadFile("eventerr.log"), "Events Ignored: 1\nEvents Ignored: 12\n")
      << "nothing ignored since";
}

TEST_F(Events, ALogThatCannotBeWrittenIsNoFailure) {
  // The working directory is gone: the log has nowhere to go.
  const fs::path here = fs::current_path();
  fs::create_directory("gone");
  fs::current_path("gone");
  // Linux lets a process stay in a directory that has been removed, but no file can be created
  // there.
  fs::remove(here / "gone");
  QPXEvent::Ignored = 3;
  QPXEvent::Deinit();
  // Has to come before the checks, whose paths are relative to the working directory.
  fs::current_path(here);
  EXPECT_FALSE(fs::exists("eventerr.log"));
  EXPECT_FALSE(fs::exists("gone"));
}

// Posts from elsewhere while the main line runs frames and posts too: every
// post is delivered once and in order, dropped (full frame) or ignored
// (busy), and the three add up. The other poster is a second thread, or work
// on the interrupt context as the plug-ins post.
enum class Poster { kThread, kInterruptContext };
void PrintTo(Poster p, std::ostream* os) { *os << (p == Poster::kThread ? "thread" : "interrupt"); }

class Hammer : public Events, public testing::WithParamInterface<Poster> {};

constexpr unsigned kBatch = 100;
std::atomic<unsigned> g_next_batch{0};
// Has the form the interrupt context calls, and the thread case calls it directly, so both posters
// send the same numbers: a batch starting at 200 posts 200 to 299.
void PostBatch(void*, std::uint64_t first) {
  for (unsigned i = 0; i < kBatch; ++i) QPXEvent::Trigger(0x40000000, unsigned(first) + i, 0);
}

TEST_P(Hammer, PostsFromElsewhereAddUp) {
  constexpr unsigned kPosts = 200000;
  // Static because the handler below must be a plain function and so can't capture a local. The
  // vectors outlive the first parameter's run and are cleared for the next.
  static std::vector<unsigned> delivered[2];
  for (auto& d : delivered) {
    d.clear();
    d.reserve(kPosts);
  }
  QPXEvent::AddHandler([](unsigned type, unsigned data1, unsigned) -> sbyte {
    // The lowest bit of the type picks the list: 0 for the other poster, 1 for the main line.
    // Frame brackets are left out.
    if (type == 0x40000000 || type == 0x40000001) delivered[type & 1].push_back(data1);
    return 1;
  });
  std::atomic<bool> done{false};
  std::thread poster([&] {
    for (unsigned i = 0; i < kPosts; i += kBatch) {
      if (GetParam() == Poster::kThread) {
        PostBatch(nullptr, i);
      } else {
        while (!qpx::pc::irq::Post(PostBatch, nullptr, i)) std::this_thread::yield();
      }
      // Spread over many frames. How many land is up to the scheduler: a
      // post that meets the main line inside a store (preempted there, on a
      // busy machine, for a whole time slice) is ignored by design.
      if (i % 500 == 0) std::this_thread::yield();
    }
    // Waits for the batches still queued for the interrupt context. If done were set earlier, the
    // main line could stop and count while posts were still coming in.
    if (GetParam() == Poster::kInterruptContext) qpx::pc::irq::Flush();
    done = true;
  });
  unsigned own = 0;
  while (!done) {
    for (int i = 0; i < 8; ++i) QPXEvent::Trigger(0x40000001, own++, 0);
    QPXEvent::Process();
  }
  poster.join();
  // Posts may have come in after the loop's last frame; this one delivers them before the
  // counting.
  QPXEvent::Process();

  // Strictly rising numbers rule out both a swap and a repeat. Gaps are allowed, since a post may
  // be dropped or ignored.
  for (const auto& d : delivered)
    for (std::size_t i = 1; i < d.size(); ++i)
      ASSERT_LT(d[i - 1], d[i]) << "out of order or twice at " << i;
  const dword ignored = QPXEvent::Ignored.load(), dropped = QPXEvent::Dropped.load();
  // Every post must end in exactly one of the three ways, so a lost or doubled one breaks the sum
  // whatever the timing was.
  EXPECT_EQ(delivered[0].size() + delivered[1].size() + ignored + dropped, kPosts + own);
  std::printf("%u + %u posts: delivered %zu + %zu, dropped %u, ignored %u\n", kPosts, own,
              delivered[0].size(), delivered[1].size(), dropped, ignored);
}

INSTANTIATE_TEST_SUITE_P(Posters, Hammer, testing::Values(Poster::kThread, Poster::kInterruptContext));

}  // namespace
