/*
 * Checks an online face detector from its parameter record up to whole frames. The parameter tests
 * apply a changed record to a fresh detector and look at the status or the copied settings. The
 * per-face tests hand a made-up face to the analysis step through a friend class, with one-leaf
 * classifier models held in memory. The frame tests write fixture models to a temporary directory,
 * initialize a detector over them and compare faces bit for bit with a reference run. The
 * visual-tracking tests follow a count of frames since the last detection and one shared
 * background task: a seeding frame comes first, then tracked frames up to the interval, then a
 * wait for the worker before the task's results are read.
 */
#include "core/detection/threaded/online_face_detector.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "core/detection/pose_estimates.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/background_worker_testing.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/face_unlock_recognition_writer.h"
#include "testing/log_capture.h"
#include "testing/registration_pattern_writer.h"
#include "testing/same_bits.h"
#include "testing/temp_dir.h"
#include "testing/thread_gates.h"

namespace velmorra {

// Reaches the per-face step and the extractor slot without a detector.
class OnlineFaceDetectorTestPeer {
 public:
  // The step takes the detector as const and writes into `face`, so a test can give it a face with
  // landmarks of its own choosing and needs no detection models.
  static Status AnalyseFace(const OnlineFaceDetector& detector,
                            const SharedPtr<Image>& image, Object* face) {
    return detector.AnalyseFace(image, face);
  }
  // The tests read this count to tell which way a frame went: 1 after a frame that was detected or
  // harvested, one more than before after a frame that was tracked.
  static int32_t frames_since_detection(const OnlineFaceDetector& detector) {
    return detector.frames_since_detection_;
  }
  // Jumps to a count without running the frames. The next ProcessFrame still adds its own one
  // first, so a test sets one less than the n it wants: setting 1 gives n = 2.
  static void set_frames_since_detection(OnlineFaceDetector* detector,
                                         int32_t frames) {
    detector->frames_since_detection_ = frames;
  }
  // Runs the tracking step by itself and returns its confidence, which ProcessFrame does not hand
  // out. The tracker must have been seeded by an earlier frame if a face is to come back in `out`.
  static float TrackStep(OnlineFaceDetector* detector,
                         const SharedPtr<Image>& image,
                         ArrayList<Object>* out) {
    return detector->TrackStep(image, out);
  }
  // Waits until the posted background detection has run, so the next frame
  // sees its result.
  static void WaitForBackground(OnlineFaceDetector* detector) {
    // A test that reads the task's results without this wait would race with the worker's thread,
    // which writes them in Run.
    detector->background_worker_->WaitForIdle();
  }
  // Holds (true) or releases the worker's thread before it takes a posted
  // detection, so a post stays pending while frames go on.
  static void HoldBackground(OnlineFaceDetector* detector, bool hold) {
    // The worker exists from construction, so the hold can be set even before Initialize. Release
    // it before WaitForBackground if the result is wanted, because a held job does not run.
    BackgroundWorkerTestPeer::HoldPostedJob(
        detector->background_worker_.get(), hold);
  }
  // Replaces the background task (the worker must be idle).
  static void SetTask(OnlineFaceDetector* detector,
                      const SharedPtr<DetectFrameTask>& task) {
    // The worker is handed a pointer to the task when a detection is posted, and this assignment
    // gives up the detector's share in the old task. The exchange therefore belongs before the
    // first post.
    detector->detect_task_ = task;
  }
  // An extractor of job 0: no models, so it leaves every face as it is.
  static void SetEmptyExtractor(OnlineFaceDetector* detector) {
    // The front-end parameters ask for extraction, but the classifier tests load no recognition
    // model. This puts something callable in the slot, so that the per-face step can go through
    // its extraction part without changing the face.
    detector->extractor_ = MakeShared(new TemplateExtractor(
        RecognitionModelSet(), TemplateExtractorOptions()));
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using velmorra::testing::ClassifierModel;
using velmorra::testing::LayModelFile;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MemoryModelFileAccess;
using velmorra::testing::OneLeafFeature;
using velmorra::testing::SameBits;

// Pins the value of the record as it stands before any caller sets a field. Floats go through
// SameBits rather than EXPECT_EQ, so a default of -0.0f would not pass for 0.0f. A changed default
// has to be changed here too.
TEST(OnlineFaceDetectorParametersTest, RecordDefaults) {
  const OnlineFaceDetectorParameters p;
  EXPECT_EQ(p.detector_threads, 1);
  EXPECT_EQ(p.face_detection_job, 2);
  EXPECT_EQ(p.landmark_detection_job, 0);
  EXPECT_FALSE(p.use_detect_and_filter);
  EXPECT_TRUE(p.filter_flag);
  EXPECT_FALSE(p.classify_left_eye_open);
  EXPECT_FALSE(p.classify_right_eye_open);
  EXPECT_FALSE(p.classify_smiling);
  EXPECT_FALSE(p.estimate_pitch);
  const DetectionSearchParameters& s = p.search_parameters;
  EXPECT_EQ(s.search_range.min_level(), 0);
  EXPECT_EQ(s.search_range.levels_per_octave(), 4);
  EXPECT_TRUE(SameBits(s.min_relative_face_size, 0.0f));
  EXPECT_TRUE(SameBits(s.max_relative_face_size, 1.0f));
  EXPECT_TRUE(SameBits(s.search_confidence_threshold, 0.0f));
  EXPECT_TRUE(SameBits(s.detection_threshold, 0.0f));
  EXPECT_TRUE(SameBits(s.early_stop_confidence, 3.0f));
  EXPECT_EQ(s.early_stop_level_offset, 5);
  EXPECT_EQ(s.second_pass_level_spread, 1);
  EXPECT_EQ(s.second_pass_half_size, 8);
  EXPECT_FALSE(s.early_stop);
  EXPECT_FALSE(s.two_pass);
  EXPECT_TRUE(s.merge_detections);
  EXPECT_FALSE(s.compute_thumbnails);
  // This is the largest int32_t, so by default the number of faces has no practical cap. The
  // front-end values lower it to 1.
  EXPECT_EQ(s.max_faces, 2147483647);
  const DetectionOptions& o = p.detection_options;
  EXPECT_TRUE(SameBits(o.max_abs_yaw, 18.0f));
  EXPECT_TRUE(SameBits(o.min_landmark_confidence, 0.0f));
  EXPECT_FALSE(o.detect_landmarks);
  EXPECT_FALSE(o.landmarks_at_any_yaw);
  // Object tracking and visual tracking are separate switches, and both start off: a bool here and
  // mode 0 below. Their settings are filled in regardless, so turning a switch on starts from
  // these values.
  EXPECT_FALSE(p.object_tracking);
  EXPECT_TRUE(p.use_tracker_threshold);
  const VisualTrackingParameters& v = p.visual_tracking;
  EXPECT_EQ(v.mode, 0);
  EXPECT_EQ(v.detection_interval, 0);
  EXPECT_EQ(v.max_band_frames, 0);
  EXPECT_TRUE(SameBits(v.min_tracking_confidence, 0.75f));
  EXPECT_TRUE(SameBits(v.band_upper_confidence, 0.85f));
  const VisualTrackerParameters& t = v.tracker;
  EXPECT_TRUE(SameBits(t.keep_score, 0.75f));
  EXPECT_TRUE(SameBits(t.landmark_score, 0.9f));
  EXPECT_TRUE(t.associate);
  EXPECT_EQ(t.max_misses, 2);
  EXPECT_EQ(t.max_patch_size, 64);
  EXPECT_TRUE(SameBits(t.drop_score, 0.98f));
  EXPECT_TRUE(SameBits(t.add_score, 0.85f));
  EXPECT_TRUE(SameBits(t.initial_score, 0.9f));
  EXPECT_TRUE(SameBits(t.keep_own_score, 0.95f));
  EXPECT_TRUE(SameBits(t.carry_score, 0.8f));
  EXPECT_TRUE(t.refine_scales);
  EXPECT_EQ(p.extraction_job, 0);
  EXPECT_TRUE(SameBits(p.extractor_settings.yaw_tolerance, 5.99f));
  EXPECT_EQ(p.extractor_settings.use_reflection, 0);
  EXPECT_EQ(p.extractor_settings.compute_thumbnail, 0);
}

// Compares blocks of the record with the functions that make them, so the test pins which category
// number each block is built from rather than the numbers themselves. A new value inside one of
// those functions passes here unnoticed.
TEST(OnlineFaceDetectorParametersTest, TrackingDefaultsAreTheEngineBlocks) {
  const TrackingParameters t =
      OnlineFaceDetectorParameters().tracking_parameters;
  EXPECT_TRUE(SameBits(t.shot_boundary_threshold, 0.0f));
  EXPECT_TRUE(t.detect_shot_boundaries);
  EXPECT_FALSE(t.discard_finished_tracks);
  EXPECT_EQ(t.max_distributed_objects, 0);
  EXPECT_EQ(t.max_track_history, -1);
  // Spot values that tell the categories apart.
  const auto vi = TrackingParameters::VisualInstanceDefaults(0);
  EXPECT_TRUE(SameBits(t.visual_instances.max_abs_yaw, vi.max_abs_yaw));
  EXPECT_TRUE(SameBits(t.visual_instances.min_level, vi.min_level));
  const auto c = TrackingParameters::ConfigurationDefaults(0);
  EXPECT_EQ(t.configuration.on_line, c.on_line);
  EXPECT_EQ(t.configuration.max_frame_gap, c.max_frame_gap);
  EXPECT_EQ(t.configuration.min_track_length, c.min_track_length);
  const auto m = TrackingParameters::MotionDefaults(0);
  EXPECT_TRUE(SameBits(t.motion.confidence_offset, m.confidence_offset));
  EXPECT_TRUE(
      SameBits(t.motion.min_detection_confidence, m.min_detection_confidence));
  EXPECT_TRUE(SameBits(t.motion.position_decay, m.position_decay));
  EXPECT_EQ(t.motion.max_missed_frames, m.max_missed_frames);
  // Smoothing has no category function to compare with, so its off state and zero kernel radius
  // are checked directly.
  EXPECT_TRUE(t.smoothing.disabled);
  EXPECT_EQ(t.smoothing.position_kernel.radius, 0);
  // Merging takes category 2 where the blocks above take 0. Building it from 0 as well would be an
  // easy slip, and this is where it would show if the two categories differ in these fields.
  const auto g = TrackingParameters::MergeDefaults(2);
  EXPECT_EQ(t.merging.disabled, g.disabled);
  EXPECT_EQ(t.merging.max_frame_gap, g.max_frame_gap);
  EXPECT_TRUE(SameBits(t.merging.max_center_distance, g.max_center_distance));
}

// The starting point of nearly all the tests, which then change a field or two. As the cases below
// rely on, it has DetectAndFilter, landmarks and extraction on, object tracking off, and no
// distributed objects.
OnlineFaceDetectorParameters FrontEndParameters() {
  return velmorra::testing::FaceUnlockDetectorParameters();
}

// The values set here differ from the record's defaults, for example 0.25 against 0.0 for the
// landmark confidence and 17 against -1 for the history, so a setting that was not copied shows up
// as its default.
TEST(OnlineFaceDetectorApplyParametersTest, CopiesTheSettings) {
  OnlineFaceDetector detector;
  OnlineFaceDetectorParameters p = FrontEndParameters();
  p.detection_options.min_landmark_confidence = 0.25f;
  p.search_parameters.min_relative_face_size = 0.125f;
  p.tracking_parameters.max_track_history = 17;
  // Set to true on purpose: the tracker's own copy is expected to read false below, so this field
  // does not pass straight through as the history length does.
  p.tracking_parameters.motion.perform_orientation_tracking = true;
  // There is no tracker before the parameters are applied; ApplyParameters is what creates it.
  EXPECT_TRUE(detector.tracker().is_null());
  ASSERT_EQ(detector.ApplyParameters(p), kNoError);
  // A tracker is built from the tracking parameters even with tracking off.
  ASSERT_FALSE(detector.tracker().is_null());
  EXPECT_EQ(detector.tracker()->parameters().max_track_history, 17);
  EXPECT_FALSE(
      detector.tracker()->parameters().motion.perform_orientation_tracking);
  EXPECT_EQ(detector.frame_number(), 0);
  EXPECT_EQ(detector.search_parameters().search_range.min_level(), 4);
  // Object tracking is off here, so the search keeps its own threshold and does not take the one
  // worked out from the tracker's motion settings.
  EXPECT_TRUE(SameBits(detector.search_parameters().detection_threshold, 0.0f));
  EXPECT_TRUE(
      SameBits(detector.search_parameters().min_relative_face_size, 0.125f));
  EXPECT_TRUE(detector.search_parameters().early_stop);
  EXPECT_EQ(detector.search_parameters().max_faces, 1);
  EXPECT_TRUE(detector.detection_options().detect_landmarks);
  EXPECT_TRUE(
      SameBits(detector.detection_options().min_landmark_confidence, 0.25f));
}

// Each case breaks one rule. Since the front-end values have several features on that need
// landmarks, a case first turns off the other ones; otherwise the status would come from a
// different rule and the one named would go untested.
TEST(OnlineFaceDetectorApplyParametersTest, RefusedCombinations) {
  using Change = void (*)(OnlineFaceDetectorParameters*);
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be a
  // constant array.
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"DetectAndFilter without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         // Extraction without landmarks is refused by itself, so it is turned off to leave
         // DetectAndFilter as the sole cause.
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
       }},
      {"extraction without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         // The reverse of the case above: DetectAndFilter is off and the front-end extraction job
         // stays on, which leaves extraction as the cause.
         p->use_detect_and_filter = false;
         p->detection_options.detect_landmarks = false;
       }},
      {"tracking with extraction but no distributed objects",
       [](OnlineFaceDetectorParameters* p) { p->object_tracking = true; }},
      {"tracking with distributed objects but no extraction",
       [](OnlineFaceDetectorParameters* p) {
         // With tracking on, extraction and distributed objects go together or not at all.
         // Extraction with 0 objects and no extraction with 3 are refused; extraction with 1
         // object and no extraction with 0 are among the accepted cases of the next test.
         p->object_tracking = true;
         p->extraction_job = 0;
         p->tracking_parameters.max_distributed_objects = 3;
       }},
      {"left eye classifier without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         // Both other users of landmarks go off first, so the refusal can come from the eye
         // classifier alone. The next two cases do the same for their flags.
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
         p->classify_left_eye_open = true;
       }},
      {"right eye classifier without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
         p->classify_right_eye_open = true;
       }},
      {"smile classifier without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
         p->classify_smiling = true;
       }},
      {"extraction job 6 without landmarks at any yaw",
       [](OnlineFaceDetectorParameters* p) { p->extraction_job = 6; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFaceDetectorParameters p = FrontEndParameters();
    c.change(&p);
    // A fresh detector for each case, so that no setting from an earlier case can decide this one.
    OnlineFaceDetector detector;
    EXPECT_EQ(detector.ApplyParameters(p), kUnsupportedUse);
  }
}

