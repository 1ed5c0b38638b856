// Obj's defaults, the class numbers, and ObjList: matching, ownership on
// destruction, reference clearing, equality and the store form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "mem_qv9m.h"

namespace {

// An element that counts what the list does to it.
struct Probe : Obj {
  // The counters are static so that they outlive the probes they count. They cover all probes,
  // including those on the stack, and SetUp zeroes them.
  static inline int destroyed = 0;
  static inline int compared = 0;
  static inline int cleared = 0;
  int id;
  // What isOwned answers, and so whether a list deletes this probe when the list is destroyed.
  bool owned;
  Probe(int id_, bool owned_) : id(id_), owned(owned_) {}
  ~Probe() override { ++destroyed; }
  bool isOwned() const override { return owned; }
  bool isEqual(const Obj& other) const override {
    ++compared;
    // The class numbers are compared first, since the cast is valid only when the other object is
    // a Probe too.
    return other.classId() == classId() && static_cast<const Probe&>(other).id == id;
  }
  // Clear of the numbers 0, 1 and 3 that Obj, ObjList and String answer with.
  int classId() const override { return 100; }
  bool isKindOf(int n) const override { return n == 100 || Obj::isKindOf(n); }
  const char* className() const override { return "Probe"; }
  void printOn(std::ostream& os) const override { os << "probe" << id; }
  void clrRef() override { ++cleared; }
};

// The handle does not delete the probe by itself: either an owning list does, or the test calls
// destroy().
HClass<Obj> Make(int id, bool owned = true) { return HClass<Obj>::adopt(new Probe(id, owned)); }

// Match functions return 0 for a match, as strcmp does. The key arrives untyped and must point to
// a Probe. The element may be a dropped slot or another class; the dynamic_cast then gives null
// and the result is "no match".
int SameId(const void* key, HClass<Obj> element) {
  auto* a = static_cast<const Probe*>(key);
  auto* b = dynamic_cast<Probe*>(element.ptr());
  return a && b && a->id == b->id ? 0 : 1;
}
// Makes addUnique append whatever it is given, so tests can fill a list with equal ids or empty
// handles.
int NeverMatches(const void*, HClass<Obj>) { return 1; }
int match_calls = 0;
int CountingNever(const void*, HClass<Obj>) {
  ++match_calls;
  return 1;
}

std::string Printed(const Obj& o) {
  std::ostringstream os;
  o.printOn(os);
  return os.str();
}
std::string Stored(const Obj& o) {
  std::ostringstream os;
  o.storeOn(os, "unused");
  return os.str();
}

class ObjTest : public ::testing::Test {
 protected:
  // The counters and storeTabs are globals that the heap reset does not cover here, so they are
  // zeroed by hand.
  void SetUp() override {
    qpx::core::ResetForTests(4u << 20);
    Probe::destroyed = Probe::compared = Probe::cleared = 0;
    match_calls = 0;
    storeTabs = 0;
  }
};

TEST_F(ObjTest, DefaultOperationsOfObj) {
  Obj o;
  ObjList context;
  std::ostringstream arg;
  o.printOnArg(arg, context);
  QPXMemFile f;
  EXPECT_EQ(o.classId(), 0);
  EXPECT_STREQ(o.className(), "Obj");
  EXPECT_TRUE(o.isOwned());
  EXPECT_EQ(Printed(o), "an Obj");
  EXPECT_EQ(arg.str(), "an Obj");
  EXPECT_EQ(Stored(o), "Obj::Add()");
  EXPECT_FALSE(o.writeTo(f));
  EXPECT_FALSE(o.readFrom(f));
  // Equality by class number only.
  Probe p(1, true);
  EXPECT_TRUE(o.isEqual(Obj()));
  EXPECT_FALSE(o.isEqual(p));
  EXPECT_FALSE(o.isEqual(context));
}

TEST_F(ObjTest, ClassNumbersAndKinds) {
  Obj o;
  ObjList l;
  String s("x");
  struct Row {
    const Obj* obj;
    int id;
    const char* name;
    std::vector<int> kinds;
  } rows[] = {{&o, 0, "Obj", {0}}, {&l, 1, "ObjList", {0, 1}}, {&s, 3, "String", {0, 3}}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.obj->classId(), r.id);
    EXPECT_STREQ(r.obj->className(), r.name);
    // The range includes numbers that none of the three classes has, -1, 2 and 4, so an isKindOf
    // that says yes too readily fails too.
    for (int n = -1; n <= 4; ++n) {
      bool want = std::find(r.kinds.begin(), r.kinds.end(), n) != r.kinds.end();
      EXPECT_EQ(r.obj->isKindOf(n), want) << r.name << " isKindOf " << n;
    }
  }
}

