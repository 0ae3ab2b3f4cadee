/*
 * Fills a similarity matrix from two galleries by averaging the scores of successive passes into
 * each cell. Compare sizes the matrix, and CompareGalleries then collects the templates for each
 * pass and hands them to CompareModel, which drops those the model cannot score and passes the
 * rest to RunBlockComparison. That cuts the grid into blocks, and CompareAndMergeBlock scores and
 * merges each one. The matrix and one count mask are shared by the passes of a CompareGalleries
 * call, so a cell's mean runs across models, reflections and argument orders. Capping and the
 * diagonal come last, once no pass can change a cell.
 */
#include "core/recognition/recognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// Erasing band and default of Recognizer::Compare's matrix: a mean that
// lands on the default is not stored.
constexpr float kCompareBandLow = -1.5001f;
constexpr float kCompareBandHigh = -1.4999f;
// A cell with no stored value reads back as this default, so the matrix alone cannot tell a pair
// never scored from one whose mean was erased. The count mask makes that distinction.
constexpr float kCompareDefault = -1.5f;
// Highest similarity a cell keeps, and the diagonal of a self-comparison.
constexpr float kMaximumSimilarity = 20.0f;
// Lies above kMaximumSimilarity, so it has to be written after the cap has run; the cap would
// otherwise lower it to 20.0.
constexpr float kSelfSimilarity = 30.0f;
// The default block: 1000 columns by 1000 rows.
constexpr int32_t kDefaultBlockSide = 1000;

int32_t GallerySize(const SharedArray<Object>& gallery) {
  // Gallery positions are int32_t from here on, so a larger gallery is fatal rather than truncated
  // by the cast.
  CHECK_LE(gallery.size(),
           static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(gallery.size());
}

// Identity, not equality: two galleries built apart with the same entries do not match, since only
// the buffer address and the length are compared.
bool SameGallery(const SharedArray<Object>& a, const SharedArray<Object>& b) {
  return a.data() == b.data() && a.size() == b.size();
}

// The templates the model can score, with their positions.
void KeepScorable(const RecognitionModel& model,
                  const ArrayList<RecognitionTemplate>& templates,
                  ArrayList<RecognitionTemplate>* kept,
                  ArrayList<int32_t>* indices) {
  for (int32_t p = 0; p < templates.size(); ++p) {
    const RecognitionTemplate& candidate = templates[p];
    // A skipped template leaves a gap in the recorded positions: if entry 1 of four is dropped,
    // the indices are 0, 2, 3. They stay ascending, so when both sides come from one gallery, a
    // column position above a row position also means a higher gallery index, which is what
    // upper_triangle relies on.
    if (candidate.precodes.size() == 0 || !model.AcceptsTemplate(candidate)) {
      continue;
    }
    kept->PushBack(candidate);
    indices->PushBack(p);
  }
}

}  // namespace

void CompareAndMergeBlock(const ComparisonBlock& item) {
  BlockComparisonContext& context = *item.context;
  const Rect& rect = item.rect;
  // Built from the rect itself, so cells are addressed by pass positions (r, c), not by offsets
  // from the block's corner.
  Matrix<float> block(rect);
  context.model->CompareBlock(*context.first, *context.second,
                              context.upper_triangle, context.prune, &block);

  const ArrayList<int32_t>& first_indices = *context.first_indices;
  const ArrayList<int32_t>& second_indices = *context.second_indices;
  Matrix<uint8_t>& mask = *context.count_mask;
  SparseMatrix& output = *context.output;
  const bool symmetric = output.symmetric();
  const int32_t last_row = rect.y + rect.height - 1;
  const int32_t last_column = rect.x + rect.width - 1;

  std::lock_guard<std::mutex> lock(context.mutex);
  for (int32_t r = rect.y; r <= last_row; ++r) {
    // For a block of columns 3..5 and rows 2..4, row 2 starts at column 3 and row 4 at column 5,
    // leaving it one cell. A row whose start lies beyond last_column merges nothing.
    const int32_t start = context.upper_triangle ? std::max(rect.x, r + 1)
                                                 : rect.x;
    for (int32_t c = start; c <= last_column; ++c) {
      int32_t i = first_indices[r];
      int32_t j = second_indices[c];
      // Exchanges only the output position; the score is still read at (r, c).
      if (context.swap) std::swap(i, j);
      const float value = block(r, c);
      // The count before this value. Zero means that the cell has had no value yet, so the default
      // it reads back as must not enter the mean.
      const uint8_t n = mask(i, j);
      mask(i, j) = static_cast<uint8_t>(n + 1);
      if (n == 0) {
        output.Set(i, j, value);
      } else {
        const float count = static_cast<float>(n);
        // With the values 1, 2 and 6, the second gives (1 * 1 + 2) / 2 = 1.5 and the third (1.5 *
        // 2 + 6) / 3 = 3.
        output.Set(i, j,
                   std::fmaf(output.Get(i, j), count, value) / (count + 1.0f));
      }
      // Without this, a value arriving later at (j, i) would find a count of 0 and replace the
      // shared cell instead of being averaged into it.
      if (symmetric) mask(j, i) = static_cast<uint8_t>(mask(j, i) + 1);
    }
  }
}

