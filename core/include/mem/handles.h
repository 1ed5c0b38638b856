// The handle table and the typed handles.
//
// A handle is a 16-bit number; entry h - 1 of QPXMemHandles::Handles holds
// the block's address. On 64-bit hosts an entry is one std::uintptr_t with
// the bit roles of the 32-bit original moved to pointer width:
//   top bit (63) set   free; bits 0-15 link to the next free entry
//   0                  empty: allocated handle without memory
//   bit 0 set          swapped out; bits 1-62 hold the swap number
//   otherwise          resident: the address (8-aligned); bit 1 = swap guard
#pragma once
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "export.h"
#include "memory.h"
#include "types.h"

constexpr word QPX_NULL_HANDLE = 0xFFFF;

class MEM_QV9M_API QPXMemHandles {
 public:
  static constexpr std::uintptr_t kFree = std::uintptr_t(1) << (sizeof(std::uintptr_t) * 8 - 1);
  static constexpr std::uintptr_t kSwapped = 1;
  static constexpr std::uintptr_t kGuard = 2;
  static constexpr dword kGrowStep = 16384;

  class MEM_QV9M_API Array {
   public:
    class MEM_QV9M_API VoidPointer {
     public:
      std::uintptr_t value;

      VoidPointer& operator=(const void* address) {
        value = reinterpret_cast<std::uintptr_t>(address);
        return *this;
      }
      // Makes the entry free with a link to the next free entry.
      VoidPointer& operator=(word next_free) {
        value = kFree | next_free;
        return *this;
      }
      bool isFree() const { return (value & kFree) != 0; }
      bool isSwapped() const { return !isFree() && (value & kSwapped) != 0; }
      void* address() const { return reinterpret_cast<void*>(value & ~kGuard); }
      // A valid link of the free chain: 0xFFFF or below the used count.
      bool isValidHandle(word count) const {
        word link = word(value & 0xFFFF);
        return link == 0xFFFF || link < count;
      }
      void swapIn();
      void swapOut();
      sbyte check(dword index, word count) const;
      void dump() const;
    };

    VoidPointer* entries;  // from the process heap, never the managed heap
    word capacity;         // entries allocated (grows by 16384)
    word used;             // entries ever handed out

    sbyte check() const;
    void dump() const;
  };

  static Array Handles;
  static word NextFree;  // head of the free chain, 0xFFFF when empty
  static dword NGetPtr;
  static dword NAddCheckPtr;

  static word AddPtr(void* p);
  static word AddCheckPtr(void* p);
  static word CreateAlias(void* p);
  // The hottest call of the system: inline fast path, the core only to swap in.
  // A block it reads back from swap is no longer swapable until marked again
  // (QPXMem::SetSwapable).
  // The entry array covers all 65,536 indexes and every entry that was never
  // handed out reads as free, so handle 0, the null handle and handles past
  // `used` all come back null without a bounds test.
  static void* GetPtr(word h) {
    const std::uintptr_t e = Handles.entries[word(h - 1)].value;
    if (e & (kFree | kSwapped)) [[unlikely]] {
      if (e & kFree) return nullptr;
      return SwapInPtr(h);
    }
    return reinterpret_cast<void*>(e & ~kGuard);
  }
  static void* SwapInPtr(word h);
  static sbyte SetPtr(word h, void* p);
  static void RemoveHandle(word& h);
  static void RemoveAlias(word& h);
  static void FreePtr(word h);
  // For HClass::destroy: true when h's entry holds a block of the managed
  // heap, which is then pinned (no longer movable, swapable or volatile) so
  // that it stays where it is while its object ends.
  static bool PinForEnd(word h);
  static void MallocPtr(word& h, dword size);
  static void MallocPtr(word& h, dword size, const char* file, int line);
  static void ReallocPtr(word h, dword size);
  static void ReallocPtr(word h, dword size, const char* file, int line);
  static sbyte Check();
  static void DumpHandles();

