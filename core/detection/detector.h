// The detector's building blocks.
#ifndef CORE_DETECTION_DETECTOR_H_
#define CORE_DETECTION_DETECTOR_H_

#include <cstdint>

#include "core/detection/candidate_list.h"
#include "core/detection/detected_object.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/landmark_arbitration.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/landmark_group.h"
#include "core/detection/object.h"
#include "core/detection/pyramid_search_range.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/status.h"
#include "core/types/array_list.h"
#include "core/types/geometry/polygon.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// ---------------------------------------------------------------------------
// What a detection is asked for.
//
// Two plain records, copied by value. The front end starts from the
// defaults, sets the minimum level of the range to its configured face
// size, the detection threshold to its own, turns the early stop on and
// keeps one face. The search range is restricted in place by the detector,
// so callers hand it a copy.
// ---------------------------------------------------------------------------

struct DetectionParameters {
  // Region of the image, minimum and maximum pyramid level, levels per
  // octave: level 0 up, 4 per octave, region and maximum unbounded.
  PyramidSearchRange search_range{0, 4};
  // Face sizes relative to the image width given to Restrict.
  float min_relative_face_size = 0.0f;
  float max_relative_face_size = 1.0f;
  // Confidence below which the stage cascade drops candidates.
  float search_confidence_threshold = 0.0f;
  // Confidence a face must exceed at the end of a detection; lowered for
  // pose determination when landmarks are detected. It is the pose
  // threshold of the search parameters.
  float detection_threshold = 0.0f;
  // The early stop of the pyramid search: confidence and level offset.
  float early_stop_confidence = 3.0f;
  int32_t early_stop_level_offset = 5;
  // Levels on either side of a first-pass face that the second pass
  // searches, and the half size of its square region.
  int32_t second_pass_level_spread = 1;
  int32_t second_pass_half_size = 8;
  bool early_stop = false;
  bool two_pass = false;
  bool merge_detections = true;
  bool compute_thumbnails = false;
  // Most faces kept, largest first; 1 also turns the early stop on.
  int32_t max_faces = 2147483647;
};

// The search parameters of the front end and of the detector are one type.
using DetectionSearchParameters = DetectionParameters;

struct DetectionOptions {
  // Faces with |yaw| below it are kept; the landmark stage runs on faces
  // with |yaw| up to it. The front end passes 18.
  float max_abs_yaw = 0.0f;
  // Landmark detections at or below it are ignored when landmarks merge.
  float min_landmark_confidence = 0.0f;
  // Runs the landmark stage and lowers the pose-determination threshold.
  bool detect_landmarks = false;
  // The landmark stage runs at any yaw and re-estimates the yaw from the
  // landmarks.
  bool landmarks_at_any_yaw = false;
};

// ---------------------------------------------------------------------------
// End of what a detection is asked for.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Merging of detections.
//
// A model that finds a face finds it several times, at neighbouring
// positions and levels. The merge keeps the detections whose log likelihood
// exceeds the model's threshold t, suppresses every one that lies close to a
// stronger one of similar scale, moves each survivor (twice) to the mean
// position and scale of the detections around it, weighted by how far their
// log likelihoods exceed t, and after a normal search suppresses once more.
//
// Each operation takes the model's classification window w x h, whose
// radius r = (w + h) / 4 is taken in integers first (so 24 x 33 has r 14),
// returns a new list of copies and leaves its inputs as they were. All
// arithmetic is single precision in a fixed order, so every build gives the
// same bits. Pure functions; any thread.
// ---------------------------------------------------------------------------

class DetectionMergeParams {
 public:
  // The search passes (1.0, 3.5, 0.5, 1.5).
  DetectionMergeParams(float suppression_radius_factor,
                       float suppression_max_scale_ratio,
                       float refinement_distance_factor,
                       float refinement_max_scale_ratio)
      : suppression_radius_factor_(suppression_radius_factor),
        suppression_max_scale_ratio_(suppression_max_scale_ratio),
        refinement_distance_factor_(refinement_distance_factor),
        refinement_max_scale_ratio_(refinement_max_scale_ratio) {}
  virtual ~DetectionMergeParams() = default;

  // The suppression radius per unit of scale factor, in window radii.
  float suppression_radius_factor() const {
    return suppression_radius_factor_;
  }
  // Detections whose scale factors differ by a larger ratio never suppress
  // each other.
  float suppression_max_scale_ratio() const {
    return suppression_max_scale_ratio_;
  }
  // Bounds both the refinement radius and the scaled distance compared
  // with it.
  float refinement_distance_factor() const {
    return refinement_distance_factor_;
  }
  // Only detections whose scale ratio to the centre lies strictly inside
  // (1 / this, this) move it.
  float refinement_max_scale_ratio() const {
    return refinement_max_scale_ratio_;
  }

