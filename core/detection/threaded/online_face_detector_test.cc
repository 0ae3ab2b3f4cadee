#include "core/detection/threaded/online_face_detector.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "core/detection/pose_estimates.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"
#include "testing/same_bits.h"

namespace velmorra {

// Reaches the per-face step and the extractor slot without a detector.
class OnlineFaceDetectorTestPeer {
 public:
  static Status AnalyseFace(const OnlineFaceDetector& detector,
                            const SharedPtr<Image>& image, Object* face) {
    return detector.AnalyseFace(image, face);
  }
  // An extractor of job 0: no models, so it leaves every face as it is.
  static void SetEmptyExtractor(OnlineFaceDetector* detector) {
    detector->extractor_ = MakeShared(
        new TemplateExtractor(RecognitionModelSet(), TemplateExtractorOptions()));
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
  EXPECT_EQ(s.max_faces, 2147483647);
  const DetectionOptions& o = p.detection_options;
  EXPECT_TRUE(SameBits(o.max_abs_yaw, 18.0f));
  EXPECT_TRUE(SameBits(o.min_landmark_confidence, 0.0f));
  EXPECT_FALSE(o.detect_landmarks);
  EXPECT_FALSE(o.landmarks_at_any_yaw);
  EXPECT_FALSE(p.object_tracking);
  EXPECT_TRUE(p.use_tracker_threshold);
  const VisualTrackingParameters& v = p.visual_tracking;
  EXPECT_EQ(v.mode, 0);
  EXPECT_EQ(v.detection_interval, 0);
  EXPECT_EQ(v.max_band_frames, 0);
  EXPECT_TRUE(SameBits(v.min_tracking_confidence, 0.75f));
  EXPECT_TRUE(SameBits(v.band_upper_confidence, 0.85f));
  EXPECT_EQ(p.extraction_job, 0);
  EXPECT_TRUE(SameBits(p.extractor_settings.yaw_tolerance, 5.99f));
  EXPECT_EQ(p.extractor_settings.use_reflection, 0);
  EXPECT_EQ(p.extractor_settings.compute_thumbnail, 0);
}

TEST(OnlineFaceDetectorParametersTest, TrackingDefaultsAreTheEngineBlocks) {
  const TrackingParameters t = OnlineFaceDetectorParameters().tracking_parameters;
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
  EXPECT_TRUE(t.smoothing.disabled);
  EXPECT_EQ(t.smoothing.position_kernel.radius, 0);
  const auto g = TrackingParameters::MergeDefaults(2);
  EXPECT_EQ(t.merging.disabled, g.disabled);
  EXPECT_EQ(t.merging.max_frame_gap, g.max_frame_gap);
  EXPECT_TRUE(SameBits(t.merging.max_center_distance, g.max_center_distance));
}

// The front end's record (Part of the engine context's set-up).
OnlineFaceDetectorParameters FrontEndParameters() {
  OnlineFaceDetectorParameters p;
  p.face_detection_job = 8;
  p.landmark_detection_job = 15;
  p.use_detect_and_filter = true;
  p.filter_flag = false;
  p.search_parameters.search_range.set_min_level(4);
  p.search_parameters.detection_threshold = 2.0f;
  p.search_parameters.early_stop = true;
  p.search_parameters.max_faces = 1;
  p.detection_options.detect_landmarks = true;
  p.extraction_job = 8;
  p.extractor_settings.use_reflection = 1;
  return p;
}

TEST(OnlineFaceDetectorApplyParametersTest, CopiesTheSettings) {
  OnlineFaceDetector detector;
  OnlineFaceDetectorParameters p = FrontEndParameters();
  p.detection_options.min_landmark_confidence = 0.25f;
  p.search_parameters.min_relative_face_size = 0.125f;
  p.tracking_parameters.max_track_history = 17;
  p.tracking_parameters.motion.perform_orientation_tracking = true;
  EXPECT_TRUE(detector.tracker().is_null());
  ASSERT_EQ(detector.ApplyParameters(p), kNoError);
  // A tracker is built from the tracking parameters even with tracking off.
  ASSERT_FALSE(detector.tracker().is_null());
  EXPECT_EQ(detector.tracker()->parameters().max_track_history, 17);
  EXPECT_FALSE(
      detector.tracker()->parameters().motion.perform_orientation_tracking);
  EXPECT_EQ(detector.frame_number(), 0);
  EXPECT_EQ(detector.search_parameters().search_range.min_level(), 4);
  EXPECT_TRUE(SameBits(detector.search_parameters().detection_threshold, 2.0f));
  EXPECT_TRUE(
      SameBits(detector.search_parameters().min_relative_face_size, 0.125f));
  EXPECT_TRUE(detector.search_parameters().early_stop);
  EXPECT_EQ(detector.search_parameters().max_faces, 1);
  EXPECT_TRUE(detector.detection_options().detect_landmarks);
  EXPECT_TRUE(
      SameBits(detector.detection_options().min_landmark_confidence, 0.25f));
}

TEST(OnlineFaceDetectorApplyParametersTest, RefusedCombinations) {
  using Change = void (*)(OnlineFaceDetectorParameters*);
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"DetectAndFilter without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
       }},
      {"extraction without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->detection_options.detect_landmarks = false;
       }},
      {"tracking with extraction but no distributed objects",
       [](OnlineFaceDetectorParameters* p) { p->object_tracking = true; }},
      {"tracking with distributed objects but no extraction",
       [](OnlineFaceDetectorParameters* p) {
         p->object_tracking = true;
         p->extraction_job = 0;
         p->tracking_parameters.max_distributed_objects = 3;
       }},
      {"left eye classifier without landmarks",
       [](OnlineFaceDetectorParameters* p) {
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
      // Both agree with the five rules but are refused for now.
      {"object tracking",
       [](OnlineFaceDetectorParameters* p) {
         p->object_tracking = true;
         p->tracking_parameters.max_distributed_objects = 1;
       }},
      {"visual tracking",
       [](OnlineFaceDetectorParameters* p) { p->visual_tracking.mode = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFaceDetectorParameters p = FrontEndParameters();
    c.change(&p);
    OnlineFaceDetector detector;
    EXPECT_EQ(detector.ApplyParameters(p), kUnsupportedUse);
  }
}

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
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
       }},
      {"pitch without landmarks",
       [](OnlineFaceDetectorParameters* p) {
         p->use_detect_and_filter = false;
         p->extraction_job = 0;
         p->detection_options.detect_landmarks = false;
         p->estimate_pitch = true;
       }},
      {"extraction job 6 with landmarks at any yaw",
       [](OnlineFaceDetectorParameters* p) {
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
      {"visual tracking settings with the switch off",
       [](OnlineFaceDetectorParameters* p) {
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

// A 96 x 96 grey face of smooth values with some texture.
SharedPtr<Image> FaceImage() {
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
  uint32_t code;
  float offset;
  float step;
};
constexpr LeafOfJob kLeaves[kNumClassificationJobs] = {
    {3, -1.0f, 0.25f}, {5, -2.5f, 0.5f},  {1, 0.5f, 0.75f},
    {7, -0.5f, 0.125f}, {2, 0.25f, 0.5f}, {9, -3.0f, 0.25f},
    {4, 1.5f, -0.5f}};

float RawScoreOfJob(int32_t job) {
  const LeafOfJob& leaf = kLeaves[job];
  return (leaf.offset + 0.0f) + static_cast<float>(leaf.code) * leaf.step;
}

// The classification models of jobs 0 to 6 in an in-memory models
// directory, each scoring its own known sum.
class ClassifierModelsTest : public ::testing::Test {
 protected:
  ClassifierModelsTest() {
    for (int32_t job = 0; job < kNumClassificationJobs; ++job) AddModel(job);
  }

  void AddModel(int32_t job) {
    const std::string name = ClassificationModelManager::JobToModelName(job);
    const LeafOfJob& leaf = kLeaves[job];
    access_.AddFile(
        access_.ModelPath4("classification",
                           ClassificationModelManager::ModelGroupOfJob(job),
                           name),
        LayModelFile(ClassifierModel(
                         name, {OneLeafFeature(10, leaf.code, leaf.offset,
                                               leaf.step)}))
            .bytes);
  }

  // A detector with the flags of `p` and their classifiers loaded.
  void Prepare(const OnlineFaceDetectorParameters& p,
               OnlineFaceDetector* detector) {
    ASSERT_EQ(detector->ApplyParameters(p), kNoError);
    const bool single[] = {p.classify_left_eye_open, p.classify_right_eye_open,
                           p.classify_smiling};
    for (int32_t job = 0; job < 3; ++job) {
      if (single[job]) {
        ASSERT_EQ(detector->LoadClassifier(job, &manager_), kNoError);
      }
    }
    if (p.estimate_pitch) {
      for (int32_t job : ClassificationModelManager::JobsOfModelGroup(1)) {
        ASSERT_EQ(detector->LoadClassifier(job, &manager_), kNoError);
      }
    }
    OnlineFaceDetectorTestPeer::SetEmptyExtractor(detector);
  }

  float ProbabilityOfJob(int32_t job) {
    const ClassificationModel* model = nullptr;
    EXPECT_EQ(manager_.GetModel(job, &model), kNoError);
    float probability = kUnscoredProbability;
    EXPECT_TRUE(
        Classifier(*model).HistogramProbability(RawScoreOfJob(job), &probability));
    return probability;
  }

  MemoryModelFileAccess access_{"models"};
  ClassificationModelManager manager_{&access_};
};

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
  EXPECT_EQ(detector.classifier(4)->model().name(),
            "is_pitched_above_n0.5-y0.1-wmd");
}

TEST(OnlineFaceDetectorLoadClassifierTest, AMissingModelFillsNoSlot) {
  MemoryModelFileAccess access("models");
  ClassificationModelManager manager(&access);
  OnlineFaceDetector detector;
  LogCapture log;
  EXPECT_EQ(detector.LoadClassifier(2, &manager), kFileNotFound);
  EXPECT_TRUE(detector.classifier(2).is_null());
  // The manager's lines; Initialize adds its own.
  EXPECT_THAT(log.texts().back(),
              MatchesRegex(LogLinePattern("classification_model_manager.cc",
                                          "file not found")));
}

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
    ASSERT_EQ(face.classification_scores.size(), 1u);
    ASSERT_EQ(face.classification_scores.count(c.job), 1u);
    EXPECT_TRUE(SameBits(face.classification_scores.at(c.job),
                         ProbabilityOfJob(c.job)));
    EXPECT_TRUE(SameBits(face.detection.pitch(), 0.0f));
  }
}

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
  EXPECT_THAT(jobs, ElementsAre(3, 4, 5, 6));
  Object expected = FrontalFace();
  for (int32_t job = 3; job <= 6; ++job) {
    expected.classification_scores[job] = RawScoreOfJob(job);
  }
  ASSERT_EQ(EstimatePitchFromClassifiers(&expected), kNoError);
  EXPECT_TRUE(SameBits(face.detection.pitch(), expected.detection.pitch()));
  EXPECT_FALSE(SameBits(face.detection.pitch(), 0.0f));
}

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
    EXPECT_TRUE(SameBits(face.classification_scores.at(job),
                         ProbabilityOfJob(job)));
  }
  for (int32_t job = 3; job < 7; ++job) {
    EXPECT_TRUE(
        SameBits(face.classification_scores.at(job), RawScoreOfJob(job)));
  }

  OnlineFaceDetector plain;
  Prepare(FrontEndParameters(), &plain);
  Object untouched = FrontalFace();
  ASSERT_EQ(
      OnlineFaceDetectorTestPeer::AnalyseFace(plain, FaceImage(), &untouched),
      kNoError);
  EXPECT_THAT(untouched.classification_scores, IsEmpty());
  EXPECT_TRUE(SameBits(untouched.detection.pitch(), 0.0f));
}

TEST(OnlineFaceDetectorTrackTest, TrackQueriesAreRefusedAndLeaveOut) {
  OnlineFaceDetector detector;
  ASSERT_EQ(detector.ApplyParameters(FrontEndParameters()), kNoError);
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

}  // namespace
}  // namespace velmorra
