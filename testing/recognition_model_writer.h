// Recognition-model files for tests, fuzz seeds and benchmarks: the one
// writer of the file form that RecognitionModel::Load reads (layout in
// core/recognition/models/recognition_model_reader.h), valid defaults to
// start from, a seeded generator of valid models of a given shape, random
// templates that such a model accepts, and an in-memory models directory.
// No gtest, so that fuzz targets and benchmarks link it (velmorra_writers).
//
//   RecognitionModelSpec spec = ValidRecognitionModelSpec(1, 2);
//   spec.stages[0][1].tree = LayOutIntegerTree(LeafSpec(0, 7));
//   MemoryModelFileAccess files;
//   AddRecognitionModelFile(&files, "m", LayRecognitionModelFile(spec).bytes);
//   RecognitionModel model;
//   model.Load(files, "recognition", "m");
//
// The layout map, the in-memory models directory and the field patches
// (PutU32 and the like) are the model-file writer kit's
// (testing/detection_model_writer.h).
#ifndef TESTING_RECOGNITION_MODEL_WRITER_H_
#define TESTING_RECOGNITION_MODEL_WRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/general/io/model_file_access.h"
#include "core/quantization/integer_tree_common/integer_tree_node.h"
#include "core/recognition/models/recognition_model_meta_data.pb.h"
#include "core/recognition/recognition_template.h"
#include "testing/detection_model_writer.h"

namespace velmorra {
namespace testing {

// One half of a feature record. The arrays are written into the data area
// and referenced from the record; the projection is `projection_rows` x
// `projection_columns` floats, row after row, numbered from
// (projection_first_row, projection_first_column).
struct RecognitionHalfSpec {
  uint32_t ordering_offset = 0;
  int32_t ordering_count = 1;
  int32_t magnitude_count = 1;
  std::vector<float> means;
  std::vector<float> inverse_deviations;
  int32_t projection_first_row = 0;
  int32_t projection_first_column = 0;
  int32_t projection_rows = 3;
  int32_t projection_columns = 0;
  std::vector<float> projection;
  std::vector<int32_t> feature_indices;
  std::vector<int32_t> scale_indices;
  std::vector<float> min_float_values;
  std::vector<float> inverse_intervals;
  uint32_t precode_method = 0;
};

struct RecognitionFeatureSpec {
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  uint8_t is_normalized = 0;
  uint8_t reserved_flag = 0;
  float leaf_offset = 0.0f;
  float leaf_scale = 1.0f;
  RecognitionHalfSpec halves[2];
  std::vector<IntegerTreeNode> tree;
};

struct RecognitionModelSpec {
  proto::RecognitionModelMetaData meta_data;
  std::vector<std::vector<RecognitionFeatureSpec>> stages;
  // By default one byte of padding before the data area, so that its
  // floats and int32s lie at odd addresses as a real file may place them.
  DataPlacement placement{1, 1, 0};
};

// The file of `spec` and where its fields lie: "magic", "data_offset",
// "meta_data_length", "meta_data", "stage_count", "s<S>.count", "s<S>.f<F>"
// (the record), within a record "s<S>.f<F>.h<H>.<field>" for the half's
// fields (ordering_offset, ordering_count, magnitude_count, means,
// inverse_deviations, projection, feature_indices, scale_indices,
// min_float_values, inverse_intervals, precode_method) and "s<S>.f<F>.tree"
// (references are 8 bytes, the projection 20), and "data", the data area.
ModelFile LayRecognitionModelFile(const RecognitionModelSpec& spec);

// An input that Load accepts: grey, three wavelet levels over the patch
// (1, 1, 40, 48) of the window (0, 0, 42, 50), classification window
// (8, 8, 24, 32) (a feature vector of 768 values), least-squares lighting
// over the mask (2, 2, 38, 46), three reference landmarks with unit weights.
proto::ExtractionMetaData ValidExtractionMetaData();

// A record Load accepts: projection of `rows` x `inputs`, the given counts
// in both halves, feature indices 0.. and scale indices 0.., a one-leaf tree
// with code 1.
RecognitionFeatureSpec ValidFeatureSpec(int32_t rows = 3, int32_t inputs = 2,
                                        int32_t ordering_count = 2,
                                        int32_t magnitude_count = 1);

// A model of `stages` stages of `records` valid records each; blocks of yaw
// categories 2 and 2, weights 1, thresholds 0, calibration factor 1 and
// offset 0, minimum confidence -1.
RecognitionModelSpec ValidRecognitionModelSpec(int32_t stages = 1,
                                               int32_t records = 1);

// Shape of a generated model; the defaults are the benchmark model.
struct RandomModelShape {
  int32_t stages = 2;
  int32_t records = 32;
  int32_t rows = 6;
  int32_t inputs = 8;
  int32_t ordering_count = 4;
  int32_t magnitude_count = 3;
  // Nodes aimed at per tree, and the depth (matches) below which
  // categorical tests stay.
  int32_t tree_nodes = 40;
  int32_t categorical_depth = 8;
  // Low bytes of ordering_offset are drawn from 0..max_ordering_offset.
  uint32_t max_ordering_offset = 20;
};

// Two stages of two records (projections 3 x 2, ordering count 2,
// magnitude count 1, trees of about 20 nodes): small models for fuzz
// targets and their seeds.
RandomModelShape SmallRandomModelShape();

// The fixed model against which fuzz/recognition_template_fuzz.cc scores
// the templates it reads (and for which its seeds are made): a small random
// model.
RecognitionModelSpec TemplateFuzzModelSpec();

// A valid model of that shape with seeded random trees (categorical tests
// on plausible codes, threshold tests after matches, random leaf codes),
// leaf scales, offsets, stage weights and thresholds.
RecognitionModelSpec RandomRecognitionModelSpec(uint32_t seed,
                                                const RandomModelShape& shape);

// Stage by stage, the precode lengths the description's records sum to.
std::vector<int32_t> StageOrderingBytes(const RecognitionModelSpec& spec);
std::vector<int32_t> StageMagnitudeBytes(const RecognitionModelSpec& spec);

// A template of those lengths with seeded codes: ordering codes of a
// record drawn from 1..3N of its projection rows N, magnitude codes from
// 0..255.
RecognitionTemplate RandomTemplate(const RecognitionModelSpec& spec,
                                   uint32_t seed);

// A template whose stage precodes hold exactly the given bytes.
RecognitionTemplate TemplateWithCodes(
    const std::vector<std::vector<uint8_t>>& ordering,
    const std::vector<std::vector<uint8_t>>& magnitude);

// Adds `bytes` as the recognition model `name`: the file
// "<models dir>/recognition/<name>.bin" that RecognitionModel::Load(access,
// "recognition", name) opens. Returns the path.
std::string AddRecognitionModelFile(MemoryModelFileAccess* access,
                                    const std::string& name,
                                    const std::string& bytes);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_RECOGNITION_MODEL_WRITER_H_
