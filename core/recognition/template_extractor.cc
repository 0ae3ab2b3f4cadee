/*
 * Turns a face in an image into recognition templates. ExtractObject runs two steps:
 * ComputePreExtractionData picks three landmarks and cuts a reduced crop around the face, then
 * ExtractTemplates chooses from the face's yaw which side of each model to compute, and whether
 * for the mirrored view too. For each template ExtractStage goes through the model's stages:
 * ComputeStageVectors warps the crop onto the stage's window, evens out the lighting and collects
 * wavelet coefficients, and QuantizeStage projects and ranks them into byte codes. The filters are
 * built once in the constructor and only read afterwards; the results go into the caller's Object.
 */
#include "core/recognition/template_extractor.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/recognition/reference_alignment.h"

namespace velmorra {
namespace {

constexpr int32_t kMinProjectionRows = 3;
// Also the size of the key array on the stack in QuantizeStage, whose row check must therefore
// stay ahead of the loop that fills it.
constexpr int32_t kMaxProjectionRows = 12;
constexpr int32_t kLeastSquaresCorrection = 4;
constexpr int32_t kLocalMeanCorrection = 5;
constexpr int32_t kCriticalSampling = 1;

// The magnitude code of a sum already raised by 1.0001: below 0 and NaN
// give 0, above 255 gives 255, the rest truncates toward zero. Never a bare
// conversion of an unclamped float, whose result differs between targets.
uint8_t CodeOfRaisedValue(float sum) {
  // Written as a negated >= because each comparison with NaN is false; `sum < 0.0f` would let NaN
  // through to the conversion.
  if (!(sum >= 0.0f)) return 0;
  if (sum > 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(sum));
}

// Magnitudes rank by their bit patterns with the sign cleared, as the
// integer-tree precodes rank them: for non-negative floats that is their
// order, and a NaN ranks above infinity.
uint32_t MagnitudeBits(float value) {
  return LoadUnaligned<uint32_t>(&value) & 0x7FFFFFFFu;
}

// Turns the upper half of a sort key back into a float. The sign was cleared, so the result is the
// magnitude.
float BitsFloat(uint32_t bits) { return LoadUnaligned<float>(&bits); }

// Descending sort of unique keys; the networks of the integer-tree unit
// where it has one for the size.
void SortKeysDescending(uint64_t* keys, int32_t count) {
  if (count == 8 || count == 10) {
    integer_tree_kernels::SortDescendingByNetwork(keys, count);
    return;
  }
  // Insertion sort, cheap for the at most 12 keys QuantizeStage passes. Equal keys do not occur
  // there, since each key contains its row index.
  for (int32_t i = 1; i < count; ++i) {
    const uint64_t key = keys[i];
    int32_t j = i;
    for (; j > 0 && keys[j - 1] < key; --j) keys[j] = keys[j - 1];
    keys[j] = key;
  }
}

// Rounds toward zero a value already clamped into the 32-bit range.
int32_t TruncateClamped(float value) { return static_cast<int32_t>(value); }

// NaN passes through both calls unchanged, so a caller that converts the result to an integer must
// reject NaN first, as CropRectangle does.
float ClampFloat(float value, float low, float high) {
  return std::min(std::max(value, low), high);
}

}  // namespace

// Works in two passes: the first adds up the code counts to size both arrays, the second writes
// the records one after another through two advancing pointers. For each record the chosen
// features are scaled, projected to a few sums and ranked by magnitude; `ordering` stores which
// sums rank highest and with what sign, `magnitude` how large they are. Neither count of a record
// may exceed its number of projection rows, because only that many keys are filled.
IntegerTreePrecode QuantizeStage(const ArrayList<float>& features,
                                 const ArrayList<float>& scales,
                                 const SharedArray<RecognitionFeature>& records,
                                 int32_t block) {
  int64_t ordering_total = 0;
  int64_t magnitude_total = 0;
  int32_t max_inputs = 0;
  for (const RecognitionFeature& record : records) {
    const RecognitionFeatureHalf& half = record.halves[block];
    // A negative count is taken as 0, here and where the pointers advance; both places must agree
    // or the writes would not match the allocated size.
    ordering_total += std::max(half.ordering_count, int32_t{0});
    magnitude_total += std::max(half.magnitude_count, int32_t{0});
    max_inputs = std::max(max_inputs, half.projection.width());
  }
  IntegerTreePrecode precode;
  precode.ordering = SharedArray<uint8_t>(static_cast<uint64_t>(ordering_total));
  precode.magnitude =
      SharedArray<uint8_t>(static_cast<uint64_t>(magnitude_total));
  // The inputs of one record at a time, sized once for the largest.
  std::vector<float> inputs(static_cast<size_t>(max_inputs));

  uint8_t* ordering = precode.ordering.data();
  uint8_t* magnitude = precode.magnitude.data();
  for (const RecognitionFeature& record : records) {
    const RecognitionFeatureHalf& half = record.halves[block];
    const Matrix<float>& projection = half.projection;
    const int32_t rows = projection.height();
    if (rows < kMinProjectionRows || rows > kMaxProjectionRows) {
      LOG(FATAL) << ": input_size is " << rows;
    }
    const int32_t n = projection.width();
    for (int32_t k = 0; k < n; ++k) {
      const int32_t feature = LoadUnaligned(half.feature_indices.data(), k);
      const int32_t scale = LoadUnaligned(half.scale_indices.data(), k);
      // The scale index picks a gain from the layout ComputeStageVectors builds, so each feature
      // is corrected for the lighting of its own level and patch half.
      float v = scales[scale] * features[feature];
      if (record.is_normalized) {
        v = (v - LoadUnaligned(half.means.data(), k)) *
            LoadUnaligned(half.inverse_deviations.data(), k);
      }
      inputs[k] = v;
    }

    // Key: the magnitude bits in the upper half, below them the complement
    // of the index (equal magnitudes: the smaller index first), in the
    // lowest bit whether the value is below 0.
    uint64_t keys[kMaxProjectionRows];
    for (int32_t r = 0; r < rows; ++r) {
      // A row pointer is indexed by the matrix's own column numbers, so col_first() has to be
      // added to reach the first element.
      const float* row = projection.row(projection.row_first() + r) +
                         projection.col_first();
      float sum = 0.0f;
      for (int32_t k = 0; k < n; ++k) {
        sum += LoadUnaligned(row, k) * inputs[k];
      }
      // Example: a sum of -2.0 in row 3 gives 0x40000000 in the upper half and (0xFFFC << 1) | 1 =
      // 0x1FFF9 in the lower. The sign bit stands lowest, so it never influences the ranking.
      keys[r] = (uint64_t{MagnitudeBits(sum)} << 32) |
                ((0xFFFFu - static_cast<uint32_t>(r)) << 1) |
                (sum < 0.0f ? 1u : 0u);
    }
    SortKeysDescending(keys, rows);

    for (int32_t i = 0; i < half.ordering_count; ++i) {
      const uint32_t low = static_cast<uint32_t>(keys[i] & 0xFFFFFFFFu);
      const uint32_t index = 0xFFFFu - (low >> 1);
      // Codes start at 1. With 8 rows, row 3 gives 4 when its sum is not negative and 3 + 16 + 1 =
      // 20 when it is, so the two signs use the separate ranges 1..8 and 17..24. With 12 rows the
      // largest code is 36, well inside a byte.
      ordering[i] = static_cast<uint8_t>(
          (low & 1u) != 0 ? index + 2 * static_cast<uint32_t>(rows) + 1
                          : index + 1);
    }
    const float* min_values = half.min_float_values.data();
    const float* inverse_intervals = half.inverse_intervals.data();
    float previous = BitsFloat(static_cast<uint32_t>(keys[0] >> 32));
    // Only the largest magnitude is coded by its own size; the later ones are coded relative to
    // their predecessor, which makes them independent of a common factor, apart from the small
    // term in the divisor.
    if (half.magnitude_count > 0) {
      magnitude[0] = integer_tree_kernels::MagnitudeCode(
          previous, LoadUnaligned(min_values, 0),
          LoadUnaligned(inverse_intervals, 0));
    }
    for (int32_t i = 1; i < half.magnitude_count; ++i) {
      const float current = BitsFloat(static_cast<uint32_t>(keys[i] >> 32));
      // The 1e-6 keeps the division defined when the previous magnitude is 0: 0 after 0 gives the
      // ratio 0 and not NaN.
      const double ratio = static_cast<double>(current) /
                           (static_cast<double>(previous) + 1e-6);
      const double scaled =
          static_cast<double>(LoadUnaligned(inverse_intervals, i)) *
          (ratio - static_cast<double>(LoadUnaligned(min_values, i)));
      // Example: 3 after 4 with minimum 0.25 and inverse interval 10 gives a ratio just under
      // 0.75, scaled 4.999998, raised 6.000098 and code 6. The extra 0.0001 absorbs what the 1e-6
      // takes away; adding a plain 1 would truncate to 5.
      magnitude[i] = CodeOfRaisedValue(static_cast<float>(scaled + 1.0001));
      previous = current;
    }
    ordering += std::max(half.ordering_count, int32_t{0});
    magnitude += std::max(half.magnitude_count, int32_t{0});
  }
  return precode;
}

// Appends row by row. `rect` is in the matrix's own coordinates and must lie inside it; a
// rectangle without area appends nothing.
void AppendMatrixRegion(ArrayList<float>* list, const Matrix<float>& matrix,
                        const Rect& rect) {
  for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
    const float* row = matrix.row(r);
    for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
      list->PushBack(row[c]);
    }
  }
}