 private:
  float suppression_radius_factor_;
  float suppression_max_scale_ratio_;
  float refinement_distance_factor_;
  float refinement_max_scale_ratio_;
};

// SortAndSuppress of MergeDetections: after a normal search.
ArrayList<DetectedObject> MergeAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold);

// The detections above `threshold`, suppressed, then refined twice about
// the survivors: the first pass of a two-pass search. Expects ascending
// scale factors (the search's level order gives them).
ArrayList<DetectedObject> MergeDetections(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold);

// A copy sorted by scale factor (stably), then suppressed.
ArrayList<DetectedObject> SortAndSuppress(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height);

// The detections that SuppressionFlags leaves unmarked, in their order.
// Expects ascending scale factors.
ArrayList<DetectedObject> SuppressNonMaxima(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height);

// One mark (1: suppressed) per detection. Detection i is compared only
// with later detections whose scale factor times (1 / its own) is at most
// the maximum ratio; of a pair whose squared distance is below the square
// of the later one's radius (r x factor x its scale), the smaller log
// likelihood is marked, the earlier one on equal values.
SharedArray<uint8_t> SuppressionFlags(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height);

// Each detection joins its nearest centre (the first on equal distances)
// when near enough for its scale and of a similar scale; each centre that
// was joined comes back (its other fields unchanged) at the weighted mean
// x, y and scale factor of its detections, with weights log likelihood -
// threshold. Centres that nobody joined are dropped.
ArrayList<DetectedObject> RefineCentres(
    const DetectionMergeParams& params,
    const ArrayList<DetectedObject>& centres,
    const ArrayList<DetectedObject>& detections, int32_t window_width,
    int32_t window_height, float threshold);

// ---------------------------------------------------------------------------
// End of the merging of detections.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The landmark stage: the landmark half of the detector.
//
// After pose determination every kept face is searched for the landmarks of
// the landmark job (eyes, nose base, ...; one detection model per landmark
// and model variant). The stage picks the yaw sectors whose landmark models
// to run, cuts the face out of the image turned upright by its roll, gives
// every landmark model its own search range from the face's scale and the
// landmark group's search extents, searches the face image with the
// landmark job's pyramid and searcher, arbitrates one landmark per slot
// (landmark_arbitration.h) and stores the landmarks of the face's primary
// sector and of the frontal sector in the face. Implausible eye and nose
// geometry takes them away again; enough confident landmarks raise the
// face's confidence and set its roll from the eye line.
//
// The landmark job's models lie sector by sector, within a sector landmark
// by landmark, within a landmark variant by variant: model (s, k, m) has
// index sum_{t<s} M N_t + k M + m, and every per-model array here follows
// that order.
//
// A LandmarkDetector keeps per-call state (the enabled flags of its model
// list, its pyramid and its searcher), so it serves one call at a time; its
// owner's lock serialises them. Its searcher may run the search on worker
// threads inside a call. The pyramid and the searcher point at models_, so
// it is neither copied nor moved.
// ---------------------------------------------------------------------------

// The confidence the landmark stage adds at most to a face of face job
// `job`: 1.83 for jobs 7 and 8, 1.21 for the others. The detector lowers
// its pose-determination threshold by it when it runs the stage.
float landmark_confidence_boost(int32_t job);

// What enough confident landmarks earn a face: `boost` when the primary
// sector holds at least `min_landmarks` landmarks whose mean confidence is
// at least `min_mean_confidence`.
struct LandmarkBoostRule {
  float boost;
  int32_t min_landmarks;
  float min_mean_confidence;
};

// The rule for a face in yaw sector `yaw_sector` (YawToSectorIndex of its
// yaw) of face job `job`.
LandmarkBoostRule LandmarkBoostRuleFor(int32_t yaw_sector, int32_t job);

class LandmarkDetector {
 public:
  // Copies `models` (the copy shares its arrays, flags included) and
  // builds the pyramid and the searcher on the copy, the searcher with a
  // worker pool of `num_threads` threads (fewer than two: the search runs
  // on the caller's thread).
  LandmarkDetector(const DetectionModelList& models, int32_t num_threads);
  virtual ~LandmarkDetector();
  LandmarkDetector(const LandmarkDetector&) = delete;
  LandmarkDetector& operator=(const LandmarkDetector&) = delete;

  // Searches the landmarks of one face of `image` (the image the face was
  // found in) for face job `job` and stores them in *object. 23 when the
  // face's primary-sector landmark list is not empty (nothing changes),
  // else 0. The face is left untouched when it lies outside the yaw limit
  // (unless options.landmarks_at_any_yaw), when no sector can be searched,
  // and when its sector scale is not finite and positive or would cut out
  // a face image more than eight times the larger side of `image`.
  // Rewrites the enabled flags of the landmark model list.
  Status DetectLandmarks(const SharedPtr<Image>& image,
                         const DetectionOptions& options, int32_t job,
                         Object* object);