  static bool IsValid(word h) { return word(h - 1) < Handles.used; }
};

// A handle to a block of any content. Exactly one 16-bit handle; copies share
// the entry and count nothing.
template <class T> class HAny {
 public:
  word handle = QPX_NULL_HANDLE;

  HAny() = default;
  explicit HAny(word h) : handle(h) {}
  template <class U> HAny(const HAny<U>& other) : handle(other.handle) {}  // NOLINT: any to void

  bool isValid() const { return QPXMemHandles::IsValid(handle); }
  T* ptr() const { return static_cast<T*>(QPXMemHandles::GetPtr(handle)); }
  bool isSet() const { return isValid() && ptr() != nullptr; }
  T* operator->() const { return ptr(); }
  explicit operator bool() const { return isSet(); }

  // Resize to n bytes: allocate, reallocate or release. True when memory was
  // allocated, resized or released.
  bool resize(dword n) {
    if (isValid()) {
      if (n > 0) {
        QPXMemHandles::ReallocPtr(handle, n);
      } else {
        release();
      }
      return true;
    }
    if (n == 0) return false;
    QPXMemHandles::MallocPtr(handle, n);
    return isValid();  // the heap refuses only after shut-down or a fatal stop
  }
  void release() {
    if (isValid()) {
      QPXMemHandles::FreePtr(handle);
      QPXMemHandles::RemoveHandle(handle);
    } else {
      handle = QPX_NULL_HANDLE;
    }
  }
  bool operator==(const HAny& o) const { return handle == o.handle; }
};

// A handle to a plain array of T.
template <class T> class HSimple : public HAny<T> {
 public:
  using HAny<T>::HAny;
  T& operator[](std::size_t i) const { return this->ptr()[i]; }
  // Resize to count elements; false (and nothing changed) when the byte size
  // would not fit the 32-bit size of a block.
  bool resizeCount(dword count) {
    const unsigned long long bytes = (unsigned long long)count * sizeof(T);
    if (bytes > 0xFFFFFFFFull) return false;
    return this->resize(dword(bytes));
  }
};

// Objects owned through HClass live in the managed heap, whatever their
// kind, and end through destroy(). They come from one of:
//   HClass<T>::make(args...)  a block of sizeof(T) with T constructed in it;
//   HClass<T>::adopt(new T)   for classes derived from QPXManaged (Obj, the
//                             files, the registry and library objects), whose
//                             new takes the block from the managed heap;
//   the libraries' own makers for data blocks (QPXBitmap::Create and Load,
//                             the font loader).
// destroy() pins the block (nothing moves, swaps or discards it any more),
// lets a kind that owns more release it (a bitmap's attachment, a font's
// glyphs: a static releaseOwned(word handle) of the type), clears the entry,
// runs the destructor (the most derived one when it is virtual) and gives
// the block back to the heap. An object made outside the managed heap (a
// plain new of a class that is not QPXManaged) is ended with delete.
class MEM_QV9M_API QPXManaged {
 public:
  // Null when the heap refuses (shut down): the new-expression then yields
  // null without running a constructor, and adopt() gives the empty handle.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}
};