// The other side of the refusals: combinations that lie close to a refused one and must pass. A
// rule written too widely fails here, a rule written too narrowly fails in the test above.
TEST(OnlineFaceDetectorApplyParametersTest, AcceptedNeighbours) {
  using Change = void (*)(OnlineFaceDetectorParameters*);
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"front end", [](OnlineFaceDetectorParameters*) {}},
      {"Detect without landmarks or extraction",
       [](OnlineFaceDetectorParameters* p) {
         // The three changes belong together. Dropping landmarks while either DetectAndFilter or
         // extraction stayed on would be refused.
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
       }},
      {"pitch without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
         // Pitch estimation is accepted without landmarks, unlike the eye and smile flags,
         // although it too runs classifiers. A rule that lumped all four flags together would fail
         // on this case.
         p->estimate_pitch = true;
       }},
      {"extraction job 6 with landmarks at any yaw",
       [](OnlineFaceDetectorParameters* p) {
         // Job 6 alone is refused; it is the landmarks at any yaw that make it acceptable.
         p->extraction_job = 6;
         p->detection_options.landmarks_at_any_yaw = true;
       }},
      {"all classifiers with landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->classify_left_eye_open = true;
         p->classify_right_eye_open = true;
         p->classify_smiling = true;
         p->estimate_pitch = true;
       }},
      {"object tracking with extraction and distributed objects",
       [](OnlineFaceDetectorParameters* p) {
         // One distributed object is enough to satisfy the pairing with the extraction job that
         // the front-end values keep on.
         p->object_tracking = true;
         p->tracking_parameters.max_distributed_objects = 1;
       }},
      {"object tracking without extraction or distributed objects",
       [](OnlineFaceDetectorParameters* p) {
         p->object_tracking = true;
         p->extraction_job = 0;
       }},
      {"visual tracking",
       [](OnlineFaceDetectorParameters* p) { p->visual_tracking.mode = 1; }},
      {"visual and object tracking",
       [](OnlineFaceDetectorParameters* p) {
         p->visual_tracking.mode = 1;
         p->object_tracking = true;
         p->extraction_job = 0;
       }},
      {"visual tracking settings with the switch off",
       [](OnlineFaceDetectorParameters* p) {
         // The mode stays 0, so these settings have no effect to validate, and they are accepted
         // rather than refused as being set without their switch.
         p->visual_tracking.detection_interval = 5;
         p->visual_tracking.max_band_frames = 3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFaceDetectorParameters p = FrontEndParameters();
    c.change(&p);
    OnlineFaceDetector detector;
    EXPECT_EQ(detector.ApplyParameters(p), kNoError);
  }
}

// The search threshold is replaced only when object tracking is on and use_tracker_threshold is
// set. The rows leave out one condition at a time, and in those the search's own 0.375 must
// survive.
TEST(OnlineFaceDetectorApplyParametersTest, TrackingTakesTheTrackersThreshold) {
  const struct {
    const char* name;
    bool tracking;
    bool use_tracker_threshold;
    bool adjusted;
  } cases[] = {
      {"tracking, tracker threshold", true, true, true},
      {"tracking, own threshold", true, false, false},
      {"no tracking", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFaceDetectorParameters p = FrontEndParameters();
    // Tracking with an extraction job would need distributed objects, and ApplyParameters would
    // refuse the record before the threshold could be looked at.
    p.extraction_job = 0;
    p.search_parameters.detection_threshold = 0.375f;
    p.tracking_parameters.motion.min_detection_confidence = 2.5f;
    p.tracking_parameters.motion.confidence_offset = 0.75f;
    p.object_tracking = c.tracking;
    p.use_tracker_threshold = c.use_tracker_threshold;
    OnlineFaceDetector detector;
    ASSERT_EQ(detector.ApplyParameters(p), kNoError);
    // The tracker's threshold is its minimum confidence less its offset: 2.5 - 0.75 = 1.75. These
    // numbers are exact in binary, so comparing bits is fair, and 1.75 cannot be mistaken for the
    // 0.375 the search started with.
    EXPECT_TRUE(SameBits(detector.search_parameters().detection_threshold,
                         c.adjusted ? 2.5f - 0.75f : 0.375f));
  }
}

// A 96 x 96 grey face of smooth values with some texture.
SharedPtr<Image> FaceImage() {
  // Sine and cosine lie between -1 and 1, so the bracket below stays within 0 and 1 and the pixels
  // within 0 and 250. At row 0, column 0 it is 0.5 + 0 + 0.25, which gives 187.5.
  Matrix<float> m(Rect{0, 0, 96, 96});
  for (int32_t r = 0; r < 96; ++r) {
    for (int32_t c = 0; c < 96; ++c) {
      m(r, c) = 250.0f * (0.5f + 0.25f * std::sin(0.37f * c) +
                          0.25f * std::cos(0.23f * r + 0.11f * c));
    }
  }
  return Image::CreateGrayFromMatrix(m);
}

DetectedObject Landmark(int32_t category, float x, float y) {
  DetectedObject landmark;
  landmark.category = category;
  landmark.x = x;
  landmark.y = y;
  landmark.scale_factor = 1.0f;
  return landmark;
}

// Eyes at (40, 44) and (56, 48): the classifiers' landmarks.
Object FrontalFace() {
  // Builds the face as a detection step would have left it, with the landmarks filed under the
  // frontal yaw sector. The right eye lies 4 pixels lower than the left over 16 pixels across, so
  // the eye line is tilted rather than level.
  Object face;
  face.detection.x = 47.0f;
  face.detection.y = 45.0f;
  face.detection.scale_factor = 1.0f;
  face.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
      Landmark(proto::LEFT_EYE, 40.0f, 44.0f));
  face.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
      Landmark(proto::RIGHT_EYE, 56.0f, 48.0f));
  face.landmarks_by_yaw_sector[kFrontalYawSector].PushBack(
      Landmark(proto::NOSE_BASE, 48.0f, 60.0f));
  return face;
}

// Job j's one-leaf tree: the raw score is (offset + 0) + code x step.
struct LeafOfJob {
  // The value that is multiplied by `step`. It goes into both the model file and the expected
  // score, so the two cannot drift apart.
  uint32_t code;
  float offset;
  float step;
};
// Worked out, the raw scores of jobs 0 to 6 are -0.25, 0, 1.25, 0.375, 1.25, -0.75 and -0.5. They
// are small multiples of 1/8, so the float sums are exact. Jobs 2 and 4 share 1.25; swapping those
// two scores would not be noticed by a comparison of raw values.
constexpr LeafOfJob kLeaves[kNumClassificationJobs] = {
    {3, -1.0f, 0.25f}, {5, -2.5f, 0.5f},  {1, 0.5f, 0.75f}, {7, -0.5f, 0.125f},
    {2, 0.25f, 0.5f},  {9, -3.0f, 0.25f}, {4, 1.5f, -0.5f}};

float RawScoreOfJob(int32_t job) {
  const LeafOfJob& leaf = kLeaves[job];
  // Adds in the order given above the struct, since the result is compared bit for bit with the
  // classifier's own sum. For job 3 that is (-0.5 + 0) + 7 x 0.125 = 0.375.
  return (leaf.offset + 0.0f) + static_cast<float>(leaf.code) * leaf.step;
}

