/*
 * Reads a recognition-model file front to back through one reader and leaves arrays, matrices and
 * tree nodes as views into its mapping. Control runs from the magic check to the meta data, then
 * through the stages to their feature records, each with two halves and a tree. The reader's
 * position is the state these steps share, so they must run in file order. The base and end
 * pointers travel down unchanged to bound the references. Failures after the open step are reduced
 * to kReadError on the way back up.
 */
#include "core/recognition/models/recognition_model_reader.h"

#include <string>

#include "core/general/io/parse_proto.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// Whether `count` items of `item_bytes` each can still come from `reader`.
// A reader that cannot tell its length admits none, so that no count from a
// file takes memory before its bytes are known to exist.
bool FitsRemaining(const Reader* reader, uint64_t count, uint64_t item_bytes) {
  if (count == 0) return true;
  uint64_t remaining = 0;
  if (!reader->Remaining(&remaining)) return false;
  // Dividing avoids the overflow that count * item_bytes could have with a huge count. With 400
  // bytes left and 194 per item the limit is 2, so a count of 3 is refused.
  return count <= remaining / item_bytes;
}

// The count itself was read without error, so its refusal is logged here.
Status RefuseCount() {
  LOG(ERROR) << ErrorCodeToString(kReadError);
  return kReadError;
}

}  // namespace

// On success the position is just behind the magic number, where ReadRecognitionModel expects
// data_offset.
Status OpenRecognitionModelFile(SharedPtr<Reader>* reader,
                                const ModelFileAccess& access,
                                const std::string& path) {
  *reader = SharedPtr<Reader>(access.OpenReader(path), delete_object<Reader>);
  if (reader->is_null()) return kFileNotFound;
  uint32_t magic = 0;
  const Status status = Reader::ReadU32Checked(reader->get(), &magic);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // A mismatch is returned without a log line here; ReadRecognitionModel writes it.
  return magic == kRecognitionModelMagic ? kNoError : kReadError;
}

Status ReadRecognitionModel(SharedPtr<Reader>* reader,
                            const ModelFileAccess& access,
                            const std::string& path,
                            RecognitionModelBody* body) {
  // The status is kept as it came, so that the caller can tell kFileNotFound from kReadError.
  const Status open_status = OpenRecognitionModelFile(reader, access, path);
  if (open_status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(open_status);
    return open_status;
  }
  Reader* file = reader->get();
  uint32_t data_offset = 0;
  if (Reader::ReadU32Checked(file, &data_offset) != kNoError) {
    return kReadError;
  }
  // An offset beyond the file leaves no data area: every reference into it
  // that is not empty is then refused by the views.
  const uint8_t* base = file->MappedAddressAt(data_offset);
  if (ReadRecognitionModelBody(body, file, base, file->mapped_end()) !=
      kNoError) {
    return kReadError;
  }
  return kNoError;
}

Status ReadRecognitionModelBody(RecognitionModelBody* body, Reader* reader,
                                const uint8_t* base, const uint8_t* end) {
  uint64_t length = 0;
  if (Reader::ReadU64Checked(reader, &length) != kNoError) return kReadError;
  if (!FitsRemaining(reader, length, 1)) return RefuseCount();
  // A length of 0 is valid: the string is empty, &bytes[0] is its terminator, and parsing no bytes
  // leaves default meta data.
  std::string bytes(static_cast<size_t>(length), '\0');
  if (ReadArrayChecked(reader, &bytes[0], length) != kNoError) {
    return kReadError;
  }
  if (!ParseProtoFromBytes(bytes.data(), bytes.size(), &body->meta_data)) {
    return kReadError;
  }

  int32_t stage_count = 0;
  if (Reader::ReadU32Checked(reader, &stage_count) != kNoError) {
    return kReadError;
  }
  // Negative counts become 0 before widening; -1 cast directly would turn into 2^64 - 1 and be
  // refused instead of meaning no stages.
  const uint64_t stages = stage_count > 0 ? uint64_t(stage_count) : 0;
  if (!FitsRemaining(reader, stages, kRecognitionStageCountBytes)) {
    return RefuseCount();
  }
  SharedArray<SharedArray<RecognitionFeature>>::Resize(
      &body->stages, static_cast<int64_t>(stages));
  for (uint64_t s = 0; s < stages; ++s) {
    int32_t feature_count = 0;
    if (Reader::ReadU32Checked(reader, &feature_count) != kNoError) {
      return kReadError;
    }
    const uint64_t features = feature_count > 0 ? uint64_t(feature_count) : 0;
    // The bytes left run to the end of the file, not of this stage, so passing limits the
    // allocation but does not prove the records complete; their reads are still checked.
    if (!FitsRemaining(reader, features, kRecognitionFeatureBytes)) {
      return RefuseCount();
    }
    // Both handles share the same elements, so what the loop stores through records appears in the
    // body.
    SharedArray<RecognitionFeature> records(features);
    body->stages[s] = records;
    for (uint64_t f = 0; f < features; ++f) {
      if (ReadRecognitionFeature(&records[f], reader, base, end) !=
          kNoError) {
        return kReadError;
      }
    }
  }
  return kNoError;
}

