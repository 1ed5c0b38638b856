// Dynamic arrays held in one movable block through a handle.
//
// MArray<T, Step> keeps its elements in a managed block owned by an HSimple
// handle: the block may be moved by compaction and written to a swap file,
// so the array stores no addresses of its own, and an address obtained from
// data() or operator[] is good only until the next call that may allocate.
// The capacity grows and shrinks in steps of Step elements (16 for the hook
// lists and string lists, 512 for the bytes of a memory file); the block is
// labelled "MArray buffer", registered swapable after every (re)allocation,
// and released when the count reaches 0.
#pragma once
#include <cstring>
#include <type_traits>
#include <utility>

#include "handles.h"
#include "memory.h"
#include "types.h"

template <class T, dword Step = 16> class MArray {
  // The block is moved with memmove and written to disk byte for byte.
  static_assert(std::is_trivially_copyable_v<T>, "MArray holds plain data only");
  static_assert(Step > 0, "MArray needs a step of at least one element");

 public:
  static constexpr dword kStep = Step;

  constexpr MArray() = default;
  ~MArray() { clear(); }
  MArray(const MArray&) = delete;
  MArray& operator=(const MArray&) = delete;
  MArray(MArray&& other) noexcept
      : buffer_(other.buffer_), capacity_(other.capacity_), count_(other.count_) {
    other.forget();
  }
  MArray& operator=(MArray&& other) noexcept {
    if (this != &other) {
      clear();
      buffer_ = other.buffer_;
      capacity_ = other.capacity_;
      count_ = other.count_;
      other.forget();
    }
    return *this;
  }

  dword count() const { return count_; }
  dword capacity() const { return capacity_; }
  bool isEmpty() const { return count_ == 0; }
  word handle() const { return buffer_.handle; }
  // The elements; null while the array is empty. Re-read after any call that
  // may allocate.
  T* data() const { return count_ || capacity_ ? buffer_.ptr() : nullptr; }
  T& operator[](dword index) const { return data()[index]; }

  // Appends a copy of value. False when no memory could be had (only after
  // shut-down or a fatal stop: a real shortage ends in the fatal stop).
  bool add(const T& value) { return insert(count_, value); }

  // Inserts before index (index >= count appends).
  bool insert(dword index, const T& value) {
    if (index > count_) index = count_;
    const T copy = value;  // value may be one of our own elements
    if (count_ == capacity_ && !setCapacity(capacity_ + Step)) return false;
    T* p = buffer_.ptr();
    if (!p) return false;
    std::memmove(static_cast<void*>(p + index + 1), static_cast<const void*>(p + index),
                 std::size_t(count_ - index) * sizeof(T));
    std::memcpy(static_cast<void*>(p + index), static_cast<const void*>(&copy), sizeof(T));
    ++count_;
    return true;
  }

  // Removes the element at index, closing the gap; the capacity shrinks to
  // the next step and the block goes when the last element does.
  bool removeAt(dword index) {
    if (index >= count_) return false;
    T* p = buffer_.ptr();
    if (!p) return false;
    std::memmove(static_cast<void*>(p + index), static_cast<const void*>(p + index + 1),
                 std::size_t(count_ - index - 1) * sizeof(T));
    --count_;
    const dword wanted = (count_ + Step - 1) / Step * Step;
    if (wanted < capacity_) setCapacity(wanted);
    return true;
  }

  // Index of the first element equal to value, or -1.
  sdword find(const T& value) const {
    const T* p = data();
    for (dword i = 0; p && i < count_; ++i)
      if (p[i] == value) return sdword(i);
    return -1;
  }
  bool contains(const T& value) const { return find(value) >= 0; }
  // Removes the first element equal to value.
  bool remove(const T& value) {
    const sdword i = find(value);
    return i >= 0 && removeAt(dword(i));
  }

  void clear() {
    buffer_.release();
    capacity_ = 0;
    count_ = 0;
  }

  // Calls f with a copy of each element in order. f may allocate: the block
  // is kept from being swapped out meanwhile (it may still move, so the
  // elements are re-read on every step), and f may add or remove elements.
  template <class F> void forEach(F&& f) {
    QPXSwapGuard guard(buffer_);
    for (dword i = 0; i < count_; ++i) {
      const T* p = buffer_.ptr();
      if (!p) break;
      T element;
      std::memcpy(static_cast<void*>(&element), static_cast<const void*>(p + i), sizeof(T));
      f(element);
    }
  }

 private:
  bool setCapacity(dword elements) {
    if (elements == 0) {
      clear();
      return true;
    }
    const unsigned long long bytes = (unsigned long long)elements * sizeof(T);
    if (bytes > 0xFFFFFFFFull) return false;
    buffer_.resize(dword(bytes));
    void* p = buffer_.ptr();
    if (!p) {
      // The heap refused: nothing of the old contents is reachable any more.
      buffer_.release();
      capacity_ = 0;
      count_ = 0;
      return false;
    }
    capacity_ = elements;
    QPXMem::SetPtrData(p, "MArray buffer");
    QPXMem::SetSwapable(HAny<void>(buffer_.handle));
    return true;
  }
  void forget() {
    buffer_.handle = QPX_NULL_HANDLE;
    capacity_ = 0;
    count_ = 0;
  }

  HSimple<T> buffer_;
  dword capacity_ = 0;
  dword count_ = 0;
};

// The engine's name for a small dynamic array (QPXArray<int, 1>: a list of
// ints grown one at a time, as the sound card's DMA and IRQ lists are).
template <class T, dword Step = 16> using QPXArray = MArray<T, Step>;
