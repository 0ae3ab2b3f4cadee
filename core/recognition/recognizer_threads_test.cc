// The recognizer's results do not depend on its threads: the same
// galleries give the same bits inline and on a pool of four, and a pool
// whose threads could not be started works inline.
#include <cstdint>
#include <string>
#include <vector>

#include "core/recognition/recognizer.h"
#include "gtest/gtest.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/recognition_model_writer.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using testing::LoadedModel;
using testing::ModelSetOf;
using testing::RandomEntry;
using testing::SameBits;

const char kModelName[] = "face.random-wmd";

// A small random model whose stage bounds prune some pairs and not others.
testing::RecognitionModelSpec PruningModelSpec(bool commutable) {
  testing::RecognitionModelSpec spec =
      testing::RandomRecognitionModelSpec(7, testing::SmallRandomModelShape());
  spec.meta_data.set_is_commutable(commutable);
  return spec;
}

// Entries with all four templates, except that every third lacks its
// mirrored second-argument template and every fifth has none at all.
SharedArray<Object> RandomGallery(const testing::RecognitionModelSpec& spec,
                                  int32_t count, uint32_t seed) {
  std::vector<Object> entries;
  for (int32_t i = 0; i < count; ++i) {
    Object entry = RandomEntry(spec, kModelName, seed + static_cast<uint32_t>(i));
    if (i % 5 == 4) {
      entry.templates = ArrayList<RecognitionTemplate>();
    } else if (i % 3 == 2) {
      ArrayList<RecognitionTemplate> kept;
      for (int32_t t = 0; t < 3; ++t) kept.PushBack(entry.templates[t]);
      entry.templates = kept;
    }
    entries.push_back(entry);
  }
  return testing::GalleryOf(entries);
}

// The templates of a commutable model: every template relabelled
// ARGUMENT_EITHER (the first of each reflection is the one found).
SharedArray<Object> Commutable(const SharedArray<Object>& gallery) {
  std::vector<Object> entries;
  for (const Object& entry : gallery) {
    Object copy = entry;
    copy.templates = ArrayList<RecognitionTemplate>();
    for (const RecognitionTemplate& t : entry.templates) {
      RecognitionTemplate either = t;
      either.argument = RecognitionTemplate::ARGUMENT_EITHER;
      copy.templates.PushBack(either);
    }
    entries.push_back(copy);
  }
  return testing::GalleryOf(entries);
}

SparseMatrix CompareWith(Recognizer* recognizer, const SharedArray<Object>& query,
                         const SharedArray<Object>& target, bool symmetric,
                         bool prune) {
  SparseMatrix out(IndexRange{0, static_cast<int32_t>(target.size()) - 1},
                   IndexRange{0, static_cast<int32_t>(query.size()) - 1},
                   symmetric, -1.5001f, -1.4999f, -1.5f);
  EXPECT_EQ(recognizer->CompareGalleries(query, target, symmetric, prune, &out),
            0);
  return out;
}

void ExpectSameMatrix(const SparseMatrix& a, const SparseMatrix& b) {
  ASSERT_EQ(a.row_range(), b.row_range());
  ASSERT_EQ(a.col_range(), b.col_range());
  int scored = 0;
  for (int32_t i = a.row_range().first; i <= a.row_range().last; ++i) {
    for (int32_t j = a.col_range().first; j <= a.col_range().last; ++j) {
      ASSERT_TRUE(SameBits(a.Get(i, j), b.Get(i, j)))
          << i << "," << j << ": " << a.Get(i, j) << " vs " << b.Get(i, j);
      if (a.Get(i, j) != -1.5f) ++scored;
    }
  }
  // The galleries leave some cells unscored but never all of them.
  EXPECT_GT(scored, 0);
}

