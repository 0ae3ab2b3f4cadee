// Reads the input as a gallery file into the unlock side of face unlock:
// ReadGallery over job 8's recognition model, which is written once into a
// temporary models directory and loaded through the recognition model
// manager as a device would. A gallery that reads is then used as the
// unlock side uses it: the warm-up comparison, and the owner's face scored
// against it and decided. Whatever the file holds, nothing may over-read,
// end the process or reach the scoring core with a template its model does
// not take.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/general/drovane_support/log.h"
#include "core/general/io/model_file_access.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/recognizer.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/lockscreen_gallery_writer.h"

namespace velmorra {
namespace {

void DropRecord(int, const char*, const char*) {}

// The unlock side's models and the owner's face, made once.
struct UnlockSide {
  explicit UnlockSide(const std::string& directory)
      : directory(directory),
        access(directory + "/models"),
        manager(&access) {
    const testing::RecognitionModelSpec spec = testing::GalleryFuzzModelSpec();
    if (!testing::WriteLockscreenModel(access.models_dir(), spec)) std::abort();
    if (manager.GetModelsForJob(kLockscreenRecognitionJob, &models) !=
        kNoError) {
      std::abort();
    }
    recognizer = new Recognizer(models, 1);
    owner = SharedArray<Object>(1);
    owner[0] = testing::LockscreenEntry(spec, 1);
    gallery_path = directory + "/gallery";
  }

  // The files, removed at exit.
  void Remove() const {
    std::remove(gallery_path.c_str());
    std::remove(
        access.ModelPath("recognition", testing::LockscreenModelName()).c_str());
    ::rmdir((access.models_dir() + "/recognition").c_str());
    ::rmdir(access.models_dir().c_str());
    ::rmdir(directory.c_str());
  }

  std::string directory;
  ModelFileAccess access;
  RecognitionModelManager manager;
  RecognitionModelSet models;
  Recognizer* recognizer = nullptr;
  SharedArray<Object> owner;
  std::string gallery_path;
};

UnlockSide* g_unlock_side = nullptr;

void RemoveFiles() { g_unlock_side->Remove(); }

bool StoreInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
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
  g_unlock_side = new UnlockSide(directory);
  std::atexit(RemoveFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorra;
  const UnlockSide& side = *g_unlock_side;
  if (!StoreInput(side.gallery_path, data, size)) std::abort();
  ArrayList<Object> gallery;
  GalleryStatistics statistics;
  if (!ReadGallery(side.gallery_path.c_str(), side.models, &gallery,
                   &statistics)) {
    return 0;
  }
  LoadRecognitionModels(gallery, side.recognizer);
  const int32_t sessions = MaxEnrollmentSessions(20);
  const float score = ScoreAgainstGallery(side.owner, gallery, statistics.n,
                                          sessions, side.recognizer);
  DecideMatch(score, 2.2f, statistics.n, sessions);
  return 0;
}
