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
    : visual_tracker_(new VisualTracker(VisualTrackerParameters()),
                      delete_object<VisualTracker>),
      detect_task_(new DetectFrameTask(this), delete_object<DetectFrameTask>),
      background_worker_(new BackgroundWorker(), delete_background_worker) {}

// The members' own order releases them as they must go.
OnlineFaceDetector::~OnlineFaceDetector() = default;

Status OnlineFaceDetector::Initialize(
    const OnlineFaceDetectorParameters& parameters,
    DetectionModelManager* detection_model_manager,
    ClassificationModelManager* classification_model_manager,
    RecognitionModelManager* recognition_model_manager) {
  initialized_ = false;
  Status status = ApplyParameters(parameters);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  DetectionModelList face_models;
  status = detection_model_manager->Initialize(parameters.face_detection_job,
                                               &face_models);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  DetectionModelList landmark_models;
  status = detection_model_manager->Initialize(
      parameters.landmark_detection_job, &landmark_models);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  detector_ = SharedPtr<Detector>(
      new Detector(face_models, landmark_models, parameters.detector_threads),
      delete_object<Detector>);
  // Visual tracking is refused by ApplyParameters for now.
  visual_tracking_enabled_ = false;

  std::vector<int32_t> jobs;
  if (classify_left_eye_open_) jobs.push_back(kLeftEyeOpenJob);
  if (classify_right_eye_open_) jobs.push_back(kRightEyeOpenJob);
  if (classify_smiling_) jobs.push_back(kSmilingJob);
  if (estimate_pitch_) {
    for (int32_t job :
         ClassificationModelManager::JobsOfModelGroup(kPitchModelGroup)) {
      jobs.push_back(job);
    }
  }
  for (int32_t job : jobs) {
    status = LoadClassifier(job, classification_model_manager);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }

  RecognitionModelSet models;
  status = recognition_model_manager->GetModelsForJob(parameters.extraction_job,
                                                      &models);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  extractor_ =
      MakeShared(new TemplateExtractor(models, parameters.extractor_settings));
  initialized_ = true;
  return kNoError;
}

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

Status OnlineFaceDetector::ProcessFrame(const SharedPtr<Image>& image,
                                        SharedArray<Object>* out) {
  if (!initialized_) return kUnsupportedUse;
  ++frame_number_;
  ArrayList<Object> detected;
  const Status status = DetectFrame(image, &detected);
  if (status != kNoError) return status;
  *out = SharedArray<Object>::FromOwner(detected);
  return kNoError;
}

Status OnlineFaceDetector::DetectFrame(const SharedPtr<Image>& image,
                                       ArrayList<Object>* out) {
  std::lock_guard<std::mutex> lock(detect_mutex_);
  if (!initialized_) return kUnsupportedUse;
  // The detector restricts the range of what it is given to the image, so
  // every frame starts from the configured range.
  DetectionSearchParameters parameters = search_parameters_;
  Status status;
  if (use_detect_and_filter_) {
    status = detector_->DetectAndFilter(image, parameters, detection_options_,
                                        out, 1, filter_flag_);
  } else {
    status = detector_->Detect(image, parameters, detection_options_, out);
  }
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  for (Object& face : *out) {
    status = AnalyseFace(image, &face);
    if (status != kNoError) return status;
  }
  return kNoError;
}

Status OnlineFaceDetector::FinishAllTracks() { return kUnsupportedUse; }

Status OnlineFaceDetector::GetActiveTracks(SharedArray<TrackRecord>*) {
  return kUnsupportedUse;
}

Status OnlineFaceDetector::TakeFinishedTracks(SharedArray<TrackRecord>*) {
  return kUnsupportedUse;
}

}  // namespace velmorra
