// Obj's default operations and ObjList.
#include "mem/obj.h"

#include <cstring>
#include <ostream>

#include "internal.h"

// Nesting depth of the storeOn output, shared by all lists so that inner ones indent further; each
// level is three spaces.
int storeTabs = 0;

// --- Obj -------------------------------------------------------------------------

Obj::~Obj() = default;
// Compares classes only, so two objects of one class are equal whatever they contain, unless the
// class overrides this.
bool Obj::isEqual(const Obj& other) const { return classId() == other.classId(); }
// Owned objects are destroyed together with the ObjList that holds them; a class returning false
// here outlives the list.
bool Obj::isOwned() const { return true; }
bool Obj::isKindOf(int classNumber) const { return classNumber == QPX_CLASS_OBJ; }
int Obj::classId() const { return QPX_CLASS_OBJ; }
const char* Obj::className() const { return "Obj"; }
void Obj::printOn(std::ostream& os) const { os << "an " << className(); }
void Obj::storeOn(std::ostream& os, const char*) const { os << className() << "::Add()"; }
bool Obj::writeTo(QPXFile&) const { return false; }
bool Obj::readFrom(QPXFile&) { return false; }
void Obj::clrRef() {}
void Obj::printOnArg(std::ostream& os, ObjList&) const { printOn(os); }

// --- ObjList -----------------------------------------------------------------------

namespace {
void Indent(std::ostream& os) {
  for (int i = 0; i < storeTabs; ++i) os << "   ";
}
}  // namespace

// The slot block is a dynamic array: movable, swappable, labelled like every
// element array of the system.
bool ObjList::resizeSlots(int slots) {
  buffer_.resize(dword(slots) * dword(sizeof(word)));
  // With no slots a null pointer is expected, so it must not count as a failure below.
  if (slots == 0) return true;
  void* p = buffer_.ptr();
  if (!p) return false;
  QPXMem::SetPtrData(p, "MArray buffer");
  // Once swapable, the slots can leave memory, so the methods below fetch slots() anew instead of
  // keeping the pointer across calls that may allocate.
  QPXMem::SetSwapable(HAny<void>(buffer_.handle));
  return true;
}

ObjList::~ObjList() {
  for (int i = 0; i < count_; ++i) {
    // Re-read the slots each time: a destructor may allocate and swap the
    // buffer out.
    word* s = slots();
    if (!s) break;
    HClass<Obj> element(s[i]);
    Obj* object = element.ptr();
    if (object && object->isOwned()) element.destroy();
    s = slots();
    // Keeps the list from offering a destroyed handle while the remaining destructors run.
    if (s) s[i] = QPX_NULL_HANDLE;
  }
  removeAt(0, count_);
  // For a list without elements removeAt returns early, so a buffer it still has is released here.
  if (buffer_.isValid()) buffer_.release();
}

// Drops handles without destroying the objects. A range past the end is cut: with 5 elements,
// removeAt(3, 10) removes 2.
void ObjList::removeAt(int i, int n) {
  if (i < 0 || i >= count_ || n <= 0) return;
  if (n > count_ - i) n = count_ - i;
  count_ -= n;
  if (count_ > i) {
    word* s = slots();
    // count_ is already the new count here. Removing 2 of 5 at index 1 leaves 3, so 3 - 1 = 2
    // slots move down from index 3; the ranges may overlap, hence memmove.
    std::memmove(s + i, s + i + n, std::size_t(count_ - i) * sizeof(word));
  }
  if (count_ == 0) {
    capacity_ = 0;
    buffer_.release();
  } else if (capacity_ > count_ + 1) {
    // One spare slot is kept, so the next add needs no resize: 4 elements in 6 slots shrink to 5.
    capacity_ = count_ + 1;
    resizeSlots(capacity_);
  }
}

HClass<Obj> ObjList::at(int i) const {
  if (i < 0 || i >= count_) return HClass<Obj>();
  word* s = slots();
  return s ? HClass<Obj>(s[i]) : HClass<Obj>();
}

