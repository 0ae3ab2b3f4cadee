// The recognizer: compares two galleries (lists of Objects carrying
// recognition templates) into a similarity matrix, one cell per pair of a
// query entry (row) and a target entry (column).
//
// A comparison runs pass by pass: one model, one reflection and one
// argument order each. A pass gathers the templates of both galleries that
// the model can score, cuts their grid into rectangular blocks, scores each
// block with RecognitionModel::CompareBlock and merges it into the matrix
// as a running mean per cell, counted in an 8-bit mask. With a worker pool
// of two or more threads the blocks go through a bounded queue to the
// pool's threads (one pool job per pass); otherwise each block runs on the
// calling thread as it is cut.
//
// Threads: a Recognizer is used from one thread at a time. During a pass
// the pool's threads score blocks without a lock and merge under the
// pass's mutex; models, templates and index lists are only read. On the
// unlock road every comparison is non-symmetric, each cell takes at most
// one value per pass and passes run one after another, so the matrix does
// not depend on the number of threads or their timing. A symmetric output
// with a non-commutable model reaches each stored cell from two blocks
// whose order is not fixed: the means stay consistent, but their last
// 1/1024 step may differ from run to run.
#ifndef CORE_RECOGNITION_RECOGNIZER_H_
#define CORE_RECOGNITION_RECOGNIZER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/general/threading/work_queue.h"
#include "core/general/threading/worker_pool.h"
#include "core/recognition/models/recognition_model.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/recognition_template.h"
#include "core/types/array_list.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"
#include "core/types/sparse_vector.h"

namespace velmorra {

// The shared state of one pass, built on the stack by RunBlockComparison
// and shared by every block of the pass. The pointed-to lists, model, mask
// and matrix outlive the pass. Rows are positions in `first`, columns
// positions in `second`; the index lists give each position's gallery
// index.
struct BlockComparisonContext {
  // Guards count_mask and output.
  std::mutex mutex;
  const RecognitionModel* model = nullptr;
  const SharedArray<RecognitionTemplate>* first = nullptr;
  const SharedArray<RecognitionTemplate>* second = nullptr;
  const ArrayList<int32_t>* first_indices = nullptr;
  const ArrayList<int32_t>* second_indices = nullptr;
  // Only pairs whose column position is above their row position.
  uint8_t upper_triangle = 0;
  // Handed to the scoring core: abandon a pair below a stage bound.
  uint8_t prune = 0;
  // Store the value of (row r, column c) at (second_indices[c],
  // first_indices[r]) instead of (first_indices[r], second_indices[c]).
  uint8_t swap = 0;
  // Values merged per output cell, indexed like the output (row, column).
  Matrix<uint8_t>* count_mask = nullptr;
  SparseMatrix* output = nullptr;
};

// One block of a pass: columns rect.x .. rect.x + rect.width - 1 of the
// second list, rows rect.y .. rect.y + rect.height - 1 of the first. A
// plain value copied into and out of the queue. The reset item is
// {none, 0, 0, -1, -1}.
struct ComparisonBlock {
  BlockComparisonContext* context = nullptr;
  Rect rect{0, 0, -1, -1};
};

// Scores the block with the context's model outside every lock, then,
// under the context's mutex, merges each cell (rows ascending, columns
// ascending within a row; with upper_triangle from max(x, r + 1) on) into
// the output as a running mean: the first value is stored as it is, the
// n-th after it as fmaf(old, n, value) / (n + 1) with old read back from
// the output, so the mean is formed from the stored (1/1024) values. The
// cell's count rises by one (8 bits), and for a symmetric output so does
// the count of the mirrored cell, which the output keeps as the same cell.
void CompareAndMergeBlock(const ComparisonBlock& block);

template <>
struct WorkItemTraits<ComparisonBlock> {
  static void Reset(ComparisonBlock* block) { *block = ComparisonBlock(); }
  static void Run(const ComparisonBlock& block) { CompareAndMergeBlock(block); }
};

using ComparisonBlockQueue = BlockingRingBuffer<ComparisonBlock>;
using ComparisonJob = WorkQueueJob<ComparisonBlock>;

// Queue slots per pool thread of a comparison job.
inline constexpr int64_t kComparisonQueueSlotsPerThread = 1024;

// The blocks of a pass of `rows` x `columns` kept templates on `n` threads
// (n below 1 counts as 1), in the order they are run: row bands from the
// top, and within a band column runs from the left. A band is 1000 rows
// and a run 1000 columns unless the grid has at most 2n runs of 1000
// columns; then the rows are cut into about n*n bands (at least one row
// each) and, when that leaves fewer than n*n blocks, the columns into the
// remaining count. Divisions truncate. With upper_triangle a block with no
// cell above the diagonal (first row not below its last column) is left
// out.
std::vector<Rect> ComparisonBlocks(int32_t rows, int32_t columns, int32_t n,
                                   bool upper_triangle);

// For each entry of the gallery, in order, Object::FindRecognitionTemplate
// of (model_name, is_reflected, argument): a copy sharing the precodes, or
// the empty template. One element per entry.
ArrayList<RecognitionTemplate> CollectTemplates(
    const SharedArray<Object>& gallery, const std::string& model_name,
    bool is_reflected, uint32_t argument);

// CollectTemplates with ARGUMENT_EITHER, the one kind of a commutable
// model's templates.
ArrayList<RecognitionTemplate> CollectCommutableTemplates(
    const SharedArray<Object>& gallery, const std::string& model_name,
    bool is_reflected);

// Scores every pair of first x second (positions in the kept lists) with
// `model` and merges the values into `out` at the index lists' gallery
// indices (see BlockComparisonContext). Without a pool the blocks run on
// the calling thread; with one they go through a comparison job whose
// queue has 1024 slots per pool thread, and the call returns once every
// block is merged. Every template must be accepted by the model. Returns
// 0: a block run cannot fail.
Status RunBlockComparison(const SharedPtr<WorkerPool>& pool,
                          const RecognitionModel& model,
                          const SharedArray<RecognitionTemplate>& first,
                          const SharedArray<RecognitionTemplate>& second,
                          const ArrayList<int32_t>& first_indices,
                          const ArrayList<int32_t>& second_indices,
                          bool upper_triangle, bool prune, bool swap,
                          Matrix<uint8_t>* count_mask, SparseMatrix* out);

class Recognizer {
 public:
  // Keeps a copy of the set (sharing its pointer array; the models belong
  // to the manager, which must outlive the recognizer). More than one
  // thread: a worker pool of that many threads is started, which keeps
  // only the threads that did start.
  Recognizer(const RecognitionModelSet& models, int num_threads);
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Replaces *out with a matrix of columns 0 .. target count - 1 and rows
  // 0 .. query count - 1 (symmetric as asked, values within -1.5001 ..
  // -1.4999 erased, default -1.5) and fills it with CompareGalleries,
  // pruning. A failure is logged with its status text and returned.
  // `symmetric` needs query and target to be the same gallery (fatal
  // otherwise).
  Status Compare(const SharedArray<Object>& query,
                 const SharedArray<Object>& target, bool symmetric,
                 SparseMatrix* out);

