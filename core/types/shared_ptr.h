// Shared ownership for the whole engine.
//
// SharedPtr<T> is a reference-counted pointer whose control block carries
// the function that destroys the object; SharedArray<T> is a counted array
// whose storage is held by a SharedPtr. Copies share the object: there is no
// weak pointer and no copy-on-write. The use count is atomic, so copies may
// be made and released on different threads; a single SharedPtr variable
// must not be written by one thread while another reads it.
#ifndef CORE_TYPES_SHARED_PTR_H_
#define CORE_TYPES_SHARED_PTR_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace velmorra {

// A deleter takes the object pointer as the SharedPtr was made with it and
// does nothing when given null.
using Deleter = void (*)(void* object);

// The deleter of a pointer made without one; its release is fatal (the line
// is the prefix alone).
void shared_ptr_null_deleter(void* object);

// Array release of storage made with new T[n].
template <typename T>
void delete_array(void* storage) {
  delete[] static_cast<T*>(storage);
}

// Destroys each element of new T[n] from the last to the first (through the
// element's virtual destructor where it has one), then releases the array.
template <typename T>
void delete_object_array(void* storage) {
  delete[] static_cast<T*>(storage);
}

// Frees one object made with new.
template <typename T>
void delete_object(void* object) {
  delete static_cast<T*>(object);
}

struct SharedControlBlock {
  std::atomic<uint32_t> use_count;
  Deleter deleter;
  // What the deleter receives: the pointer the first SharedPtr was made
  // with, whatever base or void type later copies view it as.
  void* object;
};

template <typename T>
class SharedPtr {
 public:
  SharedPtr() = default;

  // Takes ownership of `object` (null gives an empty pointer). A null
  // deleter is replaced by shared_ptr_null_deleter.
  SharedPtr(T* object, Deleter deleter) {
    if (object == nullptr) return;
    object_ = object;
    control_ = new SharedControlBlock{
        {1u},
        deleter != nullptr ? deleter : shared_ptr_null_deleter,
        const_cast<void*>(static_cast<const volatile void*>(object))};
  }

  SharedPtr(const SharedPtr& other)
      : object_(other.object_), control_(other.control_) {
    AddReference();
  }

  SharedPtr(SharedPtr&& other) noexcept
      : object_(other.object_), control_(other.control_) {
    other.object_ = nullptr;
    other.control_ = nullptr;
  }

  // Shares the object of a pointer to a type convertible to T (a derived
  // class, or any type for SharedPtr<void>).
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedPtr(const SharedPtr<U>& other)  // NOLINT: implicit like T* itself
      : object_(other.object_), control_(other.control_) {
    AddReference();
  }

  ~SharedPtr() { Release(); }

  SharedPtr& operator=(const SharedPtr& other) { return Assign(other); }

  SharedPtr& operator=(SharedPtr&& other) noexcept {
    if (object_ == other.object_) return *this;
    Release();
    object_ = std::exchange(other.object_, nullptr);
    control_ = std::exchange(other.control_, nullptr);
    return *this;
  }

  // Copy assignment. Pointers to the same object (two empty ones included)
  // leave every count as it is, even when their control blocks differ.
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedPtr& Assign(const SharedPtr<U>& other) {
    if (object_ == other.object_) return *this;
    if (other.control_ != nullptr) {
      other.control_->use_count.fetch_add(1, std::memory_order_seq_cst);
    }
    T* old_object = object_;
    SharedControlBlock* old_control = control_;
    if (other.control_ != nullptr) {
      object_ = other.object_;
      control_ = other.control_;
    } else {
      object_ = nullptr;
      control_ = nullptr;
    }
    ReleasePair(old_object, old_control);
    return *this;
  }

  // Drops this reference and leaves the pointer empty.
  void Reset() {
    Release();
    object_ = nullptr;
    control_ = nullptr;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  template <typename U = T>
  std::add_lvalue_reference_t<U> operator*() const {
    return *object_;
  }
  explicit operator bool() const { return object_ != nullptr; }
  bool is_null() const { return object_ == nullptr; }

  // The number of pointers sharing the object; 0 for an empty pointer.
  uint32_t use_count() const {
    return object_ == nullptr ? 0 : control_->use_count.load();
  }

 private:
  template <typename U>
  friend class SharedPtr;

  void AddReference() {
    if (control_ != nullptr) {
      control_->use_count.fetch_add(1, std::memory_order_seq_cst);
    }
  }

  void Release() { ReleasePair(object_, control_); }

  static void ReleasePair(T* object, SharedControlBlock* control) {
    if (object == nullptr) return;
    if (control->use_count.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      control->deleter(control->object);
      delete control;
    }
  }

  T* object_ = nullptr;
  SharedControlBlock* control_ = nullptr;
};

// Makes a SharedPtr that frees `object` with plain delete.
template <typename T>
SharedPtr<T> MakeShared(T* object) {
  return SharedPtr<T>(object, delete_object<T>);
}

template <typename T>
class ArrayList;

// A counted array over shared storage. Copies share the elements. The holder
// owns the storage, or, for a view, the object the storage lives in; a view
// over memory owned elsewhere (a model file's mapping) has no holder and is
// valid only as long as that memory.
template <typename T>
class SharedArray {
 public:
  SharedArray() = default;

  // `count` elements in new storage freed with array delete; class elements
  // are default-constructed, numbers are left uninitialised. No storage for
  // a count of 0.
  explicit SharedArray(uint64_t count) {
    if (count == 0) return;
    data_ = new T[count];
    count_ = count;
    holder_ = SharedPtr<void>(data_, delete_array<T>);
  }

  // Elements at `data` kept alive by `holder` (which may be empty).
  SharedArray(T* data, uint64_t count, SharedPtr<void> holder)
      : count_(count), data_(data), holder_(std::move(holder)) {}

  // A view of the elements of `list`: count = its size, data = its
  // contents; the view keeps the list's buffer alive.
  static SharedArray FromOwner(const ArrayList<T>& list);

  // Gives `array` new storage of `count` elements, the first min(old count,
  // count) copied from the old ones and the rest value-initialised; a count
  // below 1 leaves it empty.
  static void Resize(SharedArray* array, int64_t count) {
    if (count < 1) {
      *array = SharedArray();
      return;
    }
    T* storage = new T[static_cast<uint64_t>(count)]();
    const uint64_t kept = std::min<uint64_t>(array->count_, count);
    std::copy(array->data_, array->data_ + kept, storage);
    array->count_ = static_cast<uint64_t>(count);
    array->data_ = storage;
    array->holder_ = SharedPtr<void>(storage, delete_array<T>);
  }

  uint64_t size() const { return count_; }
  T* data() const { return data_; }
  T& operator[](uint64_t index) const { return data_[index]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + count_; }
  const SharedPtr<void>& holder() const { return holder_; }

 private:
  uint64_t count_ = 0;
  T* data_ = nullptr;
  SharedPtr<void> holder_;
};

}  // namespace velmorra

#endif  // CORE_TYPES_SHARED_PTR_H_
