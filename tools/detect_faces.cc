// detect_faces: the face-unlock detection road on one still image.
//
//   detect_faces [options] <models directory> <image.pgm>
//   detect_faces --write-demo <directory>
//
// Loads detection jobs 8 (faces) and 15 (eyes and nose base) from the
// models directory, runs the detector with the front end's values on the
// binary PGM image and prints one line per face and one per landmark of
// its primary yaw sector. Options:
//   --threads N      search threads (default 1, as the front end)
//   --min-level L    first pyramid level searched (default 4)
//   --threshold T    detection threshold (default 0)
//   --all            every face Detect returns, unfiltered
// --write-demo writes a models directory ("models") and an image
// ("face.pgm") into <directory>: no trained models exist, so these are the
// small hand-made ones the tests derive their expectations from.
//
// Exit status: 0 on success, 1 when the models cannot be loaded (with the
// status text), 2 for a usage error or an image that cannot be read.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/model_categories.pb.h"
#include "core/general/io/model_file_access.h"
#include "core/general/io/pgm_image.h"
#include "core/general/status.h"
#include "testing/face_unlock_fixture_face.h"

namespace {

using velmorra::ArrayList;
using velmorra::DetectedObject;
using velmorra::Object;

constexpr int kExitModels = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: detect_faces [--threads N] [--min-level L] [--threshold T] "
    "[--all] <models directory> <image.pgm>\n"
    "       detect_faces --write-demo <directory>\n";

struct Arguments {
  int32_t threads = 1;
  int32_t min_level = 4;
  float threshold = 0.0f;
  bool all = false;
  std::string write_demo;
  std::vector<std::string> positional;
};

bool ParseInt(const char* text, int32_t low, int32_t high, int32_t* value) {
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low ||
      parsed > high) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool ParseFloat(const char* text, float* value) {
  errno = 0;
  char* end = nullptr;
  const float parsed = std::strtof(text, &end);
  // A threshold must be a number: NaN would let no face through silently.
  if (errno != 0 || end == text || *end != '\0' || !(parsed == parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

// The error of the first bad argument, or "" when all are good.
std::string ParseArguments(int argc, char** argv, Arguments* arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--all") {
      arguments->all = true;
    } else if (arg == "--threads" || arg == "--min-level" ||
               arg == "--threshold" || arg == "--write-demo") {
      if (!has_value) return arg + " needs a value";
      const char* value = argv[++i];
      if (arg == "--threads") {
        if (!ParseInt(value, 1, 64, &arguments->threads)) {
          return "--threads takes a whole number from 1 to 64";
        }
      } else if (arg == "--min-level") {
        if (!ParseInt(value, -4, 64, &arguments->min_level)) {
          return "--min-level takes a whole number from -4 to 64";
        }
      } else if (arg == "--threshold") {
        if (!ParseFloat(value, &arguments->threshold)) {
          return "--threshold takes a number";
        }
      } else {
        arguments->write_demo = value;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + arg;
    } else {
      arguments->positional.push_back(arg);
    }
  }
  if (!arguments->write_demo.empty()) {
    if (!arguments->positional.empty()) {
      return "--write-demo takes no other arguments";
    }
    return "";
  }
  if (arguments->positional.size() != 2) {
    return "expected a models directory and an image";
  }
  return "";
}

int WriteDemo(const std::string& directory) {
  const std::string models = directory + "/models";
  velmorra::testing::WriteFaceUnlockModels(models);
  const std::string image = directory + "/face.pgm";
  if (velmorra::WritePgmImage(image,
                              velmorra::testing::FaceUnlockFixtureImage()) !=
      velmorra::kNoError) {
    std::fprintf(stderr, "detect_faces: cannot write %s\n", image.c_str());
    return kExitUsage;
  }
  std::printf("wrote %s and %s\n", models.c_str(), image.c_str());
  return 0;
}

std::string CategoryName(int32_t category) {
  if (!velmorra::proto::ModelCategory_IsValid(category)) {
    return std::to_string(category);
  }
  return velmorra::proto::ModelCategory_Name(
      static_cast<velmorra::proto::ModelCategory>(category));
}

void PrintFaces(const ArrayList<Object>& faces) {
  for (const Object& face : faces) {
    const DetectedObject& d = face.detection;
    std::printf(
        "face x=%.9g y=%.9g scale=%.9g confidence=%.9g yaw=%.9g pitch=%.9g "
        "roll=%.9g\n",
        d.x, d.y, d.scale_factor, d.confidence, d.yaw(), d.pitch(), d.roll());
    const int32_t sector = face.primary_landmark_yaw_sector;
    if (sector < 0 || sector >= velmorra::kNumYawSectors) continue;
    for (const DetectedObject& landmark : face.landmarks_by_yaw_sector[sector]) {
      std::printf("landmark %s x=%.9g y=%.9g confidence=%.9g\n",
                  CategoryName(landmark.category).c_str(), landmark.x,
                  landmark.y, landmark.confidence);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  const std::string error = ParseArguments(argc, argv, &arguments);
  if (!error.empty()) {
    std::fprintf(stderr, "detect_faces: %s\n%s", error.c_str(), kUsage);
    return kExitUsage;
  }
  if (!arguments.write_demo.empty()) return WriteDemo(arguments.write_demo);

  const std::string& models_dir = arguments.positional[0];
  const std::string& image_path = arguments.positional[1];
  velmorra::SharedPtr<velmorra::Image> image;
  std::string image_error;
  if (velmorra::ReadPgmImage(image_path, &image, &image_error) !=
      velmorra::kNoError) {
    std::fprintf(stderr, "detect_faces: %s: %s\n", image_path.c_str(),
                 image_error.c_str());
    return kExitUsage;
  }

  velmorra::ModelFileAccess access(models_dir);
  velmorra::DetectionModelManager manager(&access);
  velmorra::DetectionModelList face_models;
  velmorra::DetectionModelList landmark_models;
  for (const auto& job : {std::make_pair(8, &face_models),
                          std::make_pair(15, &landmark_models)}) {
    const velmorra::Status status = manager.Initialize(job.first, job.second);
    if (status != velmorra::kNoError) {
      std::fprintf(stderr, "detect_faces: job %d: %s\n", job.first,
                   velmorra::ErrorCodeToString(status));
      return kExitModels;
    }
  }

  velmorra::Detector detector(face_models, landmark_models, arguments.threads);
  const velmorra::FaceUnlockDetectionSettings settings =
      velmorra::MakeFaceUnlockDetectionSettings(arguments.min_level,
                                                arguments.threshold);
  ArrayList<Object> faces;
  velmorra::Status status;
  if (arguments.all) {
    velmorra::DetectionParameters parameters = settings.parameters;
    status = detector.Detect(image, parameters, settings.options, &faces);
  } else {
    status = detector.DetectAndFilter(image, settings.parameters,
                                      settings.options, &faces, 1, false);
  }
  if (status != velmorra::kNoError) {
    std::fprintf(stderr, "detect_faces: %s\n",
                 velmorra::ErrorCodeToString(status));
    return kExitModels;
  }
  PrintFaces(faces);
  return 0;
}
