// Scores one face for one attribute: rectifies the face by its landmarks
// into the model's window, takes the wavelet subbands, walks the model's
// integer-tree features and sums their leaf values; optionally calibrates
// the sum into a probability. The score goes into the Object's
// classification scores under the model's job.
//
// A classifier only reads its model (held by value, sharing the model's
// mapping), so one classifier may score one face after another. Its CHECKs
// guard models built in code; a model that passed ClassificationModel::Read
// reaches none of them.
#ifndef CORE_CLASSIFICATION_CLASSIFIER_H_
#define CORE_CLASSIFICATION_CLASSIFIER_H_

#include "core/classification/models/classification_model.h"
#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/types/array_list.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// What an Object holds for a face that was not scored.
constexpr float kUnscoredProbability = -1.0f;
constexpr float kUnscoredScore = -3.4028235e38f;

class Classifier {
 public:
  explicit Classifier(const ClassificationModel& model) : model_(model) {}

  // Writes the default score, rectifies and scores the face and stores the
  // score (calibrated when `want_probability`). A face without a weighted
  // landmark keeps the default. 0, or a failed step's status after its
  // status text.
  Status Classify(const SharedPtr<Image>& image, bool want_probability,
                  Object* object) const;

  // The face warped into the pre-transform window, one matrix per GRAY
  // float plane; left empty when a weighted landmark is missing. 0.
  Status RectifyFace(const SharedPtr<Image>& image, const Object& object,
                     ArrayList<Matrix<float>>* rectified) const;

  // The raw score of a rectified face. 0; the checks end the process.
  Status Score(const ArrayList<Matrix<float>>& rectified, float* score) const;

  // The histogram calibration of `score`; false (nothing to read) when the
  // histogram has no samples.
  bool HistogramProbability(float score, float* probability) const;

  float ScoreToProbabilityParametric(float x) const;

  const ClassificationModel& model() const { return model_; }

 private:
  ClassificationModel model_;
};

}  // namespace velmorra

#endif  // CORE_CLASSIFICATION_CLASSIFIER_H_
