/*
 * Maps a job number to the detectors, pose model and landmark group it needs, loads them and hands
 * them out as a DetectionModelList. Fixed tables give the names and the group, and the manager
 * reads each file on first use and answers later requests from its caches. The lists hold plain
 * pointers into those caches, so the manager has to outlive them. Initialize fills the caller's
 * list at the very end, after the models have also been checked against each other and against the
 * job. A list can then switch single models on and off, which changes its window sizes and its
 * number of levels but not its samplings.
 */
#include "core/detection/models/detection_model_manager.h"

#include <algorithm>
#include <sstream>

#include "core/detection/candidate_lighting_correction.h"
#include "core/detection/models/feature_evaluation_rules.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// The models of the jobs that name all of them; the other jobs take slices.
const std::vector<std::string>& AllYawFaceModels() {
  // Built on the first call and kept until the program ends, so the reference stays valid. The
  // order is part of the data: job 3 takes the three head-y0 names by position, so a name added
  // before them would shift its slice.
  static const std::vector<std::string> names = {
      "head-yp90-yi45-p0-pi45-rp30-ri30.5-wmd",
      "head-yp90-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yp90-yi45-p0-pi45-rn30-ri30.5-wmd",
      "head-yp45-yi45-p0-pi45-rp30-ri30.5-wmd",
      "head-yp45-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yp45-yi45-p0-pi45-rn30-ri30.5-wmd",
      "head-y0-yi45-p0-pi45-rp30-ri30.5-wmd",
      "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd",
      "head-y0-yi45-p0-pi45-rn30-ri30.5-wmd",
      "head-yn45-yi45-p0-pi45-rp30-ri30.5-wmd",
      "head-yn45-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yn45-yi45-p0-pi45-rn30-ri30.5-wmd",
      "head-yn90-yi45-p0-pi45-rp30-ri30.5-wmd",
      "head-yn90-yi45-p0-pi45-r0-ri30.5-wmd",
      "head-yn90-yi45-p0-pi45-rn30-ri30.5-wmd",
  };
  return names;
}

// Keeps the head-y0 names at the same positions as the list above, 6 to 8 from 0, where job 8
// takes its slice.
const std::vector<std::string>& AllYawTreeFaceModels() {
  static const std::vector<std::string> names = {
      "head-yp90-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
      "head-yp90-yi45-p0-pi45-r0-ri30.5-v24-2-tree7-2-wmd",
      "head-yp90-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd",
      "head-yp45-yi45-p0-pi45-rp30-ri30.5-v24-2-tree7-2-wmd",
      "head-yp45-yi45-p0-pi45-r0-ri30.5-v24-tree7-2-wmd",
      "head-yp45-yi45-p0-pi45-rn30-ri30.5-v24-2-tree7-2-wmd",
      "head-y0-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
      "head-y0-yi45-p0-pi45-r0-ri30.4a-v24-tree7-2-wmd",
      "head-y0-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd",
      "head-yn45-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
      "head-yn45-yi45-p0-pi45-r0-ri30.5-v24-tree7-2-wmd",
      "head-yn45-yi45-p0-pi45-rn30-ri30.5-v24-2-tree7-2-wmd",
      "head-yn90-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
      "head-yn90-yi45-p0-pi45-r0-ri30.5-v24-tree7-2-wmd",
      "head-yn90-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd",
  };
  return names;
}

// The head-y0 counterpart here is the run of nine y0 names at positions 24 to 32: 15 yn90 names
// and 9 yn45 names come before it. Job 10 depends on that count.
const std::vector<std::string>& AllYawLandmarkModels() {
  static const std::vector<std::string> names = {
      "left_eye-yn90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "left_eye-yn90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "left_eye-yn90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "left_upper_cheek-yn90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "left_upper_cheek-yn90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "left_upper_cheek-yn90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "left_lower_cheek-yn90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "left_lower_cheek-yn90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "left_lower_cheek-yn90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "nose_bridge-yn90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "nose_bridge-yn90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "nose_bridge-yn90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "eye_nose-yn90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "eye_nose-yn90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "left_eye-yn45-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "left_eye-yn45-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "left_eye-yn45-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "right_eye-yn45-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "right_eye-yn45-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "right_eye-yn45-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "nose_base-yn45-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "nose_base-yn45-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "nose_base-yn45-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "left_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "left_eye-y0-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "right_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "right_eye-y0-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "nose_base-y0-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "nose_base-y0-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "left_eye-yp45-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "left_eye-yp45-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "left_eye-yp45-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "right_eye-yp45-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "right_eye-yp45-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "right_eye-yp45-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "nose_base-yp45-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "nose_base-yp45-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "nose_base-yp45-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "right_eye-yp90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "right_eye-yp90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "right_eye-yp90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "right_upper_cheek-yp90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "right_lower_cheek-yp90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "right_lower_cheek-yp90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "right_lower_cheek-yp90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "nose_bridge-yp90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "nose_bridge-yp90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "nose_bridge-yp90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
      "eye_nose-yp90-yi45-p0-pi45-rn7-ri20.2d_n2-wmd",
      "eye_nose-yp90-yi45-p0-pi45-r0-ri20.2d_n2-wmd",
      "eye_nose-yp90-yi45-p0-pi45-rp7-ri20.2d_n2-wmd",
  };
  return names;
}

