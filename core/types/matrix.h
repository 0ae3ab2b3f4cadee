// Rectangles and matrices with absolute row and column numbers.
//
// A Matrix<T> covers an inclusive range of rows and of columns that may start
// anywhere, below zero too; element (r, c) lies at origin + r * stride + c.
// A view of a region keeps the numbering of the matrix it was cut from, so
// code working in image coordinates never converts them. Storage is shared:
// copies and views see the same elements, and the storage lives as long as
// any of them. Element access has no bounds checks; views are made only
// inside their source.
//
// The element type is a number (float, uint8_t, int32_t, double) or a plain
// record. Matrices are not locked.
#ifndef CORE_TYPES_MATRIX_H_
#define CORE_TYPES_MATRIX_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/general/logging.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Right column x + width - 1 and bottom row y + height - 1, inclusive.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = -1;
  int32_t height = -1;
};

inline bool operator==(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width &&
         a.height == b.height;
}
inline bool operator!=(const Rect& a, const Rect& b) { return !(a == b); }

// The smallest rectangle holding both; empty rectangles take part like any
// other.
Rect rect_union(const Rect& a, const Rect& b);

template <typename T>
class Matrix {
 public:
  // The default matrix: no storage, rows and columns 0 to -2 (invalid).
  Matrix() = default;

  // A default matrix followed by Allocate(rect).
  explicit Matrix(const Rect& rect) { Allocate(rect); }

  // A width x height matrix over existing storage of at least that many
  // elements, rows 0 to height - 1 and columns 0 to width - 1.
  Matrix(const SharedArray<T>& storage, int32_t width, int32_t height)
      : storage_(storage),
        capacity_(static_cast<uint64_t>(int64_t{width} * height)),
        stride_(width),
        row_last_(height - 1),
        col_last_(width - 1) {
    CHECK_GE(int64_t{width} * height, int64_t{0});
  }

  // A view without holder over row-major elements owned elsewhere (a model
  // file's mapping): `first` is element (row_first, col_first) and the rows
  // follow each other without gaps. Its capacity is 0, so Resize never
  // writes into memory that is not the matrix's own.
  static Matrix UnownedView(T* first, int32_t col_first, int32_t row_first,
                            int32_t col_last, int32_t row_last) {
    Matrix view;
    const int64_t width = int64_t{col_last} - col_first + 1;
    const int64_t height = int64_t{row_last} - row_first + 1;
    view.storage_ = SharedArray<T>(
        first, static_cast<uint64_t>(std::max<int64_t>(0, width * height)),
        SharedPtr<void>());
    view.stride_ = width;
    view.origin_offset_ = -(int64_t{row_first} * width + col_first);
    view.row_first_ = row_first;
    view.row_last_ = row_last;
    view.col_first_ = col_first;
    view.col_last_ = col_last;
    return view;
  }

  // New, uninitialised storage for `rect`; element (rect.y, rect.x) is the
  // first storage element. A width or height of 0 gives a valid, empty
  // matrix without storage. Other matrices that shared the old storage keep
  // it. A negative element count (exactly one negative side) is fatal.
  void Allocate(const Rect& rect) {
    const int64_t count = int64_t{rect.width} * rect.height;
    CHECK_GE(count, int64_t{0});
    storage_ = count != 0 ? SharedArray<T>(static_cast<uint64_t>(count))
                          : SharedArray<T>();
    capacity_ = static_cast<uint64_t>(count);
    SetFrame(rect);
  }

  // Allocate(rect), except that storage whose capacity holds the
  // rectangle's elements is kept and renumbered as Allocate numbers new
  // storage (element (rect.y, rect.x) first, stride rect.width). Results
  // recomputed into the same matrix thus only ever grow their storage, and
  // copies sharing it see the new values. A negative count is fatal.
  void Reallocate(const Rect& rect) {
    const int64_t count = int64_t{rect.width} * rect.height;
    CHECK_GE(count, int64_t{0});
    if (static_cast<uint64_t>(count) <= capacity_) {
      SetFrame(rect);
    } else {
      Allocate(rect);
    }
  }

  // A deep copy over the source's ranges with its own contiguous storage.
  static Matrix Clone(const Matrix& source) {
    Matrix clone(source.rect());
    const int32_t width = source.width();
    if (width < 1 || source.height() < 1) return clone;
    for (int32_t r = source.row_first_; r <= source.row_last_; ++r) {
      std::copy(source.row(r) + source.col_first_,
                source.row(r) + source.col_first_ + width,
                clone.row(r) + source.col_first_);
    }
    return clone;
  }

  // Makes this matrix a view of `source` with the ranges of `rect`; element
  // (r, c) of the view is element (r, c) of the source. Nothing is copied or
  // tested.
  void RegionView(const Matrix& source, const Rect& rect) {
    storage_ = source.storage_;
    capacity_ = source.capacity_;
    stride_ = source.stride_;
    origin_offset_ = source.origin_offset_;
    row_first_ = rect.y;
    row_last_ = rect.y + rect.height - 1;
    col_first_ = rect.x;
    col_last_ = rect.x + rect.width - 1;
  }

