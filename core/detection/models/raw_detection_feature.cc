/*
 * Reads one feature record strictly in file order and checks each part as soon as the values it
 * depends on are known. The method number picks the form of the parameter block, and the number of
 * local indices, m, is what the magnitude weights and the method 0, 6 and 10 blocks are measured
 * against. The caller sets uses_byte_log_likelihoods beforehand, as it decides whether a trailer
 * is read. The first fault ends the read, and fields stored up to then keep their new values.
 */
#include "core/detection/models/raw_detection_feature.h"

#include <sstream>

#include "core/detection/models/model_file_fields.h"

namespace velmorra {
namespace {

// The method-10 block against the feature's m inputs: what its evaluation
// indexes for m inputs must be there, and the tree must stay inside
// sequences of m codes.
Status CheckIntegerTreeBlock(RawDetectionFeature* feature, int64_t m,
                             std::string* fault) {
  // Refused here, before the block is looked at, so the check below can count on m >= 1.
  if (m <= 0) {
    return RefuseModelField(fault, "local_indices",
                            "an integer tree needs at least one input");
  }
  // Null means that the block serves m inputs; otherwise the result is the name of the failing
  // field, which goes into the fault text. The call also fills tree_codes, which is why the
  // feature is passed as mutable.
  const char* field = IntegerTreeParametersFault(
      feature->integer_tree_parameters, m, &feature->tree_codes);
  if (field == nullptr) return kNoError;
  std::ostringstream problem;
  problem << "does not serve the feature's " << m << " inputs";
  return RefuseModelField(fault, field, problem.str());
}

}  // namespace

Status RawDetectionFeature::Read(Reader* reader, const uint8_t* base,
                                 const uint8_t* end, std::string* fault) {
  // Held here until the origin and both array views are read, so a failure among those leaves the
  // stored offsets untouched.
  int32_t center[2] = {0, 0};
  // The || chain stops at the first failing read, so later fields are not read from a wrong
  // position and one fault is reported.
  if (ReadModelField(reader, &id, "id", fault) != kNoError ||
      ReadModelField(reader, &quantization_method_, "quantization_method",
                     fault) != kNoError) {
    return kReadError;
  }
  // A method without a block form leaves the rest of the file unreadable;
  // it is refused before anything else is read.
  if (quantization_method_ != 0 && quantization_method_ != 1 &&
      quantization_method_ != 6 && quantization_method_ != 10) {
    std::ostringstream problem;
    problem << "quantization_method_ is " << quantization_method_;
    return RefuseModelField(fault, "quantization_method", problem.str());
  }
  // The offset's x and y travel as one 8-byte read.
  if (ReadArrayChecked(reader, center, 2) != kNoError) {
    return RefuseModelField(fault, "wavelet_center_offset",
                            "the file ends inside it");
  }
  if (ReadModelField(reader, &wavelet_origin.bits, "wavelet_origin", fault) !=
          kNoError ||
      ReadModelArrayView(reader, base, end, "magnitude_weights", fault,
                         &magnitude_weights) != kNoError ||
      ReadModelArrayView(reader, base, end, "local_indices", fault,
                         &local_indices) != kNoError) {
    return kReadError;
  }
  wavelet_center_offset_x = center[0];
  wavelet_center_offset_y = center[1];
  const int64_t m = static_cast<int64_t>(local_indices.size());
  // Spare weights are allowed: 10 weights for 8 indices pass, 7 for 8 are refused.
  if (magnitude_weights.size() < local_indices.size()) {
    std::ostringstream problem;
    problem << magnitude_weights.size() << " weights for " << m
            << " local indices";
    return RefuseModelField(fault, "magnitude_weights", problem.str());
  }

  Status status = kNoError;
  switch (quantization_method_) {
    // This block does not store how many threshold arrays it has, so m has to be known before it
    // can be read.
    case 0:
      status = ReadMethod0QuantizerParameters(&method0_parameters, reader,
                                              base, end, m, fault);
      break;
    case 1:
      status = ReadMethod1QuantizerParameters(&method1_parameters, reader,
                                              base, end, fault);
      break;
    case 6:
      status = ReadMethod6QuantizerParameters(&method6_parameters, reader,
                                              base, end, fault);
      // The fit is checked only after a good read; otherwise a second fault could replace the one
      // already described.
      if (status == kNoError) {
        status =
            Method6ParametersCover(method6_parameters, m, fault, &tree_codes);
      }
      break;
    // Only method 10 arrives here, since the check above refused every value other than 0, 1, 6
    // and 10.
    default: {
      // The block reader has logged what it refused.
      status = ReadIntegerTreeParameters(&integer_tree_parameters, reader,
                                         base, end);
      // That reader takes no fault string, so the refusal is reported again here for a caller that
      // passed one.
      if (status != kNoError) {
        return RefuseModelField(fault, "integer tree parameters",
                                "refused by the block reader");
      }
      status = CheckIntegerTreeBlock(this, m, fault);
      break;
    }
  }
  // Without byte likelihoods the record ends with the block, and the trailer fields keep the
  // values they had.
  if (status != kNoError || !uses_byte_log_likelihoods) return status;

  // One flag byte and four 4-byte values, 17 bytes in all, matching kByteTrailerBytes.
  if (ReadModelFlag(reader, &is_log_likelihood_in_feature,
                    "is_log_likelihood_in_feature", fault) != kNoError ||
      ReadModelField(reader, &log_likelihood_shift_i, "log_likelihood_shift_i",
                     fault) != kNoError ||
      ReadModelField(reader, &log_likelihood_shift_j, "log_likelihood_shift_j",
                     fault) != kNoError ||
      ReadModelField(reader, &byte_to_float_offset, "byte_to_float_offset",
                     fault) != kNoError ||
      ReadModelField(reader, &byte_to_float_scale_factor,
                     "byte_to_float_scale_factor", fault) != kNoError) {
    return kReadError;
  }
  return kNoError;
}

}  // namespace velmorra