  // Steps after the search, over the five arbitrated arrays `landmarks`
  // (one per sector, N_s entries for a searched sector, category 0 for a
  // landmark not found) of the sectors in `mask`: the landmark yaw (with
  // landmarks_at_any_yaw), the primary and frontal lists, the plausibility
  // check, the confidence boost and the roll from the eyes. Always 0.
  Status StoreLandmarks(
      const SharedArray<SharedArray<DetectedObject>>& landmarks,
      const YawSectorMask& mask, const DetectionOptions& options, int32_t job,
      Object* object) const;

  // Fills *mask with the sectors whose landmark models to search: those in
  // which the face has a detection (category not 0) and the landmark group
  // has landmarks; of several only the one nearest the face's yaw unless
  // options.landmarks_at_any_yaw. Returns the number chosen. A model list
  // without pose model or landmark group, or whose group does not count
  // its models, chooses none.
  int32_t ChooseLandmarkYawSectors(const Object& object,
                                   const DetectionOptions& options,
                                   YawSectorMask* mask) const;

  // One flag per model of the landmark group (sum of M N_s), true for the
  // models of the sectors in `mask`.
  SharedArray<bool> LandmarkModelMask(const YawSectorMask& mask) const;

  // The face cut out of every float plane of `image` in GRAY, turned by
  // `angle` degrees about the face centre, at the searched image's pixel
  // size, over FaceImageBounds of the largest scale factor among the
  // face's detections of the sectors in `mask`: a new GRAY image whose
  // origin is the face centre. The caller makes sure that scale is usable
  // (DetectLandmarks checks it).
  static SharedPtr<Image> MakeUprightFaceImage(float angle,
                                               const SharedPtr<Image>& image,
                                               const Object& object,
                                               const YawSectorMask& mask);

  // One range per model of the sectors in `mask`, in model order: for each
  // landmark of such a sector the range of its extent about the sector
  // detection's centre (relative to the face centre) at the sector
  // detection's scale, once per model variant.
  SharedArray<PyramidSearchRange> LandmarkSearchRanges(
      const YawSectorMask& mask, const Object& object) const;

  // The range of one landmark model: levels (4 per octave) from round(4
  // log2(scale x min_scale_factor)) - 1 to round(4 log2(scale x
  // max_scale_factor)) + 1, neither below -4, and the extent scaled by
  // `scale` about `offset`, grown by one pixel on every side, in face-image
  // pixels. Bounds saturate at +-2^30.
  static PyramidSearchRange MakeLandmarkSearchRange(
      const FloatPoint& offset, const LandmarkSearchExtent& extent,
      float scale);

  // The pyramid search of the enabled landmark models over `face_image`,
  // each within its own range of `ranges` (one per enabled model, in
  // order): one result per enabled model, or none when there is no range
  // or the union of their regions is empty. The pyramid keeps no
  // reference to the face image afterwards.
  SharedArray<SearchResult> SearchLandmarkModels(
      const SharedPtr<Image>& face_image,
      const SharedArray<PyramidSearchRange>& ranges);

  // Whether the eyes and nose base that head the primary-sector list of
  // `object` (LEFT_EYE, RIGHT_EYE, NOSE_BASE in this order) lie
  // implausibly: an eye-to-nose distance ratio or the eye distance over
  // the mean eye-to-nose distance at least 4 or at most 0.25. False for
  // face jobs 7 and 8 and for lists that do not start so.
  static bool LandmarksImplausible(const Object& object, int32_t job);

  // For a face in a central yaw sector whose landmarks' mean confidence
  // reaches the job's minimum, the roll of the line from the last
  // RIGHT_EYE to the last LEFT_EYE of the primary-sector list, in
  // (-180, 180]; nothing without both eyes.
  static void SetRollFromEyes(float mean_landmark_confidence, int32_t job,
                              Object* object);

  // The cut-out bounds of a face image for sector scale `scale`: columns
  // round(-30 s) .. round(30 s), rows round(-13 s) .. round(35 s) about the
  // face centre, rounded half away from zero and saturated at +-2^30.
  static Rect FaceImageBounds(float scale);

  // The largest scale factor among the face's detections of the sectors in
  // `mask`, -1 when there is none.
  static float FaceImageScale(const Object& object, const YawSectorMask& mask);

  const DetectionModelList& models() const { return models_; }

 private:
  // Whether the sector detections of `mask` allow a face image of `image`:
  // every scale finite and positive, the face image's sides at most eight
  // times the larger side of the image.
  static bool FaceImageFits(const Image& image, const Object& object,
                            const YawSectorMask& mask);

  DetectionModelList models_;
  DetectionPyramid pyramid_;
  PyramidSearcher searcher_;
};

