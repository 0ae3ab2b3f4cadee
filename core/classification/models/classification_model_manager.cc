/*
 * Maps job numbers to model names and group directories and keeps the models it has loaded.
 * GetModel turns the job into a name, searches the loaded models for it and reads the file only
 * when that finds nothing. The name table, JobsOfModelGroup and ModelGroupOfJob rest on the same
 * numbering, so a new or moved job must be changed in all three.
 */
#include "core/classification/models/classification_model_manager.h"

#include "core/general/logging.h"

namespace velmorra {
namespace {

const char* const kModelNames[kNumClassificationJobs] = {
    "is_left_eye_open-y0.12-wmd",     "is_right_eye_open-y0.12-wmd",
    "is_smiling-y0.5-wmd",            "is_pitched_above_n6-y0.1-wmd",
    "is_pitched_above_n0.5-y0.1-wmd", "is_pitched_above_p4-y0.1-wmd",
    "is_pitched_above_p8-y0.1-wmd"};

constexpr char kFaceGroup[] = "frontal_face_classifiers.4";
constexpr char kPitchGroup[] = "frontal_pitch_classifiers.2";

void CheckJob(int32_t job) {
  if (job < 0 || job >= kNumClassificationJobs) {
    LOG(FATAL) << ": job is " << job;
  }
}

}  // namespace

ClassificationModelManager::ClassificationModelManager(
    const ModelFileAccess* access)
    : access_(access), kind_("classification") {}

int32_t ClassificationModelManager::ModelNameToJob(const std::string& name) {
  for (int32_t job = 0; job < kNumClassificationJobs; ++job) {
    if (name == kModelNames[job]) return job;
  }
  LOG(FATAL) << ": model_name is " << name;
}

std::string ClassificationModelManager::JobToModelName(int32_t job) {
  CheckJob(job);
  return kModelNames[job];
}

std::vector<int32_t> ClassificationModelManager::JobsOfModelGroup(
    int32_t group) {
  if (group == 0) return {0, 1, 2};
  if (group == 1) return {3, 4, 5, 6};
  LOG(FATAL) << ": model_group is " << group;
}

std::string ClassificationModelManager::ModelGroupOfJob(int32_t job) {
  CheckJob(job);
  return job <= 2 ? kFaceGroup : kPitchGroup;
}

Status ClassificationModelManager::GetModel(
    int32_t job, const ClassificationModel** model) {
  const std::string name = JobToModelName(job);
  for (const ClassificationModel& loaded : models_) {
    if (loaded.name() == name) {
      *model = &loaded;
      return kNoError;
    }
  }
  // Read into a local first, so a model that fails partway never enters the cache.
  ClassificationModel read;
  const Status status =
      read.Read(*access_, kind_, ModelGroupOfJob(job), name);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // A std::list never moves its elements, so pointers handed out earlier stay valid as models are
  // added; a vector could move them.
  models_.push_back(read);
  *model = &models_.back();
  return kNoError;
}

}  // namespace velmorra
