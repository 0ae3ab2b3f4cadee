// The online face detector: one camera frame after another becomes the
// faces of each frame. It owns one Detector and runs it on every frame
// under its detection lock, then, per face and as configured, the attribute
// classifiers, the pitch estimate and its own template extractor.
//
// The face-unlock front end builds one per engine context with the
// classifiers, the face tracker and the visual tracker off: each frame is
// detected on the caller's thread with DetectAndFilter, at most one face is
// kept, and the templates of the configured recognition job are extracted
// for it. A Tracker, a VisualTracker and a background worker are built all
// the same; the worker's thread is not started. Tracking and visual
// tracking are refused (status 8) until their frame paths exist.
//
// Threads: Initialize and ProcessFrame belong to one caller thread.
// DetectFrame holds the detection lock from start to end, so a detection of
// the background task and one of the caller never overlap: the Detector's
// pyramid and searcher, the classifiers and the extractor are used by one
// detection at a time. The model managers handed to Initialize must
// outlive the detector (its models point into their caches).
#ifndef CORE_DETECTION_THREADED_ONLINE_FACE_DETECTOR_H_
#define CORE_DETECTION_THREADED_ONLINE_FACE_DETECTOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/classification/classifier.h"
#include "core/classification/models/classification_model_manager.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/general/threading/worker_pool.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/template_extractor.h"
#include "core/tracking/tracker.h"
#include "core/tracking/tracking_parameters.h"
#include "core/tracking/visual_instance.h"
#include "core/types/array_list.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"
#include "core/visual_tracker/visual_tracker.h"

namespace velmorra {

// Visual tracking between detections; the switch off (0) runs the detector
// on every frame.
struct VisualTrackingParameters {
  // Nonzero turns visual tracking on.
  int32_t mode = 0;
  // Tracked frames after a detection before a background detection is
  // posted.
  int32_t detection_interval = 0;
  // Tracked frames in a row whose lowest score lies within the band before
  // the tracking is no longer trusted.
  int32_t max_band_frames = 0;
  float min_tracking_confidence = 0.75f;
  float band_upper_confidence = 0.85f;
  // The settings the visual tracker is built with.
  VisualTrackerParameters tracker;
};

// The tracking parameters an engine context starts from: no shot-boundary
// threshold but detection on, finished tracks kept, no distributed objects,
// unlimited track history, then the visual-instance, configuration and
// motion blocks of category 0, smoothing of category 4 and merging of
// category 2.
TrackingParameters DefaultTrackingParameters();

// What Initialize is given. The defaults are the record's own; the front
// end changes some of them (face job 8, landmark job 15, DetectAndFilter
// without the filter flag, landmarks, one face, extraction job 8).
struct OnlineFaceDetectorParameters {
  int32_t detector_threads = 1;
  int32_t face_detection_job = 2;
  int32_t landmark_detection_job = 0;
  // Detect with DetectAndFilter (one face kept) instead of Detect.
  bool use_detect_and_filter = false;
  // DetectAndFilter's last argument.
  bool filter_flag = true;
  // Classifiers run per face: jobs 0, 1 and 2 with probabilities, the
  // pitch jobs 3 to 6 as raw scores followed by the pitch estimate.
  bool classify_left_eye_open = false;
  bool classify_right_eye_open = false;
  bool classify_smiling = false;
  bool estimate_pitch = false;
  DetectionSearchParameters search_parameters;
  DetectionOptions detection_options{18.0f, 0.0f, false, false};
  // Run the face tracker on every frame.
  bool object_tracking = false;
  // With tracking, the pose threshold becomes the tracker's adjusted one.
  bool use_tracker_threshold = true;
  TrackingParameters tracking_parameters = DefaultTrackingParameters();
  VisualTrackingParameters visual_tracking;
  // Recognition job of the detector's template extractor (0: none).
  int32_t extraction_job = 0;
  TemplateExtractorOptions extractor_settings{5.99f, 0, 0};
};

// The abstract face detector: the settings every frame is detected with and
// the track queries.
class FaceDetector {
 public:
  FaceDetector() = default;
  virtual ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  // Ends every active track.
  virtual Status FinishAllTracks() = 0;
  // The active tracks.
  virtual Status GetActiveTracks(SharedArray<TrackRecord>* out) = 0;
  // The finished tracks, which the tracker then forgets.
  virtual Status TakeFinishedTracks(SharedArray<TrackRecord>* out) = 0;

  // Frames handed to ProcessFrame since Initialize.
  int32_t frame_number() const { return frame_number_; }
  const DetectionSearchParameters& search_parameters() const {
    return search_parameters_;
  }
  const DetectionOptions& detection_options() const {
    return detection_options_;
  }

 protected:
  bool use_detect_and_filter_ = false;
  bool filter_flag_ = true;
  bool classify_left_eye_open_ = false;
  bool classify_right_eye_open_ = false;
  bool classify_smiling_ = false;
  bool estimate_pitch_ = false;
  bool object_tracking_ = false;
  SharedPtr<Tracker> tracker_;
  int32_t frame_number_ = 0;
  DetectionSearchParameters search_parameters_;
  DetectionOptions detection_options_{18.0f, 0.0f, false, false};
};

class OnlineFaceDetector;

// The detection of one frame on the background worker's thread. The worker
// never owns it: the detector holds it and reuses it for every background
// detection. `done` is read by the caller's thread while the worker runs
// the task; the image and the results are touched by the caller only while
// the task is not running.
class DetectFrameTask : public BackgroundJob {
 public:
  explicit DetectFrameTask(OnlineFaceDetector* owner) : owner_(owner) {}
  ~DetectFrameTask() override = default;
  DetectFrameTask(const DetectFrameTask&) = delete;
  DetectFrameTask& operator=(const DetectFrameTask&) = delete;