// Builds a filter pair for this one call. Extraction uses the overload below with the pairs the
// constructor prepared.
Matrix<float> AlignStage(const Matrix<float>& image,
                         const ArrayList<FloatPoint>& landmarks,
                         const ExtractionStage& stage) {
  const auto variance =
      static_cast<proto::LowPassFilterVarianceType>(stage.filter_variance);
  return AlignStage(image, landmarks, stage,
                    LowPassFilterPair(variance, variance));
}

// Asks the landmark fit for scale, centre and angle, then resamples the image so that the fitted
// centre lands in the middle of the patch, upright and at reference size. The landmarks must be in
// the image's coordinates and in the order of the reference landmarks.
Matrix<float> AlignStage(const Matrix<float>& image,
                         const ArrayList<FloatPoint>& landmarks,
                         const ExtractionStage& stage,
                         const LowPassFilterPair& pair) {
  const ReferenceAlignment& ref = stage.alignment_ref;
  const float s = AlignmentScale(landmarks, ref);
  const FloatPoint centre = AlignmentCenter(landmarks, ref);
  const float angle = AlignmentAngle(landmarks, ref);
  const Rect& window = stage.pretransform_classification_window;
  // The patch is the window without its outermost ring of pixels: a window of 66x66 at (0, 0)
  // gives columns and rows 1..64.
  Matrix<float> patch(
      Rect{window.x + 1, window.y + 1, window.width - 2, window.height - 2});
  // The midpoint of the first and last patch pixel. The integers are summed before the division,
  // so a half pixel survives: (1 + 64) / 2 = 32.5.
  const FloatPoint destination{
      static_cast<float>((window.x + 1) + (window.x + window.width - 2)) / 2.0f,
      static_cast<float>((window.y + 1) + (window.y + window.height - 2)) /
          2.0f};
  pair.ExtractRotatedScaledPatchFloat(image, centre, FloatPoint{s, s},
                                      destination, FloatPoint{0.0f, 0.0f},
                                      &patch, angle);
  return patch;
}