// ---------------------------------------------------------------------------
// End of the landmark stage.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The detector: a still image to faces.
//
// The face jobs are those whose models find whole faces (2, 3, 7, 8); a
// Detector's face half must run one of them. The steps of Detect and
// DetectAndFilter that only reorder and choose faces are functions over
// object lists, so that they can be checked on hand-built faces.
// ---------------------------------------------------------------------------

// True for detection jobs 2, 3, 7 and 8.
bool IsFaceDetectionJob(int32_t job);

// The faces Detect keeps: every one, in its order, when max_faces is at
// least their number; else copies of the max_faces largest (by scale
// factor, largest first, equal scales in their order), none for max_faces
// 0 or less. A new list either way.
ArrayList<Object> KeepLargestObjects(const ArrayList<Object>& objects,
                                     int32_t max_faces);

// What DetectAndFilter returns of the detected faces: ranked for selection
// (RankObjectsForSelection with max_abs_yaw), then, in rank order, copies
// of the faces with |yaw| strictly below max_abs_yaw that have both eyes
// and the nose base, and, unless require_eyes_and_nose, after them those
// that lack any of the three; each pass stops once `selected` holds
// exactly max_selected faces, and the second runs only when it does not.
// So max_selected 0 (or less) takes every eligible face of the first pass
// and, when that pass found none, no other. Appends to *selected.
void SelectDetectedObjects(const ArrayList<Object>& objects, float max_abs_yaw,
                           int32_t max_selected, bool require_eyes_and_nose,
                           ArrayList<Object>* selected);

// The parameters and options of the face-unlock road: the defaults with
// the range's minimum level `min_level`, `detection_threshold`, the early
// stop on and one face; yaw limit 18, landmark confidences above 0, the
// landmark stage on at small yaw only.
struct FaceUnlockDetectionSettings {
  DetectionParameters parameters;
  DetectionOptions options;
};
FaceUnlockDetectionSettings MakeFaceUnlockDetectionSettings(
    int32_t min_level, float detection_threshold);

// A still image to faces: the face job's models over the image pyramid,
// pose determination, the largest faces, their landmarks (the landmark
// job's models inside each face) and the final threshold.
//
// The two halves (face job, landmark job) each own a detection pyramid and
// a pyramid searcher with its own worker pool of the constructor's thread
// count; pyramid and searcher keep a pointer to their half's model list,
// so a Detector is neither copied nor moved. The model lists point into
// the caches of the model manager that filled them, which must outlive
// the Detector.
//
// One call at a time: both halves keep per-call state (pyramid levels, the
// searcher's queue, the landmark list's enabled flags). Nothing depends on
// an earlier call's result: the faces are the same, bit for bit, for any
// thread count and call after call.
class Detector {
 public:
  // Copies the face list (the copy shares the list's arrays) and builds the
  // face half on it, then the landmark half on `landmark_models`; every
  // searcher's threads start here.
  Detector(const DetectionModelList& face_models,
           const DetectionModelList& landmark_models, int32_t num_threads);
  // The landmark half goes first, then the face half's searcher (its search
  // finished), pyramid and model list.
  virtual ~Detector() = default;
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The face job.
  int32_t job() const { return models_.job(); }

  // The faces of `image` whose confidence is strictly above
  // parameters.detection_threshold, largest max_faces kept, with landmarks
  // when options.detect_landmarks is set. *faces is emptied in place first;
  // when the range restricted to the image leaves nothing to search it is
  // replaced by a new empty list. parameters.search_range is restricted in
  // place, so callers pass a copy. The pyramid lets go of the image before
  // returning. 0, or the status of the first thumbnail that fails
  // (compute_thumbnails; this build has no JPEG encoder, so a thumbnail
  // ends the process). A face half whose job is no face job is fatal.
  Status Detect(const SharedPtr<Image>& image, DetectionParameters& parameters,
                const DetectionOptions& options, ArrayList<Object>* faces);

  // Detect on a copy of the parameters, then SelectDetectedObjects with
  // options.max_abs_yaw: the best-ranked faces with small yaw, those with
  // eyes and nose base first. *faces is emptied first and stays empty when
  // Detect fails (its status is logged and returned).
  Status DetectAndFilter(const SharedPtr<Image>& image,
                         DetectionParameters parameters,
                         const DetectionOptions& options,
                         ArrayList<Object>* faces, int32_t max_selected,
                         bool require_eyes_and_nose);

 private:
  DetectionModelList models_;
  DetectionPyramid pyramid_;
  PyramidSearcher searcher_;
  LandmarkDetector landmark_detector_;
};

// ---------------------------------------------------------------------------
// End of the detector.
// ---------------------------------------------------------------------------

}  // namespace velmorra

#endif  // CORE_DETECTION_DETECTOR_H_
