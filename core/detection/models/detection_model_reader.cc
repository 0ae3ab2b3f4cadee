/*
 * Loads a detection-model file into a RawDetectionModel in one forward pass.
 * ReadDetectionModelFile opens the file, checks the magic and turns the data offset into an
 * address in the mapping, then hands the same reader to ReadDetectionModelBody, which continues at
 * the meta-data length. The meta data has to come first, because its two flags decide what every
 * feature entry contains. Records are taken from the reader's position, while the arrays they
 * refer to are looked up between the data base and the mapping's end.
 */
#include "core/detection/models/detection_model_reader.h"

#include <sstream>

#include "core/detection/models/model_file_fields.h"
#include "core/general/io/parse_proto.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// The least bytes a stage block takes (its feature count), and a feature
// entry of a model of the given kind: the record, the trailer of byte
// models, and the table record (six numbers) that every feature of a float
// model with tables carries. A byte model's table is optional, so it does
// not count.
constexpr uint64_t kLeastStageBytes = 4;
constexpr uint64_t kLeastTableRecordBytes = 24;

// The result is a lower bound used to reject impossible counts before allocating. An entry may be
// longer, so passing the check does not mean that the entries fit, and the reads inside them still
// have their status tested.
uint64_t LeastFeatureEntryBytes(bool byte_model, bool has_tables) {
  if (byte_model) return kLeastFeatureRecordBytes + kByteTrailerBytes;
  return kLeastFeatureRecordBytes + (has_tables ? kLeastTableRecordBytes : 0);
}

// One line for the first fault of the body.
Status RefuseBody(const std::string& where, const std::string& fault) {
  // Whatever status the failed step gave, the caller gets kReadError. `where` is empty when the
  // fault text already names its field and no stage is involved.
  LOG(ERROR) << where << fault;
  return kReadError;
}

Status RefuseBodyField(const std::string& field, const std::string& problem) {
  return RefuseBody(field + ": ", problem);
}

// Stages are printed from 1 and features from 0: stage index 0 with feature index 5 gives "stage 1
// feature 5 ". The trailing space lets the fault text follow directly.
std::string FeaturePlace(int64_t stage, int64_t feature) {
  std::ostringstream place;
  place << "stage " << stage + 1 << " feature " << feature << " ";
  return place.str();
}

std::string TablePlace(int64_t stage, int64_t feature) {
  return FeaturePlace(stage, feature) + "table ";
}

}  // namespace

// The holder takes ownership of the new reader before any check, so it still has the reader when
// the magic is wrong. On success the reader stands just after the magic, at the data offset.
Status OpenDetectionModelFile(SharedPtr<Reader>* holder,
                              const ModelFileAccess* access,
                              const std::string& path) {
  *holder = SharedPtr<Reader>(access->OpenReader(path), delete_object<Reader>);
  if (holder->is_null()) return kFileNotFound;
  uint32_t magic = 0;
  const Status status = Reader::ReadU32Checked(holder->get(), &magic);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  return magic == kDetectionModelMagic ? kNoError : kReadError;
}

template <typename MetaData>
Status ReadDetectionModelFile(SharedPtr<Reader>* holder,
                              const ModelFileAccess* access,
                              const std::string& path,
                              RawDetectionModel<MetaData>* model) {
  const Status status = OpenDetectionModelFile(holder, access, path);
  // The status of the open is passed on unchanged, so a caller can tell a missing file
  // (kFileNotFound) from a malformed one (kReadError).
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  Reader* reader = holder->get();
  uint32_t data_offset = 0;
  std::string fault;
  if (ReadModelField(reader, &data_offset, "data offset", &fault) !=
      kNoError) {
    return RefuseBody("", fault);
  }
  // No mapping, or an offset beyond its end, leaves no data base: nothing
  // in the file can be used in place.
  const uint8_t* base = reader->MappedAddressAt(data_offset);
  if (base == nullptr) {
    std::ostringstream problem;
    problem << data_offset << " lies beyond the " << reader->mapped_size()
            << "-byte file";
    return RefuseBodyField("data offset", problem.str());
  }
  return ReadDetectionModelBody(model, reader, base, reader->mapped_end()) ==
                 kNoError
             ? kNoError
             : kReadError;
}