TEST_F(ObjTest, ObjectsLiveInTheManagedHeapAndHandlesMakeThemMovable) {
  Obj* raw = new Obj;
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(QPXMEMTmp::IsValid(raw));
  EXPECT_EQ(QPXMEMTmp::FindBase(raw), raw);
  // The 32-bit size word before the data carries the marks; bit 31 is movable.
  auto marks = [raw] {
    dword w;
    std::memcpy(&w, reinterpret_cast<const char*>(raw) - 4, 4);
    return w;
  };
  EXPECT_EQ(marks() & 0x80000000u, 0u);
  HClass<Obj> h = HClass<Obj>::adopt(raw);
  EXPECT_NE(marks() & 0x80000000u, 0u);
  // Adopting marks the block as movable but does not move it.
  EXPECT_EQ(h.ptr(), raw);
  h.destroy();
  EXPECT_FALSE(h.isValid());
}

// Compaction moves handle-owned objects with memmove: none may point into itself.
TEST_F(ObjTest, ObjectsSurviveBeingMovedByMemmove) {
  // Both buffers are reused for String and ObjList, so neither of these may be larger than
  // QPXMemFile.
  alignas(16) unsigned char from[sizeof(QPXMemFile)];
  alignas(16) unsigned char to[sizeof(QPXMemFile)];

  auto* s = new (from) String("moved text");
  // From here on the copy is the object. The source is never destroyed, as both hold the same
  // resources and a second destructor would release them again.
  std::memmove(static_cast<void*>(to), static_cast<void*>(from), sizeof(String));
  auto* t = reinterpret_cast<String*>(to);
  EXPECT_STREQ(t->text(), "moved text");
  // Appending makes the moved string change its text, where a pointer back into the old place
  // would show.
  t->cat(String("!"));
  EXPECT_STREQ(t->text(), "moved text!");
  // Placement new has no matching delete, so the destructor is called by hand.
  t->~String();
  (void)s;

  auto* l = new (from) ObjList;
  l->addUnique(Make(1), NeverMatches);
  l->addUnique(Make(2), NeverMatches);
  std::memmove(static_cast<void*>(to), static_cast<void*>(from), sizeof(ObjList));
  auto* m = reinterpret_cast<ObjList*>(to);
  EXPECT_EQ(m->count(), 2);
  EXPECT_EQ(Printed(*m), "probe1\nprobe2");
  m->~ObjList();
  // The moved list still owns both probes and deletes them.
  EXPECT_EQ(Probe::destroyed, 2);

  auto* f = new (from) QPXMemFile;
  f->resizeData(3);
  std::memcpy(f->dataPtr(), "abc", 3);
  f->position = f->start = 0;
  std::memmove(static_cast<void*>(to), static_cast<void*>(from), sizeof(QPXMemFile));
  auto* g = reinterpret_cast<QPXMemFile*>(to);
  EXPECT_EQ(g->getc(), 'a');
  // getc left the position at 1, so the two bytes replace "bc" and end exactly at 3; the size must
  // not grow.
  EXPECT_EQ(g->write("XY", 1, 2), 2u);
  EXPECT_EQ(g->size(), 3);
  g->~QPXMemFile();
}

TEST_F(ObjTest, AddUniqueFindsOrAppendsAndGrowsTwoSlotsAtATime) {
  ObjList list;
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.capacity(), 0);
  EXPECT_FALSE(list.buffer().isValid());
  // Capacity after each append: a full list grows by two slots, so the first, third and fifth
  // appends enlarge it.
  const int caps[] = {2, 2, 4, 4, 6};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list.addUnique(Make(i), SameId), i);
    EXPECT_EQ(list.count(), i + 1);
    EXPECT_EQ(list.capacity(), caps[i]);
  }
  // The slot buffer is a swappable dynamic array.
  EXPECT_TRUE(QPXMem::IsSwapable(list.buffer()));

  // An object that matches slot 3 is not added.
  Probe twin(3, true);
  HClass<Obj> twin_handle = HClass<Obj>::adopt(new Probe(3, true));
  // The result is the slot of the object already there. The list did not take the new one, so the
  // test still has to destroy it.
  EXPECT_EQ(list.addUnique(twin_handle, SameId), 3);
  EXPECT_EQ(list.count(), 5);
  twin_handle.destroy();

  EXPECT_EQ(list.get(&twin, SameId), list.at(3));
  EXPECT_FALSE(list.get(&twin, NeverMatches).isValid());
}

