// A recognition model: how a face becomes codes for each side of a
// comparison (two argument blocks of extraction stages) and how two faces'
// codes become a similarity (stages of pairwise integer-tree features with
// per-stage weights and pruning thresholds, then a calibration).
//
// Load reads the model file and validates everything that extraction and
// comparison later index, divide by or walk, so that a model that loads can
// never make a later step over-read, loop or end the process; a model that
// fails is refused with 4 and not kept. After Load the model is read-only:
// copies share the mapping and every array (reference counts rise), and any
// number of threads may call CompareBlock at once.
#ifndef CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_H_
#define CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_H_

#include <cstdint>
#include <string>

#include "core/general/io/model_file_access.h"
#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/recognition/models/recognition_model_reader.h"
#include "core/recognition/recognition_template.h"
#include "core/recognition/recognition_types.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Where one feature record's codes lie in a stage's precode and what its
// tree costs to specialise, fixed at Load.
struct FeatureCodeLayout {
  // Sums of the ordering and magnitude counts of the records before it.
  int32_t ordering_start = 0;
  int32_t magnitude_start = 0;
  int32_t ordering_count = 0;
  int32_t magnitude_count = 0;
  // Root-to-node paths of the tree, saturating: no specialised tree has
  // more nodes.
  uint32_t tree_paths = 0;
};

class RecognitionModel {
 public:
  // Records whose trees have more paths than this are always evaluated
  // pair by pair: their specialised trees might need child offsets beyond
  // the node format's 11 bits.
  static constexpr uint32_t kMaxSpecializedNodes = 2048;
  // The marker of a pruned cell while a block is scored.
  static constexpr float kInvalidConfidence = -99999.9f;

  // An empty model: no reader, empty name, blocks and arrays.
  RecognitionModel() = default;
  virtual ~RecognitionModel() = default;
  RecognitionModel(const RecognitionModel&) = default;
  RecognitionModel& operator=(const RecognitionModel&) = default;

  // Fills the model from "<models dir>/<subdirectory>/<name>.bin". A read
  // failure is logged with its status text and returned; a model that reads
  // but breaks a rule the later steps rely on is refused with 4 after one
  // error line naming the fault. On failure the model is left empty.
  Status Load(const ModelFileAccess& access, const std::string& subdirectory,
              const std::string& name);

  // Whether the template can be compared with this model: one precode per
  // stage, precode s holding exactly the ordering and magnitude bytes that
  // stage s's records take. Gallery and probe templates are filtered with
  // it before they reach CompareBlock.
  bool AcceptsTemplate(const RecognitionTemplate& recognition_template) const;

  // Scores the block: cell (r, c) compares first[r] (block 0's side) with
  // second[c] (block 1's side), over the block's own row and column ranges.
  // With upper_triangle only cells with c > r are scored and the rest are
  // 0.0; with prune, pairs whose running sum falls below the stage bound are
  // dropped and end as minimum_confidence. Every template indexed must lie
  // in its list and be accepted by AcceptsTemplate (fatal otherwise: the
  // callers filter). The result depends only on the model, the templates
  // and the block's ranges, never on the evaluation strategy or the thread.
  void CompareBlock(const SharedArray<RecognitionTemplate>& first,
                    const SharedArray<RecognitionTemplate>& second,
                    uint8_t upper_triangle, uint8_t prune,
                    Matrix<float>* block) const;

  // CompareBlock with every pair walked on the full tree from both
  // templates' own codes: the plain form the strategies are held to, for
  // tests and benchmarks.
  void CompareBlockDirect(const SharedArray<RecognitionTemplate>& first,
                          const SharedArray<RecognitionTemplate>& second,
                          uint8_t upper_triangle, uint8_t prune,
                          Matrix<float>* block) const;

  // The mapped file; keeps every array, matrix and tree node alive.
  SharedPtr<Reader> reader;
  std::string name;
  // Block 0 describes the first object of a comparison, block 1 the second.
  PreprocessingInput preprocessing_inputs[2];
  uint8_t is_commutable = 0;
  SharedArray<SharedArray<RecognitionFeature>> stage_features;
  SharedArray<float> heuristic_weight;
  SharedArray<float> heuristic_threshold;
  float confidence_scaling_factor = 0.0f;
  float confidence_offset = 0.0f;
  float minimum_confidence = 0.0f;
  float invalid_confidence = kInvalidConfidence;
  // Per stage, per record, in the order of stage_features.
  SharedArray<SharedArray<FeatureCodeLayout>> feature_layouts;
  // Per stage, the precode lengths its records sum to.
  SharedArray<int32_t> stage_ordering_bytes;
  SharedArray<int32_t> stage_magnitude_bytes;

 private:
  enum class Evaluation { kChosen, kDirect };
  void Compare(const SharedArray<RecognitionTemplate>& first,
               const SharedArray<RecognitionTemplate>& second,
               bool upper_triangle, bool prune, Matrix<float>* block,
               Evaluation evaluation) const;
};

// The pairwise value of one record for a pair of templates: the record's
// tree walked on the interleaved codes (the second template's ordering
// codes raised by the low byte of half 0's ordering_offset), the stopping
// code scaled as fmaf(code, leaf_scale, leaf_offset). The pointers are the
// record's first codes within each template's stage precode.
float EvaluatePairwise(const RecognitionFeature& feature,
                       const uint8_t* first_ordering,
                       const uint8_t* first_magnitude,
                       const uint8_t* second_ordering,
                       const uint8_t* second_magnitude);

// The tree that a fixed first template leaves of `tree`: every test on the
// first template's codes decided, every remaining node testing the second
// template's codes, so that IntegerTree::Walk on the second template's
// ordering codes (raised by the record's offset) and magnitude codes stops
// at a node with the same code as the pairwise walk. `out` is rebuilt in its
// owned node list, whose storage is reused from call to call. The tree must
// have passed ValidateIntegerTree for the record's counts; a child offset of
// 2048 or more is fatal (Load keeps such records from being specialised).
void SpecializePairwiseTree(IntegerTree* out, const IntegerTree& tree,
                            const uint8_t* first_magnitude,
                            const uint8_t* first_ordering);

// Root-to-node paths of a validated tree, counted up to `limit` (a larger
// count comes back as `limit`).
uint32_t CountTreePaths(const IntegerTree& tree, uint32_t limit);

}  // namespace velmorra

#endif  // CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_H_