// The part of a window, given by its centre and half extents, that lies inside `source`, with
// partly covered pixels included. Width and height are -1 when nothing is left.
Rect CropRectangle(float cx, float cy, float half_w, float half_h,
                   const Rect& source) {
  const float first_column = static_cast<float>(source.x);
  // Added in 64 bits, since x + width could overflow 32 bits for a rectangle near the end of the
  // range.
  const float last_column =
      static_cast<float>(int64_t{source.x} + source.width - 1);
  const float first_row = static_cast<float>(source.y);
  const float last_row =
      static_cast<float>(int64_t{source.y} + source.height - 1);
  const float left = cx - half_w;
  const float right = cx + half_w;
  const float top = cy - half_h;
  const float bottom = cy + half_h;
  // A window beside the frame has nothing to crop; clamping alone would
  // turn it into a strip of the frame's edge.
  if (source.width < 1 || source.height < 1 || !(right >= first_column) ||
      !(left <= last_column) || !(bottom >= first_row) ||
      !(top <= last_row)) {
    // The negated comparisons above bring NaN edges here as well, so the conversions below see
    // only values inside the frame.
    return Rect{0, 0, -1, -1};
  }
  // The near edge is cut down and the far edge rounded up. In a frame of columns 0..99, a centre
  // of 10 with half width 2.5 spans 7.5 to 12.5, which becomes columns 7 to 13, that is 7 columns.
  const int32_t x =
      TruncateClamped(ClampFloat(left, first_column, last_column));
  const int32_t x_last = TruncateClamped(
      std::ceil(ClampFloat(right, first_column, last_column)));
  const int32_t y = TruncateClamped(ClampFloat(top, first_row, last_row));
  const int32_t y_last =
      TruncateClamped(std::ceil(ClampFloat(bottom, first_row, last_row)));
  const int64_t columns = int64_t{x_last} - x + 1;
  const int64_t rows = int64_t{y_last} - y + 1;
  if (columns < 1 || rows < 1) return Rect{0, 0, -1, -1};
  return Rect{x, y, static_cast<int32_t>(columns), static_cast<int32_t>(rows)};
}