// Five yn90 and seven yn45 names put the y0 names at positions 12 to 19. The order within that run
// matters as well, since jobs 14 and 15 take its first two and three.
const std::vector<std::string>& AllYawTreeLandmarkModels() {
  static const std::vector<std::string> names = {
      "left_eye-yn90-yi45-p0-pi45-r0-ri20.lg_32-2-tree7-wmd",
      "left_mouth-yn90-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "left_ear-yn90-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "nose_base-yn90-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "left_cheek-yn90-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "left_mouth-yn45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "nose_base-yn45-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "bottom_mouth-yn45-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "right_eye-yn45-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "left_eye-yn45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "left_cheek-yn45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "left_ear_tip-yn45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-3-tree7-wmd",
      "left_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "nose_base-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "left_cheek-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_cheek-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "left_mouth-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_mouth-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "bottom_mouth-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_mouth-yp45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "nose_base-yp45-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "bottom_mouth-yp45-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "left_eye-yp45-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "right_eye-yp45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_cheek-yp45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_ear_tip-yp45-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "right_eye-yp90-yi45-p0-pi45-r0-ri20.lg_32-2-tree7-wmd",
      "right_mouth-yp90-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "right_ear-yp90-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
      "nose_base-yp90-yi45-p0-pi45-r0-ri20.md_32-tree7-wmd",
      "right_cheek-yp90-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
  };
  return names;
}

// Entries first .. first + count - 1 (counted from 0) of `names`.
std::vector<std::string> Slice(const std::vector<std::string>& names,
                               size_t first, size_t count) {
  // Copies the names. There is no bounds test, so first + count must not exceed the size of the
  // list; after changing a table, check the slices taken from it.
  return std::vector<std::string>(names.begin() + first,
                                   names.begin() + first + count);
}

}  // namespace

const std::vector<std::string>& DetectorModelNamesForJob(int32_t job) {
  // Returned by reference for job 0, so it needs the same lifetime as the other lists.
  static const std::vector<std::string> kNone;
  // Jobs 3 and 8 are the frontal entries 7 to 9 of jobs 2 and 7, job 10 the
  // nine frontal names of job 9, job 13 entries 13 to 20 of job 12, and jobs
  // 14 and 15 the first two and three of job 13 (the eyes, then the nose
  // base).
  static const std::vector<std::string> kJob3 = Slice(AllYawFaceModels(), 6, 3);
  static const std::vector<std::string> kJob8 =
      Slice(AllYawTreeFaceModels(), 6, 3);
  static const std::vector<std::string> kJob10 =
      Slice(AllYawLandmarkModels(), 24, 9);
  static const std::vector<std::string> kJob13 =
      Slice(AllYawTreeLandmarkModels(), 12, 8);
  static const std::vector<std::string> kJob14 =
      Slice(AllYawTreeLandmarkModels(), 12, 2);
  static const std::vector<std::string> kJob15 =
      Slice(AllYawTreeLandmarkModels(), 12, 3);
  // Jobs 1, 4, 5, 6 and 11 have no entry and end the process like any other unknown number, so a
  // job has to be checked before it gets here.
  switch (job) {
    case 0: return kNone;
    case 2: return AllYawFaceModels();
    case 3: return kJob3;
    case 7: return AllYawTreeFaceModels();
    case 8: return kJob8;
    case 9: return AllYawLandmarkModels();
    case 10: return kJob10;
    case 12: return AllYawTreeLandmarkModels();
    case 13: return kJob13;
    case 14: return kJob14;
    case 15: return kJob15;
    default: LOG(FATAL) << ": job is " << job;
  }
}

