// Index ranges, range-addressed arrays, and the sparse vector and sparse
// matrix built on them (the recognizer's similarity matrix).
//
// IndexRange: an inclusive pair first..last of signed 32-bit numbers, empty
// when last < first.
//
// RangeArray<T>: an array addressed by the indices of its range, on shared
// storage: copies see the same elements, and the last copy destroys them
// (last first) and frees the array. No bounds checks.
//
// SparseVector: float values for the indices of a fixed range, most of them
// absent (an absent index reads as the default value). Values are stored as
// 16-bit fixed point, v * 1024 truncated toward zero and saturated to
// -32767..32767; -32768 marks an absent element. While at most half of the
// range is set, entries live in sorted buckets of 64 indices; the first
// setting that brings more than half in use switches the vector for good to
// a dense array of the whole range. Vectors are not copied: they live in the
// storage of a RangeArray.
//
// SparseMatrix: rows of SparseVectors over a row range and a column range,
// with a band of values that erase a cell instead of storing it and a
// default value for cells not stored; a symmetric matrix keeps (i, j) and
// (j, i) as one cell. Copies share the rows.
//
// Indices given to Get, Set, Erase and Add must lie within the ranges; one
// outside is fatal. Nothing is locked: readers may share a vector or a
// matrix while nobody writes it, writers must be serialised by the caller
// (across matrix copies too).
#ifndef CORE_TYPES_SPARSE_VECTOR_H_
#define CORE_TYPES_SPARSE_VECTOR_H_

#include <cstdint>
#include <vector>

#include "core/types/shared_ptr.h"

namespace velmorra {

struct IndexRange {
  int32_t first = 0;
  int32_t last = -1;

  int64_t length() const { return int64_t{last} - first + 1; }
  bool empty() const { return last < first; }
  bool Contains(int32_t index) const { return index >= first && index <= last; }
};

inline bool operator==(const IndexRange& a, const IndexRange& b) {
  return a.first == b.first && a.last == b.last;
}
inline bool operator!=(const IndexRange& a, const IndexRange& b) {
  return !(a == b);
}

template <typename T>
class RangeArray {
 public:
  // Empty, range 0 to -1.
  RangeArray() = default;
  explicit RangeArray(IndexRange range) { Allocate(range); }

  // New storage of one element per index of `range` (class elements
  // default-constructed, numbers uninitialised); none for an empty range.
  // Copies that shared the old storage keep it.
  void Allocate(IndexRange range) {
    if (range.empty()) {
      holder_.Reset();
      data_ = nullptr;
      count_ = 0;
    } else {
      const uint64_t count = static_cast<uint64_t>(range.length());
      T* data = new T[count];
      holder_ = SharedPtr<void>(data, delete_array<T>);
      data_ = data;
      count_ = count;
    }
    range_ = range;
  }

  // Element `index` of the range.
  T& operator[](int32_t index) const {
    return data_[int64_t{index} - range_.first];
  }

  uint64_t size() const { return count_; }
  T* data() const { return data_; }
  IndexRange range() const { return range_; }
  const SharedPtr<void>& holder() const { return holder_; }

 private:
  uint64_t count_ = 0;
  T* data_ = nullptr;
  SharedPtr<void> holder_;
  IndexRange range_;
};

class SparseVector {
 public:
  static constexpr float kValueScale = 1024.0f;
  static constexpr float kMissingValue = -32.0f;
  static constexpr int16_t kMissingRaw = -32768;
  static_assert(kMissingValue * kValueScale == kMissingRaw,
                "the marker is the stored form of the missing value");

  // value * 1024 in single precision, truncated toward zero; NaN gives 0,
  // and anything beyond the 16-bit range saturates to -32767 or 32767 so
  // that it keeps its sign and never becomes the missing marker.
  static int16_t ToRaw(float value);
  static float FromRaw(int16_t raw) { return raw / kValueScale; }

