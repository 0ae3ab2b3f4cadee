// Detection-model (and classification-model) files for tests, fuzz seeds
// and benchmarks, laid out from a description. No gtest, so that fuzz
// targets and benchmarks link it (velmorra_writers).
//
// A description is the meta-data message (the generated class) and the
// stages of features; every field of a record is set by the test, any
// method's block may be laid whatever the record's method says, and the
// trailer and the table of a feature follow the model's flags unless the
// test says otherwise. LayModelFile returns the bytes and a layout map of
// where each field, record, table and array lies, so that a test can
// corrupt exactly one field in place:
//
//   ModelFileDescription<proto::DetectionModelMetaData> model =
//       MinimalFloatModel();
//   ModelFile file = LayModelFile(model);
//   PutU32(&file.bytes,
//          file.layout.At("stage[0].feature[0].local_indices.count").offset,
//          1000);
//
// Layout names: "magic", "data_offset", "meta_data_length", "meta_data",
// "stage_count", "stage[s]" (the block) with ".feature_count", and per
// feature "stage[s].feature[i]" (the record) with ".id",
// ".quantization_method", ".wavelet_center_offset", ".wavelet_origin",
// array references "<name>.count", "<name>.offset" and their elements
// "<name>.array" for "magnitude_weights", "local_indices"; blocks under
// ".method0" (".extra", ".thresholds[k]"), ".method1" (".extra", ".T",
// ".thresholds[k]", ".V", ".projections[k]"), ".method6" (".standardize",
// ".second_flag", ".third_flag", ".fourth_flag", ".first_value",
// ".second_value", ".projection" with ".x_first", ".y_first", ".x_last",
// ".y_last", ".offset", ".array", ".mean", ".scale", ".tree"), ".method10"
// (".use_coefficient_normalization", ".use_linear_transform", ".flag",
// ".precode_method", ".min_float_values", ".inverse_intervals", ".value",
// ".num_variables", ".transform" as the matrix above, ".mean", ".scale",
// ".tree"); the trailer ".is_log_likelihood_in_feature",
// ".log_likelihood_shift_i", ".log_likelihood_shift_j",
// ".byte_to_float_offset", ".byte_to_float_scale_factor"; and the table
// "stage[s].feature[i].table" with ".x_first", ".y_first", ".x_last",
// ".y_last", ".entry_first", ".entry_last", ".cell[k]" (the offset of cell
// k, row-major) and ".cell[k].array". Stages and features count from 0,
// as the file's blocks do.
//
// The data region follows the sequential part directly, unless the
// placement asks for padding before it or for arrays at a given residue
// modulo an alignment (odd addresses included). Arrays are laid in record
// order, a feature's own arrays before its table's cells; an array without
// bytes is referenced at offset 0 and takes no room.
#ifndef TESTING_DETECTION_MODEL_WRITER_H_
#define TESTING_DETECTION_MODEL_WRITER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/classification/models/classification_model_meta_data.pb.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/general/io/model_file_access.h"
#include "core/general/io/reader.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace testing {

// An array of the data region: the count written in its reference and the
// bytes of its elements (which need not agree, for tests of bad files).
struct DataArray {
  uint32_t count = 0;
  std::string bytes;
};

DataArray FloatArray(const std::vector<float>& values);
DataArray LocationArray(const std::vector<uint32_t>& packed_locations);
DataArray IntegerTreeArray(const TreeSpec& tree);
DataArray FloatIntegerTreeArray(const FloatTreeSpec& tree);

// The packed wavelet location of a local index or a wavelet origin.
uint32_t PackLocation(uint32_t subband, uint32_t x, uint32_t y,
                      uint32_t level);

// Element bytes of table cells.
std::string FloatEntries(const std::vector<float>& values);
std::string ByteEntries(const std::vector<uint8_t>& values);

// A matrix reference and its row-major floats.
struct MatrixDescription {
  int32_t x_first = 0;
  int32_t y_first = 0;
  int32_t x_last = -1;
  int32_t y_last = -1;
  std::vector<float> values;
};
MatrixDescription IdentityMatrix(int32_t n);

struct Method0Block {
  DataArray extra;
  std::vector<DataArray> thresholds;  // as many references as given
};