// Jobs that share model names share a group. GetDetectionModel relies on this, because its cache
// compares names and ignores the group.
std::string DetectorGroupForJob(int32_t job) {
  switch (job) {
    case 0: return "";
    case 2:
    case 3: return "yaw_roll_face_detectors.3";
    case 7:
    case 8: return "yaw_roll_face_detectors.7.1";
    case 9:
    case 10: return "multi_pose_face_landmark_detectors.3";
    case 12:
    case 13:
    case 14:
    case 15: return "multi_pose_face_landmark_detectors.8";
    default: LOG(FATAL) << ": job is " << job;
  }
}

// The landmark jobs borrow the pose models of the all-yaw face jobs: 9 and 10 use that of job 2,
// and 12 to 15 that of job 7. An empty name, for job 0, tells Initialize to load none.
std::string PoseModelNameForJob(int32_t job) {
  switch (job) {
    case 0: return "";
    case 2: return "pose-y-r.5";
    case 3: return "pose-r.1";
    case 7: return "pose-y-r.8.1";
    case 8: return "pose-r.8.1";
    case 9:
    case 10: return "pose-y-r.5";
    case 12:
    case 13:
    case 14:
    case 15: return "pose-y-r.8.1";
    default: LOG(FATAL) << ": job is " << job;
  }
}

// Finds the group from the pose model's name because the job's own group would be wrong for
// landmark jobs: job 9 reads its detectors from a landmark group, but its pose model from
// yaw_roll_face_detectors.3. A new pose model name needs an entry here too, or loading it ends the
// process.
std::string FaceDetectorGroupForPoseModel(const std::string& model_name) {
  if (model_name == "pose-y-r.5" || model_name == "pose-r.1") {
    return "yaw_roll_face_detectors.3";
  }
  if (model_name == "pose-y-r.8.1" || model_name == "pose-r.8.1") {
    return "yaw_roll_face_detectors.7.1";
  }
  LOG(FATAL) << ": model_name is " << model_name;
}

// Has to agree with the jobs that DetectorGroupForJob sends to a landmark group, since Initialize
// then reads the landmark meta data from there.
bool IsLandmarkJob(int32_t job) {
  return job == 9 || job == 10 || (job >= 12 && job <= 15);
}

// Even an empty list gets a cache object, because EnabledModels goes through enabled_models_
// without a null test.
DetectionModelList::DetectionModelList()
    : enabled_models_(MakeShared(new EnabledModelsCache())) {}

// The flags are sized from models_, not from the parameter, which has been moved from by then.
// Members are initialized in the order of their declaration, so models_ must be declared before
// enabled_.
DetectionModelList::DetectionModelList(int32_t job,
                                       SharedArray<DetectionModel*> models,
                                       const PoseModel* pose_model,
                                       const LandmarkGroup* landmark_group)
    : models_(std::move(models)),
      enabled_models_(MakeShared(new EnabledModelsCache())),
      enabled_(models_.size()),
      pose_model_(pose_model),
      landmark_group_(landmark_group),
      job_(job) {
  std::fill(enabled_.begin(), enabled_.end(), uint8_t{1});
}

void DetectionModelList::SetEnabled(uint64_t index, bool enabled) {
  // An index past the end stops the process instead of writing outside the flags.
  CHECK_LT(index, enabled_.size());
  enabled_[index] = enabled ? 1 : 0;
  // Empties the cached array so that the next EnabledModels call builds it from the new flags.
  enabled_models_->models = SharedArray<DetectionModel*>();
}

// Gathers the enabled models on the first call and returns the same array until SetEnabled empties
// it. Though const, it writes to the cache. The reference is to the cache itself, so what it shows
// changes with a later SetEnabled.
const SharedArray<DetectionModel*>& DetectionModelList::EnabledModels() const {
  SharedArray<DetectionModel*>& cache = enabled_models_->models;
  if (cache.size() != 0) return cache;
  uint64_t count = 0;
  for (uint8_t flag : enabled_) count += flag != 0;
  // An empty array also stands for "not built yet", so with no model enabled each call counts the
  // flags again and returns the empty cache.
  if (count == 0) return cache;
  SharedArray<DetectionModel*> models(count);
  uint64_t next = 0;
  for (uint64_t i = 0; i < models_.size(); ++i) {
    // Keeps the order of the job's table, with the gaps closed: flags 1, 0, 1 give models 0 and 2.
    if (enabled_[i] != 0) models[next++] = models_[i];
  }
  cache = models;
  return cache;
}

