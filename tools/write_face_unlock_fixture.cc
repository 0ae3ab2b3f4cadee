// write_face_unlock_fixture: a face-unlock working directory for the
// Java-side test and the demo.
//
//   write_face_unlock_fixture <directory>
//
// Writes the fixture's models where the front end reads them
// ("system/vendor/velmorra/models", relative to the working directory),
// and four 120 x 160 luma frames: "owner.y" (the fixture's face),
// "other.y" (the other face: the owner's marks, another texture),
// "nonose.y" (the face without its nose base) and "faceless.y" (skin grey
// only). No trained models exist: these are the small hand-made ones the
// tests derive their expectations from. Exit status 0, or 2 for a usage
// error or a frame that cannot be written (the model writers end the
// process themselves on failure).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testing/face_unlock_fixture.h"
#include "testing/face_unlock_fixture_face.h"
#include "testing/face_unlock_recognition_writer.h"

namespace {

using velmorra::testing::FaceUnlockFixtureImage;
using velmorra::testing::FaceUnlockOtherFaceImage;
using velmorra::testing::FixtureImageOptions;
using velmorra::testing::kFixtureImageHeight;
using velmorra::testing::kFixtureImageWidth;

bool WriteFrame(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

std::vector<uint8_t> FrameOf(const velmorra::Matrix<uint8_t>& plane) {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(kFixtureImageWidth) * kFixtureImageHeight);
  for (int32_t r = 0; r < kFixtureImageHeight; ++r) {
    for (int32_t c = 0; c < kFixtureImageWidth; ++c) {
      bytes.push_back(plane(r, c));
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  const std::string models = directory + "/system/vendor/velmorra/models";
  std::error_code error;
  std::filesystem::create_directories(models, error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", models.c_str(), error.message().c_str());
    return 2;
  }
  velmorra::testing::WriteFaceUnlockModels(models);
  velmorra::testing::WriteFaceUnlockRecognitionModel(models);

  FixtureImageOptions no_nose;
  no_nose.nose_disc = false;
  const std::vector<uint8_t> faceless(
      static_cast<size_t>(kFixtureImageWidth) * kFixtureImageHeight,
      static_cast<uint8_t>(velmorra::testing::kFaceUnlockSkinGrey));
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } frames[] = {
      {"owner.y", FrameOf(FaceUnlockFixtureImage())},
      {"other.y", FrameOf(FaceUnlockOtherFaceImage())},
      {"nonose.y", FrameOf(FaceUnlockFixtureImage(no_nose))},
      {"faceless.y", faceless},
  };
  for (const auto& frame : frames) {
    const std::string path = directory + "/" + frame.name;
    if (!WriteFrame(path, frame.bytes)) {
      std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
      return 2;
    }
  }
  return 0;
}