struct Method1Block {
  DataArray extra;
  std::optional<int32_t> threshold_count;  // T; default thresholds.size()
  std::vector<DataArray> thresholds;
  std::optional<int32_t> projection_count;  // V; default projections.size()
  std::vector<DataArray> projections;
};

struct Method6Block {
  uint8_t standardize = 0;
  uint8_t second_flag = 0;
  uint8_t third_flag = 0;
  uint8_t fourth_flag = 0;
  int32_t first_value = 0;
  int32_t second_value = 0;
  MatrixDescription projection;
  DataArray mean;
  DataArray scale;
  DataArray tree;  // 8-byte nodes
};

struct Method10Block {
  uint8_t use_coefficient_normalization = 0;
  uint8_t use_linear_transform = 0;
  uint8_t flag = 0;
  uint8_t precode_method = 0;
  DataArray min_float_values;
  DataArray inverse_intervals;
  int32_t value = 0;
  int32_t num_variables = 0;
  MatrixDescription transform;
  DataArray mean;
  DataArray scale;
  DataArray tree;  // 4-byte nodes
};

struct TableDescription {
  int32_t x_first = 0;
  int32_t y_first = 0;
  int32_t x_last = -1;
  int32_t y_last = -1;
  int32_t entry_first = 0;
  int32_t entry_last = -1;
  // The entries of each cell, row by row. One element for a grid of
  // several cells: every cell references that one array (one offset).
  std::vector<std::string> cells;
};

// Whether a feature's trailer or table is laid.
enum class Presence { kAsModelSays, kWritten, kLeftOut };

struct FeatureDescription {
  int32_t id = 0;
  int32_t quantization_method = 0;
  // The block laid after the local indices: -1 for that of
  // quantization_method; a method without a block lays none.
  int32_t block_method = -1;
  int32_t wavelet_center_offset_x = 0;
  int32_t wavelet_center_offset_y = 0;
  uint32_t wavelet_origin = 0x2003;
  DataArray magnitude_weights;
  DataArray local_indices;
  Method0Block method0;
  Method1Block method1;
  Method6Block method6;
  Method10Block method10;
  // The trailer is laid in byte models by default.
  Presence trailer = Presence::kAsModelSays;
  uint8_t is_log_likelihood_in_feature = 0;
  int32_t log_likelihood_shift_i = 0;
  int32_t log_likelihood_shift_j = 0;
  float byte_to_float_offset = 0.0f;
  float byte_to_float_scale_factor = 1.0f;
  // By default: before the record in a float model with tables, after it in
  // a byte model when is_log_likelihood_in_feature is 0.
  Presence table_presence = Presence::kAsModelSays;
  TableDescription table;
};

struct StageDescription {
  std::optional<int32_t> feature_count;  // F; default features.size()
  std::vector<FeatureDescription> features;
};

struct DataPlacement {
  // Zero bytes between the sequential part and the data region.
  uint32_t padding = 0;
  // Every array starts at a file offset equal to `residue` modulo
  // `alignment` (1: packed back to back).
  uint32_t alignment = 1;
  uint32_t residue = 0;
};

template <typename MetaData>
struct ModelFileDescription {
  MetaData meta_data;
  // Laid in place of the serialised meta data when set.
  std::optional<std::string> meta_data_bytes;
  std::optional<int32_t> stage_count;  // S; default stages.size()
  std::vector<StageDescription> stages;
  DataPlacement placement;
};

using DetectionModelDescription =
    ModelFileDescription<proto::DetectionModelMetaData>;
using ClassificationModelDescription =
    ModelFileDescription<proto::ClassificationModelMetaData>;

// Where a field, record, table or array lies: its first byte in the file
// and its length.
struct Place {
  uint64_t offset = 0;
  uint64_t size = 0;
};

class ModelFileLayout {
 public:
  void Add(const std::string& name, uint64_t offset, uint64_t size);
  bool Has(const std::string& name) const;
  // The place of `name`; a name the layout lacks ends the process with a
  // message (a test that asks for it is wrong).
  Place At(const std::string& name) const;
  const std::map<std::string, Place>& places() const { return places_; }

  uint64_t data_offset = 0;     // D
  uint64_t sequential_end = 0;  // the first byte after the last record

 private:
  std::map<std::string, Place> places_;
};

struct ModelFile {
  std::string bytes;
  ModelFileLayout layout;
};

