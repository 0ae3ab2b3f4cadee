// Reads the input as a gallery file into the unlock side of face unlock, as a
// device does: one unlock LockscreenContext, initialised once over the
// face-unlock fixture's models (written into a temporary directory, which is
// the working directory while the context loads them, since the models
// directory is relative; libFuzzer's own paths are relative to the directory
// it was started in), reads each input through its ReadGallery. A gallery
// that reads is then used as the unlock side uses it: the warm-up comparison,
// and the owner's frame compared with it and decided. Whatever the file
// holds, nothing may over-read, end the process or reach the scoring core
// with a template its model does not take; the owner's face is always found,
// so the comparison can only match or not.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/general/drovane_support/log.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/unlock_benchmark_models.h"

namespace velmorra {
namespace {

void DropRecord(int, const char*, const char*) {}

struct UnlockSide {
  std::string directory;
  std::string gallery_path;
  std::unique_ptr<LockscreenContext> context;
  Matrix<float> owner;
};

UnlockSide* g_unlock_side = nullptr;

void RemoveFiles() {
  std::error_code error;
  std::filesystem::remove_all(g_unlock_side->directory, error);
}

bool StoreInput(const char* path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

}  // namespace
}  // namespace velmorra

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace velmorra;
  drovane_support::SetLogSink(DropRecord);
  char directory[] = "/tmp/gallery_read_fuzz.XXXXXX";
  if (::mkdtemp(directory) == nullptr) std::abort();
  g_unlock_side = new UnlockSide;
  g_unlock_side->directory = directory;
  g_unlock_side->gallery_path = std::string(directory) + "/gallery";
  std::atexit(RemoveFiles);
  const std::filesystem::path started_in = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  testing::WriteUnlockModels(kLockscreenModelsDirectory,
                             testing::UnlockModelSize::kFixture);
  g_unlock_side->context =
      std::make_unique<LockscreenContext>(testing::FaceUnlockFixtureConfig());
  if (!g_unlock_side->context->Initialize(false)) std::abort();
  std::filesystem::current_path(started_in);
  const testing::CameraFrame owner = testing::FixtureCameraFrame({}, 1, 0);
  g_unlock_side->owner = MatrixFromCameraFrame(owner.bytes.data(), owner.width,
                                               owner.height, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorra;
  LockscreenContext& context = *g_unlock_side->context;
  const char* path = g_unlock_side->gallery_path.c_str();
  if (!StoreInput(path, data, size)) std::abort();
  // Each input starts from an empty gallery: a refused read keeps what the
  // context held, which must not carry one input's gallery into the next.
  context.gallery = ArrayList<Object>();
  context.statistics = GalleryStatistics();
  if (!context.ReadGallery(path)) return 0;
  context.LoadRecognitionModels();
  float score = -2.0f;
  float confidence = -2.0f;
  const int32_t decision =
      context.CompareFace(g_unlock_side->owner, &score, &confidence);
  if (decision != 0 && decision != 2) std::abort();
  return 0;
}