  // Renumbers the matrix to rows 0 to height - 1 and columns 0 to width - 1,
  // keeping storage and contents when width x height elements fit in its
  // capacity and allocating new storage otherwise. A negative side is fatal.
  void Resize(int32_t width, int32_t height) {
    CHECK_GE(width, 0);
    CHECK_GE(height, 0);
    const uint64_t count = static_cast<uint64_t>(int64_t{width} * height);
    if (count <= capacity_) {
      SetFrame(Rect{0, 0, width, height});
      origin_offset_ = 0;
    } else {
      Allocate(Rect{0, 0, width, height});
    }
  }

  int32_t width() const { return col_last_ - col_first_ + 1; }
  int32_t height() const { return row_last_ - row_first_ + 1; }
  bool is_valid() const { return width() >= 0 && height() >= 0; }
  bool empty() const { return width() <= 0 || height() <= 0; }

  int32_t row_first() const { return row_first_; }
  int32_t row_last() const { return row_last_; }
  int32_t col_first() const { return col_first_; }
  int32_t col_last() const { return col_last_; }
  int64_t stride() const { return stride_; }
  uint64_t capacity() const { return capacity_; }
  // {col_first, row_first, width, height}.
  Rect rect() const { return Rect{col_first_, row_first_, width(), height()}; }

  // The first storage element, and the storage with its holder.
  T* data() const { return storage_.data(); }
  const SharedArray<T>& storage() const { return storage_; }

  // Row r, indexed by absolute column number: row(r)[c] is element (r, c).
  T* row(int32_t r) const {
    return storage_.data() + (origin_offset_ + int64_t{r} * stride_);
  }
  T& operator()(int32_t r, int32_t c) const {
    return storage_.data()[origin_offset_ + int64_t{r} * stride_ + c];
  }

 private:
  // Origin and ranges for storage that starts at element (rect.y, rect.x).
  void SetFrame(const Rect& rect) {
    stride_ = rect.width;
    origin_offset_ = -(int64_t{rect.y} * rect.width + rect.x);
    row_first_ = rect.y;
    row_last_ = rect.y + rect.height - 1;
    col_first_ = rect.x;
    col_last_ = rect.x + rect.width - 1;
  }

  SharedArray<T> storage_;
  uint64_t capacity_ = 0;
  // The origin as an offset from the first storage element, so that no
  // pointer outside the storage is ever formed.
  int64_t origin_offset_ = 0;
  int64_t stride_ = 0;
  int32_t row_first_ = 0;
  int32_t row_last_ = -2;
  int32_t col_first_ = 0;
  int32_t col_last_ = -2;
};

// Fills `result` from a matrix message (a proto::Matrix; the template keeps
// the protocol-buffer headers out of this header, so include
// "core/types/matrix.pb.h" where it is called). `result` is resized to rows
// 0 to height - 1 and columns 0 to width - 1, reusing its storage when that
// is large enough, and element (r, c) becomes the float_value of value c of
// row r (0.0 when absent); int_value is never read, and values and rows
// beyond width and height are ignored.
//
// Fatal, before `result` is touched: a message without width or height,
// with a negative one, or with a row that holds fewer than width values (a
// missing row counts as an empty one). So a pose-model file can neither
// make it take more memory than its own rows describe nor make it read or
// write outside the matrix.
template <typename MatrixMessage>
void ConvertProtoToMatrix(const MatrixMessage& matrix, Matrix<float>* result) {
  CHECK(matrix.has_width());
  CHECK(matrix.has_height());
  CHECK_GE(matrix.width(), 0);
  CHECK_GE(matrix.height(), 0);
  const int32_t width = matrix.width();
  const int32_t height = matrix.height();
  // A short row fails at its first missing column, the value count itself;
  // a missing row holds no values. With width 0 nothing is read at all.
  using Row = std::decay_t<decltype(matrix.row(0))>;
  if (width > 0) {
    for (int32_t r = 0; r < height; ++r) {
      const Row& row =
          r < matrix.row_size() ? matrix.row(r) : Row::default_instance();
      if (row.value_size() < width) {
        const int32_t index = row.value_size();
        CHECK_LT(index, row.value_size());
      }
    }
  }
  result->Resize(width, height);
  if (width == 0) return;
  for (int32_t r = 0; r < height; ++r) {
    const auto& row = matrix.row(r);
    float* out = result->row(r);
    for (int32_t index = 0; index < width; ++index) {
      out[index] = row.value(index).float_value();
    }
  }
}

}  // namespace velmorra

#endif  // CORE_TYPES_MATRIX_H_
