/*
 * Checks how the list grows, shares its buffer between copies and destroys its elements, plus the
 * fatal end of an allocation that cannot succeed.
 */
#include "core/types/array_list.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/counted.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::velmorra::testing::Counted;

class ArrayListTest : public ::testing::Test {
 protected:
  // The tallies are static, so each test would otherwise start with what earlier ones left.
  void SetUp() override { Counted::Reset(); }
};

TEST_F(ArrayListTest, GrowsToOneThenDoubles) {
  ArrayList<int> list;
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.capacity(), 0);
  std::vector<int> capacities;
  for (int i = 0; i < 5; ++i) {
    list.PushBack(i);
    capacities.push_back(list.capacity());
  }
  // Growth takes the larger of twice the capacity and size + 1: 0 gives 1, then 2, then 4; the
  // fourth append fits and the fifth makes 8.
  EXPECT_THAT(capacities, ElementsAre(1, 2, 4, 4, 8));
  EXPECT_THAT(std::vector<int>(list.begin(), list.end()),
              ElementsAre(0, 1, 2, 3, 4));
}

TEST_F(ArrayListTest, CapacityArgumentIsNotASize) {
  ArrayList<float> list(10);
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.capacity(), 10);
  for (int i = 0; i < 10; ++i) list.PushBack(1.0f);
  EXPECT_EQ(list.capacity(), 10);
  list.PushBack(2.0f);
  EXPECT_EQ(list.capacity(), 20);
  EXPECT_EQ(list.size(), 11);

  for (int capacity : {0, -5}) {
    ArrayList<float> none(capacity);
    EXPECT_EQ(none.capacity(), 0);
    EXPECT_EQ(none.begin(), nullptr);
  }
}

TEST_F(ArrayListTest, CopiesShareTheElements) {
  ArrayList<std::string> list;
  // Copied while the storage is still null: what the copies share is the buffer header, so storage
  // allocated through one is seen by the other.
  ArrayList<std::string> copy = list;
  copy.PushBack("a");
  list.PushBack("b");
  EXPECT_EQ(list.size(), 2);
  EXPECT_EQ(copy[0], "a");
  EXPECT_EQ(copy[1], "b");
  ArrayList<std::string> other;
  other = copy;
  EXPECT_EQ(other.begin(), list.begin());
}

TEST_F(ArrayListTest, LastReleaseDestroysEachElementOnceInOrder) {
  {
    ArrayList<Counted> list;
    for (int i = 1; i <= 5; ++i) list.PushBack(Counted(i));
    ArrayList<Counted> copy = list;
    // Drops the tallies of the temporaries and of the copies made while growing, leaving just the
    // final release to be counted.
    Counted::Reset();
  }
  EXPECT_EQ(Counted::destroyed, 5);
  EXPECT_THAT(Counted::destroyed_values, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(ArrayListTest, GrowthMovesEveryElementExactlyOnce) {
  ArrayList<Counted> list;
  for (int i = 0; i < 9; ++i) list.PushBack(Counted(i));
  // Nine appends grow the storage five times, to 1, 2, 4, 8 and 16 slots; each old element must be
  // destroyed once after it is copied.
  EXPECT_EQ(Counted::alive(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(list[i].value(), i);
}

TEST_F(ArrayListTest, AppendingItsOwnElementWhileGrowing) {
  ArrayList<std::string> list;
  list.PushBack(std::string(100, 'x'));
  list.PushBack("second, long enough to live on the heap ...........");
  // The list has to be full here, or the next append would not reallocate while its argument
  // points into the old block.
  ASSERT_EQ(list.size(), list.capacity());
  list.PushBack(list[0]);
  list.PushBack(list[1]);
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[2], std::string(100, 'x'));
  EXPECT_EQ(list[3], list[1]);
}

TEST_F(ArrayListTest, ClearDestroysTheElementsAndKeepsTheStorage) {
  ArrayList<Counted> list(4);
  list.PushBack(Counted(1));
  list.PushBack(Counted(2));
  Counted::Reset();
  list.Clear();
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.capacity(), 4);
  EXPECT_THAT(Counted::destroyed_values, ElementsAre(1, 2));
  // Constructed in slot 0 of the kept storage.
  list.PushBack(Counted(3));
  EXPECT_EQ(list[0].value(), 3);
}

struct Huge {
  char bytes[1 << 20];
};

TEST(ArrayListDeathTest, FailedAllocationIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
#endif
  // INT32_MAX elements of 1 MiB come to just under 2^51 bytes, more than malloc can be expected to
  // grant.
  EXPECT_EXIT(ArrayList<Huge> list(INT32_MAX), ::testing::ExitedWithCode(1),
              "array_list\\.h:[0-9]+\\] Check failed: buf_->contents\n");
}

}  // namespace
}  // namespace velmorra