TEST(RecognizerThreadsTest, OneAndFourThreadsGiveIdenticalMatrices) {
  const testing::RecognitionModelSpec spec = PruningModelSpec(false);
  const RecognitionModel model = LoadedModel(spec, kModelName);
  Recognizer inline_recognizer(ModelSetOf({&model}), 1);
  Recognizer pooled(ModelSetOf({&model}), 4);
  ASSERT_EQ(pooled.pool()->num_threads(), 4);
  struct Shape {
    int32_t query, target;
  };
  for (const Shape& shape :
       std::vector<Shape>{{20, 1}, {1, 20}, {20, 20}, {7, 13}}) {
    const SharedArray<Object> query = RandomGallery(spec, shape.query, 100);
    const SharedArray<Object> target = RandomGallery(spec, shape.target, 900);
    for (const bool prune : {true, false}) {
      SCOPED_TRACE(::testing::Message() << shape.query << "x" << shape.target
                                        << " prune=" << prune);
      ExpectSameMatrix(CompareWith(&inline_recognizer, query, target, false, prune),
                       CompareWith(&pooled, query, target, false, prune));
    }
  }
  // Recognizer::Compare as the unlock road calls it, both directions.
  const SharedArray<Object> gallery = RandomGallery(spec, 20, 300);
  const SharedArray<Object> probe = RandomGallery(spec, 1, 700);
  for (const bool gallery_first : {true, false}) {
    SCOPED_TRACE(gallery_first);
    const SharedArray<Object>& query = gallery_first ? gallery : probe;
    const SharedArray<Object>& target = gallery_first ? probe : gallery;
    SparseMatrix a;
    SparseMatrix b;
    ASSERT_EQ(inline_recognizer.Compare(query, target, false, &a), 0);
    ASSERT_EQ(pooled.Compare(query, target, false, &b), 0);
    ExpectSameMatrix(a, b);
  }
}

// A symmetric comparison with a commutable model scores each stored cell
// once per pass (the upper triangle), so it too is the same on any pool.
TEST(RecognizerThreadsTest, CommutableSymmetricComparisonIsTheSameOnFourThreads) {
  const testing::RecognitionModelSpec spec = PruningModelSpec(true);
  const RecognitionModel model = LoadedModel(spec, kModelName);
  Recognizer inline_recognizer(ModelSetOf({&model}), 1);
  Recognizer pooled(ModelSetOf({&model}), 4);
  const SharedArray<Object> gallery = Commutable(RandomGallery(spec, 20, 500));
  for (const bool prune : {true, false}) {
    SCOPED_TRACE(prune);
    ExpectSameMatrix(CompareWith(&inline_recognizer, gallery, gallery, true, prune),
                     CompareWith(&pooled, gallery, gallery, true, prune));
  }
}

// Lifts the thread-start limit however the test ends.
struct ThreadStartLimit {
  explicit ThreadStartLimit(int count) {
    threading_internal::SetThreadStartLimitForTesting(count);
  }
  ~ThreadStartLimit() { threading_internal::SetThreadStartLimitForTesting(-1); }
};

// A pool keeps only the threads that started. With none (or one) every
// block runs inline, and the result is the inline recognizer's.
TEST(RecognizerThreadsTest, PoolWithoutStartedThreadsGivesTheInlineResult) {
  const testing::RecognitionModelSpec spec = PruningModelSpec(false);
  const RecognitionModel model = LoadedModel(spec, kModelName);
  Recognizer inline_recognizer(ModelSetOf({&model}), 1);
  const SharedArray<Object> query = RandomGallery(spec, 20, 100);
  const SharedArray<Object> target = RandomGallery(spec, 13, 900);
  SparseMatrix expected;
  ASSERT_EQ(inline_recognizer.Compare(query, target, false, &expected), 0);
  for (const int started : {0, 1}) {
    SCOPED_TRACE(started);
    {
      ThreadStartLimit limit(started);
      Recognizer starved(ModelSetOf({&model}), 4);
      ASSERT_FALSE(starved.pool().is_null());
      EXPECT_EQ(starved.pool()->num_threads(), started);
      SparseMatrix out;
      ASSERT_EQ(starved.Compare(query, target, false, &out), 0);
      ExpectSameMatrix(expected, out);
    }
  }
}

}  // namespace
}  // namespace velmorra
