/*
 * Checks range arrays, sparse vectors and sparse matrices through their public interface and, for
 * buckets, through the raw bytes. Decode unpacks a bucket into plain vectors, and ExpectWellFormed
 * uses it to check the structure of a whole vector. ReferenceRaw recomputes the stored form on its
 * own, so the randomized test can compare a vector with a std::map across the switch from buckets
 * to the dense array. The matrix tests then look at single rows to see which cell was really
 * stored. Entry counts are compared only while a vector is in bucket mode, because dense mode does
 * not maintain them.
 */
#include "core/types/sparse_vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/counted.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::velmorra::testing::Counted;
using ::velmorra::testing::LogLinePattern;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The stored form computed independently of the vector: the single-precision
// product truncated, clamped so that it keeps its sign and never becomes the
// missing marker.
int16_t ReferenceRaw(float value) {
  // The product must be rounded to float before it is widened, as in ToRaw. NaN has to leave
  // before the cast, since clamp passes it through and converting it to an integer is undefined.
  const float scaled = value * 1024.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<int16_t>(
      std::clamp(std::trunc(static_cast<double>(scaled)), -32767.0, 32767.0));
}

// Inverse of the fixed-point form: 341 gives 341/1024, exactly representable in a float, so tests
// may compare with ==.
float Stored(int raw) { return static_cast<float>(raw) / 1024.0f; }

// One bucket decoded from its bytes.
struct Bucket {
  int entries;
  int capacity;
  std::vector<int> indices;
  std::vector<int16_t> values;
};

// Needs a non-null bucket. The values start behind the room for all m + 1 indices, not behind the
// used ones: at 2 + (m + 1) = m + 3. With capacity 2, m is 1 and the values start at byte 4. They
// are copied with memcpy because a byte block must not be read through an int16_t pointer.
Bucket Decode(const uint8_t* bytes) {
  Bucket bucket;
  bucket.entries = bytes[0] + 1;
  bucket.capacity = bytes[1] + 1;
  const int m = bytes[1];
  for (int e = 0; e < bucket.entries; ++e) {
    bucket.indices.push_back(bytes[2 + e]);
    int16_t raw;
    std::memcpy(&raw, bytes + m + 3 + 2 * e, sizeof(raw));
    bucket.values.push_back(raw);
  }
  return bucket;
}

// Capacities grow by 4 up to 50, then go to 58 and 64, the most a bucket of 64 indices can need.
// The growth test expects exactly this sequence, so a change of the growth steps must be made here
// too.
const std::vector<int>& Capacities() {
  static const std::vector<int> kCapacities = {2,  6,  10, 14, 18, 22, 26, 30,
                                               34, 38, 42, 46, 50, 58, 64};
  return kCapacities;
}

// Every bucket holds ascending local indices within its capacity, and the
// entries add up to count().
void ExpectWellFormed(const SparseVector& vector) {
  // Dense mode has no buckets to decode, and count() is stale there.
  if (!vector.is_sparse()) return;
  int total = 0;
  for (int slot = 0; slot < vector.num_slots(); ++slot) {
    // A slot is null when nothing was set in it or its last entry was erased.
    if (vector.bucket(slot) == nullptr) continue;
    const Bucket bucket = Decode(vector.bucket(slot));
    total += bucket.entries;
    // A failing ASSERT returns from this helper only; callers that must stop as well wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_LE(bucket.entries, bucket.capacity) << "slot " << slot;
    ASSERT_THAT(Capacities(), ::testing::Contains(bucket.capacity));
    for (int e = 0; e < bucket.entries; ++e) {
      ASSERT_LT(bucket.indices[e], 64);
      if (e > 0) {
        // Strictly ascending, so a duplicate index fails here too.
        ASSERT_LT(bucket.indices[e - 1], bucket.indices[e]);
      }
    }
  }
  EXPECT_EQ(total, vector.count());
}