  // Clears done; without an image sets done and returns. Otherwise detects
  // the image into the results with DetectFrame and sets done. DetectFrame's
  // status is not kept: a failed detection leaves what it put into the
  // results, and its error line is the only trace.
  void Run() override;

  bool done() const { return done_.load(); }
  void set_done(bool done) { done_.store(done); }
  const SharedPtr<Image>& image() const { return image_; }
  void set_image(const SharedPtr<Image>& image) { image_ = image; }
  const ArrayList<Object>& results() const { return results_; }
  // Drops the image, clears done and empties the results.
  void Clear();

 private:
  OnlineFaceDetector* owner_;
  std::atomic<bool> done_{false};
  SharedPtr<Image> image_;
  ArrayList<Object> results_;
};

class OnlineFaceDetector : public FaceDetector {
 public:
  // The record's search parameters and options, empty classifier slots, a
  // visual tracker with its default settings, the task and a stopped
  // background worker.
  OnlineFaceDetector();
  // Releases the background worker first (joining its thread, so no
  // detection runs any more), then the task, the visual tracker, the
  // extractor, the classifiers, the detector and the tracker.
  ~OnlineFaceDetector() override;

  // Once, before any frame. Copies the settings (ApplyParameters), loads
  // the face and landmark models of the two detection jobs and builds the
  // detector, loads the classifiers the flags ask for and builds the
  // template extractor over the models of `extraction_job`. The first
  // failure is logged with its status text and returned; the parts built
  // so far stay, and ProcessFrame and DetectFrame then refuse to run (8).
  // The managers must outlive the detector.
  Status Initialize(const OnlineFaceDetectorParameters& parameters,
                    DetectionModelManager* detection_model_manager,
                    ClassificationModelManager* classification_model_manager,
                    RecognitionModelManager* recognition_model_manager);

  // Copies the seven flags, the search parameters and the options, builds
  // a new Tracker from the tracking parameters and restarts the frame
  // count; then 8 for a combination the detector cannot run: DetectAndFilter
  // or an extraction job without landmarks, tracking with exactly one of an
  // extraction job and distributed objects, an eye or smile classifier
  // without landmarks, extraction job 6 without landmarks at any yaw. Also
  // 8, for now, for object tracking and visual tracking. Else 0.
  Status ApplyParameters(const OnlineFaceDetectorParameters& parameters);

  // Keeps a classifier over the manager's model of `job` (0 to 6) in the
  // job's slot. A failed GetModel (logged there) is returned and fills no
  // slot, so every set flag has its classifier.
  Status LoadClassifier(int32_t job, ClassificationModelManager* manager);

  // The faces of `image` (a GRAY image) into `out`, a view of the detected
  // list that shares its storage. 8 before a successful Initialize; else
  // DetectFrame's failure, or 0. Counts the frame.
  Status ProcessFrame(const SharedPtr<Image>& image, SharedArray<Object>* out);

  // Under the detection lock: detects the faces of `image` into `out` and
  // runs the classifiers the flags ask for and the template extractor on
  // each face in order. The search parameters are handed on as a copy,
  // since the detector restricts their range to the image. The first
  // failure is logged and returned (later faces are left as detected); 8,
  // touching nothing, before a successful Initialize.
  Status DetectFrame(const SharedPtr<Image>& image, ArrayList<Object>* out);

  // Tracking is not available yet: 8, out unchanged.
  Status FinishAllTracks() override;
  Status GetActiveTracks(SharedArray<TrackRecord>* out) override;
  Status TakeFinishedTracks(SharedArray<TrackRecord>* out) override;

  // The classifier of job 0 to 6; null while its slot is empty.
  const SharedPtr<Classifier>& classifier(int32_t job) const {
    return classifiers_[job];
  }
  const SharedPtr<TemplateExtractor>& extractor() const { return extractor_; }
  const SharedPtr<Tracker>& tracker() const { return tracker_; }
  const SharedPtr<VisualTracker>& visual_tracker() const {
    return visual_tracker_;
  }
  const SharedPtr<DetectFrameTask>& detect_task() const { return detect_task_; }
  const SharedPtr<BackgroundWorker>& background_worker() const {
    return background_worker_;
  }

 private:
  friend class OnlineFaceDetectorTestPeer;

  // Step 2 of DetectFrame for one face: the classifiers, the pitch
  // estimate, then the templates. The first failure is logged and
  // returned.
  Status AnalyseFace(const SharedPtr<Image>& image, Object* face) const;

  // Set by a successful Initialize only. Written on the caller's thread
  // before any background detection is posted.
  bool initialized_ = false;

  // The members below are destroyed from the last to the first: the
  // background worker (and its thread) goes before anything it could use.
  SharedPtr<Detector> detector_;
  SharedPtr<Classifier> classifiers_[kNumClassificationJobs];
  SharedPtr<TemplateExtractor> extractor_;
  bool visual_tracking_enabled_ = false;
  int32_t band_frame_count_ = 0;
  int32_t frames_since_detection_ = 0;
  VisualTrackingParameters visual_tracking_settings_;
  SharedPtr<VisualTracker> visual_tracker_;
  std::mutex detect_mutex_;
  SharedPtr<DetectFrameTask> detect_task_;
  SharedPtr<BackgroundWorker> background_worker_;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_THREADED_ONLINE_FACE_DETECTOR_H_
