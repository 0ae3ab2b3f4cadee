#include "testing/face_unlock_recognition_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detection/detector.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "testing/recognition_model_writer.h"
#include "testing/template_extraction_writer.h"

namespace velmorra {
namespace testing {
namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "face_unlock_recognition_writer: %s\n", message.c_str());
  std::abort();
}

}  // namespace

std::string FaceUnlockRecognitionModelBytes() {
  RecognitionModelSpec spec =
      RandomRecognitionModelSpec(28, SmallRandomModelShape());
  SetUnlockExtractionShape(&spec, proto::LOCAL_MEAN_CORRECTION);
  spec.meta_data.set_is_commutable(false);
  return LayRecognitionModelFile(spec).bytes;
}

std::string WriteFaceUnlockRecognitionModel(const std::string& models_dir) {
  const std::string directory = models_dir + "/recognition";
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