template <typename MetaData>
ModelFile LayModelFile(const ModelFileDescription<MetaData>& description);

extern template ModelFile LayModelFile(const DetectionModelDescription&);
extern template ModelFile LayModelFile(const ClassificationModelDescription&);

// Overwrite one field in place; the field must lie inside the bytes.
void PutU8(std::string* bytes, uint64_t offset, uint8_t value);
void PutU32(std::string* bytes, uint64_t offset, uint32_t value);
void PutI32(std::string* bytes, uint64_t offset, int32_t value);
void PutF32(std::string* bytes, uint64_t offset, float value);
void PutU64(std::string* bytes, uint64_t offset, uint64_t value);

// Writes `bytes` as "<models_dir>/<kind>/<group>/<name>.bin" (the path of
// ModelFileAccess::ModelPath4), making missing directories, and returns the
// path. Failures end the process with a message.
std::string WriteModelFile(const std::string& models_dir,
                           const std::string& kind, const std::string& group,
                           const std::string& name, const std::string& bytes);
inline std::string WriteDetectionModelFile(const std::string& models_dir,
                                           const std::string& group,
                                           const std::string& name,
                                           const std::string& bytes) {
  return WriteModelFile(models_dir, "detection", group, name, bytes);
}

// A models directory held in memory, for fuzz targets and tests that need
// no files: OpenReader gives a reader over a copy of the file's bytes in an
// allocation of exactly their size, so that the address sanitizer sees a
// read past the end (null for a missing or empty file, as for files), and
// ReadProto parses a file's bytes. It records the paths asked for.
class MemoryModelFileAccess : public ModelFileAccess {
 public:
  explicit MemoryModelFileAccess(const std::string& models_dir = "models");

  void AddFile(const std::string& path, const std::string& bytes);

  Reader* OpenReader(const std::string& path) const override;
  bool ReadProto(const std::string& path,
                 google::protobuf::MessageLite* message) const override;

  const std::vector<std::string>& requested_paths() const {
    return requested_paths_;
  }

 private:
  std::map<std::string, std::string> files_;
  mutable std::vector<std::string> requested_paths_;
};

// Stock files.
//
// The 20-byte file: magic, D = 20, L = 0, S = 0.
std::string EmptyModelFileBytes();
// The minimal float model: a window of 30 x 40, has_log_likelihood_tables,
// confidence_scale_factor 1, stage 1 plain and stage 2 normalized with
// method 1 (both sampling 1, 2 levels, weight 1); stage 1 holds one method-0
// feature of one input with a float table over columns 0..3, rows 0..4 and
// codes 0..13 whose 20 cells share one array; stage 2 holds none. 168
// sequential bytes follow the meta data, then 112 data bytes (the weight,
// the local index, 12 thresholds, 14 entries).
DetectionModelDescription MinimalFloatModel();
// A byte model: stage 1 one method-0 feature with a 4 x 5 byte table; stage
// 2 a method-1 feature of 3 inputs with a one-cell table of codes 0..125
// and a method-10 feature of 10 inputs that carries its likelihoods in the
// feature (no table).
DetectionModelDescription StockByteModel();
// A float model: stage 1 one method-0 feature with a 4 x 5 float table;
// stage 2 a method-1 feature of 6 inputs (ring thresholds last) and a
// method-6 feature of 8 inputs, one-cell tables.
DetectionModelDescription StockFloatModel();
// A classification model: one stage of two method-10 features (10 and 20
// inputs) that carry their likelihoods in the feature.
ClassificationModelDescription StockClassificationModel();

// The stock meta data, as committed in testing/wire_vectors/ (the names
// of the vectors are the function names in lower case with underscores:
// minimal_float_model_meta_data and so on).
proto::DetectionModelMetaData MinimalFloatModelMetaData();
proto::DetectionModelMetaData StockByteModelMetaData();
proto::DetectionModelMetaData StockFloatModelMetaData();
proto::ClassificationModelMetaData StockClassificationModelMetaData();

// The local indices, weights and thresholds of a method-10 feature of n
// inputs with an identity transform, unit scales and a tree of `tree`
// (all arrays n long): a block that validates for n inputs.
FeatureDescription IntegerTreeFeature(int32_t n, const TreeSpec& tree);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_DETECTION_MODEL_WRITER_H_
