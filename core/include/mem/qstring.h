// String: text held in a movable managed block behind a 16-bit handle.
//
// The block holds the characters and a zero byte and is exactly length + 1
// bytes long (as requested from the heap) after every operation. An unset
// string (the empty handle) behaves as "" everywhere. String::memUse keeps the
// bytes all strings account for.
//
// An address read through text() is good until the next call that may
// allocate: copy what must survive it.
#pragma once
#include <iosfwd>

#include "export.h"
#include "handles.h"
#include "obj.h"
#include "types.h"

class MEM_QV9M_API String : public Obj {
 public:
  String() = default;
  String(const char* text);  // NOLINT: implicit, as text literals are passed around
  String(const String& other);
  String(String&& other) noexcept;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const char* text);
  ~String() override;

  bool isEqual(const Obj& other) const override;
  bool isKindOf(int classNumber) const override;
  int classId() const override;
  const char* className() const override;
  void printOn(std::ostream& os) const override;
  // ( new String( "<text with C escapes>" ))->asNewHandle()
  void storeOn(std::ostream& os, const char* name) const override;
  // Length + 1 as 4 bytes little-endian, then the text with its zero byte.
  bool writeTo(QPXFile& file) const override;
  bool readFrom(QPXFile& file) override;

  int length() const;
  bool isSet() const { return handle.isSet(); }
  // The text, "" for an unset string.
  const char* text() const;

  String& cat(const String& other);
  void cut(int pos, int n);
  void cutAll(char c);
  int countAll(char c) const;
  void insert(int pos, const String& s);

  // Gives the text up: the string becomes unset.
  void clear();

  static int memUse;
  static char Fill;

  HAny<char> handle;  // the text block

 private:
  // Takes a new block holding n bytes of text and a zero byte; the old block
  // is not touched. Null when no block could be had.
  char* newBlock(dword n, word* h);
  void giveUp();
  void setText(const char* text, dword n);
};

// Append the object's printOn output.
MEM_QV9M_API String& operator<<(String& s, const Obj& object);
MEM_QV9M_API String& operator<<(String& s, const Obj* object);