std::vector<Rect> ComparisonBlocks(int32_t rows, int32_t columns, int32_t n,
                                   bool upper_triangle) {
  // n * n in 64 bits: equal to the 32-bit product wherever that does not
  // overflow, and never 0.
  const int64_t threads = std::max<int64_t>(1, n);
  const int64_t squared = threads * threads;
  int32_t column_block = kDefaultBlockSide;
  int32_t row_block = kDefaultBlockSide;
  const int32_t column_blocks = columns / kDefaultBlockSide;
  if (column_blocks <= 2 * threads) {
    int64_t row_blocks = rows / kDefaultBlockSide;
    if (row_blocks < squared) {
      // On 4 threads the target is 16 bands: 1000 rows give bands of 1000 / 16 = 62, so 16 full
      // ones and a last one of 8 rows. With fewer than 16 rows the quotient is 0 and is raised to
      // 1.
      row_block = static_cast<int32_t>(std::max<int64_t>(1, rows / squared));
      row_blocks = rows / row_block;
    }
    // A side shorter than one block still counts as one. For 20 x 20 on 4 threads this gives 16 -
    // 1 * 20 = -4 and the columns stay whole; counting 0 column blocks would leave 16 and cut
    // every row into single columns.
    const int64_t remaining =
        squared - std::max<int64_t>(1, column_blocks) *
                      std::max<int64_t>(1, row_blocks);
    if (remaining > 0) {
      // For 3 x 40 on 4 threads, three one-row bands leave 16 - 3 = 13, so runs are 40 / 13 = 3
      // columns wide, the last one holding a single column.
      column_block =
          static_cast<int32_t>(std::max<int64_t>(1, columns / remaining));
    }
  }

  std::vector<Rect> blocks;
  // The offsets are 64-bit so that the step past the last row or column cannot overflow when the
  // count is near the int32_t limit.
  for (int64_t r0 = 0; r0 < rows; r0 += row_block) {
    const int32_t height =
        static_cast<int32_t>(std::min<int64_t>(row_block, rows - r0));
    for (int64_t c0 = 0; c0 < columns; c0 += column_block) {
      const int32_t width =
          static_cast<int32_t>(std::min<int64_t>(column_block, columns - c0));
      // Not a single cell with column > row.
      if (upper_triangle && r0 >= c0 + width - 1) continue;
      blocks.push_back(Rect{static_cast<int32_t>(c0), static_cast<int32_t>(r0),
                            width, height});
    }
  }
  return blocks;
}

ArrayList<RecognitionTemplate> CollectTemplates(
    const SharedArray<Object>& gallery, const std::string& model_name,
    bool is_reflected, uint32_t argument) {
  ArrayList<RecognitionTemplate> templates(GallerySize(gallery));
  for (const Object& entry : gallery) {
    // An entry without a match still adds an empty template. KeepScorable takes the position in
    // this list as the gallery index, so leaving one out would shift the entries after it.
    templates.PushBack(entry.FindRecognitionTemplate(
        model_name, is_reflected, static_cast<int32_t>(argument)));
  }
  return templates;
}