// Takes the smallest width and the smallest height separately, so the result may be no model's own
// window: 20 x 30 and 24 x 24 give 20 x 24. With no model enabled it is -1 x -1.
WindowSize DetectionModelList::MinWindowSize() const {
  WindowSize size{-1, -1};
  bool first = true;
  for (uint64_t i = 0; i < models_.size(); ++i) {
    if (enabled_[i] == 0) continue;
    const DetectionModel& model = *models_[i];
    // The flag is needed because the starting value -1 is below any real width and would never be
    // replaced by the comparison alone.
    if (first || model.window_width < size.width) {
      size.width = model.window_width;
    }
    if (first || model.window_height < size.height) {
      size.height = model.window_height;
    }
    first = false;
  }
  return size;
}

// Also works on each side separately, 20 x 30 and 24 x 24 giving 24 x 30. Here -1 is a fitting
// start for the maximum, so no flag for the first model is needed.
WindowSize DetectionModelList::MaxWindowSize() const {
  WindowSize size{-1, -1};
  for (uint64_t i = 0; i < models_.size(); ++i) {
    if (enabled_[i] == 0) continue;
    size.width = std::max(size.width, models_[i]->window_width);
    size.height = std::max(size.height, models_[i]->window_height);
  }
  return size;
}

// Answers for the first model of the job, enabled or not, so switching models leaves the filter
// unchanged. An empty list gives 0.
int32_t DetectionModelList::InitialLowPassFilter() const {
  return models_.size() == 0 ? 0 : models_[0]->initial_low_pass_filter;
}

int32_t DetectionModelList::DownsamplingLowPassFilter() const {
  return models_.size() == 0 ? 0 : models_[0]->downsampling_low_pass_filter;
}

int32_t DetectionModelList::WaveletFilter() const {
  return models_.size() == 0 ? 0 : models_[0]->wavelet_filter;
}

// The first model can speak for all of them, because JobModelsFault refuses a job whose models
// differ in this value.
int32_t DetectionModelList::UnionWaveletSampling() const {
  return models_.size() == 0 ? 0 : models_[0]->union_wavelet_sampling;
}

// Needs no comparison between models: DetectionModelFault lets a model load with one value of this
// sampling and no other.
int32_t DetectionModelList::UnionNormalizedWaveletSampling() const {
  return models_.size() == 0 ? 0
                             : models_[0]->union_normalized_wavelet_sampling;
}

int32_t DetectionModelList::UnionNormalizationMethod() const {
  return models_.size() == 0 ? 0 : models_[0]->union_normalization_method;
}

// Unlike the samplings, this follows the enabled flags: models of 2 and 3 levels give 3, and 2
// once the second is switched off. It is 0 when none is enabled.
int32_t DetectionModelList::UnionNumWaveletLevels() const {
  int32_t levels = 0;
  for (uint64_t i = 0; i < models_.size(); ++i) {
    if (enabled_[i] != 0) {
      levels = std::max(levels, models_[i]->union_num_wavelet_levels);
    }
  }
  return levels;
}

std::string JobModelsFault(const DetectionModelList& list) {
  const SharedArray<DetectionModel*>& models = list.models();
  std::ostringstream text;
  // Every model reads the transforms of the first model's samplings.
  for (uint64_t i = 1; i < models.size(); ++i) {
    // The loop starts at 1, so an empty list does not touch models[0].
    if (models[i]->union_wavelet_sampling !=
        models[0]->union_wavelet_sampling) {
      text << "model " << models[i]->name << ": union_wavelet_sampling "
           << models[i]->union_wavelet_sampling << ", the first model's "
           << models[0]->union_wavelet_sampling;
      return text.str();
    }
  }
  // Pose determination groups the face jobs' detections by the pose model.
  const PoseModel* pose_model = list.pose_model();
  const int32_t job = list.job();
  if (pose_model != nullptr &&
      (job == 2 || job == 3 || job == 7 || job == 8)) {
    // Tested against the job's table of names and not the loaded models. Landmark jobs skip this
    // step although they have a pose model.
    const std::string fault =
        FaceJobPoseModelFault(*pose_model, DetectorModelNamesForJob(job));
    if (!fault.empty()) return fault;
  }
  // The cascade turns scores into false-acceptance values for such a pose
  // model, which only the models' own transform can give.
  if (pose_model != nullptr && pose_model->use_negative_log_false_acceptance) {
    for (uint64_t i = 0; i < models.size(); ++i) {
      if (!models[i]->use_transform_to_negative_log_false_acceptance) {
        text << "model " << models[i]->name
             << ": no use_transform_to_negative_log_false_acceptance for "
                "pose model "
             << pose_model->name;
        return text.str();
      }
    }
  }
  // The evaluations code projections only for the jobs whose models were
  // trained for them.
  for (uint64_t i = 0; i < models.size(); ++i) {
    // Both checks get each model whatever kind of table it holds, and the float check runs if the
    // byte check finds nothing.
    std::string fault = JobByteFeatureFault(list.job(), *models[i]);
    if (fault.empty()) fault = JobFloatFeatureFault(list.job(), *models[i]);
    if (!fault.empty()) return fault;
  }
  // Method 1 reads the fixed region its job's table names for the mask.
  for (uint64_t i = 0; i < models.size(); ++i) {
    const std::string fault = JobCorrectionMaskFault(list.job(), *models[i]);
    if (!fault.empty()) return fault;
  }
  return std::string();
}

