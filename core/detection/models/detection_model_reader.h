// The reader of detection-model files, one template over the meta-data
// message: proto::DetectionModelMetaData for detection models (files under
// "detection/"), proto::ClassificationModelMetaData for the attribute
// classifiers (files under "classification/"). Both read the same layout.
//
// File form (little-endian; offsets from the start of the file):
//   0   u32 magic 0x007797B5
//   4   u32 data offset D: the data region, where every array lies, starts
//       D bytes into the file
//   8   u64 meta-data length L
//   16  L bytes: the serialised meta data
//   then i32 stage count S, and S stage blocks: i32 feature count F and F
//   feature entries. A float model's entry is its float table record (only
//   when the meta data has has_log_likelihood_tables) and then its raw
//   feature record; a byte model's entry is its raw feature record with the
//   trailer and then, unless the record's is_log_likelihood_in_feature is
//   set, its byte table record (which only a model with
//   has_log_likelihood_tables may have).
//
// The file is mapped once; records keep views into the mapping, valid while
// the reader in the caller's holder lives. Everything read is validated in
// one pass (64-bit arithmetic) so that a model that loads can be evaluated
// without further checks: counts against the bytes left before memory is
// taken, arrays against the mapping, blocks and trees against the inputs
// they serve. A bad file gives 4 and one error line naming the stage (its
// number, from 1), the feature (its index, from 0) and the field; reading
// stops there.
#ifndef CORE_DETECTION_MODELS_DETECTION_MODEL_READER_H_
#define CORE_DETECTION_MODELS_DETECTION_MODEL_READER_H_

#include <cstdint>
#include <string>

#include "core/classification/models/classification_model_meta_data.pb.h"
#include "core/detection/models/detection_model_meta_data.pb.h"
#include "core/detection/models/log_likelihood_table.h"
#include "core/detection/models/raw_detection_feature.h"
#include "core/general/io/model_file_access.h"
#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

constexpr uint32_t kDetectionModelMagic = 0x007797B5;

// A file's records as read. Stage s (0-based in these arrays) holds its F
// features; the tables, when the meta data has has_log_likelihood_tables,
// hold one table per feature of the model's kind (byte or float) and the
// other kind stays empty. A byte feature that carries its likelihoods in
// the feature leaves its table entry empty.
template <typename MetaData>
struct RawDetectionModel {
  MetaData meta_data;
  SharedArray<SharedArray<RawDetectionFeature>> stages;
  SharedArray<SharedArray<ByteLogLikelihoodTable>> byte_tables;
  SharedArray<SharedArray<FloatLogLikelihoodTable>> float_tables;
};

using RawClassificationModel =
    RawDetectionModel<proto::ClassificationModelMetaData>;

// Puts a reader of `path` from `access` into `holder` (replacing what it
// held; empty when there is none) and checks the magic. 0; 1 when there is
// no reader (a missing or empty file); the read's status when the magic
// cannot be read (after its line); 4 when it is not kDetectionModelMagic.
Status OpenDetectionModelFile(SharedPtr<Reader>* holder,
                              const ModelFileAccess* access,
                              const std::string& path);

// Opens the file, reads D and the body with data base = the mapping + D.
// A failed open is logged with its status text and returned; a data offset
// that cannot be read or lies beyond the file, and any fault of the body,
// give 4. The holder keeps the reader in every case; after a failure the
// model may hold part of the file and is to be dropped.
template <typename MetaData>
Status ReadDetectionModelFile(SharedPtr<Reader>* holder,
                              const ModelFileAccess* access,
                              const std::string& path,
                              RawDetectionModel<MetaData>* model);

// Reads the meta data, stages, features and tables from `reader`, whose next
// byte is the meta-data length; arrays must lie in [base, end). 0 or 4.
// L must fit in the bytes left and in 64 MiB; it is read in one transfer.
// Negative counts S and F read as no stages and no features.
template <typename MetaData>
Status ReadDetectionModelBody(RawDetectionModel<MetaData>* model,
                              Reader* reader, const uint8_t* base,
                              const uint8_t* end);

extern template Status ReadDetectionModelFile(
    SharedPtr<Reader>*, const ModelFileAccess*, const std::string&,
    RawDetectionModel<proto::DetectionModelMetaData>*);
extern template Status ReadDetectionModelFile(
    SharedPtr<Reader>*, const ModelFileAccess*, const std::string&,
    RawDetectionModel<proto::ClassificationModelMetaData>*);
extern template Status ReadDetectionModelBody(
    RawDetectionModel<proto::DetectionModelMetaData>*, Reader*,
    const uint8_t*, const uint8_t*);
extern template Status ReadDetectionModelBody(
    RawDetectionModel<proto::ClassificationModelMetaData>*, Reader*,
    const uint8_t*, const uint8_t*);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_DETECTION_MODEL_READER_H_
