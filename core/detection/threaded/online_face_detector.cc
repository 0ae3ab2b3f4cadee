/*
 * Turns camera frames into faces, one at a time. Initialize builds the detector, classifiers and
 * extractors; ProcessFrame then gets each frame's faces from DetectFrame or, with visual tracking
 * on, from DetectOrTrack, and passes them through the object tracker if that is on. DetectOrTrack
 * detects on the calling thread until one detection has succeeded, then follows the faces visually
 * and refreshes them with detections posted to a background worker. Both threads go through
 * DetectFrame, which detect_mutex_ serialises, and the single DetectFrameTask carries a background
 * frame and its results between them.
 */
#include "core/detection/threaded/online_face_detector.h"

#include <limits>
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
  // True when exactly one of the two is set. Job 8 with 3 distributed objects compares true with
  // true and passes; job 8 with 0 objects compares true with false and is refused.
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

// The grey float plane the visual tracker works on.
Matrix<float> GrayPlane(const SharedPtr<Image>& image) {
  return image->GetFloatPlanes(Image::GRAY)[0];
}

// A frame count one higher, staying at the largest value instead of
// overflowing: a count that has reached it is past every limit anyway.
int32_t CountOneMore(int32_t count) {
  return count < std::numeric_limits<int32_t>::max() ? count + 1 : count;
}

}  // namespace

DetectOrTrackAction ChooseDetectOrTrackAction(
    float confidence, int32_t frames, const VisualTrackingParameters& settings,
    bool busy, bool result_ready) {
  // Written so that a NaN confidence counts as confident.
  const bool confident = !(confidence < settings.min_tracking_confidence);
  // Being busy outranks a ready result, so nothing is harvested while the worker still has a job.
  if (confident) {
    if (busy) return DetectOrTrackAction::kKeepTracking;
    if (result_ready) return DetectOrTrackAction::kHarvest;
    // DetectOrTrack has already counted the present frame, and the count restarts at 1 after a
    // detection. With an interval of 5, the count reaches 5 on the fourth tracked frame, and that
    // frame posts.
    return frames >= settings.detection_interval
               ? DetectOrTrackAction::kPost
               : DetectOrTrackAction::kKeepTracking;
  }
  // Tracking is no longer trusted here: a background detection under way is waited for, a finished
  // one is used, and with neither the frame is detected on the calling thread.
  if (busy) return DetectOrTrackAction::kWaitThenHarvest;
  return result_ready ? DetectOrTrackAction::kHarvest
                      : DetectOrTrackAction::kRedetect;
}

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
  // A task without a frame still ends as done, with its results untouched.
  if (image_.is_null()) {
    done_.store(true);
    return;
  }
  owner_->DetectFrame(image_, &results_);
  // Stored last, after the results are complete: a caller that reads true from this atomic also
  // sees everything DetectFrame wrote.
  done_.store(true);
}

// The visual tracker is built here with default settings, so it exists even when visual tracking
// stays off. The task keeps a plain pointer back to this detector and must not run after it is
// gone.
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
  // Cleared first and set again only after every step below has succeeded, so an early return also
  // disables a detector that had been working.
  initialized_ = false;
  // Has to precede the rest: the classifier flags, object_tracking_ and tracker_ used below are
  // set in this call.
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
  if (parameters.visual_tracking.mode != 0) {
    visual_tracking_enabled_ = true;
    visual_tracking_settings_ = parameters.visual_tracking;
    visual_tracker_ = SharedPtr<VisualTracker>(
        new VisualTracker(parameters.visual_tracking.tracker),
        delete_object<VisualTracker>);
  } else {
    // The visual tracker object is left in place; ProcessFrame goes by the flag alone.
    visual_tracking_enabled_ = false;
  }

  // Collects the jobs before loading any. With the left-eye flag and the pitch estimate on, the
  // list is 0, 3, 4, 5, 6. AnalyseFace uses these slots without a null check, so a flag added
  // there needs its job added here.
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

  // With distributed objects the tracker extracts the templates of the
  // tracks it keeps, so the detector's own extractor gets no models.
  int32_t extraction_job = parameters.extraction_job;
  if (object_tracking_ &&
      parameters.tracking_parameters.max_distributed_objects > 0) {
    RecognitionModelSet tracker_models;
    status = recognition_model_manager->GetModelsForJob(extraction_job,
                                                        &tracker_models);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
    // Assigns through the reference the tracker returns, into the tracker just built by
    // ApplyParameters; a later new Tracker would not have this extractor.
    tracker_->extractor() = MakeShared(
        new TemplateExtractor(tracker_models, parameters.extractor_settings));
    // From here on job 0 is looked up like any other. With job 8 and distributed objects, the
    // tracker gets the models of job 8 and extractor_ those of job 0.
    extraction_job = 0;
  }
  RecognitionModelSet models;
  status = recognition_model_manager->GetModelsForJob(extraction_job, &models);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Built for job 0 too, because AnalyseFace calls the extractor for every face without asking
  // whether a job is configured.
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
  // Checked after the copying, so a refused combination has still replaced the settings, the
  // tracker and the frame count.
  if (IsUnsupportedCombination(parameters)) return kUnsupportedUse;
  // Detections the tracker would ignore anyway need not pass the pose step.
  if (parameters.object_tracking && parameters.use_tracker_threshold) {
    // Overrides the threshold copied above, so it must stay after that copy and after the new
    // tracker is built, whose value it takes.
    search_parameters_.detection_threshold =
        tracker_->AdjustedConfidenceThreshold();
  }
  return kNoError;
}