// The classification models of jobs 0 to 6 in an in-memory models
// directory, each scoring its own known sum.
class ClassifierModelsTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the files are added after the manager already
  // exists. This works because the manager looks a model up when a test asks for it.
  ClassifierModelsTest() {
    for (int32_t job = 0; job < kNumClassificationJobs; ++job) AddModel(job);
  }

  // Stores the model under the path the manager will ask for, made from the job's group and name.
  // Taking both from the manager's own functions keeps the fixture free of a second copy of the
  // naming rule.
  void AddModel(int32_t job) {
    const std::string name = ClassificationModelManager::JobToModelName(job);
    const LeafOfJob& leaf = kLeaves[job];
    access_.AddFile(
        access_.ModelPath4("classification",
                           ClassificationModelManager::ModelGroupOfJob(job),
                           name),
        LayModelFile(
            ClassifierModel(
                name, {OneLeafFeature(10, leaf.code, leaf.offset, leaf.step)}))
            .bytes);
  }

  // A detector with the flags of `p` and their classifiers loaded.
  void Prepare(const OnlineFaceDetectorParameters& p,
               OnlineFaceDetector* detector) {
    // The parameters are applied first, then the classifiers are loaded one job at a time, as no
    // Initialize call does it here. The method returns void because the ASSERT macros leave it
    // with a plain return.
    ASSERT_EQ(detector->ApplyParameters(p), kNoError);
    // The index is the job number: 0 for the left eye, 1 for the right eye, 2 for the smile.
    // Reordering this list would load the wrong classifier for a flag.
    const bool single[] = {p.classify_left_eye_open, p.classify_right_eye_open,
                           p.classify_smiling};
    for (int32_t job = 0; job < 3; ++job) {
      if (single[job]) {
        ASSERT_EQ(detector->LoadClassifier(job, &manager_), kNoError);
      }
    }
    if (p.estimate_pitch) {
      // Pitch needs a group of classifiers and not one: group 1 holds jobs 3 to 6, as the pitch
      // test below confirms from the scores it finds.
      for (int32_t job : ClassificationModelManager::JobsOfModelGroup(1)) {
        ASSERT_EQ(detector->LoadClassifier(job, &manager_), kNoError);
      }
    }
    OnlineFaceDetectorTestPeer::SetEmptyExtractor(detector);
  }

  // Turns the job's known raw score into a probability with the model's own histogram. The tests
  // thereby check that the right score reached the right job, not the arithmetic of the histogram,
  // which both sides share.
  float ProbabilityOfJob(int32_t job) {
    const ClassificationModel* model = nullptr;
    EXPECT_EQ(manager_.GetModel(job, &model), kNoError);
    // Starts from the unscored value, so a lookup that fails leaves a recognizable result next to
    // the reported failure.
    float probability = kUnscoredProbability;
    EXPECT_TRUE(Classifier(*model).HistogramProbability(RawScoreOfJob(job),
                                                        &probability));
    return probability;
  }

  // The manager below keeps a pointer to this object, so it has to be declared first: members are
  // constructed in this order and destroyed in the reverse one.
  MemoryModelFileAccess access_{"models"};
  ClassificationModelManager manager_{&access_};
};

// Loads one job from the middle of the range, so that a slot index that is off by one in either
// direction would fill a neighbour and be seen.
TEST_F(ClassifierModelsTest, LoadClassifierFillsTheJobsSlotOnly) {
  OnlineFaceDetector detector;
  for (int32_t job = 0; job < kNumClassificationJobs; ++job) {
    EXPECT_TRUE(detector.classifier(job).is_null());
  }
  ASSERT_EQ(detector.LoadClassifier(4, &manager_), kNoError);
  for (int32_t job = 0; job < kNumClassificationJobs; ++job) {
    SCOPED_TRACE(job);
    EXPECT_EQ(detector.classifier(job).is_null(), job != 4);
  }
  // A filled slot is not enough; the name shows that it holds the model belonging to job 4.
  EXPECT_EQ(detector.classifier(4)->model().name(),
            "is_pitched_above_n0.5-y0.1-wmd");
}

// The models directory is empty here, so the lookup fails. The status is passed on to the caller
// and the slot stays null instead of holding a half-made classifier.
TEST(OnlineFaceDetectorLoadClassifierTest, AMissingModelFillsNoSlot) {
  MemoryModelFileAccess access("models");
  ClassificationModelManager manager(&access);
  OnlineFaceDetector detector;
  // The capture has to exist before the call whose log lines it is to collect.
  LogCapture log;
  EXPECT_EQ(detector.LoadClassifier(2, &manager), kFileNotFound);
  EXPECT_TRUE(detector.classifier(2).is_null());
  // The manager's lines; Initialize adds its own.
  EXPECT_THAT(log.texts().back(),
              MatchesRegex(LogLinePattern("classification_model_manager.cc",
                                          "file not found")));
}

// A pointer to member lets one loop body set a different flag for each row. Each case gets its own
// detector, so a classifier loaded for one flag cannot add a score to the next.
TEST_F(ClassifierModelsTest, EachSingleFlagWritesOnlyItsJobsProbability) {
  using Flag = bool OnlineFaceDetectorParameters::*;
  const struct {
    Flag flag;
    int32_t job;
  } cases[] = {{&OnlineFaceDetectorParameters::classify_left_eye_open, 0},
               {&OnlineFaceDetectorParameters::classify_right_eye_open, 1},
               {&OnlineFaceDetectorParameters::classify_smiling, 2}};
  const SharedPtr<Image> image = FaceImage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    OnlineFaceDetectorParameters p = FrontEndParameters();
    p.*(c.flag) = true;
    OnlineFaceDetector detector;
    Prepare(p, &detector);
    Object face = FrontalFace();
    ASSERT_EQ(OnlineFaceDetectorTestPeer::AnalyseFace(detector, image, &face),
              kNoError);
    // The size rules out scores of other jobs, and the count below makes sure the single entry has
    // the right key before at() reads it.
    ASSERT_EQ(face.classification_scores.size(), 1u);
    ASSERT_EQ(face.classification_scores.count(c.job), 1u);
    // The eye and smile jobs store the probability from the histogram. The pitch jobs store the
    // raw score, as the next test shows, so the two kinds in the same map are not on one scale.
    EXPECT_TRUE(SameBits(face.classification_scores.at(c.job),
                         ProbabilityOfJob(c.job)));
    // Pitch estimation is off, so the face's pitch stays at zero even though a classifier ran.
    EXPECT_TRUE(SameBits(face.detection.pitch(), 0.0f));
  }
}

// Covers the two results of the pitch flag: the scores of its four classifiers, kept on the face,
// and the angle worked out from them.
TEST_F(ClassifierModelsTest, PitchWritesTheFourRawScoresAndThePitch) {
  OnlineFaceDetectorParameters p = FrontEndParameters();
  p.estimate_pitch = true;
  OnlineFaceDetector detector;
  Prepare(p, &detector);
  Object face = FrontalFace();
  ASSERT_EQ(
      OnlineFaceDetectorTestPeer::AnalyseFace(detector, FaceImage(), &face),
      kNoError);
  std::vector<int32_t> jobs;
  for (const auto& score : face.classification_scores) {
    jobs.push_back(score.first);
    EXPECT_TRUE(SameBits(score.second, RawScoreOfJob(score.first)))
        << score.first;
  }
  // The exact list depends on the map giving its keys in ascending order, and it also shows that
  // jobs 0 to 2 did not run.
  EXPECT_THAT(jobs, ElementsAre(3, 4, 5, 6));
  // A second face receives the same raw scores by hand and goes through the estimating function
  // directly. The comparison then checks that the detector feeds that function properly, without
  // repeating its formula here.
  Object expected = FrontalFace();
  for (int32_t job = 3; job <= 6; ++job) {
    expected.classification_scores[job] = RawScoreOfJob(job);
  }
  ASSERT_EQ(EstimatePitchFromClassifiers(&expected), kNoError);
  EXPECT_TRUE(SameBits(face.detection.pitch(), expected.detection.pitch()));
  // Without this check the comparison above would also pass if both sides had been left at zero.
  EXPECT_FALSE(SameBits(face.detection.pitch(), 0.0f));
}

// The flags must not disturb one another: with all of them on, the map holds 3 probabilities and 4
// raw scores, 7 entries. With none on, the face comes back without scores and with its pitch at
// zero.
TEST_F(ClassifierModelsTest, EveryFlagTogetherAndNone) {
  OnlineFaceDetectorParameters all = FrontEndParameters();
  all.classify_left_eye_open = true;
  all.classify_right_eye_open = true;
  all.classify_smiling = true;
  all.estimate_pitch = true;
  OnlineFaceDetector detector;
  Prepare(all, &detector);
  Object face = FrontalFace();
  ASSERT_EQ(
      OnlineFaceDetectorTestPeer::AnalyseFace(detector, FaceImage(), &face),
      kNoError);
  ASSERT_EQ(face.classification_scores.size(), 7u);
  for (int32_t job = 0; job < 3; ++job) {
    EXPECT_TRUE(
        SameBits(face.classification_scores.at(job), ProbabilityOfJob(job)));
  }
  for (int32_t job = 3; job < 7; ++job) {
    EXPECT_TRUE(
        SameBits(face.classification_scores.at(job), RawScoreOfJob(job)));
  }

  // The same path without classifiers. The front-end parameters still ask for extraction, which
  // the empty extractor set by Prepare takes care of.
  OnlineFaceDetector plain;
  Prepare(FrontEndParameters(), &plain);
  Object untouched = FrontalFace();
  ASSERT_EQ(
      OnlineFaceDetectorTestPeer::AnalyseFace(plain, FaceImage(), &untouched),
      kNoError);
  EXPECT_THAT(untouched.classification_scores, IsEmpty());
  EXPECT_TRUE(SameBits(untouched.detection.pitch(), 0.0f));
}

// With object tracking off a tracker exists but the track calls are refused. They must not touch
// the caller's array either, so that a caller can keep what it had.
TEST(OnlineFaceDetectorTrackTest, TrackQueriesAreRefusedAndLeaveOut) {
  OnlineFaceDetector detector;
  ASSERT_EQ(detector.ApplyParameters(FrontEndParameters()), kNoError);
  // The size 7 is a mark and the data pointer is null, so the elements must not be read. An array
  // that still has size 7 afterwards was not replaced.
  SharedArray<TrackRecord> out(nullptr, 7, SharedPtr<void>());
  EXPECT_EQ(detector.FinishAllTracks(), kUnsupportedUse);
  EXPECT_EQ(detector.GetActiveTracks(&out), kUnsupportedUse);
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(detector.TakeFinishedTracks(&out), kUnsupportedUse);
  EXPECT_EQ(out.size(), 7u);
  // Through the base as well.
  FaceDetector& base = detector;
  EXPECT_EQ(base.GetActiveTracks(&out), kUnsupportedUse);
  EXPECT_EQ(out.size(), 7u);
}

// Describes the state between construction and Initialize. The worker is created but has no
// running thread, which appears once frames are processed with visual tracking on, and the task is
// present but empty.
TEST(OnlineFaceDetectorTest, ConstructionBuildsAStoppedWorkerAndAnIdleTask) {
  OnlineFaceDetector detector;
  ASSERT_FALSE(detector.background_worker().is_null());
  EXPECT_FALSE(detector.background_worker()->running());
  EXPECT_EQ(detector.background_worker()->job(), nullptr);
  ASSERT_FALSE(detector.detect_task().is_null());
  EXPECT_FALSE(detector.detect_task()->done());
  EXPECT_TRUE(detector.detect_task()->image().is_null());
  EXPECT_TRUE(detector.detect_task()->results().empty());
  EXPECT_TRUE(detector.extractor().is_null());
  ASSERT_FALSE(detector.visual_tracker().is_null());
  // These are the record's default tracker settings. Initialize later builds the visual tracker
  // anew from the caller's parameters.
  EXPECT_EQ(detector.visual_tracker()->parameters().max_patch_size, 64);
  EXPECT_TRUE(
      SameBits(detector.visual_tracker()->parameters().keep_score, 0.75f));
  EXPECT_EQ(detector.frame_number(), 0);
  EXPECT_TRUE(SameBits(detector.detection_options().max_abs_yaw, 18.0f));
  EXPECT_EQ(detector.search_parameters().max_faces, 2147483647);
}

