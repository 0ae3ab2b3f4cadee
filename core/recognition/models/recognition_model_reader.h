// The recognition-model file and the records read from it.
//
// Layout (little-endian, no padding in the sequential part):
//   u32 magic 0x7fd34e | u32 data_offset | u64 meta-data length L |
//   L bytes of RecognitionModelMetaData | i32 stage count S |
//   S times: i32 feature count F, then F feature records of 194 bytes.
// A feature record: i32 reserved0, i32 reserved1, u8 is_normalized,
// u8 reserved_flag, f32 leaf_offset, f32 leaf_scale, two halves of 84 bytes
// (u32 ordering_offset, u32 ordering_count, u32 magnitude_count, array refs
// means and inverse_deviations, matrix ref projection, array refs
// feature_indices and scale_indices, min_float_values and
// inverse_intervals, u32 precode_method) and a tree reference.
// Array references (u32 count, u32 offset), matrix references (i32 first
// column, first row, last column, last row, u32 offset) and tree references
// (u32 node count, u32 offset) count their offsets from data_offset; S <= 0
// gives no stages and F <= 0 a stage without records.
//
// The arrays, matrices and tree nodes are used where they lie in the
// file's mapping: the records are views without holders, valid while the
// reader that mapped the file lives (the model keeps it). Their elements
// may lie at any address: read them through LoadUnaligned.
//
// A read stops at the first fault with 4 "read error": a short file, a
// count (L, S, F) larger than what the file has left, a reference reaching
// outside the file, a tree without nodes, meta data that do not parse. A
// failed read leaves a partly filled body, which the caller discards.
// Readers and bodies are used by one thread at a time.
#ifndef CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_READER_H_
#define CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_READER_H_

#include <cstdint>
#include <string>

#include "core/general/io/model_file_access.h"
#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/recognition/models/recognition_model_meta_data.pb.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

constexpr uint32_t kRecognitionModelMagic = 0x7fd34e;
// Bytes of one feature record and of one stage's feature count in the file.
constexpr uint64_t kRecognitionFeatureBytes = 194;
constexpr uint64_t kRecognitionStageCountBytes = 4;

// The parameters of one feature record for one argument block.
struct RecognitionFeatureHalf {
  SharedArray<int32_t> feature_indices;
  SharedArray<int32_t> scale_indices;
  // Its low byte is added to the second template's ordering codes.
  uint32_t ordering_offset = 0;
  SharedArray<float> means;
  SharedArray<float> inverse_deviations;
  Matrix<float> projection;
  SharedArray<float> min_float_values;
  SharedArray<float> inverse_intervals;
  uint32_t precode_method = 0;
  int32_t ordering_count = 0;
  int32_t magnitude_count = 0;
};

// One pairwise feature: how both blocks quantise it and the tree that
// scores a pair of its codes.
struct RecognitionFeature {
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  uint8_t is_normalized = 0;
  uint8_t reserved_flag = 0;
  float leaf_offset = 0.0f;
  float leaf_scale = 0.0f;
  IntegerTree tree;
  // Index 0 for block 0 (the first object), 1 for block 1.
  RecognitionFeatureHalf halves[2];
};

struct RecognitionModelBody {
  proto::RecognitionModelMetaData meta_data;
  // Per stage, its feature records in file order.
  SharedArray<SharedArray<RecognitionFeature>> stages;
};

// Opens `path` through `access` as a mapped reader, stored in `reader`
// (what it held is released), and checks the magic number. 0; 1 when the
// file cannot be opened or mapped; the read's status when the magic number
// cannot be read (logged here once more); 4 when it differs.
Status OpenRecognitionModelFile(SharedPtr<Reader>* reader,
                                const ModelFileAccess& access,
                                const std::string& path);

// The whole read: open, data_offset, body. A failure to open is logged here
// with its status text and returned; a failure after it gives 4. The caller
// keeps `reader`, and with it the mapping, as long as the body is used.
Status ReadRecognitionModel(SharedPtr<Reader>* reader,
                            const ModelFileAccess& access,
                            const std::string& path,
                            RecognitionModelBody* body);

// Meta data and stages from the reader's position; references point into
// [base, end) (base = MappedAddressAt(data_offset), end = mapped_end()).
Status ReadRecognitionModelBody(RecognitionModelBody* body, Reader* reader,
                                const uint8_t* base, const uint8_t* end);

// One feature record, and one half of it.
Status ReadRecognitionFeature(RecognitionFeature* feature, Reader* reader,
                              const uint8_t* base, const uint8_t* end);
Status ReadRecognitionFeatureHalf(RecognitionFeatureHalf* half,
                                  Reader* reader, const uint8_t* base,
                                  const uint8_t* end);

// The last three fields of a half: two float array references and a u32.
Status ReadMappedArraysAndCount(SharedArray<float>* first,
                                SharedArray<float>* second, uint32_t* count,
                                Reader* reader, const uint8_t* base,
                                const uint8_t* end);

}  // namespace velmorra

#endif  // CORE_RECOGNITION_MODELS_RECOGNITION_MODEL_READER_H_
