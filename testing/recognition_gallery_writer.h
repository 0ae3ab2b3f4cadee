// Galleries and model sets for tests and benchmarks of the recognizer:
// model sets over models the caller owns, templates labelled for a model,
// gallery entries that carry the four templates extraction makes for a
// non-commutable model (plain and mirrored, first and second argument),
// and small hand-made models whose value for a pair is a known function of
// the two templates' first ordering codes. No gtest, so that benchmarks
// link it (velmorra_writers).
#ifndef TESTING_RECOGNITION_GALLERY_WRITER_H_
#define TESTING_RECOGNITION_GALLERY_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/object.h"
#include "core/recognition/models/recognition_model.h"
#include "core/recognition/models/recognition_model_manager.h"
#include "core/recognition/recognition_template.h"
#include "core/types/shared_ptr.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace testing {

// The model of `spec` loaded under `name`; a spec that does not load ends
// the process.
RecognitionModel LoadedModel(const RecognitionModelSpec& spec,
                             const std::string& name);

// A set of the given models, in order, for `job`. The models are not
// owned: they must outlive the set and every copy of it.
RecognitionModelSet ModelSetOf(const std::vector<const RecognitionModel*>& models,
                               int32_t job = 8);

// `recognition_template` with the model name, reflection and argument kind
// set; the precodes are shared.
RecognitionTemplate Labelled(RecognitionTemplate recognition_template,
                             const std::string& model_name, bool reflected,
                             uint32_t argument);

// An entry holding the given templates, in order.
Object EntryWithTemplates(const std::vector<RecognitionTemplate>& templates);

// A gallery of the given entries, in order.
SharedArray<Object> GalleryOf(const std::vector<Object>& entries);

// An entry with the four templates of a non-commutable model `model_name`
// of `spec`: for reflection false then true, ARGUMENT_1 then ARGUMENT_2,
// each of random codes (RandomTemplate) drawn from `seed`.
Object RandomEntry(const RecognitionModelSpec& spec,
                   const std::string& model_name, uint32_t seed);

// A one-stage model of one record whose two categorical levels test the
// first template's first ordering code a (0..7) and then the second
// template's b (0..7): the value of a pair is (8a + b) * 0.5 = 4a + b / 2
// (every value a multiple of 1/2, so means of a few stay exact). Codes
// outside 0..7 stop the walk at the root or at level 1, whose own codes
// are 0 and 8a; templates carry one ordering and one magnitude byte.
// Weight 1, threshold 0, calibration cell * 1 - 0.
RecognitionModelSpec PairFunctionModelSpec(bool commutable);
float PairFunctionValue(uint8_t first_code, uint8_t second_code);

// A model of the same template form whose value is `value` for every pair
// (one leaf of code 1 scaled by `value`).
RecognitionModelSpec ConstantModelSpec(float value);

// A template of those models with first ordering code `code`, labelled.
RecognitionTemplate PairCodeTemplate(uint8_t code, const std::string& model_name,
                                     bool reflected, uint32_t argument);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_RECOGNITION_GALLERY_WRITER_H_