Status ReadRecognitionFeature(RecognitionFeature* feature, Reader* reader,
                              const uint8_t* base, const uint8_t* end) {
  // The || chain evaluates left to right and stops at the first failure, so its order is the
  // file's: 18 bytes of scalars, two halves of 84 and an 8-byte tree reference make 194.
  if (Reader::ReadU32Checked(reader, &feature->reserved0) != kNoError ||
      Reader::ReadU32Checked(reader, &feature->reserved1) != kNoError ||
      Reader::ReadU8Checked(reader, &feature->is_normalized) != kNoError ||
      Reader::ReadU8Checked(reader, &feature->reserved_flag) != kNoError ||
      Reader::ReadU32Checked(reader, &feature->leaf_offset) != kNoError ||
      Reader::ReadU32Checked(reader, &feature->leaf_scale) != kNoError ||
      ReadRecognitionFeatureHalf(&feature->halves[0], reader, base, end) !=
          kNoError ||
      ReadRecognitionFeatureHalf(&feature->halves[1], reader, base, end) !=
          kNoError ||
      read_integer_tree(&feature->tree, reader, base, end) != kNoError) {
    return kReadError;
  }
  // Every walk starts at node 0.
  if (feature->tree.size() == 0) {
    // read_integer_tree accepts a node count of 0, so the case gets its own message.
    LOG(ERROR) << "feature tree has no nodes";
    return kReadError;
  }
  return kNoError;
}

Status ReadRecognitionFeatureHalf(RecognitionFeatureHalf* half,
                                  Reader* reader, const uint8_t* base,
                                  const uint8_t* end) {
  // This is the file's field order, which differs from the member order in the struct.
  if (Reader::ReadU32Checked(reader, &half->ordering_offset) != kNoError ||
      Reader::ReadU32Checked(reader, &half->ordering_count) != kNoError ||
      Reader::ReadU32Checked(reader, &half->magnitude_count) != kNoError ||
      ReadMappedArrayView(reader, base, end, &half->means) != kNoError ||
      ReadMappedArrayView(reader, base, end, &half->inverse_deviations) !=
          kNoError ||
      ReadMappedMatrixView(reader, base, end, &half->projection) !=
          kNoError ||
      ReadMappedArrayView(reader, base, end, &half->feature_indices) !=
          kNoError ||
      ReadMappedArrayView(reader, base, end, &half->scale_indices) !=
          kNoError ||
      ReadMappedArraysAndCount(&half->min_float_values,
                               &half->inverse_intervals,
                               &half->precode_method, reader, base,
                               end) != kNoError) {
    return kReadError;
  }
  return kNoError;
}

// Both arrays have the same type, so swapped arguments would compile and exchange their contents.
Status ReadMappedArraysAndCount(SharedArray<float>* first,
                                SharedArray<float>* second, uint32_t* count,
                                Reader* reader, const uint8_t* base,
                                const uint8_t* end) {
  if (ReadMappedArrayView(reader, base, end, first) != kNoError ||
      ReadMappedArrayView(reader, base, end, second) != kNoError ||
      Reader::ReadU32Checked(reader, count) != kNoError) {
    return kReadError;
  }
  return kNoError;
}

}  // namespace velmorra
