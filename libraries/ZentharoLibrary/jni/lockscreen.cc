/*
 * Turns camera frames into face templates, keeps them in a gallery and decides whether a new face
 * matches it. A frame becomes a float matrix with a margin, is halved towards working size,
 * wrapped as a gray image and sent through detection and template extraction; the resulting face
 * is either appended to the gallery or scored against it. Writing the gallery first cuts it to its
 * size limit and recomputes its statistics, whose count n later selects both the scoring rule and
 * the threshold. Initialize must succeed before the context detects, compares or writes, because
 * it creates the detector, extractor and recognizer those calls use.
 */
#include "libraries/ZentharoLibrary/jni/lockscreen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/detection/detector.h"
#include "core/general/io/data_dictionary.h"
#include "core/general/logging.h"
#include "core/general/status.h"
#include "core/image_transformation/filter/filter.h"
#include "core/image_transformation/quarter_turn/quarter_turn_kernels.h"
#include "core/recognition/recognition_template.h"

namespace velmorra {
namespace {

// Cells of an axis beyond the frame on each side: two for the five-tap
// filter, and the first of the far side also belongs to the interior.
constexpr int32_t kFrameMargin = 2;

// Row r of the frame turned by `rotation` (C columns), for the codes
// without a quarter turn, reads frame bytes first[c * step] for
// c = 0..C - 1: code 2 frame row H - 1 - r right to left, any other code
// frame row r.
struct TurnedRow {
  // For code 2 this is the last byte of a frame row and `step` is -1; otherwise it is the row's
  // first byte and `step` is 1.
  const uint8_t* first;
  int64_t step;
};
inline TurnedRow TurnedRowOf(const uint8_t* bytes, int32_t rotation,
                             int32_t r, int32_t w, int32_t h) {
  // With w = 4, h = 3 and r = 0 the start is byte 2 * 4 + 3 = 11, and the row reads bytes 11, 10,
  // 9, 8. The 64-bit h makes the whole offset 64-bit.
  if (rotation == 2) {
    return TurnedRow{bytes + (int64_t{h} - 1 - r) * w + (w - 1), -1};
  }
  return TurnedRow{bytes + int64_t{r} * w, 1};
}

// Fills rows 0..rows - 1, columns 0..cols - 1 of `m` with the turned
// frame. The quarter turns are blocked transposes (QuarterTurnKernels).
void FillTurnedFrame(const uint8_t* bytes, int32_t width, int32_t height,
                     int32_t rotation, int32_t rows, int32_t cols,
                     Matrix<float>* m) {
  // Any code other than 1, 2 and 3 falls through to an upright copy, so an unknown rotation is not
  // an error.
  if (rotation != 1 && rotation != 3) {
    for (int32_t r = 0; r < rows; ++r) {
      const TurnedRow from = TurnedRowOf(bytes, rotation, r, width, height);
      float* to = m->row(r);
      // The direction is tested once per row, which leaves each inner loop with a fixed stride of
      // 1 or -1.
      if (from.step == 1) {
        for (int32_t c = 0; c < cols; ++c) to[c] = static_cast<float>(from.first[c]);
      } else {
        for (int32_t c = 0; c < cols; ++c) to[c] = static_cast<float>(from.first[-c]);
      }
    }
    return;
  }
  const QuarterTurnKernels& kernels = QuarterTurnKernelsForThisCpu();
  const auto turn = rotation == 1 ? kernels.turn_counter_clockwise
                                  : kernels.turn_clockwise;
  // The kernel starts at cell (0, 0) and advances by the matrix stride, so the margin columns
  // between the end of one row and the start of the next are stepped over.
  turn(bytes, width, height, m->row(0), m->stride());
}

// Gives every cell of `m` outside rows 0..height - 1 and columns
// 0..width - 1 the value of the nearest interior cell. The interior lies
// inside m's ranges and is not empty.
void PadFromInterior(const Matrix<float>& m, int32_t width, int32_t height) {
  const int32_t last_col = width - 1;
  for (int32_t r = m.row_first(); r <= m.row_last(); ++r) {
    // Clamping picks the row itself inside the interior, row 0 above it and row height - 1 below
    // it. Interior cells are only read, so the order in which rows are visited does not matter.
    const float* from = m.row(std::clamp(r, 0, height - 1));
    float* to = m.row(r);
    // Rows outside the interior are filled over their full width, corners included, while interior
    // rows need only their two ends.
    if (r < 0 || r >= height) {
      for (int32_t c = m.col_first(); c <= m.col_last(); ++c) {
        to[c] = from[std::clamp(c, 0, last_col)];
      }
    } else {
      for (int32_t c = m.col_first(); c < 0; ++c) to[c] = from[0];
      for (int32_t c = width; c <= m.col_last(); ++c) to[c] = from[last_col];
    }
  }
}

// Integer quotient for the halving count; a minimum of 0 or less counts 0.
inline int32_t SizeQuotient(int32_t size, int32_t minimum) {
  // The caller takes the smaller of two quotients, so a 0 from either axis turns halving off for
  // both.
  return minimum > 0 ? size / minimum : 0;
}

// Gallery file keys.
const char kObjectsKey[] = "objects";
const char kTemplatesKey[] = "templates";
const char kVersionKey[] = "version";
const char kCountKey[] = "n";
const char kMeanKey[] = "mean";
const char kVarianceKey[] = "var";
constexpr int32_t kGalleryFileVersion = 1;

// Logs a failed step's status text and gives false.
bool Failed(Status status) {
  LOG(ERROR) << ErrorCodeToString(status);
  return false;
}

// The model of `models` that made a template of this name, or null.
const RecognitionModel* ModelNamed(const RecognitionModelSet& models,
                                   const std::string& name) {
  // Null slots are skipped, and the first model wins if two share a name.
  for (int64_t i = 0; i < models.size(); ++i) {
    if (models[i] != nullptr && models[i]->name == name) return models[i];
  }
  return nullptr;
}

// One gallery entry from its dictionary: its templates, every one that a
// model of the set claims accepted by that model. 0, or the failure
// (already logged).
Status EntryFromDictionary(const DataDictionary& dictionary,
                           const RecognitionModelSet& models, Object* entry) {
  SharedArray<DataDictionary> templates;
  Status status = dictionary.GetDictionaryArray(kTemplatesKey, &templates);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // A file's arrays are checked against its length, but an ArrayList
  // counts in 32 bits.
  if (templates.size() > static_cast<uint64_t>(INT32_MAX)) {
    LOG(ERROR) << ErrorCodeToString(kInvalidGallery);
    return kInvalidGallery;
  }
  // The argument is a capacity, not a length: the list starts empty and is filled by PushBack.
  entry->templates =
      ArrayList<RecognitionTemplate>(static_cast<int32_t>(templates.size()));
  for (const DataDictionary& stored : templates) {
    RecognitionTemplate recognition_template;
    status = recognition_template.FromDictionary(stored);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
    // A template of one of our models reaches the scoring core, which
    // reads its precodes at the model's offsets: it must have exactly the
    // model's shape.
    const RecognitionModel* model =
        ModelNamed(models, recognition_template.model_name);
    // A template whose name matches no model of the set is kept without this check; only a claimed
    // template with the wrong shape rejects the whole gallery.
    if (model != nullptr && !model->AcceptsTemplate(recognition_template)) {
      LOG(ERROR) << ErrorCodeToString(kInvalidGallery);
      return kInvalidGallery;
    }
    entry->templates.PushBack(recognition_template);
  }
  // WriteGallery stores only the templates of an entry, so the job has to be put back here.
  entry->template_job = kLockscreenRecognitionJob;
  return kNoError;
}

// "n", "mean" and "var": 0, with the statistics reset when a key is
// missing; any other failure is returned (not logged).
Status StatisticsFromDictionary(const DataDictionary& dictionary,
                                GalleryStatistics* statistics) {
  bool missing = false;
  // Turning a missing key into a flag lets the remaining keys still be read, so a real failure on
  // a later key is reported rather than hidden by the missing one.
  auto read = [&missing](Status status) -> Status {
    if (status == kKeyNotFound) {
      missing = true;
      return kNoError;
    }
    return status;
  };
  Status status = read(dictionary.GetInt(kCountKey, &statistics->n));
  if (status != kNoError) return status;
  status = read(dictionary.GetFloat(kMeanKey, &statistics->mean));
  if (status != kNoError) return status;
  status = read(dictionary.GetFloat(kVarianceKey, &statistics->var));
  if (status != kNoError) return status;
  // One missing key discards all three values, including those that were read: n becomes 1, mean
  // and var become 0.
  if (missing) *statistics = GalleryStatistics{0.0f, 0.0f, 1};
  return kNoError;
}

// The number of gallery entries a self-comparison matrix covers.
inline int32_t EntryCount(const SparseMatrix& matrix) {
  // An empty or negative range counts as 0 entries, so callers can size vectors and loops from the
  // result.
  return static_cast<int32_t>(std::max<int64_t>(matrix.row_range().length(), 0));
}

}  // namespace

// Treats its fields differently: an out-of-range side refuses the configuration, while the thread
// count is silently clamped in place. On refusal the thread count has not been touched yet.
bool CheckLockscreenConfig(LockscreenConfig* config) {
  const struct {
    const char* name;
    int32_t value;
  } kSides[] = {{"min_image_width", config->min_image_width},
                {"min_image_height", config->min_image_height}};
  for (const auto& side : kSides) {
    if (side.value < 0 || side.value > kMaxMinimumImageSide) {
      LOG(ERROR) << side.name << " is " << side.value;
      return false;
    }
  }
  config->num_threads =
      std::clamp(config->num_threads, 1, kMaxLockscreenThreads);
  return true;
}

// Gives the enrollment count from which ScoreAgainstGallery and DecideMatch switch to the 'max'
// rule, about the square root of the gallery limit. For a limit of 10, c = ceil(3.16) = 4 and the
// result is 10 / 4 + 1 = 3; for 16 it is 16 / 4 + 1 = 5.
int32_t MaxEnrollmentSessions(int32_t max_gallery_size) {
  // No square root of a negative size, whose NaN would have no integer.
  if (max_gallery_size <= 0) return 1;
  // At most 46341 for the largest int32.
  const int32_t c = static_cast<int32_t>(
      std::ceil(std::sqrt(static_cast<double>(max_gallery_size))));
  // The size is at least 1 here, so c is at least 1 and the division is defined.
  return max_gallery_size / c + 1;
}

bool IsValidFrameArgument(const JavaArrayArgument& frame, int32_t width,
                          int32_t height) {
  return frame.present && IsValidCameraFrame(width, height, frame.length);
}

// Callers write a single value to such an array, so one element is enough and a longer array is
// accepted.
bool IsValidOutputArgument(const JavaArrayArgument& array) {
  return array.present && array.length >= 1;
}

bool AreValidCompareArguments(const JavaArrayArgument& frame, int32_t width,
                              int32_t height, const JavaArrayArgument& score,
                              const JavaArrayArgument& confidence) {
  return IsValidFrameArgument(frame, width, height) &&
         IsValidOutputArgument(score) && IsValidOutputArgument(confidence);
}

bool AreValidStatisticsArguments(const JavaArrayArgument& count,
                                 const JavaArrayArgument& mean,
                                 const JavaArrayArgument& var) {
  return IsValidOutputArgument(count) && IsValidOutputArgument(mean) &&
         IsValidOutputArgument(var);
}

// The array may be longer than the frame, since only the first width * height bytes are used as
// pixels; a shorter one is refused because reading it would run past its end.
bool IsValidCameraFrame(int32_t width, int32_t height, int64_t array_length) {
  if (width <= 0 || height <= 0) return false;
  if (width > kMaxCameraFrameSide || height > kMaxCameraFrameSide) {
    return false;
  }
  // Widening one factor first keeps the product in 64 bits, so it cannot wrap before it is
  // compared with the limits.
  const int64_t pixels = int64_t{width} * height;
  return pixels <= kMaxCameraFramePixels && pixels <= array_length;
}

// Builds a matrix with rows -2..rows + 2 and columns -2..cols + 2, where codes 1 and 3 swap the
// frame's sides. A 640 x 480 frame at rotation 1 has 480 columns and 640 rows, and so gets a
// matrix of 485 x 645. Only the frame and one extra column and row are filled from the pixels;
// ReduceToWorkingSize fills the rest of the margin before it filters.
Matrix<float> MatrixFromCameraFrame(const uint8_t* bytes, int32_t width,
                                    int32_t height, int32_t rotation) {
  // The matrix sides are the frame sides plus 5, so -5 still gives a side of 0, while -6 or less
  // would give a negative one.
  if (width <= -2 * kFrameMargin - 2 || height <= -2 * kFrameMargin - 2) {
    return Matrix<float>();
  }
  const bool swapped = rotation == 1 || rotation == 3;
  const int32_t cols = swapped ? height : width;
  const int32_t rows = swapped ? width : height;
  Matrix<float> m(Rect{-kFrameMargin, -kFrameMargin,
                       cols + 2 * kFrameMargin + 1,
                       rows + 2 * kFrameMargin + 1});
  // A frame without pixels has nothing to copy or repeat, so every cell is zeroed and the frame
  // bytes are never read.
  if (width <= 0 || height <= 0) {
    std::fill(m.data(), m.data() + m.capacity(), 0.0f);
    return m;
  }
  FillTurnedFrame(bytes, width, height, rotation, rows, cols, &m);
  // The interior is one column and one row larger than the frame.
  for (int32_t r = 0; r < rows; ++r) m(r, cols) = m(r, cols - 1);
  // Runs after the extra column is set and copies cols + 1 cells, so the corner cell (rows, cols)
  // is filled too.
  std::copy(m.row(rows - 1), m.row(rows - 1) + cols + 1, m.row(rows));
  return m;
}

// Halves the matrix as often as both minimum sides allow and returns a view of the interior only.
// The workspace supplies the intermediate matrices, so a caller that keeps it can use it for
// further frames.
Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height,
                                  HalvingWorkspace* workspace) {
  // Removes the margin but keeps the extra column: for 640 frame columns the range is -2..642,
  // which gives 644 - 3 = 641.
  int32_t width = (matrix.col_last() - matrix.col_first()) - 3;
  int32_t height = (matrix.row_last() - matrix.row_first()) - 3;
  // Counts how many times the minimum fits into the tighter axis. With a 641 x 481 interior and
  // minimums 160 and 120 both quotients are 4, so k goes 4, 2, 1 and two halvings leave 160 x 120.
  // A k of 7 also gives two halvings, and neither side falls below its minimum.
  int32_t k = std::min(SizeQuotient(height, min_image_height),
                       SizeQuotient(width, min_image_width));
  Matrix<float> source = matrix;
  if (k >= 2) {
    const LowPassFilterPair filters(proto::kVariance0_50,
                                    proto::kVariance0_25);
    for (int32_t halving = 0; k >= 2; ++halving) {
      // Must be repeated for each halving: the five-tap filter reads two cells beyond the
      // interior, and the previous pass's interior has a new size and border.
      PadFromInterior(source, width, height);
      const Rect grown{-2, -2, width + 4, height + 4};
      // The union makes the destination cover what both the source's own range and the interior
      // grown by two cells reduce to, whichever reaches further.
      const Rect target =
          rect_union(LowPassFilterPair::DownsampledRect(source.rect()),
                     LowPassFilterPair::DownsampledRect(grown));
      // Alternating between two matrices keeps the filter from writing into the one it reads,
      // which from the second halving on is the other workspace matrix.
      Matrix<float>& destination = workspace->matrices[halving % 2];
      destination.Reallocate(target);
      filters.downsampling_filter()->FilterAndDownsample(source, &destination);
      k /= 2;
      width /= 2;
      height /= 2;
      source = destination;
    }
  }
  Matrix<float> view;
  // Cuts off the margin, so callers see coordinates from 0; a negative side from a matrix smaller
  // than its margins becomes an empty view.
  view.RegionView(source,
                  Rect{0, 0, std::max(width, 0), std::max(height, 0)});
  return view;
}

Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height) {
  HalvingWorkspace workspace;
  return ReduceToWorkingSize(matrix, min_image_width, min_image_height,
                             &workspace);
}

