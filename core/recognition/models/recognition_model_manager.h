// The engine's store of recognition models: which models each recognition
// job uses, each loaded from "<models dir>/recognition/<name>.bin" the first
// time it is asked for and kept for the manager's lifetime, and the sets of
// model pointers handed out per job.
//
// The cache is a linked list so that its elements never move: sets hold raw
// pointers into it while later models are loaded. A set (and every copy of
// it) is valid only while the manager that filled it lives. The manager
// holds no lock: GetModel and GetModelsForJob run on one thread at a time;
// the cached models are read-only and may be used from any thread.
#ifndef CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_MANAGER_H_
#define CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_MANAGER_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/general/io/model_file_access.h"
#include "core/general/status.h"
#include "core/recognition/models/recognition_model.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The models of one recognition job, in the order of the job's name list.
// Copies share the pointer array; the models belong to the manager.
class RecognitionModelSet {
 public:
  RecognitionModelSet() = default;
  virtual ~RecognitionModelSet() = default;
  RecognitionModelSet(const RecognitionModelSet&) = default;
  RecognitionModelSet& operator=(const RecognitionModelSet&) = default;

  int64_t size() const { return count; }
  RecognitionModel* operator[](int64_t i) const { return models[i]; }

  int64_t count = 0;
  RecognitionModel** models = nullptr;
  // Owns `models` (array delete).
  SharedPtr<RecognitionModel*> holder;
  int32_t job = 0;
};

class RecognitionModelManager {
 public:
  // `access` is not owned and must outlive the manager.
  explicit RecognitionModelManager(const ModelFileAccess* access);
  // Destroys the cached models in load order.
  ~RecognitionModelManager();
  RecognitionModelManager(const RecognitionModelManager&) = delete;
  RecognitionModelManager& operator=(const RecognitionModelManager&) = delete;

  // The model names of jobs 5 to 8; any other job is fatal.
  static std::vector<std::string> ModelNamesForJob(int32_t job);

  // The cached model of that name, loaded first when needed. On failure the
  // status is logged and returned, *out is not written and nothing is kept.
  Status GetModel(const std::string& name, RecognitionModel** out);

  // The models of `job` (0: an empty set). On failure the status is logged
  // and returned, *out keeps what it held and the models loaded before the
  // failure stay cached.
  Status GetModelsForJob(int32_t job, RecognitionModelSet* out);

  const std::string& subdirectory() const { return subdirectory_; }
  const std::list<RecognitionModel>& models() const { return models_; }

 private:
  const ModelFileAccess* access_;
  std::string subdirectory_;
  std::list<RecognitionModel> models_;
};

}  // namespace velmorra

#endif  // CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_MANAGER_H_