Status OnlineFaceDetector::LoadClassifier(int32_t job,
                                          ClassificationModelManager* manager) {
  const ClassificationModel* model = nullptr;
  const Status status = manager->GetModel(job, &model);
  if (status != kNoError) return status;
  // Reached only with a model in hand; a failure leaves the slot as it was. The job number indexes
  // the array unchecked, so it must be a valid slot.
  classifiers_[job] = MakeShared(new Classifier(*model));
  return kNoError;
}

Status OnlineFaceDetector::AnalyseFace(const SharedPtr<Image>& image,
                                       Object* face) const {
  // Pairs each flag with its job so that the three single classifiers share one loop and one error
  // path; their order here is the order they run in.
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
      // Passes false where the single classifiers pass true: the pitch estimate works from raw
      // scores.
      const Status status = classifiers_[job]->Classify(image, false, face);
      if (status != kNoError) {
        LOG(ERROR) << ErrorCodeToString(status);
        return status;
      }
    }
    // Needs the scores of the whole group on the face, so it runs after the loop and not inside
    // it.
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

// Assigns out only on success; on every failure the caller's array stays as it was.
Status OnlineFaceDetector::ProcessFrame(const SharedPtr<Image>& image,
                                        SharedArray<Object>* out) {
  if (!initialized_) return kUnsupportedUse;
  TrackerFrame frame;
  // Taken before the increment, so the object tracker sees the first frame as 0, while TrackStep
  // reads the member afterwards and passes 1 for the same frame. A frame counts even if its
  // detection fails.
  frame.frame_number = frame_number_;
  frame.image = image;
  frame.shot_boundary_score = -99999.0f;
  ++frame_number_;
  Status status;
  if (object_tracking_) {
    status = tracker_->BeginFrame(frame);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  ArrayList<Object> detected;
  status = visual_tracking_enabled_ ? DetectOrTrack(image, &detected)
                                    : DetectFrame(image, &detected);
  if (status != kNoError) return status;
  if (!object_tracking_) {
    *out = SharedArray<Object>::FromOwner(detected);
    return kNoError;
  }
  frame.objects = SharedArray<Object>::FromOwner(detected);
  // The same frame record that opened the step with BeginFrame, now with the detected objects. The
  // caller then receives the tracker's current objects, not the raw detections.
  status = tracker_->Track(frame);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  *out = tracker_->GetCurrentObjects();
  return kNoError;
}

Status OnlineFaceDetector::DetectFrame(const SharedPtr<Image>& image,
                                       ArrayList<Object>* out) {
  // Taken before initialized_ is read and held until the last face is analysed, since the worker
  // reaches this method through DetectFrameTask::Run.
  std::lock_guard<std::mutex> lock(detect_mutex_);
  if (!initialized_) return kUnsupportedUse;
  // The detector restricts the range of what it is given to the image, so
  // every frame starts from the configured range.
  DetectionSearchParameters parameters = search_parameters_;
  Status status;
  if (use_detect_and_filter_) {
    // The 1 limits the result to a single face.
    status = detector_->DetectAndFilter(image, parameters, detection_options_,
                                        out, 1, filter_flag_);
  } else {
    status = detector_->Detect(image, parameters, detection_options_, out);
  }
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Iterates by reference, so what the classifiers write lands in the caller's list.
  for (Object& face : *out) {
    status = AnalyseFace(image, &face);
    if (status != kNoError) return status;
  }
  return kNoError;
}

// Advances the visual tracker by one frame and condenses the outcome into one confidence for
// ChooseDetectOrTrackAction: 0 when the faces are lost, 0.1 when scores have stayed in the
// doubtful band too long, otherwise the best score.
float OnlineFaceDetector::TrackStep(const SharedPtr<Image>& image,
                                    ArrayList<Object>* out) {
  float min_score = 0.0f;
  float max_score = 0.0f;
  const bool tracked = visual_tracker_->Track(
      GrayPlane(image), frame_number_, &min_score, &max_score, out);
  const VisualTrackingParameters& settings = visual_tracking_settings_;
  // Both ends belong to the band. With the default 0.75 to 0.85, a lowest score of 0.80 raises the
  // count, while 0.90 and 0.70 both set it back to 0.
  if (settings.min_tracking_confidence <= min_score &&
      min_score <= settings.band_upper_confidence) {
    band_frame_count_ = CountOneMore(band_frame_count_);
  } else {
    band_frame_count_ = 0;
  }
  if (!tracked || out->empty()) return 0.0f;
  // 0.1 lies below the default minimum of 0.75 and so leads to a new detection. A limit of 0 makes
  // this true for every tracked frame, so max_score is returned only with a positive limit.
  if (band_frame_count_ >= settings.max_band_frames) return 0.1f;
  return max_score;
}

void OnlineFaceDetector::HarvestBackgroundDetection(ArrayList<Object>* out) {
  DetectFrameTask& task = *detect_task_;
  task.set_done(false);
  // Posted tasks always hold their frame; an empty one has nothing to add.
  if (!task.image().is_null()) {
    // Associates against the frame the detection ran on, which is older than the current one. The
    // flag is true here and false in the kRedetect case, where the detection is of the present
    // frame.
    visual_tracker_->Associate(GrayPlane(task.image()), true, task.results());
  }
  // Restarts at 1, not 0, because 0 would make DetectOrTrack detect the next frame on the calling
  // thread.
  frames_since_detection_ = 1;
  // Only after Associate has read the results, which this empties.
  task.Clear();
  visual_tracker_->GetObjects(out);
}

void OnlineFaceDetector::PostBackgroundDetection(
    const SharedPtr<Image>& image) {
  DetectFrameTask& task = *detect_task_;
  // Removes the previous results and the done mark; a mark left over would let the next frame
  // harvest before this detection had finished. The worker must be idle here, as the task's image
  // and results have no lock.
  task.Clear();
  // The task gets an Image object of its own instead of a share in the caller's, since the worker
  // may still be using it after ProcessFrame has returned.
  task.set_image(MakeShared(new Image(*image)));
  background_worker_->Post(&task);
}

Status OnlineFaceDetector::DetectOrTrack(const SharedPtr<Image>& image,
                                         ArrayList<Object>* out) {
  BackgroundWorker& worker = *background_worker_;
  // The thread starts with the first frame that comes this way, so a detector without visual
  // tracking never has one running.
  if (!worker.running()) worker.Start();
  // Zero until a first detection succeeds: a failure below returns with the count still 0, and the
  // next frame tries again.
  if (frames_since_detection_ == 0) {
    // Waits for a pending task too: one the worker takes a moment later
    // would otherwise run while the task is cleared.
    if (worker.busy() || worker.job() != nullptr) {
      worker.WaitForIdle();
      detect_task_->Clear();
    }
    const Status status = DetectFrame(image, out);
    if (status != kNoError) return status;
    // Starts the visual tracker afresh from these faces; later detections are merged with
    // Associate instead.
    visual_tracker_->Reset(GrayPlane(image), *out);
    band_frame_count_ = 0;
    frames_since_detection_ = 1;
    return kNoError;
  }
  const float confidence = TrackStep(image, out);
  frames_since_detection_ = CountOneMore(frames_since_detection_);
  // A posted task the worker has not yet taken counts as busy too, so kPost, which clears and
  // refills the one task, is not chosen over it.
  const bool busy = worker.busy() || worker.job() != nullptr;
  switch (ChooseDetectOrTrackAction(confidence, frames_since_detection_,
                                    visual_tracking_settings_, busy,
                                    detect_task_->done())) {
    case DetectOrTrackAction::kKeepTracking:
      break;
    case DetectOrTrackAction::kHarvest:
      HarvestBackgroundDetection(out);
      break;
    case DetectOrTrackAction::kPost:
      // This frame is still answered with the tracked faces already in out; the detection's result
      // arrives through a harvest on a later frame.
      PostBackgroundDetection(image);
      break;
    case DetectOrTrackAction::kWaitThenHarvest:
      worker.WaitForRunningJob();
      // All three conditions are checked again after the wait. If a job is still pending or
      // nothing was finished, out keeps the faces from TrackStep and the next frame decides anew.
      if (!worker.busy() && worker.job() == nullptr && detect_task_->done()) {
        HarvestBackgroundDetection(out);
      }
      break;
    case DetectOrTrackAction::kRedetect: {
      ArrayList<Object> detected;
      // A failed detection leaves what it found; the tracker merges that.
      DetectFrame(image, &detected);
      // Restarts whatever DetectFrame returned, so a failed attempt also begins a new interval.
      frames_since_detection_ = 1;
      visual_tracker_->Associate(GrayPlane(image), false, detected);
      visual_tracker_->GetObjects(out);
      break;
    }
  }
  return kNoError;
}

Status OnlineFaceDetector::FinishAllTracks() {
  // The flag is false until ApplyParameters, which builds tracker_ in the same call, so this check
  // also keeps a null tracker_ from being used. The two queries below rely on it in the same way.
  if (!object_tracking_) return kUnsupportedUse;
  tracker_->FinishAllTracks();
  return kNoError;
}

Status OnlineFaceDetector::GetActiveTracks(SharedArray<TrackRecord>* out) {
  if (!object_tracking_) return kUnsupportedUse;
  *out = tracker_->GetActiveTracks();
  return kNoError;
}

Status OnlineFaceDetector::TakeFinishedTracks(SharedArray<TrackRecord>* out) {
  if (!object_tracking_) return kUnsupportedUse;
  *out = tracker_->GetFinishedTracks();
  // Cleared after out has received the tracks; a later call then returns only those finished
  // since.
  tracker_->ClearFinishedTracks();
  return kNoError;
}

}  // namespace velmorra