TEST_F(ObjTest, GetOnAnEmptyListCallsNoMatch) {
  ObjList list;
  // The null key is harmless here because no match function ever sees it.
  EXPECT_EQ(list.get(nullptr, CountingNever).handle, QPX_NULL_HANDLE);
  EXPECT_EQ(match_calls, 0);
}

TEST_F(ObjTest, RemovingSlotsShrinksAndFreesTheBuffer) {
  ObjList list;
  std::vector<HClass<Obj>> keep;
  for (int i = 0; i < 6; ++i) {
    // Not owned, so the probes stay with the test, which destroys them through keep at the end.
    keep.push_back(Make(i, false));
    list.addUnique(keep.back(), NeverMatches);
  }
  list.removeAt(1, 2);
  EXPECT_EQ(list.count(), 4);
  // Shrinking leaves one spare slot: 4 objects in 5 slots here, 2 in 3 below. Only an empty list
  // gives up its buffer altogether.
  EXPECT_EQ(list.capacity(), 5);
  EXPECT_EQ(Printed(list), "probe0\nprobe3\nprobe4\nprobe5");
  // Two objects remain from slot 2 on, so a count of 100 removes just those.
  list.removeAt(2, 100);  // cut to what exists
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(list.capacity(), 3);
  list.removeAt(0, 2);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.capacity(), 0);
  EXPECT_FALSE(list.buffer().isValid());
  for (auto& h : keep) h.destroy();
}

TEST_F(ObjTest, DestructionDeletesOnlyOwnedObjects) {
  HClass<Obj> owned = Make(1, true);
  HClass<Obj> borrowed = Make(2, false);
  {
    ObjList list;
    list.addUnique(owned, NeverMatches);
    list.addUnique(borrowed, NeverMatches);
    // The destructor has to pass over a slot without an object.
    list.addUnique(HClass<Obj>(), NeverMatches);  // a dropped slot
    EXPECT_EQ(list.count(), 3);
  }
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_EQ(owned.ptr(), nullptr);  // its handle went back to the free list
  ASSERT_NE(borrowed.ptr(), nullptr);
  EXPECT_EQ(static_cast<Probe*>(borrowed.ptr())->id, 2);
  borrowed.destroy();
}

TEST_F(ObjTest, NestedListsAreDestroyedWithTheirOwner) {
  // A list is itself an Obj and counts as owned by default, so the outer list deletes it, and its
  // destructor in turn deletes probes 1 and 2. With probe 3 that makes three.
  auto* inner = new ObjList;
  inner->addUnique(Make(1), NeverMatches);
  inner->addUnique(Make(2), NeverMatches);
  {
    ObjList outer;
    outer.addUnique(HClass<Obj>::adopt(inner), NeverMatches);
    outer.addUnique(Make(3), NeverMatches);
  }
  EXPECT_EQ(Probe::destroyed, 3);
}

TEST_F(ObjTest, ClrRefForgetsBorrowedObjectsAndDescends) {
  HClass<Obj> borrowed = Make(1, false);
  HClass<Obj> inner_borrowed = Make(2, false);
  auto* inner = new ObjList;
  inner->addUnique(inner_borrowed, NeverMatches);
  inner->addUnique(Make(3, true), NeverMatches);

  ObjList list;
  list.addUnique(borrowed, NeverMatches);
  // The raw inner pointer is still used below, which holds only as long as the heap does not move
  // the adopted list.
  list.addUnique(HClass<Obj>::adopt(inner), NeverMatches);
  list.addUnique(Make(4, true), NeverMatches);

  list.clrRef();
  // Forgetting a borrowed object empties its slot but keeps it, so the later objects keep their
  // indexes.
  EXPECT_EQ(list.count(), 3);
  EXPECT_FALSE(list.at(0).isValid());
  EXPECT_TRUE(list.at(1).isSet());
  EXPECT_TRUE(list.at(2).isSet());
  EXPECT_EQ(inner->count(), 2);
  EXPECT_FALSE(inner->at(0).isValid());
  EXPECT_TRUE(inner->at(1).isSet());
  EXPECT_EQ(Probe::cleared, 4);  // every probe, those in the inner list too

  // A second pass has to cope with slots that are already empty.
  list.clrRef();
  EXPECT_EQ(list.count(), 3);
  // The separators remain: one newline follows the empty slot 0, the next follows the empty first
  // slot of the inner list.
  EXPECT_EQ(Printed(list), "\n\nprobe3\nprobe4");  // dropped slots print nothing
  EXPECT_EQ(Probe::destroyed, 0);
  ASSERT_TRUE(borrowed.isSet());
  ASSERT_TRUE(inner_borrowed.isSet());
  // The lists no longer know these two, so nobody else would delete them.
  borrowed.destroy();
  inner_borrowed.destroy();
}

