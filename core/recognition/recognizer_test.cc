#include "core/recognition/recognizer.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/comparison_pass.h"
#include "testing/log_capture.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/recognition_model_writer.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using testing::ConstantModelSpec;
using testing::EntryWithTemplates;
using testing::GalleryOf;
using testing::LoadedModel;
using testing::ModelSetOf;
using testing::PairCodeTemplate;
using testing::PairFunctionModelSpec;
using testing::PairFunctionValue;
using testing::SameBits;

constexpr uint32_t kArgument1 = RecognitionTemplate::ARGUMENT_1;
constexpr uint32_t kArgument2 = RecognitionTemplate::ARGUMENT_2;
constexpr uint32_t kEither = RecognitionTemplate::ARGUMENT_EITHER;

// The value a cell holds once `value` is stored (1/1024 steps, toward 0).
float Stored(float value) {
  return SparseVector::FromRaw(SparseVector::ToRaw(value));
}

SharedArray<RecognitionTemplate> TemplatesWithCodes(
    const std::vector<uint8_t>& codes) {
  SharedArray<RecognitionTemplate> templates(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    templates[i] = PairCodeTemplate(codes[i], "m", false, kArgument1);
  }
  return templates;
}

ArrayList<int32_t> Indices(const std::vector<int32_t>& values) {
  ArrayList<int32_t> list(static_cast<int32_t>(values.size()));
  for (int32_t v : values) list.PushBack(v);
  return list;
}

Matrix<uint8_t> ZeroMask(int32_t rows, int32_t columns) {
  Matrix<uint8_t> mask(Rect{0, 0, columns, rows});
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) mask(r, c) = 0;
  }
  return mask;
}

using MergeFixture = testing::ComparisonPass;

SparseMatrix CompareStyleMatrix(int32_t rows, int32_t columns, bool symmetric) {
  return SparseMatrix(IndexRange{0, columns - 1}, IndexRange{0, rows - 1},
                      symmetric, -1.5001f, -1.4999f, -1.5f);
}

// ---------------------------------------------------------------------------
// Merging blocks into the matrix

