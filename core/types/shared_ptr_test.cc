/*
 * Checks when shared objects and arrays are destroyed, and by which deleter, as pointers are
 * copied, assigned, converted and dropped. Most tests hold Counted objects and compare its static
 * tallies with the use count, so an early, late or repeated release shows as a wrong number. The
 * array tests build on the same counting, since an array's storage is held by a SharedPtr.
 */
#include "core/types/shared_ptr.h"

#include <atomic>
#include <thread>
#include <vector>

#include "core/types/array_list.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/counted.h"

namespace velmorra {
namespace {

using ::velmorra::testing::Counted;

class SharedPtrTest : public ::testing::Test {
 protected:
  // The tallies are static and outlive a test, while the tests below expect exact totals, so
  // counting has to start afresh.
  void SetUp() override { Counted::Reset(); }
};

TEST_F(SharedPtrTest, NullObjectMakesAnEmptyPointer) {
  SharedPtr<Counted> empty(nullptr, delete_object<Counted>);
  EXPECT_TRUE(empty.is_null());
  EXPECT_EQ(empty.use_count(), 0u);
  SharedPtr<Counted> also_empty;
  // Both object pointers are null, so the assignment returns before it looks at a control block,
  // which neither side has.
  also_empty = empty;
  EXPECT_TRUE(also_empty.is_null());
}

TEST_F(SharedPtrTest, DeleterRunsOnceAfterTheLastRelease) {
  {
    SharedPtr<Counted> first = MakeShared(new Counted(1));
    {
      SharedPtr<Counted> second = first;
      SharedPtr<Counted> third(second);
      EXPECT_EQ(first.use_count(), 3u);
    }
    EXPECT_EQ(first.use_count(), 1u);
    EXPECT_EQ(Counted::destroyed, 0);
  }
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(SharedPtrTest, AssigningTheSameObjectChangesNoCount) {
  SharedPtr<Counted> a = MakeShared(new Counted(1));
  SharedPtr<Counted> b = a;
  const SharedPtr<Counted>& same = a;
  // Self-assignment through a reference. Assign compares the object pointers before touching a
  // count, so this and the next two lines leave it at 2.
  a = same;
  a = b;
  b.Assign(a);
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_EQ(Counted::destroyed, 0);
}

TEST_F(SharedPtrTest, AssignmentReleasesTheOldObject) {
  SharedPtr<Counted> a = MakeShared(new Counted(1));
  SharedPtr<Counted> b = MakeShared(new Counted(2));
  a = b;
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(Counted::destroyed_values[0], 1);
  EXPECT_EQ(b.use_count(), 2u);
  EXPECT_EQ(a->value(), 2);
}

TEST_F(SharedPtrTest, AssigningAnEmptyPointerLeavesBothEmpty) {
  SharedPtr<Counted> a = MakeShared(new Counted(1));
  SharedPtr<Counted> empty;
  a = empty;
  EXPECT_TRUE(a.is_null());
  EXPECT_TRUE(empty.is_null());
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(SharedPtrTest, ConvertedCopiesShareOneCountAndDeleteTheOriginal) {
  struct Derived : Counted {
    explicit Derived(int v) : Counted(v) {}
  };
  SharedPtr<Derived> derived(new Derived(5), delete_object<Derived>);
  {
    // The control block keeps the Derived pointer and its deleter, so neither the Counted nor the
    // void view affects how the object is deleted. After Reset two owners remain; untyped goes
    // first and base, declared before it, makes the final release.
    SharedPtr<Counted> base = derived;
    SharedPtr<void> untyped = derived;
    EXPECT_EQ(derived.use_count(), 3u);
    derived.Reset();
    EXPECT_EQ(base.use_count(), 2u);
  }
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(SharedPtrTest, CopiesOnManyThreadsDeleteExactlyOnce) {
  SharedPtr<Counted> shared = MakeShared(new Counted(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own SharedPtr, so the atomic count is the only thing the threads
    // write in common.
    threads.emplace_back([copy = shared] {
      for (int i = 0; i < 20000; ++i) {
        SharedPtr<Counted> local = copy;
        SharedPtr<Counted> other;
        other = local;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads have given up their captured copies once joined, which leaves the one owner here.
  EXPECT_EQ(shared.use_count(), 1u);
  shared.Reset();
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST(SharedPtrDeathTest, ReleasingAPointerWithoutDeleterIsFatal) {
  // The pointer is made and dropped inside the statement so that the fatal release happens in the
  // child process. The pattern ends right after the prefix because the message is empty.
  EXPECT_EXIT(
      {
        static int object = 0;
        SharedPtr<int> pointer(&object, nullptr);
      },
      ::testing::ExitedWithCode(1),
      "7 velmorra: shared_ptr\\.cc:[0-9]+\\] \n");
}

TEST_F(SharedPtrTest, EmptyArrayHasNoStorage) {
  SharedArray<float> empty(0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.holder().is_null());
}

TEST_F(SharedPtrTest, ArrayElementsAreDefaultConstructedAndReleasedTogether) {
  {
    SharedArray<Counted> array(4);
    EXPECT_EQ(Counted::constructed, 4);
    SharedArray<Counted> copy = array;
    EXPECT_EQ(copy.data(), array.data());
    EXPECT_EQ(array.holder().use_count(), 2u);
  }
  EXPECT_EQ(Counted::destroyed, 4);
}

TEST_F(SharedPtrTest, ResizeCopiesTheKeptElementsIntoNewStorage) {
  SharedArray<int32_t> array(3);
  for (int i = 0; i < 3; ++i) array[i] = 10 + i;
  SharedArray<int32_t> old = array;
  SharedArray<int32_t>::Resize(&array, 5);
  ASSERT_EQ(array.size(), 5u);
  EXPECT_NE(array.data(), old.data());
  EXPECT_THAT(std::vector<int32_t>(array.begin(), array.end()),
              ::testing::ElementsAre(10, 11, 12, 0, 0));
  SharedArray<int32_t>::Resize(&array, 2);
  EXPECT_THAT(std::vector<int32_t>(array.begin(), array.end()),
              ::testing::ElementsAre(10, 11));
  // The older copy still holds the first storage, which Resize neither changed nor freed.
  EXPECT_EQ(old[2], 12);
  SharedArray<int32_t>::Resize(&array, 0);
  EXPECT_EQ(array.size(), 0u);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_TRUE(array.holder().is_null());
}

TEST_F(SharedPtrTest, ResizeSharesTheSharedPartsOfItsElements) {
  SharedArray<SharedPtr<Counted>> array(1);
  array[0] = MakeShared(new Counted(9));
  SharedArray<SharedPtr<Counted>>::Resize(&array, 2);
  // Copying the element raises its count to 2; releasing the old storage brings it back to 1.
  EXPECT_EQ(array[0].use_count(), 1u);
  EXPECT_EQ(array[0]->value(), 9);
  EXPECT_TRUE(array[1].is_null());
  EXPECT_EQ(Counted::destroyed, 0);
}

TEST_F(SharedPtrTest, ViewOfAListKeepsTheListAlive) {
  SharedArray<Counted> view;
  {
    ArrayList<Counted> list;
    list.PushBack(Counted(1));
    list.PushBack(Counted(2));
    view = SharedArray<Counted>::FromOwner(list);
  }
  // Temporaries passed to PushBack have already been counted as destroyed, so only the difference
  // from here on belongs to the view.
  const int destroyed_before = Counted::destroyed;
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1].value(), 2);
  view = SharedArray<Counted>();
  EXPECT_EQ(Counted::destroyed - destroyed_before, 2);
}

}  // namespace
}  // namespace velmorra
