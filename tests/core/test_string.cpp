// String: editing, the byte accounting in String::memUse, the store form and
// the binary record.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "mem_qv9m.h"

namespace {

// String::Fill is static and shared by all strings, so it is set back to a space on both sides of
// a test; Insert changes it and relies on TearDown to restore it.
class StringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qpx::core::ResetForTests(4u << 20);
    String::Fill = ' ';
  }
  void TearDown() override { String::Fill = ' '; }
};

// A memory file nobody loaded or writes back: a name and position 0.
void Scratch(QPXMemFile& f, const std::vector<byte>& bytes = {}) {
  f.name = "scratch";
  // An empty vector leaves the file without data, which is the "empty file" case of the bad
  // records.
  if (!bytes.empty()) std::memcpy(f.resizeData(dword(bytes.size())), bytes.data(), bytes.size());
  f.position = f.start = 0;
}
// Copies the whole content from the first byte, wherever position stands.
std::vector<byte> Bytes(QPXMemFile& f) {
  return std::vector<byte>(f.dataPtr(), f.dataPtr() + f.size());
}

TEST_F(StringTest, ConstructionAssignmentAndAccounting) {
  // Checks compare against this starting value, so they hold whatever the counter was before the
  // test.
  const int base = String::memUse;
  {
    String unset;
    EXPECT_FALSE(unset.isSet());
    EXPECT_EQ(unset.length(), 0);
    EXPECT_STREQ(unset.text(), "");
    EXPECT_EQ(String::memUse, base);

    String abc("abc");
    EXPECT_EQ(abc.length(), 3);
    // A set string is charged its length plus the zero byte: 3 + 1.
    EXPECT_EQ(String::memUse, base + 4);
    String empty("");
    EXPECT_TRUE(empty.isSet());
    // An empty but set string still owns one byte for its terminator, while an unset one owns
    // none.
    EXPECT_EQ(String::memUse, base + 5);

    String copy(abc);
    copy.cut(0, 1);
    EXPECT_STREQ(abc.text(), "abc");  // copies do not share the block
    EXPECT_STREQ(copy.text(), "bc");
    // abc holds 4 bytes, empty 1 and the shortened copy 3.
    EXPECT_EQ(String::memUse, base + 8);

    copy = abc;
    EXPECT_STREQ(copy.text(), "abc");
    EXPECT_EQ(String::memUse, base + 9);
    copy = copy;
    EXPECT_STREQ(copy.text(), "abc");
    copy = unset;
    EXPECT_FALSE(copy.isSet());
    // Assigning an unset string gives back the 4 bytes of copy, leaving 4 + 1.
    EXPECT_EQ(String::memUse, base + 5);

    // Assigning a string's own tail to it.
    abc = abc.text() + 1;
    // The source pointed into the very block being replaced, so its text must be taken before that
    // block goes.
    EXPECT_STREQ(abc.text(), "bc");
    EXPECT_EQ(String::memUse, base + 4);
  }
  EXPECT_EQ(String::memUse, base);
}

TEST_F(StringTest, Equality) {
  EXPECT_TRUE(String().isEqual(String("")));
  EXPECT_TRUE(String("ab").isEqual(String("ab")));
  EXPECT_FALSE(String("ab").isEqual(String("abc")));
  EXPECT_FALSE(String("ab").isEqual(String("aB")));
  // Equality needs a String on the other side; an object of another type differs even from an
  // empty string.
  EXPECT_FALSE(String("").isEqual(Obj()));
  EXPECT_FALSE(String("").isEqual(ObjList()));
}

