/*
 * Takes a seeded random recognition model, silences every feature record, then rebuilds one by
 * hand, so that a score depends on a single comparison. The spec is laid out as file bytes, and
 * these are written under a models directory. The last function stands apart and fills the
 * detector's parameter record.
 */
#include "testing/face_unlock_recognition_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/detection/detector.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "testing/integer_tree_writer.h"
#include "testing/recognition_model_writer.h"
#include "testing/template_extraction_writer.h"

namespace velmorra {
namespace testing {
namespace {

// Aborts instead of reporting through a test framework; being noreturn, it lets callers carry on
// below a failed check without an else branch.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "face_unlock_recognition_writer: %s\n", message.c_str());
  std::abort();
}

}  // namespace

RecognitionModelSpec FaceUnlockRecognitionModelSpec() {
  RecognitionModelSpec spec =
      RandomRecognitionModelSpec(28, SmallRandomModelShape());
  // Called before the metadata edits below, so that those have the last word.
  SetUnlockExtractionShape(&spec, proto::LOCAL_MEAN_CORRECTION);
  proto::RecognitionModelMetaData& meta = spec.meta_data;
  meta.set_is_commutable(false);
  meta.set_confidence_scale_factor(1.0f);
  meta.set_confidence_offset(0.0f);
  meta.set_minimum_confidence(-1.0f);
  for (proto::RecognitionStageMetaData& stage : *meta.mutable_stages()) {
    stage.set_heuristic_weight(1.0f);
    stage.set_heuristic_threshold(0.0f);
  }
  // Runs before the first record is rebuilt; done afterwards, it would replace that record's
  // comparison tree with the zero leaf.
  for (auto& records : spec.stages) {
    for (RecognitionFeatureSpec& record : records) {
      record.leaf_scale = 0.0f;
      record.leaf_offset = 0.0f;
      record.tree = LayOutIntegerTree(LeafSpec(0, 0));
    }
  }

  RecognitionFeatureSpec& first = spec.stages[0][0];
  first.halves[1] = first.halves[0];
  first.leaf_scale = kFaceUnlockLeafScale;
  // Every code the record can give (1..N for a positive largest projection,
  // 2N+1..3N for a negative one), each followed by the same code as the
  // second template's, shifted by the ordering offset as the scoring core
  // reads it.
  const uint32_t rows = static_cast<uint32_t>(first.halves[0].projection_rows);
  // Codes are single bytes, so the offset is cut to its low byte and the sum below wraps: with an
  // offset of 250, code 9 is looked up as 259 & 255 = 3.
  const uint32_t delta = first.halves[0].ordering_offset & 0xffu;
  std::vector<TreeSpec> children;
  // With three rows this visits 1, 2, 3, 7, 8 and 9; codes 4 to 6 are skipped.
  for (uint32_t code = 1; code <= 3 * rows; ++code) {
    if (code > rows && code <= 2 * rows) continue;
    // The node carries the disagree value itself, as the root does, so a walk that finds no
    // matching child ends there with 5.
    children.push_back(OrdinalSpec(
        code, kFaceUnlockDisagreeLeaf,
        {LeafSpec((code + delta) & 0xffu, kFaceUnlockAgreeLeaf)}));
  }
  first.tree =
      LayOutIntegerTree(OrdinalSpec(0, kFaceUnlockDisagreeLeaf, children));
  return spec;
}

std::string FaceUnlockRecognitionModelBytes() {
  return LayRecognitionModelFile(FaceUnlockRecognitionModelSpec()).bytes;
}

std::string WriteFaceUnlockRecognitionModel(const std::string& models_dir) {
  const std::string directory = models_dir + "/recognition";
  // Makes only the last path component, so models_dir must exist. An existing directory is
  // accepted, which lets the model be written again.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail("cannot make " + directory + ": " + std::strerror(errno));
  }
  const std::string path =
      directory + "/" + kFaceUnlockRecognitionModel + ".bin";
  const std::string bytes = FaceUnlockRecognitionModelBytes();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("cannot open " + path);
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The write result is tested only after fclose, so the stream is closed either way, and buffered
  // bytes that fail to reach the disk at the close are caught too.
  if (std::fclose(file) != 0 || !written) Fail("cannot write " + path);
  return path;
}

OnlineFaceDetectorParameters FaceUnlockDetectorParameters(
    float detection_threshold) {
  OnlineFaceDetectorParameters p;
  p.face_detection_job = 8;
  p.landmark_detection_job = 15;
  p.use_detect_and_filter = true;
  p.filter_flag = false;
  // One call supplies both the search parameters and the options, so the two come from the same
  // level and threshold.
  const FaceUnlockDetectionSettings settings =
      MakeFaceUnlockDetectionSettings(4, detection_threshold);
  p.search_parameters = settings.parameters;
  p.detection_options = settings.options;
  p.extraction_job = 8;
  p.extractor_settings.use_reflection = 1;
  return p;
}

}  // namespace testing
}  // namespace velmorra
