#include "core/types/hash_table.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

HashTable::Value IntValue(int32_t v) {
  HashTable::Value value;
  value.type = 2;
  value.int_value = v;
  return value;
}

// The bucket index of every used key, and "" for unused buckets.
std::vector<std::string> Layout(const HashTable& table) {
  std::vector<std::string> layout;
  for (uint64_t i = 0; i < table.bucket_count(); ++i) {
    const HashTable::Entry& entry = table.bucket(i);
    layout.push_back(entry.used() ? entry.key : "");
  }
  return layout;
}

TEST(HashTableHashTest, HandWorkedHashesAndSteps) {
  struct Case {
    std::string key;
    uint32_t h1;
    uint64_t step;
  };
  const Case kCases[] = {
      {"abc", 807794786u, 310981364u},  // x = 3983985932, negative as int32
      {"version", 3510753592u, 1920151413u},
      {"", 0u, 1759431854u},
      {"k1", 7019142u, 1631300317u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HashTable::PrimaryHash(c.key), c.h1);
    EXPECT_EQ(HashTable::ProbeStep(c.key), c.step);
  }
}

TEST(HashTableHashTest, ProbeOrdersOfTheWorkedExamples) {
  // The walk is start, start + step, ... modulo n until back at the start.
  struct Case {
    std::string key;
    uint64_t n;
    std::vector<uint64_t> order;
  };
  const Case kCases[] = {
      {"abc", 5, {1, 0, 4, 3, 2}},
      {"version", 5, {2, 0, 3, 1, 4}},
      {"version", 9, {4}},  // the step is a multiple of 9
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + " n=" + std::to_string(c.n));
    const uint64_t start = HashTable::PrimaryHash(c.key) % c.n;
    const uint64_t step = HashTable::ProbeStep(c.key) % c.n;
    std::vector<uint64_t> order;
    uint64_t i = start;
    do {
      order.push_back(i);
      i = (i + step) % c.n;
    } while (i != start);
    EXPECT_EQ(order, c.order);
  }
}

TEST(HashTableGrowthTest, GrownSizes) {
  const std::pair<uint64_t, int64_t> kCases[] = {
      {0, 1},    {5, 9},     {9, 16},    {16, 29},  {29, 51},
      {51, 90},  {90, 158},  {158, 277}, {277, 485}};
  for (const auto& [n, grown] : kCases) {
    EXPECT_EQ(HashTable::GrownSize(n), grown) << n;
  }
}

TEST(HashTableGrowthTest, GrowthSequenceFromAnEmptyTable) {
  // (count before the insertion that grows, bucket count after it). The
  // keys "entry_0" to "entry_299" grow the table only by the growth test.
  // With "key0" to "key299", one key of the rebuild into 485 buckets finds
  // every bucket of its probe cycle (485 = 5 x 97) used, so that rebuild
  // grows once more; the values come from testing/tools/hash_table_model.py.
  using Growths = std::vector<std::pair<int32_t, uint64_t>>;
  const std::pair<std::string, Growths> kCases[] = {
      {"entry_",
       {{0, 5}, {4, 9}, {8, 16}, {13, 29}, {24, 51}, {41, 90}, {72, 158},
        {127, 277}, {222, 485}}},
      {"key",
       {{0, 5}, {4, 9}, {8, 16}, {13, 29}, {24, 51}, {41, 90}, {72, 158},
        {127, 277}, {222, 849}}},
  };
  for (const auto& [prefix, expected] : kCases) {
    SCOPED_TRACE(prefix);
    HashTable table;
    Growths growths;
    for (int i = 0; i < 300; ++i) {
      const uint64_t before = table.bucket_count();
      const int32_t count = table.count();
      table.Insert(prefix + std::to_string(i), IntValue(i));
      if (table.bucket_count() != before) {
        growths.emplace_back(count, table.bucket_count());
      }
    }
    EXPECT_EQ(growths, expected);
    EXPECT_EQ(table.count(), 300);
    for (int i = 0; i < 300; ++i) {
      HashTable::Value value;
      ASSERT_TRUE(table.TryGet(prefix + std::to_string(i), &value)) << i;
      EXPECT_EQ(value.int_value, i);
    }
  }
}

TEST(HashTableInsertTest, FiveKeysGrowAndReinsertInBucketOrder) {
  HashTable table;
  table.Insert("k1", IntValue(1));
  EXPECT_EQ(table.bucket_count(), 5u);
  table.Insert("k2", IntValue(2));
  table.Insert("k3", IntValue(3));
  table.Insert("k4", IntValue(4));
  EXPECT_THAT(Layout(table), ::testing::ElementsAre("k4", "", "k1", "k2",
                                                     "k3"));
  // The fifth key grows the table first; k4, k1, k2, k3 are reinserted in
  // that order into buckets 0, 6, 7, 8 and k5 takes bucket 1.
  table.Insert("k5", IntValue(5));
  EXPECT_THAT(Layout(table),
              ::testing::ElementsAre("k4", "k5", "", "", "", "", "k1", "k2",
                                     "k3"));
  EXPECT_EQ(table.count(), 5);
}

TEST(HashTableInsertTest, ReplacingAtTheThresholdStillGrows) {
  HashTable table;
  for (const char* key : {"k1", "k2", "k3", "k4"}) table.Insert(key, {});
  ASSERT_EQ(table.bucket_count(), 5u);
  table.Insert("k1", IntValue(11));
  EXPECT_EQ(table.bucket_count(), 9u);
  EXPECT_EQ(table.count(), 4);
  EXPECT_EQ(table.Get("k1").int_value, 11);
}

