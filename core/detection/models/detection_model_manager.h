// Detection jobs and the models they run.
//
// A detection job is a small number naming a detection task: faces in all
// poses (2, 7), frontal faces (3, 8), landmarks in all poses (9, 12) or
// frontal landmarks (10, 13, 14, 15); job 0 runs nothing. Fixed tables give
// each job's model names, their group (a directory under "detection" in the
// models directory) and its pose model. A value outside the tables is a
// programming error and ends the process.
//
// DetectionModelList is the model list of one job as a detector half uses
// it: the models with their enabled flags, the job's pose model and
// landmark group. It points into the caches of the detection model manager
// that filled it, which must outlive it.
//
// DetectionModelManager reads each model, pose model and landmark group at
// most once and keeps it for its own lifetime, so that jobs and detectors
// share them. It takes no lock: it is used on the thread that sets up the
// engine. What it hands out never changes, so search threads read it
// freely.
#ifndef CORE_DETECTION_MODELS_DETECTION_MODEL_MANAGER_H_
#define CORE_DETECTION_MODELS_DETECTION_MODEL_MANAGER_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/detection/detected_object.h"  // WindowSize
#include "core/detection/models/detection_model.h"
#include "core/detection/models/landmark_group.h"
#include "core/detection/models/pose_model.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The model names of `job` in job order (empty for job 0). Fatal (": job is
// " and the job) for a job outside 0, 2, 3, 7, 8, 9, 10, 12 to 15.
const std::vector<std::string>& DetectorModelNamesForJob(int32_t job);
// The group of the job's models ("" for job 0); fatal as above.
std::string DetectorGroupForJob(int32_t job);
// The job's pose model ("" for job 0); fatal as above.
std::string PoseModelNameForJob(int32_t job);
// The group of the face detectors that a pose model serves, where its file
// lies. Fatal (": model_name is " and the name) for a name other than
// "pose-y-r.5", "pose-r.1", "pose-y-r.8.1" and "pose-r.8.1".
std::string FaceDetectorGroupForPoseModel(const std::string& model_name);
// Jobs with landmark-group meta data: 9, 10 and 12 to 15.
bool IsLandmarkJob(int32_t job);

// Copies share the models, the enabled flags and the cache of enabled
// models, so a list is read and changed by one detector half at a time.
class DetectionModelList {
 public:
  // The list of job 0: no models, no pose model, no landmark group.
  DetectionModelList();
  // Every model enabled.
  DetectionModelList(int32_t job, SharedArray<DetectionModel*> models,
                     const PoseModel* pose_model,
                     const LandmarkGroup* landmark_group);

  int32_t job() const { return job_; }
  // Element i is the model of the job's name i; the first model is element
  // 0, enabled or not.
  const SharedArray<DetectionModel*>& models() const { return models_; }
  const SharedArray<uint8_t>& enabled() const { return enabled_; }
  // Null when the job has none.
  const PoseModel* pose_model() const { return pose_model_; }
  const LandmarkGroup* landmark_group() const { return landmark_group_; }

  // Sets the flag of model `index` (below models().size()) and empties the
  // cache of enabled models.
  void SetEnabled(uint64_t index, bool enabled);

  // The enabled models in list order, built from the flags when the cache
  // is empty (and left empty when no model is enabled).
  const SharedArray<DetectionModel*>& EnabledModels() const;

  // The smallest window width and, independently, height over the enabled
  // models; (-1, -1) when none is enabled.
  WindowSize MinWindowSize() const;
  // The largest, starting from (-1, -1).
  WindowSize MaxWindowSize() const;
  // The first model's settings; 0 for an empty list.
  int32_t InitialLowPassFilter() const;
  int32_t DownsamplingLowPassFilter() const;
  int32_t WaveletFilter() const;
  int32_t UnionWaveletSampling() const;
  int32_t UnionNormalizedWaveletSampling() const;
  int32_t UnionNormalizationMethod() const;
  // The largest union_num_wavelet_levels over the enabled models; 0 when
  // none is enabled.
  int32_t UnionNumWaveletLevels() const;

 private:
  struct EnabledModelsCache {
    SharedArray<DetectionModel*> models;
  };

  SharedArray<DetectionModel*> models_;
  SharedPtr<EnabledModelsCache> enabled_models_;
  SharedArray<uint8_t> enabled_;
  const PoseModel* pose_model_ = nullptr;
  const LandmarkGroup* landmark_group_ = nullptr;
  int32_t job_ = 0;
};

// Whether the models of a job can be searched together with its pose model
// and landmark group, and for the face jobs (2, 3, 7, 8) whether the pose
// model can group their detections (FaceJobPoseModelFault): empty when they
// can, else the first fault, naming the model and the rule. The one place where the rules about a job's models
// as a whole join.
std::string JobModelsFault(const DetectionModelList& list);

class DetectionModelManager {
 public:
  // `access` (not owned) must outlive the manager.
  explicit DetectionModelManager(ModelFileAccess* access);
  DetectionModelManager(const DetectionModelManager&) = delete;
  DetectionModelManager& operator=(const DetectionModelManager&) = delete;

  // Loads what `job` needs that is not cached yet (its models in job order,
  // its pose model, for landmark jobs its landmark group), checks the job's
  // models as a whole, and only then fills *list. A failed load returns its
  // status after its error line (1 for a missing model file, 4 for a
  // damaged one or a missing or bad pose or landmark file); a failed job
  // check gives 4 after one line. Either way *list is untouched and what
  // loaded stays cached. Job 0 fills an empty list and reads nothing. A job
  // outside the tables is fatal.
  Status Initialize(int32_t job, DetectionModelList* list);

  // The cached model `name` (the group takes no part in the lookup), read
  // from `group` the first time. Not cached after a failed read.
  Status GetDetectionModel(const std::string& name, const std::string& group,
                           DetectionModel** model);
  // The cached pose model `name`, read from the group of the face detectors
  // it serves the first time (fatal for an unknown name).
  Status GetPoseModel(const std::string& name, PoseModel** pose_model);
  // The cached landmark group of `job`, read from the job's group the first
  // time.
  Status LoadLandmarkGroupMetaData(int32_t job, LandmarkGroup** landmarks);

 private:
  ModelFileAccess* access_;
  const std::string kind_;
  // Lists, so that elements never move once handed out.
  std::list<DetectionModel> models_;
  std::list<PoseModel> pose_models_;
  std::list<LandmarkGroup> landmark_groups_;
};

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_DETECTION_MODEL_MANAGER_H_
