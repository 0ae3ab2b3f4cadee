/*
 * Stores scaled 16-bit values for a range of indices, falling back to a default where nothing is
 * stored. A SparseVector starts with sorted buckets of 64 neighbouring indices, allocated on first
 * use, and moves to a dense array once more than half the range is filled; Reset returns it to the
 * sparse form. SparseMatrix keeps one such vector per row, passes reads and writes on to it, and
 * erases values that fall inside its band.
 */
#include "core/types/sparse_vector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {
namespace {

constexpr int32_t kBucketSpan = 64;
constexpr int32_t kLargestCapacityByte = kBucketSpan - 1;

// Byte 1 of a bucket is m = capacity - 1; the block is 3m + 5 bytes.
size_t BucketBytes(int32_t m) { return static_cast<size_t>(3 * m + 5); }

// Byte 0 holds the number of entries less one, so 64 entries are stored as 63 and an empty bucket
// cannot be expressed.
int32_t NumEntries(const uint8_t* bucket) { return bucket[0] + 1; }
int32_t CapacityByte(const uint8_t* bucket) { return bucket[1]; }
// The m + 1 index bytes hold offsets 0 to 63 in ascending order, followed by the 2-byte values in
// the same order. With m = 1 the indices take bytes 2 and 3 and the values bytes 4 to 7.
uint8_t* LocalIndices(uint8_t* bucket) { return bucket + 2; }
const uint8_t* LocalIndices(const uint8_t* bucket) { return bucket + 2; }
// The values may sit at an odd address: they are read and written with
// memcpy only.
uint8_t* Values(uint8_t* bucket) { return bucket + CapacityByte(bucket) + 3; }
const uint8_t* Values(const uint8_t* bucket) {
  return bucket + CapacityByte(bucket) + 3;
}

int16_t ValueAt(const uint8_t* values, int32_t position) {
  int16_t raw;
  std::memcpy(&raw, values + 2 * position, sizeof(raw));
  return raw;
}

void StoreValue(uint8_t* values, int32_t position, int16_t raw) {
  std::memcpy(values + 2 * position, &raw, sizeof(raw));
}

// Capacities 2, 6, 10, ..., 50, 58, 64: at least 4 more each time.
int32_t GrownCapacityByte(int32_t m) {
  // From m = 1 this gives 0 + 5 = 5, capacity 6; from 49 it gives 52 + 5 = 57, capacity 58; from
  // 57 it gives 65, cut to 63.
  const int32_t grown = ((m + m / 16) & ~3) + 5;
  return std::min(grown, kLargestCapacityByte);
}

// Position of the first local index not below `local` (lower bound).
int32_t LowerBound(const uint8_t* bucket, int32_t local) {
  // Returns the number of entries when every stored index is smaller, so callers compare the
  // position with that number before reading.
  const uint8_t* indices = LocalIndices(bucket);
  return static_cast<int32_t>(
      std::lower_bound(indices, indices + NumEntries(bucket), local) - indices);
}

}  // namespace