TEST(HashTableInsertTest, KeyWithoutAFreeBucketOnItsProbeGrowsTheTable) {
  HashTable table;
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) table.Insert(key, {});
  table.Insert("x7", IntValue(7));  // starts at bucket 4 of 9
  ASSERT_EQ(table.bucket_count(), 9u);
  ASSERT_EQ(Layout(table)[4], "x7");
  // "version" at 9 buckets probes bucket 4 alone.
  table.Insert("version", IntValue(1));
  EXPECT_EQ(table.bucket_count(), 16u);
  EXPECT_EQ(table.count(), 7);
  for (const char* key : {"k1", "k2", "k3", "k4", "k5", "x7", "version"}) {
    EXPECT_TRUE(table.TryGet(key, nullptr)) << key;
  }
}

TEST(HashTableInsertTest, InsertingPastARemovedBucketPurgesTheOldCopy) {
  // "p1" and "p13" both start at bucket 2 of 5 with a step of 1.
  HashTable table;
  table.Insert("p1", IntValue(1));
  table.Insert("p13", IntValue(13));
  ASSERT_THAT(Layout(table), ::testing::ElementsAre("", "", "p1", "p13", ""));
  table.Remove("p1");
  table.Insert("p13", IntValue(14));
  EXPECT_THAT(Layout(table), ::testing::ElementsAre("", "", "p13", "", ""));
  EXPECT_EQ(table.bucket(3).state, HashTable::kRemoved);
  EXPECT_EQ(table.count(), 1);
  EXPECT_EQ(table.Get("p13").int_value, 14);
}

TEST(HashTableRemoveTest, RemovedBucketIsReusedAndKeyIsGone) {
  HashTable table;
  for (const char* key : {"k1", "k2", "k3"}) table.Insert(key, {});
  table.Remove("k2");  // bucket 3
  EXPECT_FALSE(table.TryGet("k2", nullptr));
  EXPECT_EQ(table.count(), 2);
  EXPECT_EQ(table.bucket(3).state, HashTable::kRemoved);
  EXPECT_EQ(table.bucket(3).key, "");
  table.Remove("absent");
  EXPECT_EQ(table.count(), 2);
  table.Insert("x0", IntValue(0));  // starts at bucket 3
  EXPECT_EQ(Layout(table)[3], "x0");
  EXPECT_EQ(table.count(), 3);
}

TEST(HashTableRemoveTest, LookupInATableWithoutEmptyBucketsEnds) {
  HashTable table;
  for (const char* key : {"k1", "k2", "k3", "k4"}) table.Insert(key, {});
  table.Remove("k1");
  table.Insert("abc", {});  // bucket 1, the last empty one
  ASSERT_EQ(table.bucket_count(), 5u);
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_NE(table.bucket(i).state, HashTable::kEmpty) << i;
  }
  EXPECT_FALSE(table.TryGet("absent", nullptr));
  EXPECT_FALSE(table.TryGet("k1", nullptr));
  EXPECT_TRUE(table.TryGet("abc", nullptr));
}

TEST(HashTableResizeTest, SizesAndDroppedRemovedBuckets) {
  const std::pair<int64_t, uint64_t> kEmptyCases[] = {
      {-3, 0}, {0, 0}, {1, 5}, {4, 5}, {5, 5}, {12, 12}};
  for (const auto& [size, buckets] : kEmptyCases) {
    HashTable table;
    table.Resize(size);
    EXPECT_EQ(table.bucket_count(), buckets) << size;
  }
  HashTable table;
  for (const char* key : {"k1", "k2", "k3"}) table.Insert(key, {});
  table.Remove("k2");
  table.Resize(12);
  EXPECT_EQ(table.bucket_count(), 12u);
  EXPECT_EQ(table.count(), 2);
  for (uint64_t i = 0; i < 12; ++i) {
    EXPECT_NE(table.bucket(i).state, HashTable::kRemoved) << i;
  }
  // No bucket array, but the entries must go somewhere: the first
  // reinsertion makes 5 buckets again.
  table.Resize(0);
  EXPECT_EQ(table.bucket_count(), 5u);
  EXPECT_TRUE(table.TryGet("k1", nullptr));
  EXPECT_TRUE(table.TryGet("k3", nullptr));
}

TEST(HashTableTest, EmptyKeyAndEmptyTable) {
  HashTable table;
  EXPECT_FALSE(table.TryGet("", nullptr));
  table.Remove("");
  EXPECT_EQ(table.bucket_count(), 0u);
  table.Insert("", IntValue(3));
  EXPECT_EQ(Layout(table)[0], "");
  EXPECT_TRUE(table.bucket(0).used());
  EXPECT_EQ(table.Get("").int_value, 3);
}

TEST(HashTableDeathTest, GetOfAnAbsentKeyIsFatal) {
  HashTable table;
  table.Insert("k1", {});
  EXPECT_EXIT(table.Get("x"), ::testing::ExitedWithCode(1),
              testing::LogLinePattern(
                  "hash_table.cc",
                  "Check failed: TryGet(k, &v): request for invalid key (x) "
                  "in hash table"));
}

}  // namespace
}  // namespace velmorra