SharedPtr<Image> ImageFromMatrix(const Matrix<float>& matrix,
                                 int32_t min_image_width,
                                 int32_t min_image_height) {
  return Image::CreateGrayFromMatrix(
      ReduceToWorkingSize(matrix, min_image_width, min_image_height));
}

// Compares the mean of evenly spaced pixels with the threshold, taking roughly as many samples as
// the minimum image has pixels. For 640 x 480 with minimums 160 x 120 the ratio is 307200 / 19200
// + 0.5 = 16.5, so every 16th byte is read, 19200 in all.
bool IsBlackScreen(const uint8_t* bytes, int32_t width, int32_t height,
                   int32_t min_image_width, int32_t min_image_height,
                   int32_t black_screen_threshold) {
  const int64_t n = int64_t{width} * height;
  // No pixel, no sample: never black (the mean would be 0 / 0).
  if (n <= 0) return false;
  const int64_t m = int64_t{min_image_width} * min_image_height;
  // A minimum of 0 makes the ratio infinite, a negative one negative: the
  // step stays within 1..n so the sample is never empty.
  const double ratio =
      static_cast<float>(n) / static_cast<float>(m) + 0.5;
  // Stays 1 when the frame has fewer pixels than the minimum image or the ratio is negative, and
  // then every pixel is read.
  int64_t step = 1;
  if (ratio >= static_cast<double>(n)) {
    // Taken for an infinite ratio as well, before any conversion to an integer; only byte 0 is
    // then sampled.
    step = n;
  } else if (ratio >= 1.0) {
    step = static_cast<int64_t>(std::trunc(ratio));
  }
  uint64_t sum = 0;
  for (int64_t i = 0; i < n; i += step) sum += bytes[i];
  // Counts the indices 0, step, 2 * step and so on below n: for n = 10 and step = 4 these are 0, 4
  // and 8, and 9 / 4 + 1 = 3.
  const int64_t samples = (n - 1) / step + 1;
  const float mean = static_cast<float>(sum) / static_cast<float>(samples);
  // A mean exactly at the threshold is not black.
  return mean < static_cast<float>(black_screen_threshold);
}