ArrayList<RecognitionTemplate> CollectCommutableTemplates(
    const SharedArray<Object>& gallery, const std::string& model_name,
    bool is_reflected) {
  return CollectTemplates(gallery, model_name, is_reflected,
                          RecognitionTemplate::ARGUMENT_EITHER);
}

Status RunBlockComparison(const SharedPtr<WorkerPool>& pool,
                          const RecognitionModel& model,
                          const SharedArray<RecognitionTemplate>& first,
                          const SharedArray<RecognitionTemplate>& second,
                          const ArrayList<int32_t>& first_indices,
                          const ArrayList<int32_t>& second_indices,
                          bool upper_triangle, bool prune, bool swap,
                          Matrix<uint8_t>* count_mask, SparseMatrix* out) {
  CHECK_EQ(first.size(), static_cast<uint64_t>(first_indices.size()));
  CHECK_EQ(second.size(), static_cast<uint64_t>(second_indices.size()));
  // Each queued block holds a pointer to this stack object, so it must stay alive until the last
  // block has run.
  BlockComparisonContext context;
  context.model = &model;
  context.first = &first;
  context.second = &second;
  context.first_indices = &first_indices;
  context.second_indices = &second_indices;
  context.upper_triangle = upper_triangle ? 1 : 0;
  context.prune = prune ? 1 : 0;
  context.swap = swap ? 1 : 0;
  context.count_mask = count_mask;
  context.output = out;

  // A pool keeps only the threads that started, so it may have none.
  const int32_t n = pool ? std::max(1, pool->num_threads()) : 1;
  const std::vector<Rect> blocks =
      ComparisonBlocks(first_indices.size(), second_indices.size(), n,
                       upper_triangle);
  if (!pool) {
    for (const Rect& rect : blocks) CompareAndMergeBlock({&context, rect});
    return 0;
  }
  // The pool is reached only through Submit and Finish: Submit runs a
  // block inline below two threads, and its first push comes before the
  // job is handed to the pool, so that push never waits.
  ComparisonJob job(pool, kComparisonQueueSlotsPerThread * n);
  for (const Rect& rect : blocks) job.Submit({&context, rect});
  // Has to come before the return, because the workers still use the context and the caller's
  // lists until the job is finished.
  job.Finish();
  return 0;
}

Recognizer::Recognizer(const RecognitionModelSet& models, int num_threads)
    : models_(models) {
  if (num_threads > 1) pool_ = WorkerPool::Create(num_threads);
}

Status Recognizer::Compare(const SharedArray<Object>& query,
                           const SharedArray<Object>& target, bool symmetric,
                           SparseMatrix* out) {
  *out = SparseMatrix(IndexRange{0, GallerySize(target) - 1},
                      IndexRange{0, GallerySize(query) - 1}, symmetric,
                      kCompareBandLow, kCompareBandHigh, kCompareDefault);
  // By now *out has already been replaced, so after a failure it may hold the means of the passes
  // that did complete.
  const Status status =
      CompareGalleries(query, target, symmetric, /*prune=*/true, out);
  if (status != 0) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  return 0;
}

