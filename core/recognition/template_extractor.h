// Template extraction: one detected face (an Object with eye and nose
// landmarks) becomes the recognition templates of one recognition job.
//
// ComputePreExtractionData cuts a grey crop around the face out of the
// frame, reduced by whole halvings so that the largest alignment scale of
// the job's stages lies in [0.5, 1), and carries the left eye, right eye and
// nose base into it. ExtractTemplates then runs, for every model whose yaw
// sectors take the face (and the mirrored face when reflection is on), the
// model's extraction stages: mirror when the block wants the other side,
// warp onto the stage's reference landmarks, correct the lighting, take a
// three-level critically sampled wavelet transform, gather ten subband
// regions into a feature vector beside 24 scale values, and quantise both
// into one IntegerTreePrecode per stage (QuantizeStage).
//
// Models reach here through RecognitionModel::Load, which refuses every
// model that could make a stage index outside its vectors or hit one of the
// fatal checks below; those checks guard against models built by hand.
//
// The extractor is read-only after construction and takes no lock: callers
// serialise its use (the detector calls it under its detection lock).
// Models belong to the manager that filled the set and must outlive it.
#ifndef CORE_RECOGNITION_TEMPLATE_EXTRACTOR_H_
#define CORE_RECOGNITION_TEMPLATE_EXTRACTOR_H_

#include <cstdint>

#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/image_transformation/filter/filter.h"
#include "core/recognition/models/recognition_model.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/recognition_template.h"
#include "core/recognition/recognition_types.h"
#include "core/types/array_list.h"
#include "core/types/geometry/polygon.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The precode of one stage for one argument block: for each record in
// order, `ordering_count` ordering bytes and `magnitude_count` magnitude
// bytes, byte i of a record belonging to its projected value of rank i
// (largest magnitude first, compared as the integer-tree precodes rank:
// by magnitude bit pattern, equal magnitudes by ascending index). An
// ordering byte is rank + 1 for a value not below 0 (-0.0 and NaN
// included) and rank + 2N + 1 for one below 0; magnitude byte 0 codes the
// largest magnitude, byte i the ratio of rank i's magnitude to rank i - 1's.
// Magnitude codes clamp into 0..255, NaN coding as 0. A record whose
// projection has fewer than 3 or more than 12 rows is fatal
// (": input_size is " and the row count). Projections sum over the inputs
// in ascending order with plain multiplies and adds.
IntegerTreePrecode QuantizeStage(const ArrayList<float>& features,
                                 const ArrayList<float>& scales,
                                 const SharedArray<RecognitionFeature>& records,
                                 int32_t block);

// Appends matrix(r, c) for r = rect.y .. rect.y + rect.height - 1 (outer)
// and c = rect.x .. rect.x + rect.width - 1 (inner), in the matrix's own
// row and column numbers, which must lie in its ranges.
void AppendMatrixRegion(ArrayList<float>* list, const Matrix<float>& matrix,
                        const Rect& rect);

// The stage's aligned patch of `image`: a matrix over rows y+1..y+h-2 and
// columns x+1..x+w-2 of the stage's pretransform window, filled by
// ExtractRotatedScaledPatchFloat with the fit of `landmarks` (left eye,
// right eye, nose base) to the stage's reference: source centre the fit's
// centre, scale (s, s), the patch's midpoint as destination centre, no
// offset, the fit's angle. `pair` must be the low-pass pair of the stage's
// filter variance; the first form builds it.
Matrix<float> AlignStage(const Matrix<float>& image,
                         const ArrayList<FloatPoint>& landmarks,
                         const ExtractionStage& stage);
Matrix<float> AlignStage(const Matrix<float>& image,
                         const ArrayList<FloatPoint>& landmarks,
                         const ExtractionStage& stage,
                         const LowPassFilterPair& pair);

// The crop rectangle that one stage needs of a source over `source`: the
// window cx -/+ half_w, cy -/+ half_h, its first row
// and column truncated toward zero and its last ones rounded up, clamped
// into the source in float before they become integers. A window that
// reaches no row or no column of the source is the empty rectangle
// (0, 0, -1, -1).
Rect CropRectangle(float cx, float cy, float half_w, float half_h,
                   const Rect& source);

// The face as extraction needs it: the grey crop at the working
// resolution (rows 0..h-1, columns 0..w-1) and the left eye, right eye and
// nose base in the crop's coordinates.
class PreExtractionData {
 public:
  PreExtractionData() = default;
  virtual ~PreExtractionData() = default;
  PreExtractionData(const PreExtractionData&) = default;
  PreExtractionData& operator=(const PreExtractionData&) = default;