TEST_F(StringTest, Cut) {
  struct Case {
    const char* text;
    int pos, n;
    const char* want;
  } cases[] = {
      {"abcdef", -2, 5, "def"},  // the part before the start counts as cut
      {"abcdef", 6, 1, "abcdef"},
      {"abcdef", 7, 1, "abcdef"},
      {"abcdef", 4, 10, "abcd"},
      {"abcdef", 1, 2, "adef"},
      {"abcdef", 0, 6, ""},
      {"abcdef", 2, 0, "abcdef"},
      {"abcdef", 2, -3, "abcdef"},
      {"abcdef", -6, 5, "abcdef"},
      {"abcdef", 0, 0x7FFFFFFF, ""},
  };
  // The range is clipped to the text: position -2 with count 5 covers -2 to 2, so only a, b and c
  // go. Position -6 with count 5 ends before the text and removes nothing.
  for (const Case& c : cases) {
    String s(c.text);
    const int before = String::memUse;
    s.cut(c.pos, c.n);
    EXPECT_STREQ(s.text(), c.want) << c.pos << "," << c.n;
    EXPECT_EQ(before - String::memUse, int(std::strlen(c.text) - std::strlen(c.want)));
  }
  String unset;
  unset.cut(0, 1);
  EXPECT_FALSE(unset.isSet());
}

TEST_F(StringTest, Insert) {
  struct Case {
    const char* text;
    int pos;
    const char* s;
    const char* want;
  } cases[] = {
      {"abc", 5, "xy", "abc  xy"},
      {"abc", -2, "xy", "xy  abc"},
      {"abc", 1, "xy", "axybc"},
      {"abc", 0, "xy", "xyabc"},
      {"abc", 3, "xy", "abcxy"},
      {"abc", 4, "", "abc "},
      {"", 2, "x", "  x"},
  };
  // A position outside the text is bridged with Fill: 5 in "abc" puts two fill characters before
  // the new text, -2 puts two after it. The accounting must include them, here 7 - 3 = 4 bytes.
  for (const Case& c : cases) {
    String s(c.text);
    const int before = String::memUse;
    s.insert(c.pos, String(c.s));
    EXPECT_STREQ(s.text(), c.want) << c.text << " at " << c.pos;
    EXPECT_EQ(String::memUse - before, int(std::strlen(c.want) - std::strlen(c.text)));
  }

  String::Fill = '.';
  String s("ab");
  s.insert(4, String("z"));
  EXPECT_STREQ(s.text(), "ab..z");

  // An unset string gets a block; inserting a string into itself works.
  String unset;
  unset.insert(1, String("q"));
  EXPECT_STREQ(unset.text(), ".q");
  String self("abc");
  // The argument is the string being changed, so its old text has to survive the resizing: a, then
  // abc, then bc.
  self.insert(1, self);
  EXPECT_STREQ(self.text(), "aabcbc");
  self.insert(-1, self);
  EXPECT_STREQ(self.text(), "aabcbc.aabcbc");
}

TEST_F(StringTest, CutAllAndCountAll) {
  String s("banana");
  EXPECT_EQ(s.countAll('a'), 3);
  const int before = String::memUse;
  s.cutAll('a');
  EXPECT_STREQ(s.text(), "bnn");
  EXPECT_EQ(before - String::memUse, 3);
  s.cutAll('x');
  EXPECT_STREQ(s.text(), "bnn");
  s.cutAll('n');
  s.cutAll('b');
  EXPECT_STREQ(s.text(), "");
  EXPECT_EQ(String().countAll('a'), 0);
}

TEST_F(StringTest, Cat) {
  String s("ab");
  int before = String::memUse;
  s.cat(String("cd"));
  EXPECT_STREQ(s.text(), "abcd");
  EXPECT_EQ(String::memUse - before, 2);
  // Source and target are the same block, so the length to append must be fixed before it grows.
  s.cat(s);
  EXPECT_STREQ(s.text(), "abcdabcd");
  String unset;
  unset.cat(String());
  EXPECT_STREQ(unset.text(), "");
}

TEST_F(StringTest, AppendingAnObjectAppendsItsPrintedForm) {
  String s("x");
  s << Obj();
  EXPECT_STREQ(s.text(), "xan Obj");
  // Appending uses the raw characters, not the escaped store form, so the newline arrives as it
  // is.
  s << String("\n!");
  EXPECT_STREQ(s.text(), "xan Obj\n!");
  ObjList list;
  s << &list << static_cast<const Obj*>(nullptr);  // an empty list prints nothing
  EXPECT_STREQ(s.text(), "xan Obj\n!");
}