// Scores the first probe face against every gallery entry and reduces the entry scores to one
// number. The deciding count `gallery_n` comes from the stored statistics and is not the number of
// entries in `gallery`.
float ScoreAgainstGallery(const SharedArray<Object>& probe,
                          const ArrayList<Object>& gallery, int32_t gallery_n,
                          int32_t max_enrollment_sessions,
                          Recognizer* recognizer) {
  // The lowest finite float stands for no score, so DecideMatch gives 2 for it at any ordinary
  // threshold.
  if (gallery.empty()) {
    LOG(ERROR) << "Invalid gallery";
    return -FLT_MAX;
  }
  CHECK_GE(probe.size(), uint64_t{1});
  const SharedArray<Object> entries = SharedArray<Object>::FromOwner(gallery);
  // Failures leave cells at the default, which is what they then count as.
  SparseMatrix gallery_to_probe;
  SparseMatrix probe_to_gallery;
  // Both directions are compared because a pair's score may depend on which face comes first;
  // entry_score averages the two. The first matrix has gallery entries as rows, the second as
  // columns.
  recognizer->Compare(entries, probe, false, &gallery_to_probe);
  recognizer->Compare(probe, entries, false, &probe_to_gallery);
  const int32_t n = gallery.size();
  auto entry_score = [&](int32_t i) {
    return (gallery_to_probe.Get(i, 0) + probe_to_gallery.Get(0, i)) * 0.5f;
  };

  // DecideMatch repeats this test to pick the threshold, so the two conditions have to stay
  // identical.
  if (gallery_n >= max_enrollment_sessions) {
    LOG(INFO) << "Using 'max' scoring method: " << gallery_n << " enrollments";
    float best = entry_score(0);
    for (int32_t i = 1; i < n; ++i) best = std::max(best, entry_score(i));
    return best;
  }

  // The best k scores, in descending order; k is at most 46341.
  const int32_t k =
      static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  ArrayList<float> best(k);
  for (int32_t i = 0; i < n; ++i) {
    const float s = entry_score(i);
    // Finds the first smaller value; equal scores go behind those already there. With k = 3 and
    // best = {0.9, 0.5, 0.3}, a score of 0.6 stops at index 1 and the list becomes {0.9, 0.6,
    // 0.5}.
    int32_t at = 0;
    while (at < best.size() && !(best[at] < s)) ++at;
    if (at == best.size()) {
      // Nothing kept is smaller, so the score joins at the end if there is room and is otherwise
      // dropped.
      if (best.size() < k) best.PushBack(s);
      continue;
    }
    // Insert before the first smaller value, dropping the last when full.
    if (best.size() < k) best.PushBack(best[best.size() - 1]);
    // Shifts from the back, so that each value is copied before it is overwritten.
    for (int32_t j = best.size() - 1; j > at; --j) best[j] = best[j - 1];
    best[at] = s;
  }
  float sum = 0.0f;
  for (const float s : best) sum += s;
  // The gallery is not empty here, so at least one score was kept and the divisor is not 0.
  return sum / static_cast<float>(best.size());
}