// The kind is the same for detectors, pose models and landmark groups, so it is set once here and
// passed with each read.
DetectionModelManager::DetectionModelManager(ModelFileAccess* access)
    : access_(access), kind_("detection") {}

// Loads what the job needs and assigns the list as its last step, so a failure leaves the caller's
// list as it was. Whatever was loaded before the failure stays in the caches, and a later call
// does not read it again.
Status DetectionModelManager::Initialize(int32_t job,
                                         DetectionModelList* list) {
  const std::vector<std::string>& names = DetectorModelNamesForJob(job);
  const std::string group = DetectorGroupForJob(job);
  SharedArray<DetectionModel*> models(names.size());
  for (uint64_t i = 0; i < names.size(); ++i) {
    // Fills the array in the order of the table, which makes the table's first name the model
    // whose filters and samplings the list reports.
    const Status status = GetDetectionModel(names[i], group, &models[i]);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  // Remains null for job 0, and JobModelsFault allows for that.
  PoseModel* pose_model = nullptr;
  const std::string pose_name = PoseModelNameForJob(job);
  if (!pose_name.empty()) {
    const Status status = GetPoseModel(pose_name, &pose_model);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  LandmarkGroup* landmarks = nullptr;
  if (IsLandmarkJob(job)) {
    const Status status = LoadLandmarkGroupMetaData(job, &landmarks);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  const DetectionModelList filled(job, models, pose_model, landmarks);
  const std::string fault = JobModelsFault(filled);
  // Each model has passed its own check by now, so this fault concerns the combination. It is
  // reported as a read error all the same.
  if (!fault.empty()) {
    LOG(ERROR) << "Invalid detection job " << job << ": " << fault;
    return kReadError;
  }
  *list = filled;
  return kNoError;
}

Status DetectionModelManager::GetDetectionModel(const std::string& name,
                                                const std::string& group,
                                                DetectionModel** model) {
  for (DetectionModel& cached : models_) {
    // The name alone identifies a model, so jobs 2 and 3 share the three models they have in
    // common.
    if (cached.name == name) {
      *model = &cached;
      return kNoError;
    }
  }
  // Reads into a local model, so a failed read adds nothing to the cache and the next request
  // tries the file again.
  DetectionModel read;
  const Status status = read.Read(*access_, kind_, group, name);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Lists keep the address taken below, so models_ must be a container whose push_back leaves its
  // earlier elements where they are. The pushed copy shares the reader and the stages with the
  // local one.
  models_.push_back(read);
  *model = &models_.back();
  return kNoError;
}

Status DetectionModelManager::GetPoseModel(const std::string& name,
                                           PoseModel** pose_model) {
  for (PoseModel& cached : pose_models_) {
    if (cached.name == name) {
      *pose_model = &cached;
      return kNoError;
    }
  }
  // Looked up after the cache search, so the name table is consulted once per pose model that
  // loads.
  const std::string group = FaceDetectorGroupForPoseModel(name);
  PoseModel read;
  const Status status = ReadPoseModel(&read, *access_, kind_, group, name);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // The same rule on stable addresses holds for pose_models_, whose elements the lists point to as
  // well.
  pose_models_.push_back(read);
  *pose_model = &pose_models_.back();
  return kNoError;
}

Status DetectionModelManager::LoadLandmarkGroupMetaData(
    int32_t job, LandmarkGroup** landmarks) {
  for (LandmarkGroup& cached : landmark_groups_) {
    // Compared by job and not by name: jobs 12 to 15 read the same file name in the same group,
    // and the job number passed to the reader is what tells their entries apart.
    if (cached.job == job) {
      *landmarks = &cached;
      return kNoError;
    }
  }
  const std::string group = DetectorGroupForJob(job);
  LandmarkGroup read;
  const Status status = ReadLandmarkGroupMetaData(
      &read, *access_, kind_, group, "landmark_group_meta_data", job);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Reached once per job after a good read; the lists of that job then share this entry.
  landmark_groups_.push_back(read);
  *landmarks = &landmark_groups_.back();
  return kNoError;
}

}  // namespace velmorra