// Each value comes from its own constant model, one pass after another,
// into the one cell.
TEST(CompareAndMergeBlockTest, RunningMeanIsFormedFromTheStoredValues) {
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  const std::vector<Case> cases = {
      {"exact steps", {1.0f, 2.0f, 6.0f}},
      {"values between 1/1024 steps", {0.3f, 0.7f, 1.1f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseMatrix output = CompareStyleMatrix(1, 1, false);
    Matrix<uint8_t> mask = ZeroMask(1, 1);
    float expected = 0.0f;
    for (size_t k = 0; k < c.values.size(); ++k) {
      const RecognitionModel model =
          LoadedModel(ConstantModelSpec(c.values[k]), "face.constant-wmd");
      MergeFixture pass(model, TemplatesWithCodes({1}), TemplatesWithCodes({1}),
                        Indices({0}), Indices({0}), output);
      pass.context.count_mask = &mask;
      pass.Merge(Rect{0, 0, 1, 1});
      // The mean the merge must give: old is what the matrix stored.
      const float n = static_cast<float>(k);
      expected = k == 0 ? Stored(c.values[0])
                        : Stored(std::fmaf(expected, n, c.values[k]) / (n + 1));
      EXPECT_TRUE(SameBits(output.Get(0, 0), expected)) << k;
      EXPECT_EQ(mask(0, 0), k + 1);
    }
  }
  // The exact case, step by step as stated: 1.0, 1.5, 3.0.
  SparseMatrix output = CompareStyleMatrix(1, 1, false);
  Matrix<uint8_t> mask = ZeroMask(1, 1);
  const float values[] = {1.0f, 2.0f, 6.0f};
  const float means[] = {1.0f, 1.5f, 3.0f};
  for (int k = 0; k < 3; ++k) {
    const RecognitionModel model =
        LoadedModel(ConstantModelSpec(values[k]), "face.constant-wmd");
    MergeFixture pass(model, TemplatesWithCodes({1}), TemplatesWithCodes({1}),
                      Indices({0}), Indices({0}), output);
    pass.context.count_mask = &mask;
    pass.Merge(Rect{0, 0, 1, 1});
    EXPECT_EQ(output.Get(0, 0), means[k]);
  }
  EXPECT_EQ(mask(0, 0), 3);
}

TEST(CompareAndMergeBlockTest, UpperTriangleMergesOnlyCellsAboveTheDiagonal) {
  const RecognitionModel model =
      LoadedModel(PairFunctionModelSpec(false), "face.pair-wmd");
  const std::vector<uint8_t> codes = {0, 1, 2, 3, 4, 5, 6, 7, 1, 2};
  const std::vector<int32_t> positions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MergeFixture pass(model, TemplatesWithCodes(codes), TemplatesWithCodes(codes),
                    Indices(positions), Indices(positions),
                    CompareStyleMatrix(10, 10, false));
  pass.context.upper_triangle = 1;
  pass.Merge(Rect{0, 0, 10, 10});
  int merged = 0;
  for (int32_t i = 0; i < 10; ++i) {
    for (int32_t j = 0; j < 10; ++j) {
      SCOPED_TRACE(::testing::Message() << i << "," << j);
      merged += pass.mask(i, j);
      if (j > i) {
        EXPECT_EQ(pass.mask(i, j), 1);
        EXPECT_EQ(pass.output.Get(i, j), PairFunctionValue(codes[i], codes[j]));
      } else {
        EXPECT_EQ(pass.mask(i, j), 0);
        EXPECT_EQ(pass.output.Get(i, j), -1.5f);
      }
    }
  }
  EXPECT_EQ(merged, 45);
}

// Row r and column c of the block land at (second_indices[c],
// first_indices[r]) with swap, at (first_indices[r], second_indices[c])
// without.
TEST(CompareAndMergeBlockTest, GalleryIndicesPlaceEachValueAndSwapExchangesThem) {
  const RecognitionModel model =
      LoadedModel(PairFunctionModelSpec(false), "face.pair-wmd");
  const std::vector<uint8_t> first_codes = {1, 2};
  const std::vector<uint8_t> second_codes = {3, 4, 5};
  const std::vector<int32_t> first_indices = {1, 0};
  const std::vector<int32_t> second_indices = {2, 0, 1};
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    MergeFixture pass(model, TemplatesWithCodes(first_codes),
                      TemplatesWithCodes(second_codes), Indices(first_indices),
                      Indices(second_indices),
                      swap ? CompareStyleMatrix(3, 2, false)
                           : CompareStyleMatrix(2, 3, false));
    pass.context.swap = swap ? 1 : 0;
    pass.Merge(Rect{0, 0, 3, 2});
    for (size_t r = 0; r < 2; ++r) {
      for (size_t c = 0; c < 3; ++c) {
        const int32_t i = swap ? second_indices[c] : first_indices[r];
        const int32_t j = swap ? first_indices[r] : second_indices[c];
        EXPECT_EQ(pass.output.Get(i, j),
                  PairFunctionValue(first_codes[r], second_codes[c]));
        EXPECT_EQ(pass.mask(i, j), 1);
      }
    }
  }
}

// A symmetric output keeps (i, j) and (j, i) as one cell: a value merged
// at one counts at both, so the value that arrives at the other is
// averaged with it.
TEST(CompareAndMergeBlockTest, SymmetricOutputCountsBothMaskCells) {
  const RecognitionModel model =
      LoadedModel(PairFunctionModelSpec(false), "face.pair-wmd");
  const std::vector<uint8_t> codes = {1, 2, 3};
  MergeFixture pass(model, TemplatesWithCodes(codes), TemplatesWithCodes(codes),
                    Indices({0, 1, 2}), Indices({0, 1, 2}),
                    CompareStyleMatrix(3, 3, true));
  pass.Merge(Rect{2, 0, 1, 1});
  EXPECT_EQ(pass.mask(0, 2), 1);
  EXPECT_EQ(pass.mask(2, 0), 1);
  EXPECT_EQ(pass.output.Get(2, 0), PairFunctionValue(1, 3));
  pass.Merge(Rect{0, 2, 1, 1});
  EXPECT_EQ(pass.mask(0, 2), 2);
  EXPECT_EQ(pass.mask(2, 0), 2);
  EXPECT_EQ(pass.output.Get(0, 2),
            (PairFunctionValue(1, 3) + PairFunctionValue(3, 1)) / 2);
  EXPECT_EQ(pass.mask(1, 2), 0);
  EXPECT_EQ(pass.mask(2, 1), 0);
}

// ---------------------------------------------------------------------------
// The block rule

TEST(ComparisonBlocksTest, BlockRule) {
  struct Case {
    int32_t rows, columns, n;
    bool upper_triangle;
    size_t count;
    Rect first, last;
  };
  const std::vector<Case> cases = {
      // One thread: one block up to 1000 x 1000.
      {20, 1, 1, false, 1, {0, 0, 1, 20}, {0, 0, 1, 20}},
      {1, 20, 1, false, 1, {0, 0, 20, 1}, {0, 0, 20, 1}},
      {20, 20, 1, false, 1, {0, 0, 20, 20}, {0, 0, 20, 20}},
      {1000, 1, 1, false, 1, {0, 0, 1, 1000}, {0, 0, 1, 1000}},
      {1, 1000, 1, false, 1, {0, 0, 1000, 1}, {0, 0, 1000, 1}},
      {0, 20, 1, false, 0, {}, {}},
      // No pool threads at all counts as one.
      {20, 20, 0, false, 1, {0, 0, 20, 20}, {0, 0, 20, 20}},
      // Beyond 2n column runs of 1000 the default stays.
      {2500, 3500, 1, false, 12, {0, 0, 1000, 1000}, {3000, 2000, 500, 500}},
      // Four threads: a gallery against one probe, one row each.
      {20, 1, 4, false, 20, {0, 0, 1, 1}, {0, 19, 1, 1}},
      // One probe against a gallery: rem = 15, one column each.
      {1, 20, 4, false, 20, {0, 0, 1, 1}, {19, 0, 1, 1}},
      {20, 20, 4, false, 20, {0, 0, 20, 1}, {0, 19, 20, 1}},
      // 16 bands of 62 rows and one of 8.
      {1000, 1, 4, false, 17, {0, 0, 1, 62}, {0, 992, 1, 8}},
      // 15 runs of 66 columns and one of 10.
      {1, 1000, 4, false, 16, {0, 0, 66, 1}, {990, 0, 10, 1}},
      {0, 20, 4, false, 0, {}, {}},
      {20, 0, 4, false, 0, {}, {}},
      // Under upper_triangle a block with no cell above the diagonal is
      // left out: the last one-row band of 20 x 20 ...
      {20, 20, 4, true, 19, {0, 0, 20, 1}, {0, 18, 20, 1}},
      // ... the first column of one row ...
      {1, 20, 4, true, 19, {1, 0, 1, 1}, {19, 0, 1, 1}},
      // ... and of three rows in runs of 3 columns (40 / 13), the run of
      // columns 0..2 on row 2.
      {3, 40, 4, true, 41, {0, 0, 3, 1}, {39, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.columns << " n="
                                      << c.n << " upper=" << c.upper_triangle);
    const std::vector<Rect> blocks =
        ComparisonBlocks(c.rows, c.columns, c.n, c.upper_triangle);
    ASSERT_EQ(blocks.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(blocks.front(), c.first);
    EXPECT_EQ(blocks.back(), c.last);
    // Row bands from the top, column runs from the left; without
    // upper_triangle every cell lies in exactly one block.
    std::vector<int> cover(static_cast<size_t>(c.rows) * c.columns, 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
      const Rect& rect = blocks[b];
      if (b > 0) {
        const Rect& before = blocks[b - 1];
        EXPECT_TRUE(rect.y > before.y || (rect.y == before.y && rect.x > before.x));
      }
      for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
        for (int32_t col = rect.x; col < rect.x + rect.width; ++col) {
          ++cover[static_cast<size_t>(r) * c.columns + col];
        }
      }
    }
    for (int32_t r = 0; r < c.rows; ++r) {
      for (int32_t col = 0; col < c.columns; ++col) {
        const int expected = !c.upper_triangle || col > r ? 1 : -1;
        const int got = cover[static_cast<size_t>(r) * c.columns + col];
        if (expected == 1) {
          ASSERT_EQ(got, 1) << r << "," << col;
        } else {
          ASSERT_LE(got, 1) << r << "," << col;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The recognizer on hand-made models

// The four templates of a non-commutable model for one entry; a code of
// kAbsent leaves the template out, kNoPrecodes keeps it without codes.
constexpr int kAbsent = -1;
constexpr int kNoPrecodes = -2;

struct Codes {
  int plain_first = kAbsent;
  int plain_second = kAbsent;
  int mirrored_first = kAbsent;
  int mirrored_second = kAbsent;
};

Object Entry(const std::string& model_name, const Codes& codes) {
  std::vector<RecognitionTemplate> templates;
  auto add = [&](int code, bool reflected, uint32_t argument) {
    if (code == kAbsent) return;
    RecognitionTemplate t =
        PairCodeTemplate(static_cast<uint8_t>(code < 0 ? 0 : code), model_name,
                         reflected, argument);
    if (code == kNoPrecodes) t.precodes = SharedArray<IntegerTreePrecode>();
    templates.push_back(t);
  };
  add(codes.plain_first, false, kArgument1);
  add(codes.plain_second, false, kArgument2);
  add(codes.mirrored_first, true, kArgument1);
  add(codes.mirrored_second, true, kArgument2);
  return EntryWithTemplates(templates);
}

class RecognizerTest : public ::testing::Test {
 protected:
  const std::string kPair = "face.pair-wmd";
  const std::string kCommutable = "face.commutable-wmd";
  RecognitionModel pair_ = LoadedModel(PairFunctionModelSpec(false), kPair);
  RecognitionModel commutable_ =
      LoadedModel(PairFunctionModelSpec(true), kCommutable);
};

TEST_F(RecognizerTest, GalleryAgainstEmptyProbeGivesThreeByZero) {
  Recognizer recognizer(ModelSetOf({&pair_}), 1);
  const SharedArray<Object> gallery =
      GalleryOf({Entry(kPair, {1, 2, 3, 4}), Entry(kPair, {1, 2, 3, 4}),
                 Entry(kPair, {1, 2, 3, 4})});
  SparseMatrix out;
  EXPECT_EQ(recognizer.Compare(gallery, SharedArray<Object>(), false, &out), 0);
  EXPECT_EQ(out.row_range(), (IndexRange{0, 2}));
  EXPECT_EQ(out.col_range(), (IndexRange{0, -1}));
  EXPECT_FALSE(out.symmetric());
}

TEST_F(RecognizerTest, SymmetricSelfComparison) {
  Recognizer recognizer(ModelSetOf({&pair_}), 1);
  // Entries 0 and 1 without templates; 2 and 3 with.
  const SharedArray<Object> gallery =
      GalleryOf({Entry(kPair, {}), Entry(kPair, {}), Entry(kPair, {1, 2}),
                 Entry(kPair, {3, 4})});
  SparseMatrix out;
  testing::LogCapture log;
  ASSERT_EQ(recognizer.Compare(gallery, gallery, true, &out), 0);
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(out.symmetric());
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(out.Get(i, i), 30.0f) << i;
  for (const auto& cell : std::vector<std::pair<int32_t, int32_t>>{
           {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}}) {
    EXPECT_EQ(out.Get(cell.first, cell.second), -1.5f);
    EXPECT_EQ(out.Get(cell.second, cell.first), -1.5f);
  }
  // The forward pass over the one gallery reaches (2, 3) from both sides.
  EXPECT_EQ(out.Get(2, 3), (PairFunctionValue(1, 4) + PairFunctionValue(3, 2)) / 2);
}

// Cells above 20.0 read 20.0; a cell stored just below stays; the cap
// looks at the stored value, so a value beyond the storage range (held as
// 31.999) pulls a mean down rather than up.
TEST_F(RecognizerTest, CellsAboveTwentyAreCappedAfterStorage) {
  struct Case {
    const char* name;
    std::vector<float> values;  // one constant model each, in set order
    float expected;
  };
  const std::vector<Case> cases = {
      {"one value above", {25.0f}, 20.0f},
      {"mean above", {24.0f, 20.0f}, 20.0f},
      {"stored just below", {19.999f}, 19.998046875f},
      {"stored at 20.0 exactly", {20.0009f}, 20.0f},
      {"beyond storage", {40.0f, 0.0f},
       Stored(std::fmaf(Stored(40.0f), 1.0f, 0.0f) / 2.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecognitionModel> models;
    models.reserve(c.values.size());
    std::vector<const RecognitionModel*> pointers;
    std::vector<RecognitionTemplate> query_templates;
    std::vector<RecognitionTemplate> target_templates;
    for (size_t k = 0; k < c.values.size(); ++k) {
      const std::string name = "face.constant" + std::to_string(k) + "-wmd";
      models.push_back(LoadedModel(ConstantModelSpec(c.values[k]), name));
      pointers.push_back(&models.back());
      // Forward pass only: the query has no second-argument template.
      query_templates.push_back(PairCodeTemplate(1, name, false, kArgument1));
      target_templates.push_back(PairCodeTemplate(1, name, false, kArgument2));
    }
    Recognizer recognizer(ModelSetOf(pointers), 1);
    SparseMatrix out;
    ASSERT_EQ(recognizer.Compare(GalleryOf({EntryWithTemplates(query_templates)}),
                                 GalleryOf({EntryWithTemplates(target_templates)}),
                                 false, &out),
              0);
    EXPECT_TRUE(SameBits(out.Get(0, 0), c.expected)) << out.Get(0, 0);
  }
}

// Under symmetric a commutable model scores each unordered pair once, from
// the upper triangle, and not the diagonal; otherwise (a, b) and (b, a)
// are scored apart (the hand-made function is not symmetric).
TEST_F(RecognizerTest, CommutableModelPairs) {
  Recognizer recognizer(ModelSetOf({&commutable_}), 1);
  const std::vector<uint8_t> codes = {0, 1, 3};
  std::vector<Object> entries;
  for (uint8_t code : codes) {
    entries.push_back(EntryWithTemplates(
        {PairCodeTemplate(code, kCommutable, false, kEither),
         PairCodeTemplate(static_cast<uint8_t>(code + 1), kCommutable, true,
                          kEither)}));
  }
  const SharedArray<Object> gallery = GalleryOf(entries);
  auto both_reflections = [&](size_t a, size_t b) {
    return (PairFunctionValue(codes[a], codes[b]) +
            PairFunctionValue(static_cast<uint8_t>(codes[a] + 1),
                              static_cast<uint8_t>(codes[b] + 1))) /
           2;
  };

  SparseMatrix symmetric;
  ASSERT_EQ(recognizer.Compare(gallery, gallery, true, &symmetric), 0);
  SparseMatrix apart;
  ASSERT_EQ(recognizer.Compare(gallery, gallery, false, &apart), 0);
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(::testing::Message() << a << "," << b);
      const int32_t i = static_cast<int32_t>(a);
      const int32_t j = static_cast<int32_t>(b);
      EXPECT_EQ(apart.Get(i, j), both_reflections(a, b));
      if (a == b) {
        EXPECT_EQ(symmetric.Get(i, j), 30.0f);
      } else {
        EXPECT_EQ(symmetric.Get(i, j),
                  both_reflections(std::min(a, b), std::max(a, b)));
      }
    }
  }
  EXPECT_NE(apart.Get(0, 1), apart.Get(1, 0));
}

// A non-commutable model, symmetric clear: per reflection a forward value
// (query first, target second) and a reverse value (target first, query
// second) reach the cell; templates without precodes, missing or not
// accepted by the model take no part, and are never read.
TEST_F(RecognizerTest, NonCommutableCellIsTheMeanOfForwardAndReverseValues) {
  Recognizer recognizer(ModelSetOf({&pair_}), 1);
  const Codes target_codes = {4, 5, 6, 7};
  const float forward_plain = PairFunctionValue(1, 5);
  const float reverse_plain = PairFunctionValue(4, 2);
  const float forward_mirrored = PairFunctionValue(3, 7);
  const float reverse_mirrored = PairFunctionValue(6, 0);

  // Templates the model cannot score: a short ordering array, a long
  // magnitude array, two precodes for the one stage.
  auto bad_entry = [&](int which) {
    RecognitionTemplate t = PairCodeTemplate(1, kPair, false, kArgument1);
    if (which == 0) {
      t.precodes[0].ordering = SharedArray<uint8_t>();
    } else if (which == 1) {
      t.precodes[0].magnitude = SharedArray<uint8_t>(2);
    } else {
      SharedArray<IntegerTreePrecode>::Resize(&t.precodes, 2);
      t.precodes[1] = t.precodes[0];
    }
    return EntryWithTemplates(
        {t, PairCodeTemplate(2, kPair, false, kArgument2)});
  };

  struct Case {
    const char* name;
    Object entry;
    float expected;
  };
  const std::vector<Case> cases = {
      {"all four templates", Entry(kPair, {1, 2, 3, 0}),
       (forward_plain + reverse_plain + forward_mirrored + reverse_mirrored) /
           4},
      {"no second-argument templates: forward values only",
       Entry(kPair, {1, kAbsent, 3, kAbsent}),
       (forward_plain + forward_mirrored) / 2},
      {"first-argument template without precodes: reverse pass only",
       Entry(kPair, {kNoPrecodes, 2}), reverse_plain},
      {"mirrored only", Entry(kPair, {kAbsent, kAbsent, 3, 0}),
       (forward_mirrored + reverse_mirrored) / 2},
      {"no templates", Entry(kPair, {}), -1.5f},
      {"other model's templates", Entry("face.other-wmd", {1, 2, 3, 0}), -1.5f},
      {"short ordering bytes", bad_entry(0), reverse_plain},
      {"long magnitude bytes", bad_entry(1), reverse_plain},
      {"two precodes", bad_entry(2), reverse_plain},
  };
  std::vector<Object> query;
  for (const Case& c : cases) query.push_back(c.entry);
  SparseMatrix out;
  ASSERT_EQ(recognizer.Compare(GalleryOf(query),
                               GalleryOf({Entry(kPair, target_codes)}), false,
                               &out),
            0);
  ASSERT_EQ(out.row_range(), (IndexRange{0, static_cast<int32_t>(cases.size()) - 1}));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(out.Get(static_cast<int32_t>(i), 0), cases[i].expected);
  }
}

// CompareGalleries fills a caller's matrix and, with prune clear, scores
// every pair through every stage: a model whose first-stage bound prunes
// everything gives minimum_confidence with pruning and the plain sum
// without.
TEST_F(RecognizerTest, CompareGalleriesHonoursPrune) {
  testing::RecognitionModelSpec spec = testing::ConstantModelSpec(2.0f);
  spec.meta_data.mutable_stages(0)->set_heuristic_threshold(1.0f);
  const RecognitionModel pruning = LoadedModel(spec, kPair);
  Recognizer recognizer(ModelSetOf({&pruning}), 1);
  const SharedArray<Object> query = GalleryOf({Entry(kPair, {1})});
  const SharedArray<Object> target = GalleryOf({Entry(kPair, {kAbsent, 1})});
  for (const bool prune : {true, false}) {
    SCOPED_TRACE(prune);
    SparseMatrix out = CompareStyleMatrix(1, 1, false);
    ASSERT_EQ(recognizer.CompareGalleries(query, target, false, prune, &out), 0);
    EXPECT_EQ(out.Get(0, 0), prune ? -7.0f : 2.0f);
  }
}

TEST_F(RecognizerTest, CollectTemplatesKeepsOneElementPerEntry) {
  const SharedArray<Object> gallery =
      GalleryOf({Entry(kPair, {1, 2}), Entry(kPair, {}),
                 EntryWithTemplates({PairCodeTemplate(3, kPair, true, kEither)})});
  const ArrayList<RecognitionTemplate> first =
      CollectTemplates(gallery, kPair, false, kArgument1);
  ASSERT_EQ(first.size(), 3);
  EXPECT_EQ(first[0].precodes.holder().get(),
            gallery[0].templates[0].precodes.holder().get());
  EXPECT_EQ(first[1].precodes.size(), 0u);
  EXPECT_EQ(first[2].precodes.size(), 0u);
  const ArrayList<RecognitionTemplate> either =
      CollectCommutableTemplates(gallery, kPair, true);
  ASSERT_EQ(either.size(), 3);
  EXPECT_EQ(either[0].precodes.size(), 0u);
  EXPECT_EQ(either[2].precodes.holder().get(),
            gallery[2].templates[0].precodes.holder().get());
}

TEST_F(RecognizerTest, NoPoolForOneThreadOrFewer) {
  for (const int threads : {-1, 0, 1}) {
    Recognizer recognizer(ModelSetOf({&pair_}), threads);
    EXPECT_TRUE(recognizer.pool().is_null()) << threads;
  }
  Recognizer recognizer(ModelSetOf({&pair_}), 2);
  ASSERT_FALSE(recognizer.pool().is_null());
  EXPECT_EQ(recognizer.pool()->num_threads(), 2);
  EXPECT_EQ(recognizer.models().count, 1);
}

using RecognizerDeathTest = RecognizerTest;

TEST_F(RecognizerDeathTest, ProgrammerErrorsAreFatal) {
  Recognizer recognizer(ModelSetOf({&pair_}), 1);
  const SharedArray<Object> one = GalleryOf({Entry(kPair, {1, 2})});
  const SharedArray<Object> other = GalleryOf({Entry(kPair, {1, 2})});
  const SharedArray<Object> three =
      GalleryOf({Entry(kPair, {1}), Entry(kPair, {2}), Entry(kPair, {3})});
  SparseMatrix out;
  EXPECT_EXIT(recognizer.Compare(one, other, true, &out),
              ::testing::ExitedWithCode(1),
              "Check failed: !symmetric \\|\\| SameGallery\\(query, target\\)");
  struct Case {
    const char* name;
    SparseMatrix matrix;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"rows not from 0",
       SparseMatrix(IndexRange{0, 0}, IndexRange{1, 1}, false, 0, -1, 0),
       "Check failed: rows.first==0 1==0"},
      {"columns not from 0",
       SparseMatrix(IndexRange{2, 2}, IndexRange{0, 0}, false, 0, -1, 0),
       "Check failed: columns.first==0 2==0"},
      {"rows not the query",
       SparseMatrix(IndexRange{0, 0}, IndexRange{0, 1}, false, 0, -1, 0),
       "Check failed: rows.length\\(\\)==static_cast<int64_t>\\(GallerySize\\("
       "query\\)\\) 2==1"},
      {"columns not the target",
       SparseMatrix(IndexRange{0, 2}, IndexRange{0, 0}, false, 0, -1, 0),
       "Check failed: columns.length\\(\\)==static_cast<int64_t>\\("
       "GallerySize\\(target\\)\\) 3==1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseMatrix matrix = c.matrix;
    EXPECT_EXIT(recognizer.CompareGalleries(one, other, false, true, &matrix),
                ::testing::ExitedWithCode(1), c.message);
  }
  // A symmetric matrix over a query and a target of different sizes.
  SparseMatrix not_square(IndexRange{0, 2}, IndexRange{0, 0}, true, 0, -1, 0);
  EXPECT_EXIT(recognizer.CompareGalleries(one, three, false, true, &not_square),
              ::testing::ExitedWithCode(1),
              "Check failed: !out->symmetric\\(\\) \\|\\| rows == columns");
}

}  // namespace
}  // namespace velmorra