// Prepares what the const methods share: the smoothing filter and one filter pair for each
// variance. The options are only a starting point, since some jobs override them below.
TemplateExtractor::TemplateExtractor(const RecognitionModelSet& models,
                                     TemplateExtractorOptions options)
    : models_(models),
      smoothing_filter_(MakeShared(new FirFilter5(kBoundaryCopyInput))),
      yaw_tolerance_(options.yaw_tolerance),
      use_reflection_(options.use_reflection),
      compute_thumbnail_(options.compute_thumbnail) {
  // The variance-1.0 Gaussian row.
  static const float kSmoothingTaps[5] = {0.0545f, 0.2442f, 0.4026f, 0.2442f,
                                          0.0545f};
  // The tap pointer stands on the middle tap, hence the indices -2..2. The five taps sum to 1, so
  // smoothing keeps the level of an even area.
  for (int32_t k = -2; k <= 2; ++k) {
    smoothing_filter_->tap_origin()[k] = kSmoothingTaps[k + 2];
  }
  // Jobs 5 and 8 keep the caller's options. Jobs 6 and 7 always use the mirrored view, 7 also
  // without yaw tolerance, and job 0 never uses it.
  switch (models_.job) {
    case 5:
    case 8:
      break;
    case 6:
      use_reflection_ = 1;
      break;
    case 7:
      use_reflection_ = 1;
      yaw_tolerance_ = 0.0f;
      break;
    case 0:
      use_reflection_ = 0;
      break;
    default:
      LOG(FATAL) << ": job is " << models_.job;
  }
  // One pair for each of the values 0 to 4, the range PairOf accepts; the two limits have to
  // change together.
  for (int32_t v = 0; v < 5; ++v) {
    const auto variance = static_cast<proto::LowPassFilterVarianceType>(v);
    pairs_[v] = MakeShared(new LowPassFilterPair(variance, variance));
  }
}

const LowPassFilterPair& TemplateExtractor::PairOf(
    int32_t filter_variance) const {
  CHECK_GE(filter_variance, 0);
  CHECK_LT(filter_variance, 5);
  return *pairs_[filter_variance];
}