TEST(OnlineFaceDetectorTest, TaskClearDropsImageFlagAndResults) {
  OnlineFaceDetector detector;
  DetectFrameTask& task = *detector.detect_task();
  task.set_image(FaceImage());
  task.set_done(true);
  ArrayList<Object> results = task.results();
  results.PushBack(Object());
  task.Clear();
  EXPECT_TRUE(task.image().is_null());
  EXPECT_FALSE(task.done());
  EXPECT_TRUE(task.results().empty());
}

constexpr const char* kJob8Model =
    velmorra::testing::kFaceUnlockRecognitionModel;

// A face-unlock models directory (the detector fixture's jobs 8 and 15, the
// job-8 recognition model) and the three managers over it. What a test
// leaves out is missing from the directory.
struct ModelsOmitted {
  // The order of the three fields matters: a later test fills them by position, as in {false,
  // true, false} for a missing landmark model.
  bool face_model = false;
  bool landmark_model = false;
  bool recognition_model = false;
};

class FaceUnlockModels {
 public:
  // Writes a full set and then takes files away, so the directory with an omission differs from
  // the good one in exactly that file. The managers already exist at this point but look at the
  // directory later, when a detector is initialized.
  explicit FaceUnlockModels(ModelsOmitted omitted = {}) {
    const std::vector<std::string> paths =
        velmorra::testing::WriteFaceUnlockModels(dir_.path());
    // Job 8's three models and its pose model, then job 15's models.
    if (omitted.face_model) std::remove(paths[0].c_str());
    // Entries 0 to 3 of the list belong to job 8, so 4 is the first file of job 15. A change in
    // the order in which the writer lists its files would make this remove the wrong one.
    if (omitted.landmark_model) std::remove(paths[4].c_str());
    if (!omitted.recognition_model) {
      velmorra::testing::WriteFaceUnlockRecognitionModel(dir_.path());
    }
  }

  Status Initialize(const OnlineFaceDetectorParameters& p,
                    OnlineFaceDetector* detector) {
    return detector->Initialize(p, &detection_, &classification_,
                                &recognition_);
  }

  RecognitionModelManager& recognition() { return recognition_; }
  DetectionModelManager& detection() { return detection_; }

 private:
  // Each of these members leans on the one above: the access reads the directory's path and the
  // managers point to the access. Keep this order, which also makes the directory the last to be
  // destroyed.
  velmorra::testing::TempDir dir_;
  ModelFileAccess access_{dir_.path()};
  DetectionModelManager detection_{&access_};
  ClassificationModelManager classification_{&access_};
  RecognitionModelManager recognition_{&access_};
};

// Without the nose disc the face is still found, but it lacks a landmark that extraction needs,
// which gives the tests a detected face without templates.
SharedPtr<Image> FixtureFrame(bool nose = true) {
  velmorra::testing::FixtureImageOptions options;
  options.nose_disc = nose;
  return Image::CreateGrayFromMatrix(
      ByteToFloatMatrix(velmorra::testing::FaceUnlockFixtureImage(options)));
}

// A single grey has no edges, so nothing is detected in it. The visual-tracking tests also use it
// at the fixture's size as a frame in which the tracked face is lost.
SharedPtr<Image> UniformFrame(int32_t width, int32_t height) {
  Matrix<float> m(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) m(r, c) = 128.0f;
  }
  return Image::CreateGrayFromMatrix(m);
}

// Copies into a vector because EXPECT_EQ can compare vectors element by element and print the
// contents when they differ.
std::vector<uint8_t> Bytes(const SharedArray<uint8_t>& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Floats are compared by their bits, so a difference in rounding is a failure. Tracked objects are
// passed here too; what they hold beyond a detection, such as the track id, is not looked at.
void ExpectSameDetection(const DetectedObject& expected,
                         const DetectedObject& actual) {
  EXPECT_EQ(actual.category, expected.category);
  EXPECT_TRUE(SameBits(expected.x, actual.x));
  EXPECT_TRUE(SameBits(expected.y, actual.y));
  EXPECT_TRUE(SameBits(expected.confidence, actual.confidence));
  EXPECT_TRUE(SameBits(expected.log_likelihood, actual.log_likelihood));
  EXPECT_TRUE(SameBits(expected.scale_factor, actual.scale_factor));
  EXPECT_TRUE(SameBits(expected.yaw(), actual.yaw()));
  EXPECT_TRUE(SameBits(expected.pitch(), actual.pitch()));
  EXPECT_TRUE(SameBits(expected.roll(), actual.roll()));
  EXPECT_EQ(actual.classification_window_width,
            expected.classification_window_width);
  EXPECT_EQ(actual.classification_window_height,
            expected.classification_window_height);
  EXPECT_EQ(actual.model_name, expected.model_name);
}

// Detections, landmarks, templates and scores, bit for bit.
void ExpectSameFaces(const ArrayList<Object>& expected,
                     const ArrayList<Object>& actual) {
  // The sizes are asserted before the loops so that no element is read past the end of the shorter
  // list. The track data of a face is not part of this comparison.
  ASSERT_EQ(actual.size(), expected.size());
  for (int32_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    const Object& want = expected[i];
    const Object& got = actual[i];
    ExpectSameDetection(want.detection, got.detection);
    EXPECT_EQ(got.primary_landmark_yaw_sector,
              want.primary_landmark_yaw_sector);
    for (int32_t sector = 0; sector < kNumYawSectors; ++sector) {
      const ArrayList<DetectedObject>& a = want.landmarks_by_yaw_sector[sector];
      const ArrayList<DetectedObject>& b = got.landmarks_by_yaw_sector[sector];
      ASSERT_EQ(b.size(), a.size()) << sector;
      for (int32_t k = 0; k < a.size(); ++k) ExpectSameDetection(a[k], b[k]);
    }
    EXPECT_EQ(got.template_job, want.template_job);
    ASSERT_EQ(got.templates.size(), want.templates.size());
    for (int32_t t = 0; t < got.templates.size(); ++t) {
      const RecognitionTemplate& a = want.templates[t];
      const RecognitionTemplate& b = got.templates[t];
      EXPECT_EQ(b.model_name, a.model_name);
      EXPECT_EQ(b.is_reflected, a.is_reflected);
      EXPECT_EQ(b.argument, a.argument);
      ASSERT_EQ(b.precodes.size(), a.precodes.size());
      // A precode is stored in stages, each with an ordering and a magnitude array. Both are
      // compared, as one could agree while the other differs.
      for (uint64_t stage = 0; stage < a.precodes.size(); ++stage) {
        EXPECT_EQ(Bytes(b.precodes[stage].ordering),
                  Bytes(a.precodes[stage].ordering));
        EXPECT_EQ(Bytes(b.precodes[stage].magnitude),
                  Bytes(a.precodes[stage].magnitude));
      }
    }
    // Equal sizes, together with the loop below finding each expected key, mean the two maps have
    // the same keys.
    EXPECT_EQ(got.classification_scores.size(),
              want.classification_scores.size());
    for (const auto& score : want.classification_scores) {
      ASSERT_EQ(got.classification_scores.count(score.first), 1u);
      EXPECT_TRUE(
          SameBits(score.second, got.classification_scores.at(score.first)));
    }
  }
}

// What the detector's own two calls give: DetectAndFilter with the
// front-end values, one face, flag false, then ExtractObject.
ArrayList<Object> DetectDirectly(FaceUnlockModels* models,
                                 const SharedPtr<Image>& image,
                                 int32_t threads) {
  // The reference is built without the online detector, from a Detector and an extractor made on
  // the same model managers. Agreement therefore shows that the online detector adds nothing of
  // its own to the result.
  const OnlineFaceDetectorParameters p = FrontEndParameters();
  DetectionModelList faces;
  DetectionModelList landmarks;
  // Job 8 supplies the face models and job 15 the landmark models, the same two jobs that the
  // fixture directory is written with.
  EXPECT_EQ(models->detection().Initialize(8, &faces), kNoError);
  EXPECT_EQ(models->detection().Initialize(15, &landmarks), kNoError);
  Detector detector(faces, landmarks, threads);
  RecognitionModelSet set;
  EXPECT_EQ(models->recognition().GetModelsForJob(8, &set), kNoError);
  const TemplateExtractor extractor(set, p.extractor_settings);
  ArrayList<Object> out;
  EXPECT_EQ(detector.DetectAndFilter(image, p.search_parameters,
                                     p.detection_options, &out, 1, false),
            kNoError);
  // Extraction runs on what is left after filtering and writes into the faces in place, hence the
  // reference to a non-const face.
  for (Object& face : out) {
    EXPECT_EQ(extractor.ExtractObject(image, face), kNoError);
  }
  return out;
}

class FaceUnlockDetectorTest : public ::testing::Test {
 protected:
  // SetUp is used instead of a constructor because the fatal ASSERT macros cannot be used in one.
  // When this one fails, the test body is not run.
  void SetUp() override {
    ASSERT_EQ(models_.Initialize(FrontEndParameters(), &detector_), kNoError);
  }

  FaceUnlockModels models_;
  OnlineFaceDetector detector_;
};

// Takes the rules of ApplyParameters through Initialize and then looks at what a refused detector
// does: later frames are refused as well, the frame count stays 0 and the caller's lists are left
// alone.
TEST(OnlineFaceDetectorInitializeTest, FrontEndParametersAndRefusals) {
  using Change = void (*)(OnlineFaceDetectorParameters*);
  const struct {
    const char* name;
    Change change;
    Status status;
  } cases[] = {
      {"front end", [](OnlineFaceDetectorParameters*) {}, kNoError},
      {"DetectAndFilter without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
       },
       kUnsupportedUse},
      {"extraction without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->detection_options.detect_landmarks = false;
       },
       kUnsupportedUse},
      {"tracking with one of extraction and distributed objects",
       [](OnlineFaceDetectorParameters* p) { p->object_tracking = true; },
       kUnsupportedUse},
      {"classifier without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
         p->classify_smiling = true;
       },
       kUnsupportedUse},
      {"extraction job 6 without landmarks at any yaw",
       [](OnlineFaceDetectorParameters* p) { p->extraction_job = 6; },
       kUnsupportedUse},
      {"object tracking with distributed objects",
       [](OnlineFaceDetectorParameters* p) {
         p->object_tracking = true;
         p->tracking_parameters.max_distributed_objects = 1;
       },
       kNoError},
      {"visual tracking",
       [](OnlineFaceDetectorParameters* p) { p->visual_tracking.mode = 1; },
       kNoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceUnlockModels models;
    OnlineFaceDetector detector;
    OnlineFaceDetectorParameters p = FrontEndParameters();
    c.change(&p);
    // Created after the models and the detector, so the lines it collects start with Initialize.
    LogCapture log;
    ASSERT_EQ(models.Initialize(p, &detector), c.status);
    SharedArray<Object> out;
    const Status frame = detector.ProcessFrame(FixtureFrame(), &out);
    if (c.status == kNoError) {
      // An accepted record leaves no log line, neither from Initialize nor from the frame that
      // follows.
      EXPECT_THAT(log.texts(), IsEmpty());
      EXPECT_EQ(frame, kNoError);
      EXPECT_EQ(detector.frame_number(), 1);
    } else {
      // The log is read after both Initialize and ProcessFrame, so the two calls together may
      // write one line. A refused frame that logged for itself would add a second one and fail
      // here.
      EXPECT_THAT(log.texts(),
                  ElementsAre(MatchesRegex(LogLinePattern(
                      "online_face_detector.cc", "unsupported use"))));
      EXPECT_EQ(frame, kUnsupportedUse);
      EXPECT_EQ(out.size(), 0u);
      EXPECT_EQ(detector.frame_number(), 0);
      ArrayList<Object> list;
      // The list starts with one element so that a refused DetectFrame that cleared it, or added
      // to it, would be noticed.
      list.PushBack(Object());
      EXPECT_EQ(detector.DetectFrame(FixtureFrame(), &list), kUnsupportedUse);
      EXPECT_EQ(list.size(), 1);
    }
  }
}