int16_t SparseVector::ToRaw(float value) {
  const float scaled = value * kValueScale;
  // Catches NaN, whose conversion to an integer is undefined; the limits below keep the cast in
  // range as well.
  if (!(scaled == scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  // Stopping at -32767 means that -32768 is never returned for a value.
  if (scaled <= -32767.0f) return -32767;
  return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

SparseVector::~SparseVector() { FreeBuckets(); }

void SparseVector::FreeBuckets() {
  for (uint8_t* bucket : buckets_) std::free(bucket);
  // Swapping with an empty vector also gives back the pointer table, which clear() would keep
  // allocated.
  std::vector<uint8_t*>().swap(buckets_);
}

void SparseVector::Reset(IndexRange range, float default_value) {
  FreeBuckets();
  range_ = range;
  default_value_ = default_value;
  is_sparse_ = true;
  dense_ = RangeArray<int16_t>();
  count_ = 0;
}

float SparseVector::Get(int32_t index) const {
  CHECK_GE(index, range_.first);
  CHECK_LE(index, range_.last);
  if (!is_sparse_) {
    const int16_t raw = dense_[index];
    return raw == kMissingRaw ? default_value_ : FromRaw(raw);
  }
  // Widened first because the difference of two int32_t values can overflow. With first = -10,
  // index 120 has offset 130, which is slot 2, local index 2.
  const int64_t offset = int64_t{index} - range_.first;
  const uint64_t slot = static_cast<uint64_t>(offset / kBucketSpan);
  const int32_t local = static_cast<int32_t>(offset % kBucketSpan);
  if (slot >= buckets_.size() || buckets_[slot] == nullptr) {
    return default_value_;
  }
  const uint8_t* bucket = buckets_[slot];
  const int32_t position = LowerBound(bucket, local);
  if (position < NumEntries(bucket) &&
      LocalIndices(bucket)[position] == local) {
    return FromRaw(ValueAt(Values(bucket), position));
  }
  return default_value_;
}

void SparseVector::Set(int32_t index, float value) {
  CHECK_GE(index, range_.first);
  CHECK_LE(index, range_.last);
  const int16_t raw = ToRaw(value);
  if (is_sparse_) {
    SetSparse(index, raw);
  } else {
    dense_[index] = raw;
  }
}

void SparseVector::SetSparse(int32_t index, int16_t raw) {
  const int64_t offset = int64_t{index} - range_.first;
  const uint64_t slot = static_cast<uint64_t>(offset / kBucketSpan);
  const int32_t local = static_cast<int32_t>(offset % kBucketSpan);
  if (slot >= buckets_.size()) buckets_.resize(slot + 1, nullptr);
  if (buckets_[slot] == nullptr) {
    uint8_t* bucket = static_cast<uint8_t*>(std::malloc(BucketBytes(1)));
    CHECK(bucket);
    bucket[0] = 0;
    // Must be set before Values is called, which reads this byte to find where the values start.
    bucket[1] = 1;
    LocalIndices(bucket)[0] = static_cast<uint8_t>(local);
    StoreValue(Values(bucket), 0, raw);
    buckets_[slot] = bucket;
    ++count_;
  } else {
    uint8_t** bucket = &buckets_[slot];
    const int32_t entries = NumEntries(*bucket);
    const int32_t position = LowerBound(*bucket, local);
    if (position < entries && LocalIndices(*bucket)[position] == local) {
      StoreValue(Values(*bucket), position, raw);
    } else {
      // A bucket of 64 holds every local index, so the search above finds a match and growth is
      // not asked for beyond that size.
      if (entries == CapacityByte(*bucket) + 1) {
        const int32_t grown = GrownCapacityByte(CapacityByte(*bucket));
        *bucket =
            static_cast<uint8_t*>(std::realloc(*bucket, BucketBytes(grown)));
        // Byte 1 still holds the old capacity, so Values finds the entries where realloc left
        // them; it may change only after the move. Growing from m = 1 to 5 shifts them from byte 4
        // to byte 8. Larger buckets can overlap themselves, hence memmove.
        CHECK(*bucket);
        // The values move behind the larger index area.
        std::memmove(*bucket + grown + 3, Values(*bucket),
                     static_cast<size_t>(2 * entries));
        (*bucket)[1] = static_cast<uint8_t>(grown);
      }
      // Taken after any growth, since realloc may have moved the block and the values start
      // further back.
      uint8_t* indices = LocalIndices(*bucket);
      uint8_t* values = Values(*bucket);
      const size_t moved = static_cast<size_t>(entries - position);
      std::memmove(indices + position + 1, indices + position, moved);
      std::memmove(values + 2 * (position + 1), values + 2 * position,
                   2 * moved);
      indices[position] = static_cast<uint8_t>(local);
      StoreValue(values, position, raw);
      ++(*bucket)[0];
      ++count_;
    }
  }
  // In a range of 10 the fifth value stays sparse and the sixth switches, as 10 < 12. This comes
  // last because the conversion frees the buckets used above.
  if (range_.length() < 2 * int64_t{count_}) ConvertToDense();
}

void SparseVector::Erase(int32_t index) {
  CHECK_GE(index, range_.first);
  CHECK_LE(index, range_.last);
  if (!is_sparse_) {
    dense_[index] = kMissingRaw;
    return;
  }
  const int64_t offset = int64_t{index} - range_.first;
  const uint64_t slot = static_cast<uint64_t>(offset / kBucketSpan);
  const int32_t local = static_cast<int32_t>(offset % kBucketSpan);
  if (slot >= buckets_.size() || buckets_[slot] == nullptr) return;
  uint8_t* bucket = buckets_[slot];
  const int32_t entries = NumEntries(bucket);
  const int32_t position = LowerBound(bucket, local);
  if (position >= entries || LocalIndices(bucket)[position] != local) return;
  // The count byte cannot say zero, so the last entry takes its bucket with it and the slot
  // becomes null again.
  if (entries == 1) {
    std::free(bucket);
    buckets_[slot] = nullptr;
  } else {
    uint8_t* indices = LocalIndices(bucket);
    uint8_t* values = Values(bucket);
    const size_t moved = static_cast<size_t>(entries - position - 1);
    std::memmove(indices + position, indices + position + 1, moved);
    std::memmove(values + 2 * position, values + 2 * (position + 1), 2 * moved);
    --bucket[0];
  }
  --count_;
}

void SparseVector::ConvertToDense() {
  // A second switch would start the dense array over and lose every value.
  if (!is_sparse_) return;
  dense_.Allocate(range_);
  for (int64_t i = 0; i < range_.length(); ++i) {
    dense_.data()[i] = kMissingRaw;
  }
  for (size_t slot = 0; slot < buckets_.size(); ++slot) {
    const uint8_t* bucket = buckets_[slot];
    if (bucket == nullptr) continue;
    // Dense elements are counted from the start of the range, so slot 2 with local index 2 lands
    // on element 130.
    const int64_t base = int64_t{kBucketSpan} * static_cast<int64_t>(slot);
    const uint8_t* indices = LocalIndices(bucket);
    const uint8_t* values = Values(bucket);
    for (int32_t e = 0; e < NumEntries(bucket); ++e) {
      dense_.data()[base + indices[e]] = ValueAt(values, e);
    }
  }
  is_sparse_ = false;
  FreeBuckets();
}

SparseMatrix::SparseMatrix() = default;

SparseMatrix::SparseMatrix(IndexRange col_range, IndexRange row_range,
                           bool symmetric, float band_low, float band_high,
                           float default_value)
    : col_range_(col_range),
      row_range_(row_range),
      symmetric_(symmetric),
      band_low_(band_low),
      band_high_(band_high),
      default_value_(default_value) {
  rows_.Allocate(row_range);
  // The 64-bit counter lets the loop end even when the last row is the largest int32_t.
  for (int64_t r = row_range.first; r <= row_range.last; ++r) {
    const int32_t row = static_cast<int32_t>(r);
    if (!symmetric) {
      rows_[row].Reset(col_range, default_value);
      continue;
    }
    // A symmetric matrix stores each pair once, from the diagonal rightwards: with columns 0 to 9,
    // row 5 covers 5 to 9. Rows past the last column are not given a range.
    const int32_t first = std::max(row, col_range.first);
    if (first <= col_range.last) {
      rows_[row].Reset(IndexRange{first, col_range.last}, default_value);
    }
  }
}

SparseMatrix::~SparseMatrix() = default;

void SparseMatrix::Order(int32_t* row, int32_t* col) const {
  // Turns (7, 3) into (3, 7), the half that is stored; this has to happen before the row is looked
  // up.
  if (symmetric_ && *row > *col) std::swap(*row, *col);
}

SparseVector& SparseMatrix::Row(int32_t row) const {
  CHECK_GE(row, row_range_.first);
  CHECK_LE(row, row_range_.last);
  return rows_[row];
}

float SparseMatrix::Get(int32_t row, int32_t col) const {
  Order(&row, &col);
  return Row(row).Get(col);
}

void SparseMatrix::Set(int32_t row, int32_t col, float value) {
  Order(&row, &col);
  // Both limits belong to the band. With a band of -0.5 to 0.5, setting 0.3 removes the entry, and
  // a later Get returns the default rather than 0.3. NaN fails both comparisons and goes on to be
  // stored.
  if (band_low_ <= value && value <= band_high_) {
    Row(row).Erase(col);
  } else {
    Row(row).Set(col, value);
  }
}

IndexRange SparseMatrix::col_range() const { return col_range_; }
IndexRange SparseMatrix::row_range() const { return row_range_; }

void SparseMatrix::Add(int32_t row, int32_t col, float delta) {
  // An absent element starts from the default. The sum passes through Set, so it is scaled and
  // truncated again on each call, and a sum inside the band removes the entry.
  Set(row, col, Get(row, col) + delta);
}

}  // namespace velmorra
