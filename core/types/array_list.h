// The engine's growable list, passed by value everywhere: a list is one
// SharedPtr to a buffer, so copying it is cheap and every copy sees the same
// elements. Whoever needs an independent list builds a new one.
//
// Elements live in malloc'd storage, constructed in place, contiguous and in
// append order. Growth doubles the capacity (at least size + 1). The buffer
// is not locked: callers sharing a list between threads guard it.
#ifndef CORE_TYPES_ARRAY_LIST_H_
#define CORE_TYPES_ARRAY_LIST_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/general/logging.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

template <typename T>
struct ArrayListBuffer {
  int32_t size;      // elements in use
  int32_t capacity;  // slots allocated
  T* contents;       // malloc'd; null while capacity is 0
};

template <typename T>
class ArrayList {
 public:
  ArrayList() : ArrayList(0) {}

  // An empty list with room for `capacity` elements (none for 0 or less).
  explicit ArrayList(int32_t capacity)
      : buf_(new ArrayListBuffer<T>{0, 0, nullptr}, DeleteBuffer) {
    if (capacity > 0) {
      buf_->contents = static_cast<T*>(
          std::malloc(static_cast<size_t>(capacity) * sizeof(T)));
      CHECK(buf_->contents);
      buf_->capacity = capacity;
    }
  }

  // The same empty list, under the name the image conversions use for their
  // result lists.
  static ArrayList Create(int32_t capacity) { return ArrayList(capacity); }

  int32_t size() const { return buf_->size; }
  int32_t capacity() const { return buf_->capacity; }
  bool empty() const { return buf_->size == 0; }

  // No bounds check.
  T& operator[](int32_t index) const { return buf_->contents[index]; }
  T* begin() const { return buf_->contents; }
  T* end() const { return buf_->contents + buf_->size; }

  // Appends a copy of `value`. An element of this very list is copied as it
  // was before the call, even when the list grows.
  void PushBack(const T& value) {
    ArrayListBuffer<T>* buffer = buf_.get();
    const int32_t size = buffer->size;
    if (size + int64_t{1} > buffer->capacity) {
      const int64_t grown = std::max<int64_t>(2 * int64_t{buffer->capacity},
                                              size + int64_t{1});
      CHECK_LE(grown, int64_t{INT32_MAX});
      T* new_contents = static_cast<T*>(
          std::malloc(static_cast<size_t>(grown) * sizeof(T)));
      CHECK(new_contents);
      // The new element first: `value` may live in the old block.
      new (&new_contents[size]) T(value);
      if constexpr (std::is_trivially_copyable_v<T>) {
        if (size > 0) {
          std::memcpy(static_cast<void*>(new_contents), buffer->contents,
                      static_cast<size_t>(size) * sizeof(T));
        }
      } else {
        for (int32_t i = 0; i < size; ++i) {
          new (&new_contents[i]) T(buffer->contents[i]);
          buffer->contents[i].~T();
        }
      }
      std::free(buffer->contents);
      buffer->contents = new_contents;
      buffer->capacity = static_cast<int32_t>(grown);
    } else {
      new (&buffer->contents[size]) T(value);
    }
    buffer->size = size + 1;
  }

  // Destroys the elements, first to last, and sets the size to 0; the
  // storage stays.
  void Clear() {
    ArrayListBuffer<T>* buffer = buf_.get();
    DestroyElements(buffer);
  }

  const SharedPtr<ArrayListBuffer<T>>& buffer() const { return buf_; }

 private:
  static void DestroyElements(ArrayListBuffer<T>* buffer) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (int32_t i = 0; i < buffer->size; ++i) buffer->contents[i].~T();
    }
    buffer->size = 0;
  }

  static void DeleteBuffer(void* object) {
    auto* buffer = static_cast<ArrayListBuffer<T>*>(object);
    if (buffer == nullptr) return;
    DestroyElements(buffer);
    std::free(buffer->contents);
    delete buffer;
  }

  SharedPtr<ArrayListBuffer<T>> buf_;
};

template <typename T>
SharedArray<T> SharedArray<T>::FromOwner(const ArrayList<T>& list) {
  return SharedArray<T>(list.begin(), static_cast<uint64_t>(list.size()),
                        SharedPtr<void>(list.buffer()));
}

}  // namespace velmorra

#endif  // CORE_TYPES_ARRAY_LIST_H_