// Leaves out one model at a time and expects the file error to come through Initialize unchanged.
// For the classifier row nothing is omitted, because the fixture directory contains no
// classification models to begin with.
TEST(OnlineFaceDetectorInitializeTest, AMissingModelFileIsReturned) {
  const struct {
    const char* name;
    ModelsOmitted omitted;
    bool classifier;
  } cases[] = {
      {"face model", {true, false, false}, false},
      {"landmark model", {false, true, false}, false},
      {"recognition model", {false, false, true}, false},
      {"classification model", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceUnlockModels models(c.omitted);
    OnlineFaceDetector detector;
    OnlineFaceDetectorParameters p = FrontEndParameters();
    p.classify_smiling = c.classifier;
    LogCapture log;
    EXPECT_EQ(models.Initialize(p, &detector), kFileNotFound);
    // The managers' lines, then one line of the detector's own.
    const std::vector<std::string> texts = log.texts();
    // At least two lines are needed: one or more from the manager that missed the file, then the
    // detector's. The assertion also makes back() valid.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_THAT(texts.back(),
                MatchesRegex(LogLinePattern("online_face_detector.cc",
                                            "file not found")));
    // Stops before the last line, which is the detector's own. Finding its file name among the
    // earlier ones would mean that it had logged more than once.
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
      EXPECT_EQ(texts[i].find("online_face_detector.cc"), std::string::npos)
          << texts[i];
    }
    if (c.classifier) {
      EXPECT_TRUE(detector.classifier(2).is_null());
    }
    SharedArray<Object> out;
    // The parameters themselves were acceptable, but a detector whose models did not load must
    // refuse frames in the same way as one whose parameters were refused.
    EXPECT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kUnsupportedUse);
    EXPECT_EQ(detector.frame_number(), 0);
  }
}

// The plain success case, checked against the known position and scale of the fixture's face.
// Later tests compare whole results with one another, so this is where the values are tied to the
// picture.
TEST_F(FaceUnlockDetectorTest, TheFixtureFrameGivesOneFaceWithTemplates) {
  SharedArray<Object> out;
  ASSERT_EQ(detector_.ProcessFrame(FixtureFrame(), &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  const Object& face = out[0];
  EXPECT_TRUE(
      SameBits(face.detection.x, velmorra::testing::kFixtureFaceCentre.x));
  EXPECT_TRUE(
      SameBits(face.detection.y, velmorra::testing::kFixtureFaceCentre.y));
  EXPECT_TRUE(SameBits(face.detection.scale_factor,
                       velmorra::testing::kFixtureFaceScale));
  // Upright and frontal: the roll the eyes give is a fraction of a degree.
  EXPECT_LT(std::fabs(face.detection.yaw()), 18.0f);
  EXPECT_LT(std::fabs(face.detection.roll()), 1.0f);
  EXPECT_TRUE(SameBits(face.detection.pitch(), 0.0f));
  EXPECT_TRUE(face.HasEyesAndNose());
  // Two eyes and the base of the nose make three landmarks in the primary sector, the set that
  // extraction relies on.
  EXPECT_EQ(
      face.landmarks_by_yaw_sector[face.primary_landmark_yaw_sector].size(), 3);
  EXPECT_EQ(face.template_job, 8);
  // Reflection on, a model that is not commutable: both reflections, both
  // argument kinds.
  ASSERT_EQ(face.templates.size(), 4);
  // Looks up the 2 x 2 combinations one by one. Four templates alone could include a duplicate;
  // finding each by its reflection and argument kind shows that they are distinct.
  for (uint8_t reflected : {0, 1}) {
    for (uint32_t argument :
         {RecognitionTemplate::ARGUMENT_1, RecognitionTemplate::ARGUMENT_2}) {
      SCOPED_TRACE(argument);
      const RecognitionTemplate t =
          face.FindRecognitionTemplate(kJob8Model, reflected != 0, argument);
      EXPECT_EQ(t.model_name, kJob8Model);
      EXPECT_GT(t.precodes.size(), 0u);
    }
  }
  EXPECT_THAT(face.classification_scores, IsEmpty());
}

// Runs both a face that yields templates and one that does not, since without the nose the two
// sides must also agree on leaving the templates out.
TEST_F(FaceUnlockDetectorTest, SameBitsAsDetectAndFilterThenExtractObject) {
  for (const bool nose : {true, false}) {
    SCOPED_TRACE(nose);
    const SharedPtr<Image> image = FixtureFrame(nose);
    const ArrayList<Object> expected = DetectDirectly(&models_, image, 1);
    ArrayList<Object> out;
    ASSERT_EQ(detector_.DetectFrame(image, &out), kNoError);
    ExpectSameFaces(expected, out);
  }
}

// The expected result comes from one thread, so dividing the work among three must not change a
// single bit. The second call on the same detector catches state left over from the first.
TEST(OnlineFaceDetectorThreadsTest, SameBitsForEveryThreadCountAndCall) {
  FaceUnlockModels models;
  const SharedPtr<Image> image = FixtureFrame();
  const ArrayList<Object> expected = DetectDirectly(&models, image, 1);
  ASSERT_EQ(expected.size(), 1);
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    OnlineFaceDetectorParameters p = FrontEndParameters();
    p.detector_threads = threads;
    OnlineFaceDetector detector;
    ASSERT_EQ(models.Initialize(p, &detector), kNoError);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      SharedArray<Object> out;
      ASSERT_EQ(detector.ProcessFrame(image, &out), kNoError);
      // ProcessFrame hands out a shared view, while the comparison takes lists, so the faces are
      // copied over.
      ArrayList<Object> list;
      for (const Object& face : out) list.PushBack(face);
      ExpectSameFaces(expected, list);
    }
  }
}

// FNV-1a over the bits of what a frame gave: detections, landmarks and
// templates.
class Digest {
 public:
  // For each byte the step is an exclusive or and then a multiplication by the 64-bit FNV prime.
  // The product wraps modulo 2^64, which is well defined for an unsigned type. The order of the
  // bytes matters, so the fields have to be added in a fixed order.
  void Add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      value_ = (value_ ^ bytes[i]) * 0x100000001b3ull;
    }
  }
  // Hashes the four bytes as they lie in memory, so -0.0f and 0.0f give different digests. The
  // result also depends on the byte order of the machine.
  void Add(float value) { Add(&value, sizeof value); }
  void Add(int32_t value) { Add(&value, sizeof value); }
  void Add(const DetectedObject& d) {
    Add(d.category);
    for (float v : {d.x, d.y, d.confidence, d.log_likelihood, d.scale_factor,
                    d.yaw(), d.pitch(), d.roll()}) {
      Add(v);
    }
  }
  void Add(const ArrayList<Object>& faces) {
    // The length goes in before the elements. Without it, moving a landmark from the end of one
    // sector's list to the start of the next would give the same bytes and so the same digest.
    Add(faces.size());
    for (const Object& face : faces) {
      Add(face.detection);
      for (const ArrayList<DetectedObject>& list :
           face.landmarks_by_yaw_sector) {
        Add(list.size());
        for (const DetectedObject& landmark : list) Add(landmark);
      }
      Add(face.templates.size());
      for (const RecognitionTemplate& t : face.templates) {
        Add(t.model_name.data(), t.model_name.size());
        // The casts make both fields count as four bytes, whatever their declared types are.
        Add(static_cast<int32_t>(t.is_reflected));
        Add(static_cast<int32_t>(t.argument));
        for (const IntegerTreePrecode& precode : t.precodes) {
          Add(precode.ordering.data(), precode.ordering.size());
          Add(precode.magnitude.data(), precode.magnitude.size());
        }
      }
    }
  }
  uint64_t value() const { return value_; }

 private:
  // The 64-bit FNV offset basis, the usual start value of the hash.
  uint64_t value_ = 0xcbf29ce484222325ull;
};

// The fixture frame's faces, landmarks and templates as this build gives
// them on x86-64; 64-bit ARM must give the same bits. A change to the
// fixture or the detector that moves them prints the new value.
constexpr uint64_t kFixtureFrameDigest = 0xb76ff46d4999cb8cull;

TEST_F(FaceUnlockDetectorTest, TheFixtureFrameHasTheSameBitsOnEveryTarget) {
  ArrayList<Object> out;
  ASSERT_EQ(detector_.DetectFrame(FixtureFrame(), &out), kNoError);
  // The two size checks come first, so a missing face or template is reported as such and not
  // merely as a different digest.
  ASSERT_EQ(out.size(), 1);
  ASSERT_EQ(out[0].templates.size(), 4);
  Digest digest;
  digest.Add(out);
  EXPECT_EQ(digest.value(), kFixtureFrameDigest)
      << "0x" << std::hex << digest.value();
}

// A face without a nose is a normal result: the frame succeeds and the face is returned, with
// extraction passing it by instead of failing the call.
TEST_F(FaceUnlockDetectorTest, WithoutNoseTheFaceComesBackWithoutTemplates) {
  SharedArray<Object> out;
  ASSERT_EQ(detector_.ProcessFrame(FixtureFrame(false), &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].HasEyesAndNose());
  EXPECT_EQ(out[0].templates.size(), 0);
}

// Finding no face is also a success, with an empty result; callers must look at the size and not
// at the status.
TEST_F(FaceUnlockDetectorTest, AUniformFrameGivesNoFace) {
  SharedArray<Object> out;
  ASSERT_EQ(detector_.ProcessFrame(UniformFrame(120, 160), &out), kNoError);
  EXPECT_EQ(out.size(), 0u);
}

TEST_F(FaceUnlockDetectorTest, OutSharesTheListAndFramesAreCounted) {
  for (int frame = 1; frame <= 3; ++frame) {
    SharedArray<Object> out;
    ASSERT_EQ(detector_.ProcessFrame(FixtureFrame(), &out), kNoError);
    ASSERT_EQ(out.size(), 1u);
    // The view's holder is the detected list's own buffer: the list lives
    // as long as the view and nothing was copied.
    ASSERT_FALSE(out.holder().is_null());
    // The holder is typed as void, so it is cast back to the list's buffer type. Its contents
    // pointer being equal to the view's data shows that the view points into that buffer.
    const auto* buffer =
        static_cast<const ArrayListBuffer<Object>*>(out.holder().get());
    EXPECT_EQ(buffer->contents, out.data());
    EXPECT_EQ(buffer->size, 1);
    // The count goes up by one for each frame processed, so it is 1 after the first frame and 3
    // after the third.
    EXPECT_EQ(detector_.frame_number(), frame);
  }
}

