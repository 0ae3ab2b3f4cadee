// The per-block records of a recognition model: how each of the two sides
// of a comparison turns a face into codes (its yaw sector, whether the face
// is mirrored first, and one extraction record per model stage), and the
// yaw test that says which sides accept a face.
//
// Filled once by RecognitionModel::Load from the model's meta data, with
// every value that extraction indexes or divides by validated there; read
// only afterwards, by any number of threads.
#ifndef CORE_RECOGNITION_RECOGNITION_TYPES_H_
#define CORE_RECOGNITION_RECOGNITION_TYPES_H_

#include <cstdint>

#include "core/recognition/reference_alignment.h"
#include "core/types/array_list.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class RecognitionModel;

// How one block extracts one stage's feature and scale vectors.
struct ExtractionStage {
  int32_t color_model = 0;
  int32_t wavelet_filter = 0;
  uint8_t is_normalized = 0;
  int32_t num_wavelet_levels = 0;
  // 4 least-squares fit, 5 local mean.
  int32_t correction_method = 0;
  // In patch coordinates.
  Rect correction_mask{0, 0, 0, 0};
  int32_t filter_variance = 0;
  // The patch is rows y+1..y+h-2 and columns x+1..x+w-2 of this window.
  Rect pretransform_classification_window{0, 0, 0, 0};
  // The region of the patch whose wavelet coefficients form the vector.
  Rect classification_window{0, 0, 0, 0};
  ReferenceAlignment alignment_ref;
  // One factor per wavelet level (the LL factor of the level).
  SharedArray<float> subband_scaling_factors;
};

// One argument block: block 0 is the first object of a comparison, block 1
// the second.
struct PreprocessingInput {
  ArrayList<ExtractionStage> stages;
  // The YawCategory (0..4) of the faces the block accepts.
  int32_t yaw = 0;
  // Nonzero: templates are made from the mirrored face.
  uint8_t prereflect = 0;
};

// Bit b is set when block b's yaw sector, widened by `tolerance` degrees on
// both sides (ends included), holds `yaw` (degrees). The sectors of
// categories 0..4 are [-36, -24], [-24, -12], [-12, 12], [12, 24] and
// [24, 36]. A category outside 0..4 is fatal: Load never keeps one, so only
// a model built by hand can hold it.
//
// In its own namespace: the landmark stage's per-sector flags are the type
// velmorra::YawSectorMask, and the online face detector and the front end
// see both.
namespace recognition {
uint32_t YawSectorMask(const RecognitionModel& model, float yaw,
                       float tolerance);
}  // namespace recognition

}  // namespace velmorra

#endif  // CORE_RECOGNITION_RECOGNITION_TYPES_H_
