// The classification models of an engine context: the seven attribute jobs
// (0 left eye open, 1 right eye open, 2 smiling, 3 to 6 head pitched above
// -6.0, -0.5, +4.0 and +8.0 degrees), their model names and groups, and a
// cache that loads a job's model on first request and keeps it for the
// manager's life. Not locked: used from one thread at a time.
#ifndef CORE_CLASSIFICATION_MODELS_CLASSIFICATION_MODEL_MANAGER_H_
#define CORE_CLASSIFICATION_MODELS_CLASSIFICATION_MODEL_MANAGER_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/classification/models/classification_model.h"
#include "core/general/io/model_file_access.h"
#include "core/general/status.h"

namespace velmorra {

constexpr int32_t kNumClassificationJobs = 7;

class ClassificationModelManager {
 public:
  // `access` (not owned) must outlive the manager.
  explicit ClassificationModelManager(const ModelFileAccess* access);
  ClassificationModelManager(const ClassificationModelManager&) = delete;
  ClassificationModelManager& operator=(const ClassificationModelManager&) =
      delete;

  // The job of a model name of the table; any other name is fatal
  // (": model_name is " and the name).
  static int32_t ModelNameToJob(const std::string& name);
  // Fatal for a job outside 0 to 6 (": job is " and the job).
  static std::string JobToModelName(int32_t job);
  // Group 0: jobs 0, 1, 2; group 1: jobs 3, 4, 5, 6; any other group is
  // fatal (": model_group is " and the group).
  static std::vector<int32_t> JobsOfModelGroup(int32_t group);
  // The group directory of a job's model (fatal for a job outside 0 to 6).
  static std::string ModelGroupOfJob(int32_t job);

  // The job's model, loaded on first request. On 0 *model points at the
  // cached model, which stays where it is while the manager lives; on any
  // other status *model is unchanged, the failure has been logged and
  // nothing is cached, so a later request reads the file again.
  Status GetModel(int32_t job, const ClassificationModel** model);

  const std::string& kind() const { return kind_; }
  const std::list<ClassificationModel>& models() const { return models_; }

 private:
  const ModelFileAccess* access_;
  std::string kind_;
  std::list<ClassificationModel> models_;
};

}  // namespace velmorra

#endif  // CORE_CLASSIFICATION_MODELS_CLASSIFICATION_MODEL_MANAGER_H_