// A range cut down to fit a 36 x 36 frame has to stay local to that call. Were it written back
// into the detector, the larger frame after it would be searched with too few levels.
TEST(OnlineFaceDetectorDetectPathTest, ASmallFrameDoesNotNarrowLaterSearches) {
  FaceUnlockModels models;
  OnlineFaceDetectorParameters p = FrontEndParameters();
  // Takes the plain Detect path; the front-end values would go through DetectAndFilter.
  p.use_detect_and_filter = false;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(p, &detector), kNoError);
  // A copy and not a reference. A reference into the detector would change along with it, and the
  // comparison at the end would hold trivially.
  const PyramidSearchRange before = detector.search_parameters().search_range;
  SharedArray<Object> out;
  ASSERT_EQ(detector.ProcessFrame(UniformFrame(36, 36), &out), kNoError);
  EXPECT_EQ(out.size(), 0u);
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(SameBits(out[0].detection.scale_factor,
                       velmorra::testing::kFixtureFaceScale));
  const PyramidSearchRange& after = detector.search_parameters().search_range;
  EXPECT_EQ(after.min_level(), before.min_level());
  EXPECT_EQ(after.max_level(), before.max_level());
  EXPECT_EQ(after.levels_per_octave(), before.levels_per_octave());
  EXPECT_EQ(after.region().x, before.region().x);
  EXPECT_EQ(after.region().y, before.region().y);
  EXPECT_EQ(after.region().width, before.region().width);
  EXPECT_EQ(after.region().height, before.region().height);
}

// Compares the tracks in order with their ids, lengths and tracked positions. The detections
// behind the tracked objects are not compared.
void ExpectSameTracks(const SharedArray<TrackRecord>& expected,
                      const SharedArray<TrackRecord>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  for (uint64_t t = 0; t < actual.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(actual[t].id, expected[t].id);
    ASSERT_EQ(actual[t].objects.size(), expected[t].objects.size());
    for (int32_t i = 0; i < actual[t].objects.size(); ++i) {
      const TrackedObject& a = expected[t].objects[i].tracked_object;
      const TrackedObject& b = actual[t].objects[i].tracked_object;
      EXPECT_EQ(b.track_id, a.track_id);
      ExpectSameDetection(a, b);
    }
  }
}

// With distributed objects the tracker gets the job's extractor and the
// detector's own extracts nothing.
TEST(OnlineFaceDetectorTrackingTest, DistributedObjectsMoveTheExtractor) {
  FaceUnlockModels models;
  OnlineFaceDetectorParameters p = FrontEndParameters();
  p.object_tracking = true;
  // The front-end extraction job stays on, and tracking then requires distributed objects, so this
  // line is also what makes Initialize accept the record.
  p.tracking_parameters.max_distributed_objects = 2;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(p, &detector), kNoError);
  ASSERT_FALSE(detector.tracker()->extractor().is_null());
  SharedArray<Object> out;
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tracked_object.track_id, 0);
  // The face has its landmarks and would get four templates without tracking. None here means that
  // the detector left extraction to the tracker.
  EXPECT_EQ(out[0].templates.size(), 0);

  // Tracking off: the detector's extractor keeps the job.
  OnlineFaceDetector untracked;
  ASSERT_EQ(models.Initialize(FrontEndParameters(), &untracked), kNoError);
  EXPECT_TRUE(untracked.tracker()->extractor().is_null());
}

// Tracking on, no distributed objects: three fixture frames make one track,
// id 0, whose end is what a tracker of the same settings fed the same
// detections decides.
TEST(OnlineFaceDetectorTrackingTest, ThreeFramesGiveOneTrackThenItsFinish) {
  FaceUnlockModels models;
  OnlineFaceDetectorParameters p = FrontEndParameters();
  // Without distributed objects, tracking is accepted only when there is no extraction job.
  p.extraction_job = 0;
  p.object_tracking = true;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(p, &detector), kNoError);
  // A second tracker with the same settings is driven by hand through the same frames. It serves
  // as the reference for the tracks, so the test needs no fixed positions of its own.
  Tracker expected_tracker(p.tracking_parameters);
  for (int32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const SharedPtr<Image> image = FixtureFrame();
    SharedArray<Object> out;
    ASSERT_EQ(detector.ProcessFrame(image, &out), kNoError);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tracked_object.track_id, 0);

    TrackerFrame record;
    // Frames are numbered from 0, so the three records carry 0, 1 and 2 while the detector's count
    // ends at 3.
    record.frame_number = frame;
    record.image = image;
    // The order is that of a frame: the tracker is told about the image first, then the objects
    // are detected, and the same record with the objects filled in goes to Track.
    ASSERT_EQ(expected_tracker.BeginFrame(record), kNoError);
    ArrayList<Object> detected;
    // DetectFrame finds faces without taking part in tracking or in the frame count. That is why
    // the count is 3 after the loop and not 6.
    ASSERT_EQ(detector.DetectFrame(image, &detected), kNoError);
    record.objects = SharedArray<Object>::FromOwner(detected);
    ASSERT_EQ(expected_tracker.Track(record), kNoError);
    const SharedArray<Object> want = expected_tracker.GetCurrentObjects();
    ASSERT_EQ(want.size(), 1u);
    ExpectSameDetection(want[0].tracked_object, out[0].tracked_object);
  }
  EXPECT_EQ(detector.frame_number(), 3);
  SharedArray<TrackRecord> active;
  ASSERT_EQ(detector.GetActiveTracks(&active), kNoError);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, 0);
  EXPECT_EQ(active[0].objects.size(), 3);
  ExpectSameTracks(expected_tracker.GetActiveTracks(), active);

  // Finishing moves the active tracks out of the active list, whether or not they are then kept as
  // finished ones; the reference tracker decides what should be left.
  ASSERT_EQ(detector.FinishAllTracks(), kNoError);
  ASSERT_EQ(detector.GetActiveTracks(&active), kNoError);
  EXPECT_EQ(active.size(), 0u);
  expected_tracker.FinishAllTracks();
  // The reference is read with a call that looks at the finished tracks, whereas the detector's
  // call takes them away, as the second call below shows.
  const SharedArray<TrackRecord> kept = expected_tracker.GetFinishedTracks();
  SharedArray<TrackRecord> finished;
  ASSERT_EQ(detector.TakeFinishedTracks(&finished), kNoError);
  ExpectSameTracks(kept, finished);
  // Taken once: the tracker has forgotten them.
  ASSERT_EQ(detector.TakeFinishedTracks(&finished), kNoError);
  EXPECT_EQ(finished.size(), 0u);
}

// Runs the task on the caller's thread, without the worker. A task that has no image still ends as
// done with no results, so whoever waits for it is not left waiting.
TEST_F(FaceUnlockDetectorTest, TaskRunDetectsItsImage) {
  DetectFrameTask& task = *detector_.detect_task();
  task.Run();
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.results().empty());

  // Resets the done flag of the first run; without this, the check after the second run would pass
  // even if Run did nothing.
  task.Clear();
  task.set_image(FixtureFrame());
  task.Run();
  EXPECT_TRUE(task.done());
  ArrayList<Object> expected;
  ASSERT_EQ(detector_.DetectFrame(FixtureFrame(), &expected), kNoError);
  ASSERT_EQ(expected.size(), 1);
  ExpectSameFaces(expected, task.results());
}

// Two threads (the caller's and, with visual tracking, the background
// worker's) may detect on one detector: the lock runs one detection at a
// time, so each result is what the frame gives alone.
TEST_F(FaceUnlockDetectorTest, TwoThreadsDetectOneAtATime) {
  // One frame has a face and the other has none, so a result that ended up with the wrong thread
  // differs in its very size.
  const SharedPtr<Image> frames[2] = {FixtureFrame(), UniformFrame(120, 160)};
  ArrayList<Object> alone[2];
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(detector_.DetectFrame(frames[f], &alone[f]), kNoError);
  }
  ASSERT_EQ(alone[0].size(), 1);
  ASSERT_EQ(alone[1].size(), 0);

  constexpr int kRounds = 6;
  Gate start;
  Counter ready;
  Status statuses[2][kRounds];
  std::vector<ArrayList<Object>> results[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds since the threads are joined before these locals go
    // away.
    threads[t] = std::thread([&, t] {
      ready.Add();
      start.Pass();
      for (int round = 0; round < kRounds; ++round) {
        ArrayList<Object> out;
        // In a given round the two threads take different frames and then swap: thread 0 goes 0,
        // 1, 0 and thread 1 goes 1, 0, 1. Each writes to its own row of statuses and its own
        // vector, so the test needs no lock.
        statuses[t][round] =
            detector_.DetectFrame(frames[(t + round) % 2], &out);
        results[t].push_back(out);
      }
    });
  }
  // Waits until both threads are at the gate. Opening it earlier could let one finish its rounds
  // before the other had begun, and no overlap would be tested.
  ready.WaitFor(2);
  start.Open();
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < 2; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message()
                   << "thread " << t << " round " << round);
      EXPECT_EQ(statuses[t][round], kNoError);
      ExpectSameFaces(alone[(t + round) % 2],
                      results[t][static_cast<size_t>(round)]);
    }
  }
}

}  // namespace
}  // namespace velmorra

namespace velmorra {
namespace {

// The rows amount to this order of questions. A confident frame keeps tracking while the worker is
// busy, harvests a ready result, posts once the interval is reached, and otherwise keeps tracking.
// A frame that is not confident waits for a busy worker, harvests a ready result, and otherwise
// detects at once. The frame count does not matter in that second half.
TEST(DetectOrTrackActionTest, TheTableRowByRow) {
  VisualTrackingParameters settings;
  settings.detection_interval = 5;
  // The limit belongs to the confident side: 0.75 at 6 frames posts, while 0.7499999, just below
  // it, detects again.
  settings.min_tracking_confidence = 0.75f;
  // Comparisons with a value that is not a number are false. Asking whether the confidence is less
  // than the minimum therefore counts it as confident, as the rows expect; asking for the opposite
  // of greater or equal would flip them.
  const float nan = std::nanf("");
  using A = DetectOrTrackAction;
  const struct {
    float confidence;
    int32_t frames;
    bool busy;
    bool ready;
    DetectOrTrackAction action;
  } rows[] = {
      // Confident, before the interval.
      {0.9f, 4, false, true, A::kHarvest},
      {0.9f, 4, false, false, A::kKeepTracking},
      {0.9f, 4, true, true, A::kKeepTracking},
      {0.9f, 4, true, false, A::kKeepTracking},
      // Confident, at or past the interval.
      {0.9f, 5, true, false, A::kKeepTracking},
      {0.9f, 5, true, true, A::kKeepTracking},
      {0.9f, 5, false, true, A::kHarvest},
      {0.9f, 5, false, false, A::kPost},
      {0.75f, 6, false, false, A::kPost},
      // Not a number counts as confident.
      {nan, 4, false, false, A::kKeepTracking},
      {nan, 4, false, true, A::kHarvest},
      {nan, 5, false, false, A::kPost},
      {nan, 5, true, false, A::kKeepTracking},
      // Not confident, whatever the frame count.
      {0.5f, 1, true, false, A::kWaitThenHarvest},
      {0.1f, 9, true, true, A::kWaitThenHarvest},
      {0.0f, 9, false, true, A::kHarvest},
      {0.7499999f, 1, false, false, A::kRedetect},
      {0.0f, 5, false, false, A::kRedetect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.confidence << " " << row.frames
                                      << " " << row.busy << " " << row.ready);
    EXPECT_EQ(ChooseDetectOrTrackAction(row.confidence, row.frames, settings,
                                        row.busy, row.ready),
              row.action);
  }
}

// Shares its name with the settings struct used in the test above. Below this point in the unnamed
// namespace the plain name means this function, and the struct has to be written with the struct
// keyword.
OnlineFaceDetectorParameters VisualTrackingParameters(int32_t interval,
                                                      int32_t band_frames) {
  OnlineFaceDetectorParameters p = FrontEndParameters();
  p.visual_tracking.mode = 1;
  p.visual_tracking.detection_interval = interval;
  p.visual_tracking.max_band_frames = band_frames;
  return p;
}

using Peer = OnlineFaceDetectorTestPeer;

TEST(OnlineFaceDetectorVisualTrackingTest, InitializeBuildsTheTrackerSettings) {
  FaceUnlockModels models;
  OnlineFaceDetectorParameters p = VisualTrackingParameters(5, 100);
  // The default is 2, and the constructor has already built a tracker with it. Reading 7
  // afterwards shows that Initialize replaced or updated that tracker.
  p.visual_tracking.tracker.max_misses = 7;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(p, &detector), kNoError);
  EXPECT_EQ(detector.visual_tracker()->parameters().max_misses, 7);
}

// The first frame is detected and seeds the tracker; a still frame then
// tracks; with the switch on and interval 5 the first background detection
// is posted at n = 5 and harvested by the next frame.
TEST(OnlineFaceDetectorVisualTrackingTest, SeedTrackPostAndHarvestInBackground) {
  FaceUnlockModels models;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(VisualTrackingParameters(5, 100), &detector),
            kNoError);
  const SharedPtr<Image> frame = FixtureFrame();
  ArrayList<Object> expected;
  // Taken before the first frame is processed, as the reference for both the seeding frame and the
  // background result. It leaves the count alone, which is 1 after the ProcessFrame call below.
  ASSERT_EQ(detector.DetectFrame(frame, &expected), kNoError);
  ASSERT_EQ(expected.size(), 1);