  Matrix<float> image;
  ArrayList<FloatPoint> landmarks;
};

// The mirrored face: a clone of the crop with every row reversed between
// its first and last column, each landmark at x' = first + last - x, and
// the first two landmarks swapped so that the list stays left eye, right
// eye, nose base.
PreExtractionData MirrorPreExtractionData(const PreExtractionData& data);

// The feature and scale vectors of one stage: the aligned patch, corrected
// by the stage's lighting method (4: least-squares gains over the mask
// shrunk by one on every side; 5: local-mean correction with `filter`, then
// the region's contrast scale), a three-level critically sampled wavelet
// transform, and the ten subband regions under the classification window
// (levels 1 and 2: LH, HL, HH; level 3: LL, LH, HL, HH); the scales are the
// pair (f a, f b) four times per level, f the level's scaling factor and
// (a, b) the lighting gains. Both lists are replaced. The reference must
// hold as many landmarks as `landmarks`, the colour model must be grey and
// the method 4 or 5 (fatal otherwise).
void ComputeStageVectors(const Matrix<float>& crop,
                         const ArrayList<FloatPoint>& selected_landmarks,
                         const ExtractionStage& stage,
                         const SharedPtr<FirFilter5>& filter,
                         const LowPassFilterPair& pair,
                         ArrayList<float>* features, ArrayList<float>* scales);

struct TemplateExtractorOptions {
  // Degrees by which every model yaw sector is widened on both sides.
  float yaw_tolerance = 5.99f;
  // Nonzero: also test the mirrored face and make reflected templates.
  int32_t use_reflection = 1;
  // Nonzero: compute the object's thumbnail before extraction.
  uint8_t compute_thumbnail = 0;
};

class TemplateExtractor {
 public:
  // Keeps a copy of the set (sharing its models). Jobs 6 and 7 always use
  // reflection, job 7 with no yaw tolerance, job 0 never; jobs 5 and 8 keep
  // the options. Any other job is fatal (": job is ").
  TemplateExtractor(const RecognitionModelSet& models,
                    TemplateExtractorOptions options);

  // The templates of one face: nothing when the object already holds
  // templates of this job; no templates and 0 when the face cannot be
  // recognised (45); a thumbnail failure is returned. Otherwise the object's
  // template list is replaced and its template job set.
  Status ExtractObject(const SharedPtr<Image>& image, Object& object) const;

  // The crop and landmarks of the face: 0, 45 ("object is not
  // recognizable": landmark selection fails, the set has no stages, or a
  // stage's fit of the landmarks has no finite positive scale or no finite
  // centre), or a thumbnail failure (logged). `out` is written only on 0.
  Status ComputePreExtractionData(const SharedPtr<Image>& image,
                                  Object& object,
                                  PreExtractionData& out) const;

  // Replaces the object's templates by those of every model and pass that
  // take the face; always 0.
  Status ExtractTemplates(const PreExtractionData& data, Object& object) const;

  // The precodes of one argument block, one per stage: the face mirrored
  // first when the block's prereflect differs from `is_reflected`.
  SharedArray<IntegerTreePrecode> ExtractStage(
      const RecognitionModel& model, const PreExtractionData& data,
      int32_t block, bool is_reflected,
      const SharedPtr<FirFilter5>& filter) const;

  // Whether the landmark selection of this job succeeds for the object.
  bool IsRecognizable(const Object& object) const;

  // Appends to `selected` (empty on entry) the last LEFT_EYE, RIGHT_EYE and
  // NOSE_BASE of the primary sector's landmark list, in that order; true
  // when all three are there, the job's pose rule holds and some model
  // takes the face yaw (or, with reflection, its negation).
  bool SelectLandmarks(const Object& object,
                       ArrayList<DetectedObject>* selected) const;

  int32_t job() const { return models_.job; }
  float yaw_tolerance() const { return yaw_tolerance_; }
  int32_t use_reflection() const { return use_reflection_; }
  uint8_t compute_thumbnail() const { return compute_thumbnail_; }
  const SharedPtr<FirFilter5>& smoothing_filter() const {
    return smoothing_filter_;
  }

 private:
  const LowPassFilterPair& PairOf(int32_t filter_variance) const;

  RecognitionModelSet models_;
  SharedPtr<FirFilter5> smoothing_filter_;
  float yaw_tolerance_;
  int32_t use_reflection_;
  uint8_t compute_thumbnail_;
  // One low-pass pair per filter variance type, built once and shared.
  SharedPtr<LowPassFilterPair> pairs_[5];
};

}  // namespace velmorra

#endif  // CORE_RECOGNITION_TEMPLATE_EXTRACTOR_H_