// Gives 0 for a match and 2 for none. The score must exceed the threshold, so an equal score or a
// NaN is no match.
int32_t DecideMatch(float score, float recognition_threshold,
                    int32_t gallery_n, int32_t max_enrollment_sessions) {
  float threshold = recognition_threshold;
  // The best single score is at least as high as an average of the best few, so the 'max' rule
  // gets a stricter limit: 0.5 becomes 0.65.
  if (gallery_n >= max_enrollment_sessions) threshold = threshold * 1.3f;
  LOG(INFO) << "Using threshold of " << threshold;
  return threshold < score ? 0 : 2;
}

// Compares the first gallery entry with itself to make the recognizer use its models ahead of a
// real comparison. The score is thrown away and only the status counts.
bool LoadRecognitionModels(const ArrayList<Object>& gallery,
                           Recognizer* recognizer) {
  if (gallery.empty()) {
    LOG(ERROR) << "Gallery not available when loading models";
    return false;
  }
  SharedArray<Object> first(1);
  first[0] = gallery[0];
  SparseMatrix scratch;
  const Status status = recognizer->Compare(first, first, false, &scratch);
  if (status != kNoError) return Failed(status);
  return true;
}

// Builds the entries and statistics in locals and assigns them at the end, so any failure leaves
// the caller's gallery and statistics as they were.
bool ReadGallery(const char* path, const RecognitionModelSet& models,
                 ArrayList<Object>* gallery, GalleryStatistics* statistics) {
  if (path == nullptr) return false;
  DataDictionary file;
  Status status = file.ReadFile(path);
  if (status != kNoError) return Failed(status);
  SharedArray<DataDictionary> objects;
  status = file.GetDictionaryArray(kObjectsKey, &objects);
  if (status != kNoError) return Failed(status);
  // Checked before the count is narrowed to 32 bits for the list's capacity below.
  if (objects.size() > static_cast<uint64_t>(kMaxGalleryEntries)) {
    return Failed(kInvalidGallery);
  }

  ArrayList<Object> entries(static_cast<int32_t>(objects.size()));
  for (const DataDictionary& stored : objects) {
    Object entry;
    // The helper has already logged its failure, so Failed is not used here, which would log it
    // twice.
    if (EntryFromDictionary(stored, models, &entry) != kNoError) return false;
    entries.PushBack(entry);
  }
  // The statistics are committed with the gallery: the scoring rule and
  // threshold they select must describe the gallery that is kept.
  GalleryStatistics read = *statistics;
  // Missing keys are no failure: the gallery still loads, with the reset statistics.
  if (StatisticsFromDictionary(file, &read) != kNoError) return false;
  *gallery = entries;
  *statistics = read;
  return true;
}