// Succeeds when the face's yaw sector has all three landmarks and at least one model covers the
// yaw. `selected` must arrive empty, because its size is checked after appending, and it may be
// left filled when the answer is false.
bool TemplateExtractor::SelectLandmarks(
    const Object& object, ArrayList<DetectedObject>* selected) const {
  const int32_t sector = object.primary_landmark_yaw_sector;
  CHECK_GE(sector, 0);
  CHECK_LT(sector, kNumYawSectors);
  const ArrayList<DetectedObject>& list = object.landmarks_by_yaw_sector[sector];
  if (list.size() <= 2) return false;
  // Slots for left eye, right eye and nose base. If a category occurs more than once, the last
  // entry wins.
  int32_t found[3] = {-1, -1, -1};
  for (int32_t i = 0; i < list.size(); ++i) {
    switch (list[i].category) {
      case proto::LEFT_EYE:
        found[0] = i;
        break;
      case proto::RIGHT_EYE:
        found[1] = i;
        break;
      case proto::NOSE_BASE:
        found[2] = i;
        break;
      default:
        break;
    }
  }
  // Appending by slot fixes the order whatever order the detector's list has. The weights and
  // reference landmarks are matched by position, and mirroring swaps the first two entries.
  for (int32_t index : found) {
    if (index >= 0) selected->PushBack(list[index]);
  }
  if (selected->size() != 3) return false;
  if ((job() == 6 || job() == 7) && !object.used_landmark_pose_determination) {
    return false;
  }
  const float yaw = object.detection.yaw();
  for (int64_t i = 0; i < models_.count; ++i) {
    const RecognitionModel& model = *models_.models[i];
    if (recognition::YawSectorMask(model, yaw, yaw_tolerance_) != 0) {
      return true;
    }
    // A model that covers only the opposite yaw still serves, through the mirrored view: a face at
    // 30 degrees is then tried at -30 too.
    if (use_reflection_ != 0 &&
        recognition::YawSectorMask(model, -yaw, yaw_tolerance_) != 0) {
      return true;
    }
  }
  return false;
}

// Applies the same landmark and yaw test as extraction. True is no guarantee of a template:
// ComputePreExtractionData can still turn the face down when the landmark fit has no usable scale
// or centre.
bool TemplateExtractor::IsRecognizable(const Object& object) const {
  ArrayList<DetectedObject> selected;
  return SelectLandmarks(object, &selected);
}