  // Range 0 to -2 and nothing stored: Reset before any other use.
  SparseVector() = default;
  ~SparseVector();
  SparseVector(const SparseVector&) = delete;
  SparseVector& operator=(const SparseVector&) = delete;

  // Drops every entry; afterwards the vector covers `range`, reads
  // `default_value` everywhere and is in bucket mode.
  void Reset(IndexRange range, float default_value);

  float Get(int32_t index) const;
  void Set(int32_t index, float value);
  // The index becomes absent; erasing an absent index changes nothing.
  void Erase(int32_t index);
  // Switches to dense mode (done by Set when more than half is in use);
  // nothing happens in dense mode.
  void ConvertToDense();

  IndexRange range() const { return range_; }
  float default_value() const { return default_value_; }
  bool is_sparse() const { return is_sparse_; }
  // Entries in all buckets; not kept up to date in dense mode.
  int32_t count() const { return count_; }

  // Bucket slots and the bucket of a slot (null when empty), for tests and
  // diagnostics. A bucket is one malloc'd block: byte 0 = entries - 1, byte 1 =
  // m = capacity - 1, bytes 2..m+2 the local indices (index - first - 64 *
  // slot) in ascending order, then m + 1 unaligned 16-bit raw values in the
  // same order: 3m + 5 bytes in all.
  int32_t num_slots() const { return static_cast<int32_t>(buckets_.size()); }
  const uint8_t* bucket(int32_t slot) const { return buckets_[slot]; }

 private:
  void SetSparse(int32_t index, int16_t raw);
  void FreeBuckets();

  IndexRange range_{0, -2};
  float default_value_ = 0.0f;
  bool is_sparse_ = true;
  RangeArray<int16_t> dense_;
  std::vector<uint8_t*> buckets_;
  int32_t count_ = 0;
};

class SparseMatrix {
 public:
  // No cells: both ranges 0 to -2, not symmetric, an empty band, default
  // 0.0. A target that an assignment fills later.
  SparseMatrix();
  // Columns first. Row r holds the columns of `col_range`, or, when
  // symmetric, those from max(r, first column) on; every cell starts
  // absent. The band [band_low, band_high] is empty when band_high <
  // band_low.
  SparseMatrix(IndexRange col_range, IndexRange row_range, bool symmetric,
               float band_low, float band_high, float default_value);
  SparseMatrix(const SparseMatrix&) = default;
  SparseMatrix& operator=(const SparseMatrix&) = default;
  virtual ~SparseMatrix();

  // The stored value (resolution 1/1024) or the default value.
  virtual float Get(int32_t row, int32_t col) const;
  // A value inside the band erases the cell; any other (NaN included, which
  // is stored as 0) is stored.
  virtual void Set(int32_t row, int32_t col, float value);
  virtual IndexRange col_range() const;
  virtual IndexRange row_range() const;
  // Set(row, col, Get(row, col) + delta), through the virtual operations.
  virtual void Add(int32_t row, int32_t col, float delta);

  bool symmetric() const { return symmetric_; }
  float band_low() const { return band_low_; }
  float band_high() const { return band_high_; }
  float default_value() const { return default_value_; }
  // The vector of row r, for tests and diagnostics.
  const SparseVector& row(int32_t r) const { return Row(r); }

 private:
  // In a symmetric matrix every stored cell has row <= col.
  void Order(int32_t* row, int32_t* col) const;
  // The vector of a row of the range; any other row is fatal.
  SparseVector& Row(int32_t row) const;

  IndexRange col_range_{0, -2};
  IndexRange row_range_{0, -2};
  bool symmetric_ = false;
  float band_low_ = 0.0f;
  float band_high_ = -2.0f;
  float default_value_ = 0.0f;
  RangeArray<SparseVector> rows_;
};

}  // namespace velmorra

#endif  // CORE_TYPES_SPARSE_VECTOR_H_
