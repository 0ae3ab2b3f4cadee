/*
 * Gives the front end's gallery tests a model file and matching entries. The file name and the
 * model name put into each entry both come from LockscreenModelName, so the two agree when the
 * same spec is passed.
 */
#include "testing/lockscreen_gallery_writer.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/recognition/models/recognition_model_manager.h"
#include "testing/recognition_gallery_writer.h"

namespace velmorra {
namespace testing {

std::string LockscreenModelName() {
  return RecognitionModelManager::ModelNamesForJob(8)[0];
}

RecognitionModelSpec GalleryFuzzModelSpec() { return TemplateFuzzModelSpec(); }

bool WriteLockscreenModel(const std::string& models_dir,
                          const RecognitionModelSpec& spec) {
  // The results of mkdir are not looked at: an existing directory is fine, and one that could not
  // be made shows up as a failed fopen.
  const std::string directory = models_dir + "/recognition";
  ::mkdir(models_dir.c_str(), 0700);
  ::mkdir(directory.c_str(), 0700);
  const std::string bytes = LayRecognitionModelFile(spec).bytes;
  const std::string path = directory + "/" + LockscreenModelName() + ".bin";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; it also flushes, so a
  // full disk may show only here.
  return std::fclose(file) == 0 && written;
}

Object LockscreenEntry(const RecognitionModelSpec& spec, uint32_t seed) {
  return RandomEntry(spec, LockscreenModelName(), seed);
}

}  // namespace testing
}  // namespace velmorra