TEST(IndexRangeTest, LengthAndEmptiness) {
  EXPECT_EQ((IndexRange{}), (IndexRange{0, -1}));
  // An empty range can have a negative length, so length() == 0 is no test for emptiness.
  EXPECT_EQ((IndexRange{0, -2}).length(), -1);
  EXPECT_TRUE((IndexRange{0, -1}).empty());
  EXPECT_FALSE((IndexRange{3, 3}).empty());
  // The full range has 2^32 indices, one reason length() returns 64 bits.
  EXPECT_EQ((IndexRange{INT32_MIN, INT32_MAX}).length(), int64_t{1} << 32);
}

TEST(RangeArrayTest, AddressesByIndexAndSharesStorage) {
  RangeArray<int> empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.range(), (IndexRange{0, -1}));

  RangeArray<int> array(IndexRange{-3, 2});
  EXPECT_EQ(array.size(), 6u);
  // Index -3 is element 0 and index 2 is element 2 - (-3) = 5.
  EXPECT_EQ(&array[-3], array.data());
  EXPECT_EQ(&array[2], array.data() + 5);
  RangeArray<int> copy = array;
  copy[0] = 42;
  EXPECT_EQ(array[0], 42);
  EXPECT_EQ(array.holder().use_count(), 2u);

  // Allocating gives up this array's share only; the copy still reads 42 afterwards. The empty
  // range is remembered as given, 5 to 4, not normalised to 0 to -1.
  array.Allocate(IndexRange{5, 4});
  EXPECT_EQ(array.size(), 0u);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_TRUE(array.holder().is_null());
  EXPECT_EQ(array.range(), (IndexRange{5, 4}));
  EXPECT_EQ(copy[0], 42);
}

TEST(RangeArrayTest, LastCopyDestroysTheElementsLastFirst) {
  // The counters are static and shared between tests, so they must be cleared first.
  Counted::Reset();
  {
    RangeArray<Counted> array(IndexRange{10, 12});
    EXPECT_EQ(Counted::constructed, 3);
    RangeArray<Counted> copy = array;
    // Drops one of two owners, so no element may be destroyed yet.
    array = RangeArray<Counted>();
    EXPECT_EQ(Counted::destroyed, 0);
    // The values 1, 2, 3 make the destruction order visible when the block ends and the last owner
    // goes.
    copy[10] = Counted(1);
    copy[11] = Counted(2);
    copy[12] = Counted(3);
    Counted::destroyed_values.clear();  // the temporaries
  }
  EXPECT_EQ(Counted::alive(), 0);
  EXPECT_THAT(Counted::destroyed_values, ElementsAre(3, 2, 1));
}