TEST_F(ObjTest, EqualityOfLists) {
  auto fill = [](ObjList& l, std::vector<int> ids) {
    // A negative id stands for a dropped slot and is stored as an empty handle.
    for (int id : ids) l.addUnique(id < 0 ? HClass<Obj>() : Make(id), NeverMatches);
  };
  {
    ObjList a, b;
    fill(a, {1, 2});
    fill(b, {1, 2, 3});
    EXPECT_FALSE(a.isEqual(b));
    EXPECT_EQ(Probe::compared, 0);  // decided by the counts alone
    EXPECT_FALSE(a.isEqual(String("x")));
  }
  struct Case {
    std::vector<int> a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{1, 2}, {1, 2}, true},
      {{1, 2}, {1, 3}, false},
      {{1, -1}, {1, -1}, true},  // two dropped slots are equal
      {{1, -1}, {1, 2}, false},
      {{-1}, {2}, false},
  };
  for (const Case& c : cases) {
    ObjList a, b;
    fill(a, c.a);
    fill(b, c.b);
    EXPECT_EQ(a.isEqual(b), c.equal);
    // Asked both ways round, so that a dropped slot is met on the left as well as on the right.
    EXPECT_EQ(b.isEqual(a), c.equal);
  }
}

TEST_F(ObjTest, EqualityGuardsBothBuffersAndRestoresThem) {
  ObjList a, b;
  a.addUnique(Make(1), NeverMatches);
  b.addUnique(Make(1), NeverMatches);
  // The two buffers start in different states, so a comparison that simply set or cleared the mark
  // on both at its end would fail one of the checks below.
  QPXMem::ClrSwapable(b.buffer());  // one swappable, one not
  ASSERT_TRUE(QPXMem::IsSwapable(a.buffer()));
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_TRUE(QPXMem::IsSwapable(a.buffer()));
  EXPECT_FALSE(QPXMem::IsSwapable(b.buffer()));
  for (HAny<void> h : {a.buffer(), b.buffer()}) {
    // Handles count from 1 and table entries from 0, hence the - 1. No guard bit may remain once
    // the comparison is over.
    EXPECT_EQ(QPXMemHandles::Handles.entries[h.handle - 1].value & QPXMemHandles::kGuard, 0u);
  }
}

TEST_F(ObjTest, PrintAndStoreForms) {
  ObjList empty;
  EXPECT_EQ(Printed(empty), "");
  // With no elements the line break after the count is still written.
  EXPECT_EQ(Stored(empty), "( new ObjList( 0, \n))->asNewHandle()");

  ObjList two;
  two.addUnique(HClass<Obj>::adopt(new String("a")), NeverMatches);
  two.addUnique(HClass<Obj>::adopt(new String("b")), NeverMatches);
  EXPECT_EQ(Printed(two), "a\nb");
  EXPECT_EQ(Stored(two),
            "( new ObjList( 2, \n"
            "   ( new String( \"a\" ))->asNewHandle(), \n"
            "   ( new String( \"b\" ))->asNewHandle()\n"
            "))->asNewHandle()");
  // storeTabs is global, so each store must leave it as it found it, or the next one would start
  // from a wrong value.
  EXPECT_EQ(storeTabs, 0);

  auto* inner = new ObjList;
  inner->addUnique(HClass<Obj>::adopt(new Obj), NeverMatches);
  ObjList outer;
  outer.addUnique(HClass<Obj>::adopt(inner), NeverMatches);
  outer.addUnique(HClass<Obj>(), NeverMatches);
  // Each level indents by three spaces. A plain Obj writes its own form without the asNewHandle
  // wrapping, and a dropped slot writes an empty handle, so the count of 2 still agrees with the
  // arguments listed.
  EXPECT_EQ(Stored(outer),
            "( new ObjList( 2, \n"
            "   ( new ObjList( 1, \n"
            "      Obj::Add()\n"
            "   ))->asNewHandle(), \n"
            "   HClass<Obj>()\n"
            "))->asNewHandle()");
  EXPECT_EQ(storeTabs, 0);
}

}  // namespace