// Selects the landmarks, fits them against every stage, derives one crop and one reduction factor
// for all of them, and hands back the reduced crop with the landmarks moved into its coordinates.
Status TemplateExtractor::ComputePreExtractionData(
    const SharedPtr<Image>& image, Object& object,
    PreExtractionData& out) const {
  // Runs ahead of the landmark test, so a face that turns out not to be recognizable gets its
  // thumbnail all the same.
  if (compute_thumbnail_ != 0 && job() != 0) {
    const Status status = object.ComputeThumbnail(image);
    if (status != 0) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  ArrayList<DetectedObject> selected;
  if (!SelectLandmarks(object, &selected)) return kObjectIsNotRecognizable;
  ArrayList<FloatPoint> points(selected.size());
  for (const DetectedObject& landmark : selected) {
    points.PushBack(FloatPoint{landmark.x, landmark.y});
  }

  Matrix<float> source = image->GetFloatPlanes(Image::GRAY)[0];

  // The first stage fixes the crop and the filter; every stage enters the
  // largest scale. A fit without a finite positive scale or a finite centre
  // (coincident or non-finite landmarks) leaves nothing to crop or warp.
  bool visited = false;
  Rect crop{0, 0, -1, -1};
  int32_t filter_variance = 0;
  float largest_scale = 0.0f;
  for (int64_t i = 0; i < models_.count; ++i) {
    const RecognitionModel& model = *models_.models[i];
    for (const PreprocessingInput& input : model.preprocessing_inputs) {
      for (const ExtractionStage& stage : input.stages) {
        const float s = AlignmentScale(points, stage.alignment_ref);
        const FloatPoint centre = AlignmentCenter(points, stage.alignment_ref);
        if (!(std::isfinite(s) && s > 0.0f) || !std::isfinite(centre.x) ||
            !std::isfinite(centre.y)) {
          return kObjectIsNotRecognizable;
        }
        if (!visited) {
          const Rect& window = stage.pretransform_classification_window;
          // Half the patch width, brought from reference units to image units: a window 66 wide at
          // scale 0.4 reaches 64 / 0.8 = 80 pixels to each side of the centre.
          const float half_w =
              static_cast<float>(window.width - 2) / (2.0f * s);
          const float half_h =
              static_cast<float>(window.height - 2) / (2.0f * s);
          crop = CropRectangle(centre.x, centre.y, half_w, half_h,
                               source.rect());
          filter_variance = stage.filter_variance;
          visited = true;
        }
        largest_scale = std::max(largest_scale, s);
      }
    }
  }
  if (!visited) return kObjectIsNotRecognizable;

  // Whole halvings until the largest scale, measured at the reduced
  // resolution, is at least 0.5.
  float f = 1.0f;
  // Example: a largest scale of 0.2 fails 0.2 >= 0.25 after the first halving and passes 0.2 >=
  // 0.125 after the second, so f ends at 0.25 and the scale at that resolution is 0.2 / 0.25 =
  // 0.8.
  if (!(largest_scale >= 0.5f)) {
    const LowPassFilterPair& pair = PairOf(filter_variance);
    f = 0.5f;
    for (;;) {
      Matrix<float> reduced(LowPassFilterPair::DownsampledRect(source.rect()));
      pair.downsampling_filter()->FilterAndDownsample(source, &reduced);
      source = reduced;
      if (largest_scale >= f * 0.5f) break;
      // Halved only when another round follows, so that on leaving the loop f matches the size of
      // `source`.
      f *= 0.5f;
    }
  }

  const Rect scaled =
      crop.width < 1 ? Rect{0, 0, 0, 0} : scale_rect(crop, f);
  Matrix<float> cut(scaled);
  // The scaled crop can reach past the reduced image through rounding, so only the overlap of the
  // two is copied.
  const int32_t row_first = std::max(cut.row_first(), source.row_first());
  const int32_t row_last = std::min(cut.row_last(), source.row_last());
  const int32_t col_first = std::max(cut.col_first(), source.col_first());
  const int32_t col_last = std::min(cut.col_last(), source.col_last());
  for (int32_t r = row_first; r <= row_last; ++r) {
    std::copy(source.row(r) + col_first, source.row(r) + col_last + 1,
              cut.row(r) + col_first);
  }
  // Takes over the pixels by width and height alone, without the origin of `scaled`; that is why
  // the landmarks below lose scaled.x and scaled.y.
  out.image = Matrix<float>(cut.storage(), scaled.width, scaled.height);
  for (FloatPoint& point : points) {
    // Example: x = 100 with f = 0.25 and scaled.x = 10 becomes 25 - 10 = 15.
    point.x = point.x * f - static_cast<float>(scaled.x);
    point.y = point.y * f - static_cast<float>(scaled.y);
  }
  out.landmarks = points;
  return 0;
}

// Does nothing when the object already carries this job's number. An unrecognizable face counts as
// success and leaves templates and template_job as they were, so a later call tries again; other
// errors are passed on.
Status TemplateExtractor::ExtractObject(const SharedPtr<Image>& image,
                                        Object& object) const {
  if (object.template_job == job()) return 0;
  PreExtractionData data;
  const Status status = ComputePreExtractionData(image, object, data);
  if (status == kObjectIsNotRecognizable) return 0;
  if (status != 0) return status;
  return ExtractTemplates(data, object);
}

// Replaces the object's templates and records the job that made them. A model yields up to two
// templates per pass, so up to four with the mirrored view.
Status TemplateExtractor::ExtractTemplates(const PreExtractionData& data,
                                           Object& object) const {
  object.templates = ArrayList<RecognitionTemplate>();
  object.template_job = job();
  const float face_yaw = object.detection.yaw();
  for (int64_t i = 0; i < models_.count; ++i) {
    const RecognitionModel& model = *models_.models[i];
    for (int pass = 0; pass < (use_reflection_ != 0 ? 2 : 1); ++pass) {
      const bool is_reflected = pass == 1;
      const float yaw = is_reflected ? -face_yaw : face_yaw;
      // Bit 1 stands for block 0 and bit 2 for block 1 of the model. With both set, a commutable
      // model needs a single template that serves as either argument, while others need one for
      // each. A mask of 0 produces nothing.
      const uint32_t mask =
          recognition::YawSectorMask(model, yaw, yaw_tolerance_);
      std::pair<int32_t, uint32_t> wanted[2];
      int count = 0;
      if (mask == 1) {
        wanted[count++] = {0, RecognitionTemplate::ARGUMENT_1};
      } else if (mask == 2) {
        wanted[count++] = {1, RecognitionTemplate::ARGUMENT_2};
      } else if (mask == 3 && model.is_commutable != 0) {
        wanted[count++] = {0, RecognitionTemplate::ARGUMENT_EITHER};
      } else if (mask == 3) {
        wanted[count++] = {0, RecognitionTemplate::ARGUMENT_1};
        wanted[count++] = {1, RecognitionTemplate::ARGUMENT_2};
      }
      for (int k = 0; k < count; ++k) {
        RecognitionTemplate made;
        made.precodes = ExtractStage(model, data, wanted[k].first,
                                     is_reflected, smoothing_filter_);
        made.model_name = model.name;
        made.argument = wanted[k].second;
        made.is_reflected = is_reflected ? 1 : 0;
        object.templates.PushBack(made);
      }
    }
  }
  return 0;
}

// Gives the face as seen in a mirror, leaving `data` untouched: the rows are reversed in a clone.
PreExtractionData MirrorPreExtractionData(const PreExtractionData& data) {
  PreExtractionData mirrored;
  mirrored.image = Matrix<float>::Clone(data.image);
  Matrix<float>& crop = mirrored.image;
  const int32_t first = crop.col_first();
  const int32_t last = crop.col_last();
  if (crop.width() > 0) {
    for (int32_t r = crop.row_first(); r <= crop.row_last(); ++r) {
      std::reverse(crop.row(r) + first, crop.row(r) + last + 1);
    }
  }
  // A column x maps to first + last - x, which swaps the two edge columns: with columns 0..99, x =
  // 30 becomes 69.
  const float mirror = static_cast<float>(int64_t{first} + last);
  mirrored.landmarks = ArrayList<FloatPoint>(data.landmarks.size());
  for (const FloatPoint& point : data.landmarks) {
    mirrored.landmarks.PushBack(FloatPoint{mirror - point.x, point.y});
  }
  if (mirrored.landmarks.size() >= 2) {
    // In the mirrored face the left eye has become the right one. Swapping restores the order
    // left, right, nose that the reference landmarks expect.
    std::swap(mirrored.landmarks[0], mirrored.landmarks[1]);
  }
  return mirrored;
}

// Fills two lists that QuantizeStage reads by index, so the order of appending is part of the
// model's contract. Both lists are replaced, not extended, which lets the caller reuse them
// between stages.
void ComputeStageVectors(const Matrix<float>& crop,
                         const ArrayList<FloatPoint>& selected_landmarks,
                         const ExtractionStage& stage,
                         const SharedPtr<FirFilter5>& filter,
                         const LowPassFilterPair& pair,
                         ArrayList<float>* features, ArrayList<float>* scales) {
  CHECK_EQ(stage.alignment_ref.landmarks.size(), selected_landmarks.size());
  CHECK_EQ(static_cast<int>(stage.color_model),
           static_cast<int>(Image::GRAY));
  Matrix<float> patch = AlignStage(crop, selected_landmarks, stage, pair);

  const Rect& mask = stage.correction_mask;
  LightingScales gains{0.0f, 0.0f};
  if (stage.correction_method == kLeastSquaresCorrection) {
    // Only measures: the patch stays as it is and the correction reaches the features later,
    // through the gains in `scales`. The region is the mask without its outermost ring.
    gains = LeastSquaresLightingFit(
        patch, Rect{mask.x + 1, mask.y + 1, mask.width - 2, mask.height - 2});
  } else if (stage.correction_method == kLocalMeanCorrection) {
    // Rewrites the patch in place, so the contrast must be measured afterwards, on the corrected
    // pixels.
    ApplyLocalMeanCorrection(filter, mask, &patch);
    gains = RegionContrastScale(patch, mask);
  } else {
    LOG(FATAL) << ": correction_method is " << stage.correction_method;
  }

  WaveletTransform transform;
  transform.Compute(patch, stage.wavelet_filter, kCriticalSampling,
                    stage.num_wavelet_levels);

  // Sized once from the classification window, which holds at least as
  // many values as the ten regions together.
  const Rect& window = stage.classification_window;
  *features = ArrayList<float>(static_cast<int32_t>(
      std::max<int64_t>(0, int64_t{window.width} * window.height)));
  // Each rectangle is derived from the one before, one per level. If every step halves both sides,
  // a 64x64 window gives 3 * 1024 + 3 * 256 + 4 * 64 = 4096 values, exactly its area. Three levels
  // are read whatever num_wavelet_levels says, so a stage needs at least three.
  const Rect r1 = SubbandRect(window, 0, 0);
  const Rect r2 = SubbandRect(r1, 0, 0);
  const Rect r3 = SubbandRect(r2, 0, 0);
  // Subbands as the transform numbers them: HH 0, HL 1, LH 2, LL 3; the
  // low-pass approximation only at the coarsest level, which no further
  // level decomposes.
  for (int subband : {2, 1, 0}) {
    AppendMatrixRegion(features, transform.subband(0, subband), r1);
  }
  for (int subband : {2, 1, 0}) {
    AppendMatrixRegion(features, transform.subband(1, subband), r2);
  }
  for (int subband : {3, 2, 1, 0}) {
    AppendMatrixRegion(features, transform.subband(2, subband), r3);
  }

  *scales = ArrayList<float>(8 * stage.num_wavelet_levels);
  // Eight entries per level: four subbands times two patch halves, at index 8 * l + 2 * k + half.
  // Level 1, k = 2, second half is entry 13. The four pairs of a level are equal; they are
  // repeated so that an index can name the subband directly.
  for (int32_t l = 0; l < stage.num_wavelet_levels; ++l) {
    const float factor = stage.subband_scaling_factors[l];
    for (int k = 0; k < 4; ++k) {
      scales->PushBack(factor * gains.first_half);
      scales->PushBack(factor * gains.second_half);
    }
  }
}

// Makes one precode per stage for one side of the model; `block` selects both the preprocessing
// input and the half of each feature record. The view is mirrored when exactly one of prereflect
// and is_reflected holds; when both do, the two mirrorings cancel and the original crop is used.
SharedArray<IntegerTreePrecode> TemplateExtractor::ExtractStage(
    const RecognitionModel& model, const PreExtractionData& data,
    int32_t block, bool is_reflected,
    const SharedPtr<FirFilter5>& filter) const {
  const PreprocessingInput& input = model.preprocessing_inputs[block];
  // The crop is cloned only when this side wants the other view.
  const PreExtractionData face = (input.prereflect != 0) != is_reflected
                                     ? MirrorPreExtractionData(data)
                                     : data;
  const int32_t n = input.stages.size();
  // Stages and feature records are paired by index, so a model with unequal counts is stopped
  // before it is read out of range.
  CHECK_EQ(static_cast<uint64_t>(n), model.stage_features.size());
  SharedArray<IntegerTreePrecode> precodes(static_cast<uint64_t>(n));
  ArrayList<float> features;
  ArrayList<float> scales;
  for (int32_t s = 0; s < n; ++s) {
    const ExtractionStage& stage = input.stages[s];
    ComputeStageVectors(face.image, face.landmarks, stage, filter,
                        PairOf(stage.filter_variance), &features, &scales);
    // Must follow ComputeStageVectors for the same stage, as both lists are overwritten in the
    // next round.
    precodes[s] =
        QuantizeStage(features, scales, model.stage_features[s], block);
  }
  return precodes;
}

}  // namespace velmorra