TEST(SparseVectorTest, StoredFormTruncatesAndSaturates) {
  // Truncation goes toward zero on both sides: -0.3 * 1024 = -307.2 gives -307, where rounding
  // down would give -308. Likewise 31.999 * 1024 is about 32766.98 and gives 32766.
  const struct {
    float value;
    int raw;
  } kCases[] = {
      {0.5f, 512},
      {1.0f / 3.0f, 341},
      {-0.3f, -307},
      {0.3f, 307},
      {0.0f, 0},
      {kNaN, 0},
      {31.999f, 32766},
      {32767.0f / 1024.0f, 32767},
      {32.0f, 32767},
      // Out of range: the sign is kept (a bare low-16-bit store would read
      // 35.0 back as about -29.0 and -40.0 as +24.0).
      {35.0f, 32767},
      {-40.0f, -32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      // -32768 is kept for the missing marker only.
      {-32.0f, -32767},
      {-31.9999f, -32767},
      {-31.99f, -32757},
  };
  for (const auto& c : kCases) {
    // Both conversions are held to the same table, so the reference used by the randomized test is
    // itself checked.
    EXPECT_EQ(SparseVector::ToRaw(c.value), c.raw) << "value " << c.value;
    EXPECT_EQ(ReferenceRaw(c.value), c.raw) << "value " << c.value;
  }
  EXPECT_EQ(SparseVector::kMissingRaw, -32768);
}

TEST(SparseVectorTest, SwitchesToDenseWhenMoreThanHalfIsSet) {
  SparseVector vector;
  vector.Reset(IndexRange{0, 9}, -1.5f);
  for (int i = 0; i < 5; ++i) vector.Set(i * 2, i * 0.25f);
  EXPECT_TRUE(vector.is_sparse());  // 5 x 2 = 10 is not above 10
  EXPECT_EQ(vector.count(), 5);
  // The sixth entry makes 6 x 2 = 12, above 10, so this Set converts. The even indices must
  // survive the move and the untouched odd ones must still read the default.
  vector.Set(1, 7.0f);
  EXPECT_FALSE(vector.is_sparse());
  EXPECT_EQ(vector.num_slots(), 0);
  const float expected[] = {0.0f,  7.0f,  0.25f, -1.5f, 0.5f,
                            -1.5f, 0.75f, -1.5f, 1.0f,  -1.5f};
  for (int i = 0; i <= 9; ++i) EXPECT_EQ(vector.Get(i), expected[i]) << i;
  vector.Erase(2);
  EXPECT_EQ(vector.Get(2), -1.5f);
  vector.Set(2, 0.5f);
  EXPECT_EQ(vector.Get(2), 0.5f);

  // Switching again keeps the values.
  vector.ConvertToDense();
  EXPECT_EQ(vector.Get(2), 0.5f);
  EXPECT_EQ(vector.Get(3), -1.5f);

  // With a single index the first Set already exceeds half (1 x 2 > 1), so the vector turns dense
  // at once.
  SparseVector single;
  single.Reset(IndexRange{0, 0}, 0.0f);
  single.Set(0, 2.0f);
  EXPECT_FALSE(single.is_sparse());
  EXPECT_EQ(single.Get(0), 2.0f);
}

TEST(SparseVectorTest, BucketsServe64IndicesFromTheRangeStart) {
  SparseVector vector;
  // Slots count from the first index of the range, not from multiples of 64: slot 0 serves
  // 100..163 and slot 1 serves 164..227.
  vector.Reset(IndexRange{100, 299}, 0.0f);
  vector.Set(164, 1.0f);
  vector.Set(163, 0.5f);
  vector.Set(100, -0.25f);
  // Index 299 would belong to slot 3, yet there are two slots: the list reaches only as far as the
  // highest slot set so far.
  ASSERT_EQ(vector.num_slots(), 2);
  const Bucket first = Decode(vector.bucket(0));
  EXPECT_EQ(first.capacity, 2);
  EXPECT_THAT(first.indices, ElementsAre(0, 63));
  EXPECT_THAT(first.values, ElementsAre(-256, 512));
  const Bucket second = Decode(vector.bucket(1));
  EXPECT_EQ(second.capacity, 2);
  EXPECT_THAT(second.indices, ElementsAre(0));
  EXPECT_THAT(second.values, ElementsAre(1024));
  EXPECT_EQ(vector.Get(163), 0.5f);
  EXPECT_EQ(vector.Get(165), 0.0f);
  EXPECT_EQ(vector.Get(299), 0.0f);  // beyond the last slot
}

TEST(SparseVectorTest, NewBucketIsEightBytesWithValuesBehindTheIndices) {
  SparseVector vector;
  vector.Reset(IndexRange{0, 199}, 0.0f);
  // Setting 9 before 3 forces an insertion in front, which must move the index and its value
  // together.
  vector.Set(9, 0.5f);
  vector.Set(3, -1.0f);
  const uint8_t* bytes = vector.bucket(0);
  EXPECT_EQ(bytes[0], 1);  // entries - 1
  EXPECT_EQ(bytes[1], 1);  // capacity - 1
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(bytes[3], 9);
  // The block has 2 header bytes, 2 indices and 2 values of 2 bytes, 8 in all, so the values begin
  // at byte 4.
  int16_t values[2];
  std::memcpy(values, bytes + 4, sizeof(values));
  EXPECT_EQ(values[0], -1024);
  EXPECT_EQ(values[1], 512);
}

TEST(SparseVectorTest, DescendingInsertsGrowOneBucketThroughEveryCapacity) {
  SparseVector vector;
  vector.Reset(IndexRange{-1000, 999}, 0.0f);
  std::vector<int> capacities;
  // Going downward makes each new index the smallest in its bucket, so every insertion has to
  // shift all existing entries, also while the block grows.
  for (int local = 63; local >= 0; --local) {
    // Slot 1 of this range starts at -1000 + 64 = -936. The value local / 8 is stored as local *
    // 128, which differs per index and so reveals misplaced values.
    vector.Set(-1000 + 64 + local, local / 8.0f);
    const Bucket bucket = Decode(vector.bucket(1));
    if (capacities.empty() || capacities.back() != bucket.capacity) {
      capacities.push_back(bucket.capacity);
    }
    const int entries = 64 - local;
    ASSERT_EQ(bucket.entries, entries);
    for (int e = 0; e < entries; ++e) {
      ASSERT_EQ(bucket.indices[e], local + e);
      ASSERT_EQ(bucket.values[e], (local + e) * 128);
    }
    // The third entry no longer fits capacity 2 and the seventh no longer fits 6, so growth
    // happens when a full bucket receives another entry.
    if (entries == 3) {
      EXPECT_EQ(bucket.capacity, 6);
    } else if (entries == 7) {
      EXPECT_EQ(bucket.capacity, 10);
    }
  }
  EXPECT_THAT(capacities, ElementsAreArray(Capacities()));
  EXPECT_EQ(vector.count(), 64);
  // 64 entries in a range of 2000 are far below half, so a completely full bucket alone does not
  // cause the switch.
  EXPECT_TRUE(vector.is_sparse());
}

TEST(SparseVectorTest, OverwriteAndErase) {
  SparseVector vector;
  vector.Reset(IndexRange{0, 199}, 9.0f);
  vector.Set(70, 1.0f);
  // Overwriting an entry must replace its value without counting it twice.
  vector.Set(70, 2.0f);
  EXPECT_EQ(vector.count(), 1);
  EXPECT_EQ(vector.Get(70), 2.0f);

  vector.Erase(71);   // absent
  vector.Erase(190);  // beyond the last slot
  vector.Erase(5);    // empty slot
  EXPECT_EQ(vector.count(), 1);
  EXPECT_EQ(vector.Get(70), 2.0f);

  vector.Set(72, 3.0f);
  vector.Erase(70);
  EXPECT_EQ(vector.count(), 1);
  // Index 72 is local index 72 - 64 = 8; erasing 70 must close the gap in front of it.
  EXPECT_THAT(Decode(vector.bucket(1)).indices, ElementsAre(8));
  vector.Erase(72);
  EXPECT_EQ(vector.count(), 0);
  EXPECT_EQ(vector.bucket(1), nullptr);  // freed
  EXPECT_EQ(vector.num_slots(), 2);      // the slot list keeps its length
  EXPECT_EQ(vector.Get(72), 9.0f);
}

TEST(SparseVectorTest, ValuesReadBackInStepsOf1024th) {
  const struct {
    float value;
    float expected;
  } kCases[] = {
      {0.5f, 0.5f},
      {1.0f / 3.0f, 341.0f / 1024.0f},
      {-0.3f, -307.0f / 1024.0f},
      {kNaN, 0.0f},
      {35.0f, 32767.0f / 1024.0f},
      {-40.0f, -32767.0f / 1024.0f},
      // The exact missing value is stored one step up, so it reads back the
      // same in both modes instead of turning into the default.
      {-32.0f, -32767.0f / 1024.0f},
  };
  // Without the early conversion, the first Get reads from a bucket and the later one from the
  // dense array. Two entries in four indices are still not above half; the third triggers the
  // move.
  for (bool dense : {false, true}) {
    for (const auto& c : kCases) {
      SparseVector vector;
      vector.Reset(IndexRange{0, 3}, 5.0f);
      if (dense) vector.ConvertToDense();
      vector.Set(1, c.value);
      EXPECT_EQ(vector.Get(1), c.expected) << "value " << c.value;
      vector.Set(2, 0.0f);
      vector.Set(3, 0.0f);  // the bucket entries move into the dense array
      EXPECT_FALSE(vector.is_sparse());
      EXPECT_EQ(vector.Get(1), c.expected) << "value " << c.value;
      // Index 0 is never set, so the conversion must leave it absent rather than store a number
      // there.
      EXPECT_EQ(vector.Get(0), 5.0f);
    }
  }
}

TEST(SparseVectorTest, ResetStartsOverInBucketMode) {
  SparseVector vector;
  vector.Reset(IndexRange{0, 1}, 0.0f);
  vector.Set(0, 1.0f);
  vector.Set(1, 1.0f);
  ASSERT_FALSE(vector.is_sparse());
  // The new range includes the old indices 0 and 1, so dense values left over from before would
  // show up as 1.0 instead of 2.5.
  vector.Reset(IndexRange{-5, 200}, 2.5f);
  EXPECT_TRUE(vector.is_sparse());
  EXPECT_EQ(vector.count(), 0);
  EXPECT_EQ(vector.range(), (IndexRange{-5, 200}));
  EXPECT_EQ(vector.Get(0), 2.5f);
  EXPECT_EQ(vector.Get(1), 2.5f);
}

// Set, Erase and Get in random order against a map of stored values, across
// the switch to dense mode, with many indices at slot boundaries and values
// beyond the representable range.
TEST(SparseVectorTest, MatchesAReferenceModel) {
  // The lengths sit around the slot size (63, 64, 65), at one index, and across several slots. The
  // ranges at both ends of int32_t catch offsets computed in 32 bits.
  const IndexRange kRanges[] = {
      {0, 0},
      {5, 5},
      {-70, -8},
      {0, 63},
      {10, 74},
      {-64, 65},
      {1000, 1299},
      {INT32_MAX - 199, INT32_MAX},
      {INT32_MIN, INT32_MIN + 149},
  };
  const float kEdgeValues[] = {
      -32.0f, 31.999f, 32767.0f / 1024.0f, 35.0f, -40.0f, kNaN,
      0.0f,   -0.3f,   1.0f / 3.0f,        -1.5f};
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 random(1234);
  for (const IndexRange& range : kRanges) {
    for (int round = 0; round < 4; ++round) {
      // The default of round 0 is also one of the edge values: a stored -1.5 reads like an absent
      // one, and only count() tells them apart.
      const float default_value = round == 0 ? -1.5f : round * 0.75f;
      SparseVector vector;
      vector.Reset(range, default_value);
      std::map<int32_t, int16_t> model;
      // Set once and not cleared by erasing, just as a vector does not return to buckets.
      bool model_dense = false;
      std::vector<int32_t> boundaries;
      // Offsets next to multiples of 64, where an index changes slot. Those beyond a short range
      // are skipped; range.last may appear twice, which merely makes it likelier.
      for (int64_t offset : {0, 1, 62, 63, 64, 65, 127, 128, 129}) {
        if (offset < range.length()) {
          boundaries.push_back(static_cast<int32_t>(range.first + offset));
        }
      }
      boundaries.push_back(range.last);
      const auto pick_index = [&]() -> int32_t {
        if (random() % 2 == 0) return boundaries[random() % boundaries.size()];
        return static_cast<int32_t>(
            range.first + static_cast<int64_t>(random() % range.length()));
      };
      const auto pick_value = [&]() -> float {
        switch (random() % 3) {
          case 0:
            return kEdgeValues[random() % std::size(kEdgeValues)];
          case 1:
            // Exact steps of 1/1024 from -32.0 to 65534 / 1024 - 32, so these values hit the
            // stored form without truncation, except -32.0, which moves up one step.
            return static_cast<int>(random() % 65535) / 1024.0f - 32.0f;
          default:
            return std::uniform_real_distribution<float>(-40.0f, 40.0f)(random);
        }
      };
      const auto expected_at = [&](int32_t index) {
        const auto found = model.find(index);
        return found == model.end() ? default_value : Stored(found->second);
      };
      const int operations = static_cast<int>(6 * range.length() + 40);
      for (int op = 0; op < operations; ++op) {
        const int32_t index = pick_index();
        const unsigned kind = random() % 20;
        // Of 20 draws 11 set, 5 erase and 4 read. Sets outweigh erases so that the fill eventually
        // passes half of the range.
        if (kind < 11) {
          const float value = pick_value();
          vector.Set(index, value);
          model[index] = ReferenceRaw(value);
          // The switch condition restated: with 63 indices, 31 entries give 62 and stay in
          // buckets, while 32 give 64 and convert. Only a Set can bring the count over the limit,
          // so it is tested here alone.
          if (!model_dense && range.length() < 2 * int64_t(model.size())) {
            model_dense = true;
          }
        } else if (kind < 16) {
          vector.Erase(index);
          model.erase(index);
        } else {
          ASSERT_EQ(vector.Get(index), expected_at(index)) << "index " << index;
        }
        ASSERT_EQ(vector.is_sparse(), !model_dense) << "operation " << op;
        if (!model_dense) {
          ASSERT_EQ(vector.count(), static_cast<int32_t>(model.size()));
          ASSERT_NO_FATAL_FAILURE(ExpectWellFormed(vector));
        }
        // Short ranges are compared in full after each operation, long ones after every 16th to
        // bound the running time.
        if (range.length() <= 130 || op % 16 == 0) {
          // The counter is 64 bits wide because a range may end at INT32_MAX, where a 32-bit one
          // would overflow on its last step.
          for (int64_t i = range.first; i <= range.last; ++i) {
            const int32_t at = static_cast<int32_t>(i);
            ASSERT_EQ(vector.Get(at), expected_at(at))
                << "index " << at << " after operation " << op;
          }
        }
      }
      // Guards the test itself: a run that stayed in bucket mode would not have covered the
      // switch.
      EXPECT_TRUE(model_dense) << "range " << range.first << ".." << range.last;
    }
  }
}

std::string Fatal(const std::string& text) {
  return LogLinePattern("sparse_vector.cc", text) + "\n";
}

TEST(SparseVectorDeathTest, IndexOutsideTheRangeIsFatal) {
  SparseVector vector;
  vector.Reset(IndexRange{100, 199}, 0.0f);
  // The statement runs in a child process, so the fatal exit leaves this vector usable for the
  // checks below.
  EXPECT_EXIT(vector.Set(99, 1.0f), ::testing::ExitedWithCode(1),
              Fatal("Check failed: index>=range_.first 99>=100"));
  EXPECT_EXIT(vector.Get(200), ::testing::ExitedWithCode(1),
              Fatal("Check failed: index<=range_.last 200<=199"));
  // The range check must hold in dense mode too, where an unchecked index would address memory
  // outside the array.
  vector.ConvertToDense();
  EXPECT_EXIT(vector.Erase(-5), ::testing::ExitedWithCode(1),
              Fatal("Check failed: index>=range_.first -5>=100"));
  // Before Reset the range is 0 to -2, so index 0 passes the lower bound and fails the upper one.
  SparseVector unset;
  EXPECT_EXIT(unset.Get(0), ::testing::ExitedWithCode(1),
              Fatal("Check failed: index<=range_.last 0<=-2"));
}

TEST(SparseMatrixTest, DefaultHasNoCells) {
  const SparseMatrix matrix;
  EXPECT_EQ(matrix.col_range(), (IndexRange{0, -2}));
  EXPECT_EQ(matrix.row_range(), (IndexRange{0, -2}));
  EXPECT_FALSE(matrix.symmetric());
  EXPECT_EQ(matrix.default_value(), 0.0f);
  EXPECT_GT(matrix.band_low(), matrix.band_high());
}

TEST(SparseMatrixTest, RowsHoldTheColumnRange) {
  SparseMatrix matrix(IndexRange{0, 4}, IndexRange{0, 1}, false, 0.0f, -2.0f,
                      0.0f);
  EXPECT_EQ(matrix.col_range(), (IndexRange{0, 4}));
  EXPECT_EQ(matrix.row_range(), (IndexRange{0, 1}));
  for (int r = 0; r <= 1; ++r) {
    EXPECT_EQ(matrix.row(r).range(), (IndexRange{0, 4}));
    EXPECT_TRUE(matrix.row(r).is_sparse());
  }
  // The empty band erases nothing: 0.0 is a stored cell.
  matrix.Set(1, 3, 0.0f);
  // Row 1 has 5 columns and one entry, so it is still in bucket mode and count() can be relied on.
  EXPECT_EQ(matrix.row(1).count(), 1);
  EXPECT_EQ(matrix.Get(1, 3), 0.0f);
  matrix.Set(0, 2, 0.3f);
  EXPECT_EQ(matrix.Get(0, 2), 307.0f / 1024.0f);
  EXPECT_EQ(matrix.Get(2 - 2, 4), 0.0f);
  // NaN compares false with both band limits, so it is stored, as 0. The count of 2 proves that,
  // since an absent cell would read 0.0 as well.
  matrix.Set(0, 4, kNaN);
  EXPECT_EQ(matrix.Get(0, 4), 0.0f);
  EXPECT_EQ(matrix.row(0).count(), 2);

  // No columns: the rows exist and hold nothing.
  SparseMatrix no_columns(IndexRange{0, -1}, IndexRange{0, 2}, false, -1.5001f,
                          -1.4999f, -1.5f);
  EXPECT_EQ(no_columns.row(2).range(), (IndexRange{0, -1}));
}

TEST(SparseMatrixTest, SymmetricMatrixStoresEachPairOnce) {
  SparseMatrix matrix(IndexRange{0, 3}, IndexRange{0, 3}, true, 0.0f, -2.0f,
                      -1.0f);
  EXPECT_EQ(matrix.row(0).range(), (IndexRange{0, 3}));
  EXPECT_EQ(matrix.row(2).range(), (IndexRange{2, 3}));
  EXPECT_EQ(matrix.row(3).range(), (IndexRange{3, 3}));
  // Row 2 starts at column 2 and has no place for column 1, so the cell is swapped to row 1,
  // column 2.
  matrix.Set(2, 1, 0.75f);
  EXPECT_EQ(matrix.row(1).count(), 1);
  EXPECT_EQ(matrix.row(2).count(), 0);
  EXPECT_EQ(matrix.row(1).Get(2), 0.75f);
  EXPECT_EQ(matrix.Get(1, 2), 0.75f);
  EXPECT_EQ(matrix.Get(2, 1), 0.75f);
  EXPECT_EQ(matrix.Get(3, 0), -1.0f);
  matrix.Set(3, 3, 30.0f);
  EXPECT_EQ(matrix.Get(3, 3), 30.0f);

  // Rows beyond the last column hold nothing.
  SparseMatrix tall(IndexRange{0, 1}, IndexRange{0, 3}, true, 0.0f, -2.0f,
                    0.0f);
  EXPECT_EQ(tall.row(1).range(), (IndexRange{1, 1}));
  // Row 3 would have to start at column 3, past the last column 1, and so keeps the range of a
  // vector that was not Reset.
  EXPECT_EQ(tall.row(3).range(), (IndexRange{0, -2}));
}

TEST(SparseMatrixTest, BandErasesAndAddCountsAbsentCellsAsDefault) {
  // The band encloses the default value, so erasing a cell set to -1.5 does not change what it
  // reads.
  SparseMatrix matrix(IndexRange{0, 9}, IndexRange{0, 9}, false, -1.5001f,
                      -1.4999f, -1.5f);
  matrix.Set(4, 5, -1.5f);
  EXPECT_EQ(matrix.row(4).count(), 0);
  EXPECT_EQ(matrix.Get(4, 5), -1.5f);
  matrix.Set(4, 5, -1.4f);
  EXPECT_EQ(matrix.row(4).count(), 1);
  // -1.4 * 1024 is about -1433.6, truncated to -1433.
  EXPECT_EQ(matrix.Get(4, 5), -1433.0f / 1024.0f);
  matrix.Set(4, 5, -1.5f);  // erases the stored cell
  EXPECT_EQ(matrix.row(4).count(), 0);
  EXPECT_EQ(matrix.Get(4, 5), -1.5f);

  // The absent cell counts as -1.5, so the sum is -1.0, outside the band, and gets stored. Adding
  // 0.0 below gives -1.5 again and must not create an entry.
  matrix.Add(2, 3, 0.5f);
  EXPECT_EQ(matrix.row(2).count(), 1);
  EXPECT_EQ(matrix.Get(2, 3), -1.0f);
  matrix.Add(6, 7, 0.0f);
  EXPECT_EQ(matrix.row(6).count(), 0);
  matrix.Add(2, 3, -0.5f);  // back into the band: erased
  EXPECT_EQ(matrix.row(2).count(), 0);
}

TEST(SparseMatrixTest, CopiesShareTheRows) {
  SparseMatrix target;
  {
    SparseMatrix filled(IndexRange{0, 2}, IndexRange{0, 1}, false, 0.0f, -2.0f,
                        0.0f);
    // The assignment comes before the Set, so the 4.0 can reach target only through shared rows.
    // They must also outlive filled, which is destroyed at the end of the block.
    target = filled;
    filled.Set(1, 2, 4.0f);
  }
  EXPECT_EQ(target.Get(1, 2), 4.0f);
  SparseMatrix copy(target);
  copy.Set(0, 0, 1.0f);
  EXPECT_EQ(target.Get(0, 0), 1.0f);
}

// Add goes through the virtual Get and Set.
class ScaledMatrix : public SparseMatrix {
 public:
  using SparseMatrix::SparseMatrix;
  // Doubles whatever the base returns, the default of an absent cell included.
  float Get(int32_t row, int32_t col) const override {
    return 2.0f * SparseMatrix::Get(row, col);
  }
  void Set(int32_t row, int32_t col, float value) override {
    SparseMatrix::Set(row, col, value + 1.0f);
  }
};

TEST(SparseMatrixTest, AddUsesTheVirtualOperations) {
  ScaledMatrix matrix(IndexRange{0, 1}, IndexRange{0, 1}, false, 0.0f, -2.0f,
                      0.5f);
  SparseMatrix& base = matrix;
  base.Add(0, 1, 0.25f);  // 2 * 0.5 + 0.25, then + 1
  // The qualified call bypasses the override and shows the stored value: 1.25 + 1 = 2.25. An Add
  // bound to the base operations would have stored 0.5 + 0.25 = 0.75.
  EXPECT_EQ(matrix.SparseMatrix::Get(0, 1), 2.25f);
}

TEST(SparseMatrixDeathTest, RowOutsideTheRangeIsFatal) {
  SparseMatrix matrix(IndexRange{0, 4}, IndexRange{0, 1}, false, 0.0f, -2.0f,
                      0.0f);
  EXPECT_EXIT(matrix.Get(2, 0), ::testing::ExitedWithCode(1),
              Fatal("Check failed: row<=row_range_.last 2<=1"));
  EXPECT_EXIT(matrix.Set(-1, 0, 1.0f), ::testing::ExitedWithCode(1),
              Fatal("Check failed: row>=row_range_.first -1>=0"));
  // The row is valid here, so the failure comes from the column check inside the row's vector,
  // hence index and range_ in the message.
  EXPECT_EXIT(matrix.Set(0, 5, 1.0f), ::testing::ExitedWithCode(1),
              Fatal("Check failed: index<=range_.last 5<=4"));
  const SparseMatrix empty;
  EXPECT_EXIT(empty.Get(0, 0), ::testing::ExitedWithCode(1),
              Fatal("Check failed: row<=row_range_.last 0<=-2"));
}

}  // namespace
}  // namespace velmorra