  SharedArray<Object> out;
  ASSERT_EQ(detector.ProcessFrame(frame, &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  ExpectSameDetection(expected[0].detection, out[0].detection);
  EXPECT_EQ(Peer::frames_since_detection(detector), 1);
  EXPECT_TRUE(detector.background_worker()->running());

  // With n at 2, 3 and 4 the interval of 5 is not reached. The still face is tracked on the
  // caller's thread and the task's image stays null, meaning nothing was posted.
  for (int32_t n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(Peer::frames_since_detection(detector), n);
    EXPECT_TRUE(detector.detect_task()->image().is_null());
  }
  // The count becomes 5 and reaches the interval, so a detection is posted. The posting frame does
  // not wait for it: it is answered by tracking and still returns its one face.
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  EXPECT_EQ(Peer::frames_since_detection(detector), 5);
  EXPECT_EQ(out.size(), 1u);
  // Posted: the task holds its own copy of the frame.
  ASSERT_FALSE(detector.detect_task()->image().is_null());
  Peer::WaitForBackground(&detector);
  EXPECT_TRUE(detector.detect_task()->done());
  ExpectSameFaces(expected, detector.detect_task()->results());

  // A ready result is harvested before any new post.
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  // The count would be 6 had this frame been tracked and nothing more. Harvesting sets it back to
  // 1.
  EXPECT_EQ(Peer::frames_since_detection(detector), 1);
  EXPECT_EQ(out.size(), 1u);
  // Harvesting also empties the task. A done flag left standing would make the next frame harvest
  // the same old result again.
  EXPECT_FALSE(detector.detect_task()->done());
  EXPECT_TRUE(detector.detect_task()->image().is_null());
  EXPECT_TRUE(detector.detect_task()->results().empty());
}

// Visual tracking with `interval` and `band_frames`, seeded with the
// fixture frame.
void InitializeAndSeed(int32_t interval, int32_t band_frames,
                       FaceUnlockModels* models, OnlineFaceDetector* detector) {
  // The callers wrap this helper in ASSERT_NO_FATAL_FAILURE, because a fatal failure here returns
  // from the helper and not from the test. On success the frame count stands at 1.
  ASSERT_EQ(models->Initialize(VisualTrackingParameters(interval, band_frames),
                               detector),
            kNoError);
  SharedArray<Object> out;
  ASSERT_EQ(detector->ProcessFrame(FixtureFrame(), &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
}

// The frame count stops at its largest value rather than overflowing.
TEST(OnlineFaceDetectorVisualTrackingTest, FrameCountStopsAtItsLargestValue) {
  FaceUnlockModels models;
  OnlineFaceDetector detector;
  SharedArray<Object> out;
  ASSERT_NO_FATAL_FAILURE(InitializeAndSeed(5, 100, &models, &detector));
  constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
  // One more frame would take the count past what an int32_t can hold, and signed overflow is
  // undefined. A wrapped, negative count would also fall below the interval and stop background
  // detections from being posted.
  Peer::set_frames_since_detection(&detector, kLargest);
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  EXPECT_EQ(Peer::frames_since_detection(detector), kLargest);
  // Confident past the interval: posted.
  EXPECT_FALSE(detector.detect_task()->image().is_null());
  // Lets the posted detection run to its end while the detector and its models are still there.
  Peer::WaitForBackground(&detector);
}

TEST(OnlineFaceDetectorVisualTrackingTest, ZeroBandFramesGiveOneTenth) {
  FaceUnlockModels models;
  OnlineFaceDetector detector;
  SharedArray<Object> out;
  ASSERT_NO_FATAL_FAILURE(InitializeAndSeed(5, 0, &models, &detector));
  ArrayList<Object> tracked;
  // Calls the tracking step directly because the confidence itself is the subject. The face is
  // still tracked; the value of 0.1 lies below the record's default minimum of 0.75, so under that
  // minimum such a frame counts as not confident.
  const float confidence =
      Peer::TrackStep(&detector, FixtureFrame(), &tracked);
  ASSERT_EQ(tracked.size(), 1);
  EXPECT_TRUE(SameBits(confidence, 0.1f));
}

// A frame that loses every face gives confidence 0: with an idle worker and
// no result it is detected at once on the caller's thread.
TEST(OnlineFaceDetectorVisualTrackingTest, LostFacesAreRedetectedAtOnce) {
  FaceUnlockModels models;
  OnlineFaceDetector detector;
  SharedArray<Object> out;
  ASSERT_NO_FATAL_FAILURE(InitializeAndSeed(5, 100, &models, &detector));
  // One tracked frame first, which brings the count to 2. The later 1 can then be told apart from
  // a count that did not move.
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  EXPECT_EQ(Peer::frames_since_detection(detector), 2);
  // Has the fixture's size, so that the face is lost because of what the frame shows and not
  // because the frame's dimensions changed.
  const SharedPtr<Image> uniform = UniformFrame(
      FixtureFrame()->width(), FixtureFrame()->height());
  ASSERT_EQ(detector.ProcessFrame(uniform, &out), kNoError);
  // The interval of 5 is not reached at this point, so the reset to 1 comes from the low
  // confidence. The task's image stays null, which shows that the detection did not go through the
  // worker.
  EXPECT_EQ(Peer::frames_since_detection(detector), 1);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_TRUE(detector.detect_task()->image().is_null());
}

// Holds the background detection until the test opens the gate.
class GatedTask : public DetectFrameTask {
 public:
  GatedTask(OnlineFaceDetector* owner, Gate* gate)
      : DetectFrameTask(owner), gate_(gate) {}
  // Reports its start before it blocks at the gate. A test that waits on the counter therefore
  // knows that the worker has taken the job and stays busy until the gate opens.
  void Run() override {
    started.Add();
    gate_->Pass();
    DetectFrameTask::Run();
  }
  Counter started;

 private:
  // Not owned. The gate has to outlive a run of this task, since the worker's thread may be
  // blocked on it.
  Gate* gate_;
};

// A running background detection: confident frames keep tracking past the
// interval; a lost frame waits for it and harvests it.
TEST(OnlineFaceDetectorVisualTrackingTest, RunningBackgroundDetectionRows) {
  FaceUnlockModels models;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(VisualTrackingParameters(2, 100), &detector),
            kNoError);
  Gate gate;
  // The raw pointer is kept to reach the counter, which the base type lacks; the SharedPtr made
  // below owns the object. The exchange happens before the first frame, so the worker has not yet
  // been given the old task.
  GatedTask* task = new GatedTask(&detector, &gate);
  Peer::SetTask(&detector, SharedPtr<DetectFrameTask>(
                               task, delete_object<DetectFrameTask>));
  SharedArray<Object> out;
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  // With an interval of 2 the second frame is already the one that posts.
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  EXPECT_EQ(Peer::frames_since_detection(detector), 2);
  // Posting alone does not make the worker busy; it first has to take the job. Without this wait
  // the next check would depend on timing.
  task->started.WaitFor(1);
  EXPECT_TRUE(detector.background_worker()->busy());
  // Running: keep tracking, nothing harvested.
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  // The count is past the interval, but a busy worker rules out both a post and a harvest, so the
  // frame is simply tracked and the count goes on to 3.
  EXPECT_EQ(Peer::frames_since_detection(detector), 3);
  EXPECT_EQ(out.size(), 1u);
  // Lost while running: the frame waits for the detection (released from
  // another thread, so either it still runs or it has just finished; both
  // end in the harvest).
  std::thread opener([&] { gate.Open(); });
  ASSERT_EQ(detector.ProcessFrame(
                UniformFrame(FixtureFrame()->width(), FixtureFrame()->height()),
                &out),
            kNoError);
  opener.join();
  // Either order of events ends in the harvest, which sets the count to 1 and clears the task.
  EXPECT_EQ(Peer::frames_since_detection(detector), 1);
  EXPECT_TRUE(task->image().is_null());
  EXPECT_FALSE(task->done());
  Peer::WaitForBackground(&detector);
}

// Visual and object tracking together with real background detections
// running beside the caller's frames (the thread sanitizer's case): when a
// detection is harvested depends on the worker, so only what holds for
// every timing is checked.
TEST(OnlineFaceDetectorVisualTrackingTest, WithObjectTrackingAndRealBackground) {
  FaceUnlockModels models;
  // An interval of 2 gives the 12 frames several chances to post, so that detections on the worker
  // overlap with frames on the caller's thread.
  OnlineFaceDetectorParameters p = VisualTrackingParameters(2, 100);
  p.object_tracking = true;
  p.extraction_job = 0;
  OnlineFaceDetector detector;
  ASSERT_EQ(models.Initialize(p, &detector), kNoError);
  for (int32_t frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    SharedArray<Object> out;
    ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
    ASSERT_LE(out.size(), 1u);
    // The first frame is detected on the caller's thread and nothing has been posted yet, so its
    // face and track id do not depend on timing.
    if (frame == 0) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].tracked_object.track_id, 0);
    }
  }
  // The worker is idle before the tracks are closed and the models go away at the end of the test.
  Peer::WaitForBackground(&detector);
  EXPECT_EQ(detector.FinishAllTracks(), kNoError);
  SharedArray<TrackRecord> active;
  ASSERT_EQ(detector.GetActiveTracks(&active), kNoError);
  EXPECT_EQ(active.size(), 0u);
}

