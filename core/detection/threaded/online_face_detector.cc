#include "core/detection/threaded/online_face_detector.h"

#include <vector>

#include "core/detection/pose_estimates.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// Classification jobs of the single classifiers.
constexpr int32_t kLeftEyeOpenJob = 0;
constexpr int32_t kRightEyeOpenJob = 1;
constexpr int32_t kSmilingJob = 2;
// The model group of the four pitch classifiers (jobs 3 to 6).
constexpr int32_t kPitchModelGroup = 1;

// The parameter combinations the detector cannot run.
bool IsUnsupportedCombination(const OnlineFaceDetectorParameters& p) {
  const bool landmarks = p.detection_options.detect_landmarks;
  if (p.use_detect_and_filter && !landmarks) return true;
  if (p.extraction_job != 0 && !landmarks) return true;
  if (p.object_tracking &&
      (p.extraction_job != 0) !=
          (p.tracking_parameters.max_distributed_objects != 0)) {
    return true;
  }
  if (!landmarks && (p.classify_left_eye_open || p.classify_right_eye_open ||
                     p.classify_smiling)) {
    return true;
  }
  if (p.extraction_job == 6 && !p.detection_options.landmarks_at_any_yaw) {
    return true;
  }
  return false;
}

}  // namespace

TrackingParameters DefaultTrackingParameters() {
  TrackingParameters parameters;
  parameters.shot_boundary_threshold = 0.0f;
  parameters.detect_shot_boundaries = true;
  parameters.discard_finished_tracks = false;
  parameters.max_distributed_objects = 0;
  parameters.max_track_history = -1;
  parameters.visual_instances = TrackingParameters::VisualInstanceDefaults(0);
  parameters.configuration = TrackingParameters::ConfigurationDefaults(0);
  parameters.motion = TrackingParameters::MotionDefaults(0);
  parameters.smoothing = TrackingParameters::SmoothingDefaults(4);
  parameters.merging = TrackingParameters::MergeDefaults(2);
  return parameters;
}

FaceDetector::~FaceDetector() = default;

void DetectFrameTask::Clear() {
  image_.Reset();
  done_.store(false);
  results_.Clear();
}

void DetectFrameTask::Run() {
  done_.store(false);
  if (image_.is_null()) {
    done_.store(true);
    return;
  }
  owner_->DetectFrame(image_, &results_);
  done_.store(true);
}

OnlineFaceDetector::OnlineFaceDetector()
    : detect_task_(new DetectFrameTask(this),
                   delete_object<DetectFrameTask>),
      background_worker_(new BackgroundWorker(), delete_background_worker) {}

// The members' own order releases them as they must go.
OnlineFaceDetector::~OnlineFaceDetector() = default;

Status OnlineFaceDetector::ApplyParameters(
    const OnlineFaceDetectorParameters& parameters) {
  use_detect_and_filter_ = parameters.use_detect_and_filter;
  filter_flag_ = parameters.filter_flag;
  classify_left_eye_open_ = parameters.classify_left_eye_open;
  classify_right_eye_open_ = parameters.classify_right_eye_open;
  classify_smiling_ = parameters.classify_smiling;
  estimate_pitch_ = parameters.estimate_pitch;
  object_tracking_ = parameters.object_tracking;
  search_parameters_ = parameters.search_parameters;
  detection_options_ = parameters.detection_options;
  // Built whether or not tracking is on, as every initialisation does.
  tracker_ = SharedPtr<Tracker>(new Tracker(parameters.tracking_parameters),
                                delete_object<Tracker>);
  frame_number_ = 0;
  if (IsUnsupportedCombination(parameters)) return kUnsupportedUse;
  // The frame paths of the face tracker and of the visual tracker are not
  // there yet: refused rather than run as if untracked.
  if (parameters.object_tracking) return kUnsupportedUse;
  if (parameters.visual_tracking.mode != 0) return kUnsupportedUse;
  return kNoError;
}

Status OnlineFaceDetector::LoadClassifier(int32_t job,
                                          ClassificationModelManager* manager) {
  const ClassificationModel* model = nullptr;
  const Status status = manager->GetModel(job, &model);
  if (status != kNoError) return status;
  classifiers_[job] = MakeShared(new Classifier(*model));
  return kNoError;
}

Status OnlineFaceDetector::AnalyseFace(const SharedPtr<Image>& image,
                                       Object* face) const {
  const struct {
    bool wanted;
    int32_t job;
  } single[] = {{classify_left_eye_open_, kLeftEyeOpenJob},
                {classify_right_eye_open_, kRightEyeOpenJob},
                {classify_smiling_, kSmilingJob}};
  for (const auto& classifier : single) {
    if (!classifier.wanted) continue;
    const Status status =
        classifiers_[classifier.job]->Classify(image, true, face);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  if (estimate_pitch_) {
    for (int32_t job :
         ClassificationModelManager::JobsOfModelGroup(kPitchModelGroup)) {
      const Status status = classifiers_[job]->Classify(image, false, face);
      if (status != kNoError) {
        LOG(ERROR) << ErrorCodeToString(status);
        return status;
      }
    }
    const Status status = EstimatePitchFromClassifiers(face);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  const Status status = extractor_->ExtractObject(image, *face);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  return kNoError;
}

Status OnlineFaceDetector::DetectFrame(const SharedPtr<Image>& image,
                                       ArrayList<Object>* out) {
  std::lock_guard<std::mutex> lock(detect_mutex_);
  if (!initialized_) return kUnsupportedUse;
  // Initialize, which builds the detector, is not there yet.
  (void)image;
  (void)out;
  return kUnsupportedUse;
}

Status OnlineFaceDetector::FinishAllTracks() { return kUnsupportedUse; }

Status OnlineFaceDetector::GetActiveTracks(SharedArray<TrackRecord>*) {
  return kUnsupportedUse;
}

Status OnlineFaceDetector::TakeFinishedTracks(SharedArray<TrackRecord>*) {
  return kUnsupportedUse;
}

}  // namespace velmorra
