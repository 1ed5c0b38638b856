// Obj, the root of the engine's polymorphic objects, and ObjList, a list of
// object handles that owns the objects that say they are owned.
//
// The virtual table order is part of the interface (plug-ins and games
// derive from Obj): destructor, isEqual, isOwned, isKindOf, classId,
// className, printOn, storeOn, writeTo, readFrom, clrRef, printOnArg.
//
// Objects created with new live in the managed heap (QPXManaged). Once an
// HClass handle owns one, the block is movable: compaction may memmove it, so
// no class derived from Obj may hold a pointer into itself.
#pragma once
#include <cstddef>
#include <iosfwd>

#include "export.h"
#include "handles.h"
#include "types.h"

class QPXFile;
class ObjList;

// Class numbers answered by classId and tested by isKindOf.
constexpr int QPX_CLASS_OBJ = 0;
constexpr int QPX_CLASS_OBJLIST = 1;
constexpr int QPX_CLASS_STRING = 3;

class MEM_QV9M_API Obj : public QPXManaged {
 public:
  Obj() = default;
  Obj(const Obj&) = default;
  Obj& operator=(const Obj&) = default;

  virtual ~Obj();                                                   // 0
  virtual bool isEqual(const Obj& other) const;                     // 1: same classId
  virtual bool isOwned() const;                                     // 2: true
  virtual bool isKindOf(int classNumber) const;                     // 3: 0 only
  virtual int classId() const;                                      // 4: 0
  virtual const char* className() const;                            // 5: "Obj"
  virtual void printOn(std::ostream& os) const;                     // 6: "an Obj"
  virtual void storeOn(std::ostream& os, const char* name) const;   // 7: "Obj::Add()"
  virtual bool writeTo(QPXFile& file) const;                        // 8: false
  virtual bool readFrom(QPXFile& file);                             // 9: false
  virtual void clrRef();                                            // 10: nothing
  virtual void printOnArg(std::ostream& os, ObjList& context) const;  // 11: printOn
};

// Nesting depth of storeOn output; each level indents by three spaces.
MEM_QV9M_API extern int storeTabs;

// Match function of ObjList::get and addUnique: 0 means "this is the one".
using QPXObjMatch = int (*)(const void* key, HClass<Obj> element);

class MEM_QV9M_API ObjList : public Obj {
 public:
  ObjList() = default;
  // Deletes the owned objects (through their handles), forgets the others,
  // and frees the slot buffer.
  ~ObjList() override;
  ObjList(const ObjList&) = delete;
  ObjList& operator=(const ObjList&) = delete;

  bool isEqual(const Obj& other) const override;
  bool isKindOf(int classNumber) const override;
  int classId() const override;
  const char* className() const override;
  void printOn(std::ostream& os) const override;
  void storeOn(std::ostream& os, const char* name) const override;
  void clrRef() override;

  // The first element for which match(key, element) is 0; the empty handle
  // when none matches (match is not called on an empty list).
  HClass<Obj> get(const void* key, QPXObjMatch match) const;
  // The index of the first element for which match(object pointer, element)
  // is 0; otherwise the object is appended and its new index returned.
  // -1 only when the slot buffer could not be had (heap shut down).
  int addUnique(HClass<Obj> object, QPXObjMatch match);
  // Removes n slots starting at i (cut to the slots that exist); the slots
  // behind move down and the buffer shrinks (or is freed at count 0).
  void removeAt(int i, int n);

  int count() const { return count_; }
  int capacity() const { return capacity_; }
  HClass<Obj> at(int i) const;  // the empty handle outside 0..count-1
  HAny<void> buffer() const { return HAny<void>(buffer_.handle); }

 private:
  bool resizeSlots(int slots);
  word* slots() const { return buffer_.ptr(); }

  HSimple<word> buffer_;  // HClass<Obj> handles, one word each
  sdword capacity_ = 0;
  sdword count_ = 0;
};