// match returns 0 for equal, as strcmp does. The first hit wins; an empty handle means none was
// found.
HClass<Obj> ObjList::get(const void* key, QPXObjMatch match) const {
  for (int i = 0; i < count_; ++i) {
    word* s = slots();
    if (!s) break;
    HClass<Obj> element(s[i]);
    if (match(key, element) == 0) return element;
  }
  return HClass<Obj>();
}

// Returns the index of an equal element already present, else that of the new one, or -1 when the
// slots cannot be had.
int ObjList::addUnique(HClass<Obj> object, QPXObjMatch match) {
  const void* key = object.ptr();
  for (int i = 0; i < count_; ++i) {
    word* s = slots();
    if (!s) break;
    if (match(key, HClass<Obj>(s[i])) == 0) return i;
  }
  if (count_ + 1 > capacity_) {
    // Two slots at a time: lists are meant to be short.
    if (!resizeSlots(capacity_ + 2)) return -1;
    // Raised only after the resize succeeded, so a failure leaves the count and capacity as they
    // were.
    capacity_ += 2;
  }
  word* s = slots();
  if (!s) return -1;
  s[count_] = object.handle;
  return count_++;
}

void ObjList::clrRef() {
  for (int i = 0; i < count_; ++i) {
    word* s = slots();
    if (!s) break;
    HClass<Obj> element(s[i]);
    Obj* object = element.ptr();
    if (!object) continue;
    // The slot is emptied but count_ stays, so the other elements keep their indices.
    if (!object->isOwned()) s[i] = QPX_NULL_HANDLE;
    object->clrRef();
  }
}

bool ObjList::isEqual(const Obj& other) const {
  if (!other.isKindOf(QPX_CLASS_OBJLIST)) return false;
  // The cast relies on the isKindOf test above.
  const auto& list = static_cast<const ObjList&>(other);
  if (list.count_ != count_) return false;
  // The element calls may allocate; keep both slot blocks in memory.
  word mine = buffer_.handle;
  word theirs = list.buffer_.handle;
  QPXSwapGuard guard_mine(mine);
  QPXSwapGuard guard_theirs(theirs);
  for (int i = 0; i < count_; ++i) {
    const Obj* a = at(i).ptr();
    const Obj* b = list.at(i).ptr();
    // Two empty slots match; an empty one against an object does not. Order counts, as elements
    // are compared index by index.
    if (!a && !b) continue;
    if (!a || !b) return false;
    if (!a->isEqual(*b)) return false;
  }
  return true;
}

bool ObjList::isKindOf(int classNumber) const {
  return classNumber == QPX_CLASS_OBJLIST || classNumber == QPX_CLASS_OBJ;
}
int ObjList::classId() const { return QPX_CLASS_OBJLIST; }
const char* ObjList::className() const { return "ObjList"; }

void ObjList::printOn(std::ostream& os) const {
  for (int i = 0; i < count_; ++i) {
    if (i > 0) os << "\n";
    // An empty slot prints nothing, but its line break remains.
    if (const Obj* object = at(i).ptr()) object->printOn(os);
  }
}

void ObjList::storeOn(std::ostream& os, const char* name) const {
  os << "( new " << className() << "( " << count_ << ", ";
  // Elements, including nested lists, are written one level deeper; the level is restored before
  // the closing line, which thus aligns with the list's own depth.
  ++storeTabs;
  for (int i = 0; i < count_; ++i) {
    os << "\n";
    Indent(os);
    if (const Obj* object = at(i).ptr()) {
      object->storeOn(os, name);
    } else {
      // A dropped element rebuilds as the empty handle.
      os << "HClass<Obj>()";
    }
    if (i + 1 < count_) os << ", ";
  }
  --storeTabs;
  os << "\n";
  Indent(os);
  os << "))->asNewHandle()";
}