  // Fills a matrix the caller has sized: rows 0 .. query count - 1 and
  // columns 0 .. target count - 1 (fatal otherwise; a symmetric matrix
  // must be square). Per model in set order and per reflection (plain,
  // then mirrored): a non-commutable model runs the forward pass (query
  // ARGUMENT_1 against target ARGUMENT_2) and, unless symmetric, the
  // reverse pass (target ARGUMENT_1 against query ARGUMENT_2, stored
  // swapped); a commutable model runs one pass of ARGUMENT_EITHER
  // templates, over the upper triangle only when symmetric. Then every
  // cell above 20.0 is set to 20.0 and, when symmetric, the diagonal to
  // 30.0. Returns the first failing pass's status (logged), else 0.
  Status CompareGalleries(const SharedArray<Object>& query,
                          const SharedArray<Object>& target, bool symmetric,
                          bool prune, SparseMatrix* out);

  // One pass: keeps the templates of `first` and `second` that the model
  // can score (precodes present and AcceptsTemplate), with their positions
  // as gallery indices, and runs RunBlockComparison on them. Any other
  // template counts as absent, so a template from a corrupt or foreign
  // gallery is never read. A failure is logged and returned.
  static Status CompareModel(const SharedPtr<WorkerPool>& pool,
                             const RecognitionModel& model,
                             const ArrayList<RecognitionTemplate>& first,
                             const ArrayList<RecognitionTemplate>& second,
                             bool upper_triangle, bool prune, bool swap,
                             SparseMatrix* out, Matrix<uint8_t>* count_mask);

  // Null without a pool.
  const SharedPtr<WorkerPool>& pool() const { return pool_; }
  const RecognitionModelSet& models() const { return models_; }

 private:
  SharedPtr<WorkerPool> pool_;
  RecognitionModelSet models_;
};

}  // namespace velmorra

#endif  // CORE_RECOGNITION_RECOGNIZER_H_