// Scores all entries against each other, keeps at most `max_size` representatives and recomputes
// mean and var over those kept. It changes the gallery only when it is over the limit, and it does
// not touch the count n.
void SelectGalleryRepresentatives(int32_t max_size, Recognizer* recognizer,
                                  ArrayList<Object>* gallery,
                                  GalleryStatistics* statistics) {
  const int32_t n = gallery->size();
  const SharedArray<Object> entries = SharedArray<Object>::FromOwner(*gallery);
  SparseMatrix matrix(IndexRange{0, n - 1}, IndexRange{0, n - 1}, false, 0.0f,
                      -2.0f, 0.0f);
  // The recognizer logs a failure; the selection works on what the matrix
  // holds.
  recognizer->CompareGalleries(entries, entries, false, false, &matrix);
  // Replaces each pair's two scores by their mean, so that the helpers below get the same value
  // whichever index is the row.
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = i + 1; j < n; ++j) {
      const float mean = (matrix.Get(i, j) + matrix.Get(j, i)) * 0.5f;
      matrix.Set(i, j, mean);
      matrix.Set(j, i, mean);
    }
  }

  // The capacity is kept at 1 or more even for an empty gallery or a limit of 0 or less.
  ArrayList<int32_t> selection(std::max(std::min(n, max_size), 1));
  if (n > max_size) {
    // Greedy choice: start from the entry most like all others, then keep adding the one least
    // like those chosen, which spreads the selection. An index of -1 means no candidate is left.
    for (int32_t index = MostCentralObject(matrix); index != -1;
         index = LeastSimilarToSelection(matrix, selection)) {
      selection.PushBack(index);
      if (selection.size() >= max_size) break;
    }
    ArrayList<Object> kept(std::max(selection.size(), 1));
    // Entries are stored in the order of selection, so the most central one becomes entry 0.
    for (const int32_t index : selection) kept.PushBack((*gallery)[index]);
    // The selection holds indices into the gallery as it was compared, which are also the matrix
    // indices; positions in `kept` would address the wrong scores.
    ComputeGalleryStatistics(matrix, selection, statistics);
    *gallery = kept;
    return;
  }
  // Everything fits, so the gallery keeps its order and only the statistics are refreshed over all
  // pairs.
  for (int32_t i = 0; i < n; ++i) selection.PushBack(i);
  ComputeGalleryStatistics(matrix, selection, statistics);
}

