// Loads of single elements from arrays that may lie at any address.
//
// The arrays and matrices of a model file are used where they lie in the
// file's mapping, and the file format places no condition on their
// alignment. Code that reads such an array element by element loads through
// these functions instead of dereferencing the element pointer: the copy is
// a plain load once compiled, and it is defined behaviour at any address.
#ifndef CORE_GENERAL_IO_UNALIGNED_LOAD_H_
#define CORE_GENERAL_IO_UNALIGNED_LOAD_H_

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velmorra {

// The T whose bytes start at `address`.
template <typename T>
inline T LoadUnaligned(const void* address) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are raw bytes");
  T value;
  std::memcpy(&value, address, sizeof(T));
  return value;
}

// Element `index` of the array that starts at `elements`.
template <typename T>
inline T LoadUnaligned(const T* elements, uint64_t index) {
  return LoadUnaligned<T>(reinterpret_cast<const unsigned char*>(elements) +
                          index * sizeof(T));
}

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_UNALIGNED_LOAD_H_