Status Recognizer::CompareGalleries(const SharedArray<Object>& query,
                                    const SharedArray<Object>& target,
                                    bool symmetric, bool prune,
                                    SparseMatrix* out) {
  CHECK(!symmetric || SameGallery(query, target));
  const IndexRange rows = out->row_range();
  const IndexRange columns = out->col_range();
  CHECK_EQ(rows.first, 0);
  CHECK_EQ(rows.length(), static_cast<int64_t>(GallerySize(query)));
  CHECK_EQ(columns.first, 0);
  CHECK_EQ(columns.length(), static_cast<int64_t>(GallerySize(target)));
  // A symmetric matrix stores (i, j) and (j, i) as one cell, and the merge
  // counts both in the mask.
  CHECK(!out->symmetric() || rows == columns);

  Matrix<uint8_t> mask(Rect{0, 0, static_cast<int32_t>(columns.length()),
                            static_cast<int32_t>(rows.length())});
  if (!mask.empty()) {
    // The merge takes a zero count as a cell's first value, so the mask must be cleared once here
    // and not again between passes.
    std::fill(mask.data(), mask.data() + mask.capacity(), uint8_t{0});
  }

  for (int64_t m = 0; m < models_.count; ++m) {
    const RecognitionModel& model = *models_.models[m];
    for (const bool reflected : {false, true}) {
      Status status = 0;
      if (!model.is_commutable) {
        status = CompareModel(
            pool_, model,
            CollectTemplates(query, model.name, reflected,
                             RecognitionTemplate::ARGUMENT_1),
            CollectTemplates(target, model.name, reflected,
                             RecognitionTemplate::ARGUMENT_2),
            /*upper_triangle=*/false, prune, /*swap=*/false, out, &mask);
        if (status != 0) {
          LOG(ERROR) << ErrorCodeToString(status);
          return status;
        }
        // Over one gallery the forward pass already reaches every cell
        // from both sides: (a, b) and (b, a) are one cell.
        if (symmetric) continue;
        // Rows are now target entries and columns query entries, hence the swap: the score of
        // target 2 against query 5 goes to (5, 2), the cell the forward pass used for that pair.
        status = CompareModel(
            pool_, model,
            CollectTemplates(target, model.name, reflected,
                             RecognitionTemplate::ARGUMENT_1),
            CollectTemplates(query, model.name, reflected,
                             RecognitionTemplate::ARGUMENT_2),
            /*upper_triangle=*/false, prune, /*swap=*/true, out, &mask);
      } else {
        status = CompareModel(
            pool_, model,
            CollectCommutableTemplates(query, model.name, reflected),
            CollectCommutableTemplates(target, model.name, reflected),
            /*upper_triangle=*/symmetric, prune, /*swap=*/false, out, &mask);
      }
      if (status != 0) {
        LOG(ERROR) << ErrorCodeToString(status);
        return status;
      }
    }
  }

  // Only after storage: the stored value is what is capped.
  for (int32_t i = rows.first; i <= rows.last; ++i) {
    for (int32_t j = columns.first; j <= columns.last; ++j) {
      // The cap applies to the mean, not to the values behind it: 30 and 4 average to 17 and stay,
      // whereas capping each value first would give 12.
      if (out->Get(i, j) > kMaximumSimilarity) {
        out->Set(i, j, kMaximumSimilarity);
      }
    }
  }
  if (symmetric) {
    for (int32_t i = rows.first; i <= rows.last; ++i) {
      // Overwrites whatever the passes left there, and also covers entries that have no templates
      // at all.
      out->Set(i, i, kSelfSimilarity);
    }
  }
  return 0;
}

Status Recognizer::CompareModel(const SharedPtr<WorkerPool>& pool,
                                const RecognitionModel& model,
                                const ArrayList<RecognitionTemplate>& first,
                                const ArrayList<RecognitionTemplate>& second,
                                bool upper_triangle, bool prune, bool swap,
                                SparseMatrix* out,
                                Matrix<uint8_t>* count_mask) {
  ArrayList<RecognitionTemplate> kept_first(first.size());
  ArrayList<RecognitionTemplate> kept_second(second.size());
  ArrayList<int32_t> first_indices(first.size());
  ArrayList<int32_t> second_indices(second.size());
  KeepScorable(model, first, &kept_first, &first_indices);
  KeepScorable(model, second, &kept_second, &second_indices);
  // If either side kept nothing, the grid yields no blocks, and the pass returns 0 with the matrix
  // and the counts unchanged.
  const Status status = RunBlockComparison(
      pool, model, SharedArray<RecognitionTemplate>::FromOwner(kept_first),
      SharedArray<RecognitionTemplate>::FromOwner(kept_second), first_indices,
      second_indices, upper_triangle, prune, swap, count_mask, out);
  if (status != 0) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  return 0;
}

}  // namespace velmorra