// Returns the entry with the highest mean score against the others, leaving out its score with
// itself. Equal means keep the lowest index, and fewer than two entries give -1.
int32_t MostCentralObject(const SparseMatrix& matrix) {
  const int32_t n = EntryCount(matrix);
  int32_t best_index = -1;
  float best = -FLT_MAX;
  for (int32_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int32_t j = 0; j < n; ++j) {
      if (j != i) sum += matrix.Get(i, j);
    }
    // One entry: 0 / 0, which is never larger.
    const float mean = sum / static_cast<float>(n - 1);
    if (mean > best) {
      best = mean;
      best_index = i;
    }
  }
  return best_index;
}

// Returns the unselected entry with the lowest mean score against the selection, the lowest index
// on a tie. It gives -1 once all entries are selected, which ends the caller's loop, and also for
// an empty selection, whose mean is 0 / 0.
int32_t LeastSimilarToSelection(const SparseMatrix& matrix,
                                const ArrayList<int32_t>& selection) {
  const int32_t n = EntryCount(matrix);
  std::vector<bool> selected(static_cast<size_t>(n), false);
  for (const int32_t s : selection) {
    // An index outside the matrix would write past `selected`, so it is treated as a fatal
    // programming error.
    CHECK(s >= 0 && s < n);
    selected[static_cast<size_t>(s)] = true;
  }
  int32_t best_index = -1;
  float best = FLT_MAX;
  for (int32_t i = 0; i < n; ++i) {
    if (selected[static_cast<size_t>(i)]) continue;
    float sum = 0.0f;
    for (const int32_t s : selection) sum += matrix.Get(i, s);
    const float mean = sum / static_cast<float>(selection.size());
    if (mean < best) {
      best = mean;
      best_index = i;
    }
  }
  return best_index;
}

