// Models and gallery entries for the front end's gallery tests, its fuzz
// target and the target's seeds: the recognition model of face unlock's job
// under its real name, written into a models directory, and entries that
// carry its four templates. No gtest (velmorra_writers).
#ifndef TESTING_LOCKSCREEN_GALLERY_WRITER_H_
#define TESTING_LOCKSCREEN_GALLERY_WRITER_H_

#include <cstdint>
#include <string>

#include "core/detection/object.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace testing {

// The one model name of recognition job 8.
std::string LockscreenModelName();

// The model the gallery fuzz target reads galleries against: a small random
// model (TemplateFuzzModelSpec).
RecognitionModelSpec GalleryFuzzModelSpec();

// Writes `spec` as job 8's model file under `models_dir`
// ("<models_dir>/recognition/<name>.bin", directories made as needed).
// False when the file cannot be written.
bool WriteLockscreenModel(const std::string& models_dir,
                          const RecognitionModelSpec& spec);

// An entry with the four templates of job 8's model (RandomEntry).
Object LockscreenEntry(const RecognitionModelSpec& spec, uint32_t seed);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_LOCKSCREEN_GALLERY_WRITER_H_