TEST_F(StringTest, StoreFormEscapes) {
  struct Case {
    std::string text;
    std::string inner;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"'?\\", "\\'\\?\\\\"},
      {"\a\b\t\n\f\r", "\\a\\b\\t\\n\\f\\r"},
      {"\x01\x0b\x1f\x7f", "\\x1\\xb\\x1f\\x7f"},
      {"\xff\xe9\x80", "\\xff\\xe9\\x80"},
      {" ~Az09", " ~Az09"},
  };
  // Control and high bytes become hex without leading zeros. The byte must be widened as unsigned:
  // 0xff gives \xff, not a sign-extended value.
  for (const Case& c : cases) {
    std::ostringstream os;
    String(c.text.c_str()).storeOn(os, nullptr);
    EXPECT_EQ(os.str(), "( new String( \"" + c.inner + "\" ))->asNewHandle()");
    // Were the stream left in hex by the escapes, 26 would print as 1a.
    os << 26;  // the stream is decimal again
    EXPECT_EQ(os.str().substr(os.str().size() - 2), "26");
  }
  std::ostringstream unset;
  // An unset string is stored like an empty one, and the name passed in does not appear.
  String().storeOn(unset, "name");
  EXPECT_EQ(unset.str(), "( new String( \"\" ))->asNewHandle()");
}

TEST_F(StringTest, BinaryRecordRoundTrip) {
  QPXMemFile f;
  Scratch(f);
  ASSERT_TRUE(String("hi").writeTo(f));
  ASSERT_TRUE(String().writeTo(f));
  // The record is a four-byte length, low byte first, that counts the zero byte, then the text
  // with that byte. An unset string is written as length 1, so it reads back as set and empty.
  EXPECT_EQ(Bytes(f), (std::vector<byte>{3, 0, 0, 0, 'h', 'i', 0, 1, 0, 0, 0, 0}));

  f.position = 0;
  String s("old");
  const int before = String::memUse;
  ASSERT_TRUE(s.readFrom(f));
  EXPECT_STREQ(s.text(), "hi");
  // "hi" takes 3 bytes in place of the 4 of "old".
  EXPECT_EQ(String::memUse - before, 3 - 4);
  ASSERT_TRUE(s.readFrom(f));
  EXPECT_STREQ(s.text(), "");
  EXPECT_TRUE(s.isSet());
}

TEST_F(StringTest, BadRecordsLeaveTheStringUnset) {
  struct Case {
    const char* what;
    std::vector<byte> bytes;
  } cases[] = {
      {"empty file", {}},
      {"short length", {3, 0}},
      {"zero length", {0, 0, 0, 0}},
      {"text cut short", {5, 0, 0, 0, 'a', 'b'}},
      {"length beyond the file", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}},
      {"no zero byte", {2, 0, 0, 0, 'a', 'b'}},
  };
  // A failed read must also discard the previous text: "previous" gives back 8 + 1 bytes. The
  // length comes from the file, so it has to be checked against the bytes present before it is
  // used.
  for (const Case& c : cases) {
    QPXMemFile f;
    Scratch(f, c.bytes);
    String s("previous");
    const int before = String::memUse;
    EXPECT_FALSE(s.readFrom(f)) << c.what;
    EXPECT_FALSE(s.isSet()) << c.what;
    EXPECT_EQ(before - String::memUse, 9) << c.what;
  }
}

TEST_F(StringTest, WriteFailsOnAFileThatIsNotOpen) {
  QPXMemFile closed;
  EXPECT_FALSE(String("x").writeTo(closed));
  QPXDiskFile disk;
  EXPECT_FALSE(String("x").writeTo(disk));
  // A file that is not open is treated like a bad record: the read fails and the old text is gone.
  String s("keep");
  EXPECT_FALSE(s.readFrom(disk));
  EXPECT_FALSE(s.isSet());
}

}  // namespace