void ComputeGalleryStatistics(const SparseMatrix& matrix,
                              const ArrayList<int32_t>& selection,
                              GalleryStatistics* statistics) {
  const int64_t m = selection.size();
  // An empty selection leaves the previous statistics in place.
  if (m == 0) return;
  if (m == 1) {
    // No pairs: 0 / 0. Written as the one quiet NaN, since the sign of the
    // NaN a division makes differs between x86-64 and 64-bit ARM, and the
    // gallery file is to hold the same bytes on both.
    statistics->mean = std::numeric_limits<float>::quiet_NaN();
    statistics->var = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  // 64 bits: a large gallery's m * m does not fit in 32.
  const float pairs = static_cast<float>((m * m - m) / 2);
  float sum = 0.0f;
  for (int32_t a = 0; a < selection.size(); ++a) {
    for (int32_t b = a + 1; b < selection.size(); ++b) {
      sum += matrix.Get(selection[a], selection[b]);
    }
  }
  const float mean = sum / pairs;
  // Needs a second pass because the deviations are taken from the finished mean.
  float squares = 0.0f;
  for (int32_t a = 0; a < selection.size(); ++a) {
    for (int32_t b = a + 1; b < selection.size(); ++b) {
      const float d = mean - matrix.Get(selection[a], selection[b]);
      squares += d * d;
    }
  }
  statistics->mean = mean;
  statistics->var = squares / pairs;
}

// Returns 1 on success and 0 on failure. The gallery and its mean and var are updated in memory
// before the file is written, so they stay reduced even when the write fails.
int32_t WriteGallery(const char* path, int32_t max_gallery_size,
                     Recognizer* recognizer, ArrayList<Object>* gallery,
                     GalleryStatistics* statistics,
                     const FileWriterFactory& make_writer) {
  // Returns before the selection, so a null path leaves the gallery untouched.
  if (path == nullptr) return 0;
  SelectGalleryRepresentatives(max_gallery_size, recognizer, gallery,
                               statistics);
  const SharedArray<DataDictionary> objects =
      NewDictionaryArray(static_cast<uint64_t>(gallery->size()));
  for (int32_t i = 0; i < gallery->size(); ++i) {
    const ArrayList<RecognitionTemplate>& templates = (*gallery)[i].templates;
    const SharedArray<DataDictionary> stored =
        NewDictionaryArray(static_cast<uint64_t>(templates.size()));
    for (int32_t t = 0; t < templates.size(); ++t) {
      stored[t] = templates[t].ToDictionary();
    }
    objects[i].SetDictionaryArray(kTemplatesKey, stored);
  }
  DataDictionary file;
  file.SetDictionaryArray(kObjectsKey, objects);
  file.SetInt(kVersionKey, kGalleryFileVersion);
  // The count of writes saturates instead of wrapping to a negative count.
  const int32_t writes = statistics->n == INT32_MAX ? INT32_MAX
                                                     : statistics->n + 1;
  // Only the file gets the raised count; `statistics->n` keeps its value until the gallery is read
  // again. Writing twice in a row from n = 2 therefore stores 3 both times.
  file.SetInt(kCountKey, writes);
  file.SetFloat(kMeanKey, statistics->mean);
  file.SetFloat(kVarianceKey, statistics->var);
  const Status status = file.WriteFileWith(path, make_writer);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// LockscreenContext

namespace {

// The detector record of the front end: the record's defaults with the
// front end's jobs, DetectAndFilter keeping one face with both eyes and the
// nose base, landmarks, templates of the context's recognition job, no
// classifiers, no tracking.
OnlineFaceDetectorParameters FrontEndDetectorParameters(
    const LockscreenConfig& config, int32_t recognition_job) {
  OnlineFaceDetectorParameters p;
  p.detector_threads = 1;
  p.face_detection_job = 8;
  p.landmark_detection_job = 15;
  p.use_detect_and_filter = true;
  p.filter_flag = false;
  p.classify_left_eye_open = false;
  p.classify_right_eye_open = false;
  p.classify_smiling = false;
  p.estimate_pitch = false;
  const FaceUnlockDetectionSettings settings = MakeFaceUnlockDetectionSettings(
      config.min_face_size, config.detection_threshold);
  p.search_parameters = settings.parameters;
  p.detection_options = settings.options;
  p.object_tracking = false;
  p.tracking_parameters = DefaultTrackingParameters();
  p.visual_tracking.mode = 0;
  // Must be the context's own recognition job, because DetectAndExtract rejects a face whose
  // templates carry another one.
  p.extraction_job = recognition_job;
  p.extractor_settings.yaw_tolerance = 5.99f;
  p.extractor_settings.use_reflection = 1;
  p.extractor_settings.compute_thumbnail = 0;
  return p;
}

// The last landmark of `category` in `landmarks`, or null.
const DetectedObject* LastLandmarkOf(const ArrayList<DetectedObject>& landmarks,
                                     int32_t category) {
  // The result points into the list, so it is valid only while the list is alive and unchanged.
  const DetectedObject* found = nullptr;
  for (const DetectedObject& landmark : landmarks) {
    if (landmark.category == category) found = &landmark;
  }
  return found;
}

}  // namespace

// Only stores settings and wires the managers to the file access object; models are fetched in
// Initialize. The values are taken as given, as the range checks are in CheckLockscreenConfig.
LockscreenContext::LockscreenContext(const LockscreenConfig& config)
    : model_file_access(config.model_directory),
      detection_model_manager(&model_file_access),
      classification_model_manager(&model_file_access),
      recognition_model_manager(&model_file_access),
      recognition_threshold(config.recognition_threshold),
      min_eye_distance(config.min_eye_distance),
      max_enroll_images(config.max_enroll_images),
      max_gallery_size(config.max_gallery_size),
      num_threads(config.num_threads),
      min_image_width(config.min_image_width),
      min_image_height(config.min_image_height),
      black_screen_threshold(config.black_screen_threshold),
      detector_parameters(
          FrontEndDetectorParameters(config, kLockscreenRecognitionJob)),
      max_enrollment_sessions(MaxEnrollmentSessions(config.max_gallery_size)) {}

// Releases the detector, extractor and recognizer first, since they were built from the model set
// and the managers, and only then drops the set itself.
LockscreenContext::~LockscreenContext() {
  face_detector.reset();
  template_extractor.reset();
  recognizer.reset();
  gallery = ArrayList<Object>();
  recognition_models = RecognitionModelSet();
}

// Fetches the models, then builds the extractor, detector and recognizer in turn; any failure
// gives false and leaves the later ones unbuilt. It is meant to run once per context, because
// setup mode doubles the minimum sides on each call.
bool LockscreenContext::Initialize(bool initialize_setup) {
  is_setup = initialize_setup;
  detector_parameters.extractor_settings.use_reflection = 1;
  // An unfilled set would reach the extractor with no job, which is fatal
  // there: a missing or bad model ends the initialisation instead, logged
  // once by the manager.
  RecognitionModelSet models;
  const Status models_status =
      recognition_model_manager.GetModelsForJob(recognition_job, &models);
  // The manager has logged the failure.
  if (models_status != kNoError) return false;
  // ReadGallery checks template shapes against this set, so a gallery should be read only after
  // this assignment.
  recognition_models = models;
  template_extractor.reset(
      new TemplateExtractor(models, detector_parameters.extractor_settings));
  face_detector.reset(new OnlineFaceDetector());
  const Status status = face_detector->Initialize(
      detector_parameters, &detection_model_manager,
      &classification_model_manager, &recognition_model_manager);
  if (status != kNoError) return Failed(status);
  recognizer.reset(new Recognizer(models, num_threads));
  if (is_setup) {
    // Doubled minimums mean about one halving less, so enrollment works on larger images: a
    // 641-pixel side with minimum 160 is halved twice, with 320 only once.
    min_image_width <<= 1;
    min_image_height <<= 1;
  }
  enrolled_count = 0;
  return true;
}

// Returns 0 for a usable face, 1 for anything but one face or for eyes too close together, 2 for a
// head window that leaves the image, and 3 for missing landmarks or templates. The window and
// eye-distance tests apply in setup mode only, so enrollment is stricter than comparison.
int32_t LockscreenContext::DetectAndExtract(const SharedPtr<Image>& image,
                                            SharedArray<Object>* out,
                                            bool extract) {
  face_detector->ProcessFrame(image, out);
  if (out->size() != 1) return 1;
  // A reference, so the templates extracted below end up in the caller's array.
  Object& face = (*out)[0];
  if (is_setup) {
    const DetectedObject& d = face.detection;
    const FloatPoint centre = d.FaceCenterFromHeadWindow();
    const float half_width =
        d.scale_factor * static_cast<float>(kHeadWindowSize.width) * 0.5f;
    const float half_height =
        d.scale_factor * static_cast<float>(kHeadWindowSize.height) * 0.5f;
    const float width = static_cast<float>(image->width());
    const float height = static_cast<float>(image->height());
    // A window that exactly touches the image border is still accepted.
    if (centre.x + half_width > width || centre.x - half_width < 0.0f ||
        centre.y + half_height > height || centre.y - half_height < 0.0f) {
      return 2;
    }
  }
  const ArrayList<DetectedObject>& landmarks = face.primary_landmarks();
  if (landmarks.size() < 3) return 3;
  const DetectedObject* left = LastLandmarkOf(landmarks, 3);
  const DetectedObject* right = LastLandmarkOf(landmarks, 4);
  const DetectedObject* nose = LastLandmarkOf(landmarks, 5);
  // Three landmarks are not enough by themselves: two may share a category, so each of the three
  // needed ones is looked up.
  if (left == nullptr || right == nullptr || nose == nullptr) return 3;
  if (is_setup) {
    // The distance is in pixels of the reduced image, not of the camera frame, so min_eye_distance
    // depends on the working size.
    const float dx = left->x - right->x;
    const float dy = left->y - right->y;
    if (std::sqrt(dx * dx + dy * dy) < min_eye_distance) return 1;
  }
  if (extract) {
    template_extractor->ExtractObject(image, face);
    // Checked before the face is used, so that a face without templates for this job never enters
    // the gallery or the scoring.
    if (face.templates.empty() || face.template_job != recognition_job) {
      return 3;
    }
  }
  return 0;
}

// Returns 0 when the face was stored and more are wanted, 4 when enrollment is full, and otherwise
// 1, 3 or 2 for the detection results 1, 2 and 3. With a limit of 3, successful calls give 0, 0,
// 4; a further call gives 4 without looking at its frame.
int32_t LockscreenContext::Enroll(const Matrix<float>& matrix) {
  if (enrolled_count >= max_enroll_images) return 4;
  const SharedPtr<Image> image =
      ImageFromMatrix(matrix, min_image_width, min_image_height);
  SharedArray<Object> faces;
  switch (DetectAndExtract(image, &faces, true)) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 2;
    default:
      break;
  }
  // The face is kept in memory only; WriteGallery puts it in the file.
  gallery.PushBack(faces[0]);
  ++enrolled_count;
  return enrolled_count < max_enroll_images ? 0 : 4;
}

// Returns 0 for a match, 2 for no match, 3 when there is not exactly one face and 4 when landmarks
// or templates are missing. `score` is written only if scoring is reached.
int32_t LockscreenContext::CompareFace(const Matrix<float>& matrix,
                                       float* score, float* confidence) {
  const SharedPtr<Image> image =
      ImageFromMatrix(matrix, min_image_width, min_image_height);
  SharedArray<Object> faces;
  const int32_t r = DetectAndExtract(image, &faces, true);
  // Set before the result is judged, so the caller gets the detection confidence even for a face
  // that is then refused.
  if (faces.size() == 1) *confidence = faces[0].detection.confidence;
  if (r == 1) return 3;
  if (r == 3) return 4;
  // Scoring and decision receive the same count and session limit, which keeps the rule and its
  // threshold matched.
  const float s = ScoreAgainstGallery(faces, gallery, statistics.n,
                                      max_enrollment_sessions,
                                      recognizer.get());
  *score = s;
  return DecideMatch(s, recognition_threshold, statistics.n,
                     max_enrollment_sessions);
}

bool LockscreenContext::ReadGallery(const char* path) {
  return velmorra::ReadGallery(path, recognition_models, &gallery,
                               &statistics);
}

int32_t LockscreenContext::WriteGallery(const char* path,
                                        const FileWriterFactory& make_writer) {
  return velmorra::WriteGallery(path, max_gallery_size, recognizer.get(),
                                &gallery, &statistics, make_writer);
}

bool LockscreenContext::LoadRecognitionModels() {
  return velmorra::LoadRecognitionModels(gallery, recognizer.get());
}

// Uses the context's current minimum sides, so after a setup Initialize the sample is about four
// times as dense.
bool LockscreenContext::IsBlackScreen(const uint8_t* bytes, int32_t width,
                                      int32_t height) const {
  return velmorra::IsBlackScreen(bytes, width, height, min_image_width,
                                 min_image_height, black_screen_threshold);
}

}  // namespace velmorra
