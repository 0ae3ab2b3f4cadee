/*
 * Turns a job number into an array of pointers to loaded models, going from job to names, from
 * name to cached model and from there into the set. GetModelsForJob calls GetModel for each name,
 * and GetModel searches the list before it reads a file, so jobs that name the same model share
 * one object. A nonempty set is written only once every lookup has succeeded.
 */
#include "core/recognition/models/recognition_model_manager.h"

#include "core/general/logging.h"

namespace velmorra {

RecognitionModelManager::RecognitionModelManager(const ModelFileAccess* access)
    : access_(access), subdirectory_("recognition") {}

RecognitionModelManager::~RecognitionModelManager() {
  while (!models_.empty()) models_.pop_front();
}

std::vector<std::string> RecognitionModelManager::ModelNamesForJob(
    int32_t job) {
  switch (job) {
    case 5:
      return {"face.face.y0-y0-22-b-N-tree_7-wmd"};
    case 6:
    case 7:
      return {"face.face.y0-y0-22-b-N-tree_7-wmd",
              "face.face.y0-yp18-25-N-tree_7-wmd",
              "face.face.y0-yp30-25-N-tree_7-wmd",
              "face.face.yp18-yp30-25-N-tree_7-wmd",
              "face.face.yp18-yp18-25-N-tree_7-wmd",
              "face.face.yn18-yp30-25-N-tree_7-wmd",
              "face.face.yn18-yp18-25-N-tree_7-wmd",
              "face.face.yp30-yp30-25-N-tree_7-wmd",
              "face.face.yn30-yp30-25-N-tree_7-wmd"};
    case 8:
      return {"face.face.y0-y0-71-N-tree_7-wmd"};
    default:
      LOG(FATAL) << ": job is " << job;
  }
  return {};
}

Status RecognitionModelManager::GetModel(const std::string& name,
                                         RecognitionModel** out) {
  for (RecognitionModel& model : models_) {
    if (model.name == name) {
      *out = &model;
      return 0;
    }
  }
  RecognitionModel loaded;
  const Status status = loaded.Load(*access_, subdirectory_, name);
  if (status != 0) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Cached only after a successful load, so a name that failed is tried again at the next request.
  // The caller gets the list's copy, since `loaded` dies on return.
  models_.push_back(loaded);
  *out = &models_.back();
  return 0;
}

Status RecognitionModelManager::GetModelsForJob(int32_t job,
                                                RecognitionModelSet* out) {
  if (job == 0) {
    out->count = 0;
    out->models = nullptr;
    out->holder.Reset();
    out->job = 0;
    return 0;
  }
  const std::vector<std::string> names = ModelNamesForJob(job);
  RecognitionModel** array = new RecognitionModel*[names.size()]();
  // The holder owns the array from here, so the early return below frees it. Lookups fill this
  // array and not *out, which leaves the caller's set whole on failure.
  SharedPtr<RecognitionModel*> holder(array, delete_array<RecognitionModel*>);
  for (size_t i = 0; i < names.size(); ++i) {
    const Status status = GetModel(names[i], &array[i]);
    if (status != 0) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  out->count = static_cast<int64_t>(names.size());
  out->models = array;
  out->holder = holder;
  out->job = job;
  return 0;
}

}  // namespace velmorra