// The frame of a pending background detection (posted, not taken) is left
// alone by every row that meets it: confident before and past the interval
// the frame keeps tracking, and a lost frame takes and releases the worker's
// lock, still finds the detection pending and keeps tracking too. Once the
// detection has run, a lost frame harvests it.
TEST(OnlineFaceDetectorVisualTrackingTest, PendingBackgroundDetectionRows) {
  FaceUnlockModels models;
  OnlineFaceDetector detector;
  // The hold is set before the first frame, so there is no moment at which the worker could slip
  // in and take the posted job.
  Peer::HoldBackground(&detector, true);
  ASSERT_NO_FATAL_FAILURE(InitializeAndSeed(3, 100, &models, &detector));
  const BackgroundWorker& worker = *detector.background_worker();
  const DetectFrameTask& task = *detector.detect_task();
  ArrayList<Object> expected;
  ASSERT_EQ(detector.DetectFrame(FixtureFrame(), &expected), kNoError);
  ASSERT_EQ(expected.size(), 1);

  SharedArray<Object> out;
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  // Posted at n = 3 and held before the worker takes it.
  ASSERT_EQ(Peer::frames_since_detection(detector), 3);
  ASSERT_FALSE(task.image().is_null());
  // The address serves as the identity of the posted frame. Posting copies the frame again, so a
  // second post would put another image in the task.
  const Image* posted = task.image().get();
  // This pair of checks is what pending means: the worker has the job but is not busy with it, as
  // it has not taken it yet.
  EXPECT_EQ(worker.job(), &task);
  EXPECT_FALSE(worker.busy());

  const SharedPtr<Image> lost =
      UniformFrame(velmorra::testing::kFixtureImageWidth,
                   velmorra::testing::kFixtureImageHeight);
  // The rows follow on from one another. The first leaves the count alone, 3 + 1 = 4; the second
  // sets it to 1 and gets 2; the third goes from 2 to 3 on a lost frame. The lost one has to come
  // last because the tracker has no face to follow after it.
  const struct {
    const char* row;
    int32_t set_frames;  // 0: as the last frame left the count
    bool lost;
    int32_t n;
    uint64_t faces;
  } rows[] = {
      {"confident, past the interval, pending", 0, false, 4, 1},
      {"confident, before the interval, pending", 1, false, 2, 1},
      {"not confident, pending", 0, true, 3, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    if (row.set_frames > 0) {
      Peer::set_frames_since_detection(&detector, row.set_frames);
    }
    ASSERT_EQ(detector.ProcessFrame(row.lost ? lost : FixtureFrame(), &out),
              kNoError);
    // A re-detection or a harvest would have set the count to 1, so these values show that the
    // frame went through tracking.
    EXPECT_EQ(Peer::frames_since_detection(detector), row.n);
    ASSERT_EQ(out.size(), row.faces);
    if (row.faces == 1) {
      // The scene does not move, so the tracked position equals the detected one to the last bit.
      ExpectSameDetection(expected[0].detection, out[0].detection);
    }
    // Neither posted again (a new copy of the frame) nor harvested.
    EXPECT_EQ(task.image().get(), posted);
    EXPECT_EQ(worker.job(), &task);
    EXPECT_FALSE(worker.busy());
    EXPECT_FALSE(task.done());
  }

  // The release comes before the wait; a held job would not have run, and there would be no result
  // to check.
  Peer::HoldBackground(&detector, false);
  Peer::WaitForBackground(&detector);
  ASSERT_TRUE(task.done());
  ExpectSameFaces(expected, task.results());
  // Not confident (the last frame lost the face, so nothing scores on this
  // one), idle, result ready: harvested, the face comes back from it.
  ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
  EXPECT_EQ(Peer::frames_since_detection(detector), 1);
  // The posted copy shows the face, and its result restores it after the lost frame. The count is
  // back at 1 and the task is empty for the next post.
  ASSERT_EQ(out.size(), 1u);
  ExpectSameDetection(expected[0].detection, out[0].detection);
  EXPECT_TRUE(task.image().is_null());
  EXPECT_FALSE(task.done());
  EXPECT_TRUE(task.results().empty());
}

// A ready result is harvested, not left for a post or a re-detection,
// whether the frame is confident before the interval or not confident.
TEST(OnlineFaceDetectorVisualTrackingTest, ReadyResultRows) {
  const SharedPtr<Image> lost =
      UniformFrame(velmorra::testing::kFixtureImageWidth,
                   velmorra::testing::kFixtureImageHeight);
  const struct {
    const char* row;
    bool lost;
    uint64_t faces;
  } rows[] = {
      {"confident, before the interval, idle, result ready", false, 1},
      {"not confident, idle, result ready", true, 0},
  };
  // Each row starts again from a new detector, as a harvest uses up the result that the row is
  // about.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    FaceUnlockModels models;
    OnlineFaceDetector detector;
    ASSERT_NO_FATAL_FAILURE(InitializeAndSeed(3, 100, &models, &detector));
    const DetectFrameTask& task = *detector.detect_task();
    SharedArray<Object> out;
    ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
    ASSERT_EQ(detector.ProcessFrame(FixtureFrame(), &out), kNoError);
    ASSERT_FALSE(task.image().is_null());  // posted at n = 3
    Peer::WaitForBackground(&detector);
    ASSERT_TRUE(task.done());
    ASSERT_EQ(task.results().size(), 1);
    // Back before the interval: the next frame has n = 2 < 3. Only the
    // lost frame's low confidence takes the other rows.
    Peer::set_frames_since_detection(&detector, 1);
    // The interval is 3 and n is 2, so a confident frame would not post here in any case. What is
    // left to decide is whether the finished result is taken up, and both rows say that it is.
    ASSERT_EQ(detector.ProcessFrame(row.lost ? lost : FixtureFrame(), &out),
              kNoError);
    EXPECT_EQ(Peer::frames_since_detection(detector), 1);
    // The harvested result contains a face in both rows, yet the lost row returns none: the result
    // comes from the earlier frame, and the face cannot be found again in a uniform one.
    EXPECT_EQ(out.size(), row.faces);
    EXPECT_TRUE(task.image().is_null());
    EXPECT_FALSE(task.done());
    EXPECT_TRUE(task.results().empty());
    // The worker lets go of the task as well, so that a later detection can be posted.
    EXPECT_EQ(detector.background_worker()->job(), nullptr);
  }
}

// The fixture frame with a smooth texture over it, both moved by (dx, dy),
// so that the tracking and landmark windows have detail to register beside
// the discs' edges. The face models read only the even rows and columns at
// the face's level, so the texture leaves out the pixels that are even-even
// in the unmoved frame: the seeding frame is detected as the fixture is.
SharedPtr<Image> TexturedFixtureFrame(int32_t dx, int32_t dy) {
  constexpr float kAmplitude = 3.0f;
  const int32_t width = velmorra::testing::kFixtureImageWidth;
  const int32_t height = velmorra::testing::kFixtureImageHeight;
  const Matrix<uint8_t> fixture =
      velmorra::testing::FaceUnlockFixtureImageAt(width, height, dx, dy);
  // The texture takes its motion as floats while the fixture takes whole pixels. Both get the same
  // step, so the discs and the texture move as one.
  velmorra::testing::PatternMotion motion;
  motion.dx = static_cast<float>(dx);
  motion.dy = static_cast<float>(dy);
  const Matrix<float> texture =
      velmorra::testing::TexturedFrame(width, height, 7, motion);
  Matrix<float> frame(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      // Subtracting the step ties the pattern to the face and not to the frame: with dx = 1 the
      // untouched columns are the odd ones. For a negative difference the remainder may be -1,
      // which is not 0 either, so comparing with 0 works on both sides of the edge.
      const bool sampled = (r - dy) % 2 == 0 && (c - dx) % 2 == 0;
      // Taking 128 away lets the texture darken as well as brighten the fixture, and the small
      // amplitude keeps it faint beside the discs.
      frame(r, c) = static_cast<float>(fixture(r, c)) +
                    (sampled ? 0.0f : kAmplitude * (texture(r, c) - 128.0f));
    }
  }
  return Image::CreateGrayFromMatrix(frame);
}

// The fixture frame moved by a known integer step after the seeding frame:
// the frame is tracked, not detected, and the face moves by the step within
// a pixel. Each landmark is followed while its small window (a fifth of the
// face, with the landmark at its corner) still registers well; every one
// still reported has moved by the step within a pixel.
TEST(OnlineFaceDetectorVisualTrackingTest, AShiftedFrameMovesFaceAndLandmarks) {
  // Where the flag is false, some landmarks may have been dropped by the tracker; the ones that
  // remain are still checked. The steps cover standing still, single axes, and both axes with
  // either sign.
  const struct {
    int32_t dx, dy;
    bool every_landmark;
  } shifts[] = {{0, 0, true},   {1, 0, false}, {3, 0, false}, {0, -2, true},
                {-2, 3, false}, {4, 4, false}, {-5, -1, false}};
  for (const auto& shift : shifts) {
    SCOPED_TRACE(::testing::Message() << shift.dx << "," << shift.dy);
    FaceUnlockModels models;
    OnlineFaceDetector detector;
    // An interval of 100 cannot be reached in two frames, so no background detection can step in
    // and correct the position.
    ASSERT_EQ(models.Initialize(VisualTrackingParameters(100, 100), &detector),
              kNoError);
    SharedArray<Object> seeded;
    ASSERT_EQ(detector.ProcessFrame(TexturedFixtureFrame(0, 0), &seeded),
              kNoError);
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded[0].detection.x, velmorra::testing::kFixtureFaceCentre.x);
    EXPECT_EQ(seeded[0].detection.y, velmorra::testing::kFixtureFaceCentre.y);
    // Copied so that the seeded face can be compared after the next frame has been processed.
    const Object before = seeded[0];
    SharedArray<Object> out;
    ASSERT_EQ(
        detector.ProcessFrame(TexturedFixtureFrame(shift.dx, shift.dy), &out),
        kNoError);
    // A count of 2 proves that the second frame was tracked. Had it been detected again, the
    // position would say nothing about the tracker.
    EXPECT_EQ(Peer::frames_since_detection(detector), 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].detection.x, before.detection.x + shift.dx, 1.0f);
    EXPECT_NEAR(out[0].detection.y, before.detection.y + shift.dy, 1.0f);

    // The landmarks still reported keep their order; each is the seeded
    // landmark nearest to it (they lie far apart next to the step).
    const ArrayList<DetectedObject>& was = before.primary_landmarks();
    const ArrayList<DetectedObject>& now = out[0].primary_landmarks();
    ASSERT_EQ(was.size(), 3);
    if (shift.every_landmark) {
      EXPECT_EQ(now.size(), was.size());
    }
    // Starts below the first index so that landmark 0 is allowed as the first match.
    int32_t previous = -1;
    for (int32_t k = 0; k < now.size(); ++k) {
      SCOPED_TRACE(k);
      // Finds the seeded landmark closest to this one, with the step not yet taken into account.
      // This is reliable while the landmarks lie much farther apart than the longest step, (4, 4),
      // which is about 5.7 pixels.
      int32_t nearest = 0;
      for (int32_t j = 1; j < was.size(); ++j) {
        if (std::hypot(now[k].x - was[j].x, now[k].y - was[j].y) <
            std::hypot(now[k].x - was[nearest].x, now[k].y - was[nearest].y)) {
          nearest = j;
        }
      }
      // Strictly increasing matches mean that the order was kept and that no two reported
      // landmarks stem from the same seeded one.
      EXPECT_GT(nearest, previous);
      previous = nearest;
      EXPECT_NEAR(now[k].x, was[nearest].x + shift.dx, 1.0f);
      EXPECT_NEAR(now[k].y, was[nearest].y + shift.dy, 1.0f);
    }
  }
}

}  // namespace
}  // namespace velmorra