// A handle that owns one object; destroy() ends it (see above).
template <class T> class HClass {
 public:
  word handle = QPX_NULL_HANDLE;

  HClass() = default;
  explicit HClass(word h) : handle(h) {}
  // Takes ownership of a newly created object (the block becomes movable).
  static HClass adopt(T* object) {
    HClass c;
    if (object) c.handle = QPXMemHandles::AddPtr(static_cast<void*>(object));
    return c;
  }
  // For an object that may already hand out a handle to itself.
  static HClass adoptChecked(T* object) {
    HClass c;
    if (object) c.handle = QPXMemHandles::AddCheckPtr(static_cast<void*>(object));
    return c;
  }
  // A T made in a new movable block of the managed heap; the empty handle
  // when the heap refuses. T must not keep pointers into itself.
  template <class... Args> static HClass make(Args&&... args) {
    HClass c;
    QPXMemHandles::MallocPtr(c.handle, dword(sizeof(T)));
    if (void* block = QPXMemHandles::GetPtr(c.handle)) ::new (block) T(std::forward<Args>(args)...);
    return c;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  HClass(const HClass<U>& other) : handle(other.handle) {}  // NOLINT: upcast

  bool isValid() const { return QPXMemHandles::IsValid(handle); }
  T* ptr() const { return static_cast<T*>(QPXMemHandles::GetPtr(handle)); }
  bool isSet() const { return isValid() && ptr() != nullptr; }
  T* operator->() const { return ptr(); }
  explicit operator bool() const { return isSet(); }

  // Works on a copy of the number: the handle variable may itself be
  // cleared while the object ends (a font ending empties currentFont).
  void destroy() {
    word h = handle;
    handle = QPX_NULL_HANDLE;
    if (!QPXMemHandles::IsValid(h)) return;
    if (T* object = static_cast<T*>(QPXMemHandles::GetPtr(h))) {
      const bool managed = QPXMemHandles::PinForEnd(h);
      if constexpr (requires { T::releaseOwned(word()); }) T::releaseOwned(h);
      QPXMemHandles::SetPtr(h, nullptr);
      if (managed) {
        object->~T();
        QPXMEMTmp::Free(object);
      } else {
        delete object;
      }
    }
    QPXMemHandles::RemoveHandle(h);
  }
  bool operator==(const HClass& o) const { return handle == o.handle; }
};

// Keeps a block from being swapped out while its address is in use. Nests:
// an inner guard finds the block not swapable and bit 1 set, and leaves both
// as it found them. Bit 1 is only ever set on a resident entry, and the
// guard clears it again only if it set it and the entry is still resident
// (the block may have been freed or the handle removed meanwhile).
class QPXSwapGuard {
 public:
  explicit QPXSwapGuard(word& h) : handle_(h) {
    if (QPXMemHandles::IsValid(handle_)) {
      was_swapable_ = QPXMem::IsSwapable(HAny<void>(handle_)) != 0;  // swaps in
      QPXMem::ClrSwapable(HAny<void>(handle_));
      auto& e = QPXMemHandles::Handles.entries[handle_ - 1];
      if (IsResident(e.value) && !(e.value & QPXMemHandles::kGuard)) {
        e.value |= QPXMemHandles::kGuard;
        set_guard_ = true;
      }
    }
  }
  template <class H> explicit QPXSwapGuard(H& typed) : QPXSwapGuard(typed.handle) {}
  ~QPXSwapGuard() {
    if (QPXMemHandles::IsValid(handle_)) {
      if (was_swapable_) QPXMem::SetSwapable(HAny<void>(handle_));
      auto& e = QPXMemHandles::Handles.entries[handle_ - 1];
      if (set_guard_ && IsResident(e.value)) e.value &= ~QPXMemHandles::kGuard;
    }
  }
  QPXSwapGuard(const QPXSwapGuard&) = delete;
  QPXSwapGuard& operator=(const QPXSwapGuard&) = delete;

 private:
  static bool IsResident(std::uintptr_t v) {
    return v != 0 && !(v & (QPXMemHandles::kFree | QPXMemHandles::kSwapped));
  }
  word& handle_;
  bool was_swapable_ = false;
  bool set_guard_ = false;
};

// Typed handles are passed by value across libraries as one 16-bit number.
static_assert(sizeof(HAny<void>) == sizeof(word) && sizeof(HClass<int>) == sizeof(word) &&
              sizeof(HSimple<byte>) == sizeof(word));
static_assert(std::is_trivially_copyable_v<HAny<void>> &&
              std::is_trivially_copyable_v<HClass<int>>);