// MetaData must offer is_byte_log_likelihood and has_log_likelihood_tables as well as being
// parseable; nothing else in the body depends on the message type.
template <typename MetaData>
Status ReadDetectionModelBody(RawDetectionModel<MetaData>* model,
                              Reader* reader, const uint8_t* base,
                              const uint8_t* end) {
  std::string fault;
  uint64_t length = 0;
  if (ReadModelField(reader, &length, "meta-data length", &fault) !=
      kNoError) {
    return RefuseBody("", fault);
  }
  // Both limits are tested before the string is allocated. With 60 bytes left, a length of 100 is
  // refused although it is far below kMaxProtoBytes; in a very large file the cap is what stops an
  // oversized allocation.
  if (length > kMaxProtoBytes || !CountFitsRemaining(reader, length, 1)) {
    std::ostringstream problem;
    problem << length << " exceeds the " << RemainingOrZero(reader)
            << " bytes left or " << kMaxProtoBytes;
    return RefuseBodyField("meta-data length", problem.str());
  }
  // One transfer: the length is known to be there.
  std::string bytes(static_cast<size_t>(length), '\0');
  if (ReadArrayChecked(reader, bytes.data(), length) != kNoError) {
    return RefuseBodyField("meta data", "the file ends inside it");
  }
  if (!ParseProtoFromBytes(bytes.data(), bytes.size(), &model->meta_data)) {
    return RefuseBodyField("meta data", "does not parse");
  }
  const bool byte_model = model->meta_data.is_byte_log_likelihood();
  const bool has_tables = model->meta_data.has_log_likelihood_tables();

  int32_t stage_count = 0;
  if (ReadModelField(reader, &stage_count, "stage count", &fault) !=
      kNoError) {
    return RefuseBody("", fault);
  }
  // A negative count becomes 0 before the casts below; cast directly to uint64_t, -1 would become
  // 2^64 - 1.
  const int64_t stages = stage_count > 0 ? stage_count : 0;
  // With 4 bytes as the least stage size, 40 bytes left admit at most 10 stages.
  if (!CountFitsRemaining(reader, static_cast<uint64_t>(stages),
                          kLeastStageBytes)) {
    std::ostringstream problem;
    problem << stages << " stages do not fit in the "
            << RemainingOrZero(reader) << " bytes left";
    return RefuseBodyField("stage count", problem.str());
  }
  // All three arrays are replaced, so a model that is used again keeps no stages or tables from an
  // earlier read. At most one kind of table array is then given a size.
  model->stages = SharedArray<SharedArray<RawDetectionFeature>>(stages);
  model->byte_tables = SharedArray<SharedArray<ByteLogLikelihoodTable>>();
  model->float_tables = SharedArray<SharedArray<FloatLogLikelihoodTable>>();
  if (has_tables && byte_model) {
    model->byte_tables =
        SharedArray<SharedArray<ByteLogLikelihoodTable>>(stages);
  } else if (has_tables) {
    model->float_tables =
        SharedArray<SharedArray<FloatLogLikelihoodTable>>(stages);
  }

  const uint64_t least_entry = LeastFeatureEntryBytes(byte_model, has_tables);
  for (int64_t s = 0; s < stages; ++s) {
    std::ostringstream stage_place;
    stage_place << "stage " << s + 1 << " ";
    int32_t feature_count = 0;
    if (ReadModelField(reader, &feature_count, "feature count", &fault) !=
        kNoError) {
      return RefuseBody(stage_place.str(), fault);
    }
    const int64_t features = feature_count > 0 ? feature_count : 0;
    // The test uses what is left at this stage, after the earlier stages and this count have been
    // consumed, so each stage is bounded by the real remainder.
    if (!CountFitsRemaining(reader, static_cast<uint64_t>(features),
                            least_entry)) {
      std::ostringstream problem;
      problem << "feature count: " << features
              << " features do not fit in the " << RemainingOrZero(reader)
              << " bytes left";
      return RefuseBody(stage_place.str(), problem.str());
    }
    SharedArray<RawDetectionFeature> stage(static_cast<uint64_t>(features));
    // The handle goes into the model before the entries are filled through `stage`. This relies on
    // copies of a SharedArray sharing their storage; the table arrays below are handled the same
    // way.
    model->stages[static_cast<uint64_t>(s)] = stage;
    SharedArray<ByteLogLikelihoodTable> byte_tables;
    SharedArray<FloatLogLikelihoodTable> float_tables;
    if (has_tables && byte_model) {
      byte_tables = SharedArray<ByteLogLikelihoodTable>(features);
      model->byte_tables[static_cast<uint64_t>(s)] = byte_tables;
    } else if (has_tables) {
      float_tables = SharedArray<FloatLogLikelihoodTable>(features);
      model->float_tables[static_cast<uint64_t>(s)] = float_tables;
    }

    for (int64_t i = 0; i < features; ++i) {
      const uint64_t index = static_cast<uint64_t>(i);
      RawDetectionFeature& feature = stage[index];
      // Must be set before Read, which is given no separate argument for the kind of model.
      feature.uses_byte_log_likelihoods = byte_model;
      // In a float model the table record precedes the feature record. The short-circuit matters:
      // for other models no bytes may be consumed here, and float_tables is empty and must not be
      // indexed.
      if (!byte_model && has_tables &&
          ReadFloatLogLikelihoodTable(&float_tables[index], reader, base, end,
                                      &fault) != kNoError) {
        return RefuseBody(TablePlace(s, i), fault);
      }
      if (feature.Read(reader, base, end, &fault) != kNoError) {
        return RefuseBody(FeaturePlace(s, i), fault);
      }
      // Float features are complete at this point, and so are byte features that carry their own
      // likelihoods. That flag is known only once Read has run, so the byte table can be dealt
      // with only after the record.
      if (!byte_model || feature.is_log_likelihood_in_feature) continue;
      // Without tables in the meta data byte_tables was never given a size, so this refusal has to
      // come before the indexing below.
      if (!has_tables) {
        return RefuseBody(
            FeaturePlace(s, i),
            "is_log_likelihood_in_feature: clear in a model without "
            "log-likelihood tables");
      }
      if (ReadByteLogLikelihoodTable(&byte_tables[index], reader, base, end,
                                     &fault) != kNoError) {
        return RefuseBody(TablePlace(s, i), fault);
      }
    }
  }
  return kNoError;
}

// These instantiations match the extern template declarations in the header. The template bodies
// are visible only here, so another meta-data type needs an entry in both places or its callers
// will not link.
template Status ReadDetectionModelFile(
    SharedPtr<Reader>*, const ModelFileAccess*, const std::string&,
    RawDetectionModel<proto::DetectionModelMetaData>*);
template Status ReadDetectionModelFile(
    SharedPtr<Reader>*, const ModelFileAccess*, const std::string&,
    RawDetectionModel<proto::ClassificationModelMetaData>*);
template Status ReadDetectionModelBody(
    RawDetectionModel<proto::DetectionModelMetaData>*, Reader*,
    const uint8_t*, const uint8_t*);
template Status ReadDetectionModelBody(
    RawDetectionModel<proto::ClassificationModelMetaData>*, Reader*,
    const uint8_t*, const uint8_t*);

}  // namespace velmorra
