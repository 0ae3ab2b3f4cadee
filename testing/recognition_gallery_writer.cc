/*
 * Builds small recognition models and the templates and galleries to run against them. A model
 * maker lays its tree into a one-record spec, which LoadedModel writes as a file in memory and
 * loads, and ModelSetOf then wraps the loaded models. On the gallery side, Labelled marks
 * templates for a model and EntryWithTemplates and GalleryOf collect them.
 */
#include "testing/recognition_gallery_writer.h"

#include <cmath>
#include <cstdlib>

#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace testing {
namespace {

// A power of two, so codes up to 63 scale without rounding. The model's leaf scale and
// PairFunctionValue both use it and must stay equal.
constexpr float kPairFunctionScale = 0.5f;

// One stage holding `record`, weight 1, threshold 0, calibration 1 and 0,
// minimum confidence -7.
RecognitionModelSpec OneRecordSpec(const TreeSpec& tree, float leaf_scale) {
  RecognitionModelSpec spec = ValidRecognitionModelSpec(1, 1);
  RecognitionFeatureSpec& record = spec.stages[0][0];
  // This replaces the whole record, so the tree, scale and offset have to be set after it or they
  // would be overwritten.
  record = ValidFeatureSpec(3, 2, 1, 1);
  record.tree = LayOutIntegerTree(tree);
  record.leaf_scale = leaf_scale;
  record.leaf_offset = 0.0f;
  spec.meta_data.set_minimum_confidence(-7.0f);
  return spec;
}

}  // namespace

RecognitionModel LoadedModel(const RecognitionModelSpec& spec,
                             const std::string& name) {
  MemoryModelFileAccess files;
  AddRecognitionModelFile(&files, name, LayRecognitionModelFile(spec).bytes);
  RecognitionModel model;
  if (model.Load(files, "recognition", name) != kNoError) std::abort();
  return model;
}

RecognitionModelSet ModelSetOf(const std::vector<const RecognitionModel*>& models,
                               int32_t job) {
  RecognitionModelSet set;
  // The holder owns just this array of pointers and never the models. The trailing () makes the
  // slots null until the loop fills them.
  RecognitionModel** array = new RecognitionModel*[models.size()]();
  set.holder = SharedPtr<RecognitionModel*>(array, delete_array<RecognitionModel*>);
  for (size_t i = 0; i < models.size(); ++i) {
    // The set's array is of mutable pointers; the recognizer only reads.
    array[i] = const_cast<RecognitionModel*>(models[i]);
  }
  set.models = array;
  set.count = static_cast<int64_t>(models.size());
  set.job = job;
  return set;
}

RecognitionTemplate Labelled(RecognitionTemplate recognition_template,
                             const std::string& model_name, bool reflected,
                             uint32_t argument) {
  recognition_template.model_name = model_name;
  recognition_template.is_reflected = reflected ? 1 : 0;
  recognition_template.argument = argument;
  return recognition_template;
}

Object EntryWithTemplates(const std::vector<RecognitionTemplate>& templates) {
  Object entry;
  // Matches the default job of ModelSetOf; a set made for another job differs from these entries.
  entry.template_job = 8;
  entry.templates = ArrayList<RecognitionTemplate>(
      static_cast<int32_t>(templates.size()));
  for (const RecognitionTemplate& t : templates) entry.templates.PushBack(t);
  return entry;
}

SharedArray<Object> GalleryOf(const std::vector<Object>& entries) {
  SharedArray<Object> gallery(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) gallery[i] = entries[i];
  return gallery;
}

Object RandomEntry(const RecognitionModelSpec& spec,
                   const std::string& model_name, uint32_t seed) {
  std::vector<RecognitionTemplate> templates;
  // Each entry uses four consecutive template seeds: seed 2 takes 8 to 11 and seed 3 takes 12 to
  // 15, so neighbouring entries share none. The product wraps at 32 bits, so seed 0x40000000
  // repeats seed 0.
  uint32_t next = seed * 4;
  for (const bool reflected : {false, true}) {
    for (const uint32_t argument :
         {uint32_t{RecognitionTemplate::ARGUMENT_1},
          uint32_t{RecognitionTemplate::ARGUMENT_2}}) {
      templates.push_back(Labelled(RandomTemplate(spec, next++), model_name,
                                   reflected, argument));
    }
  }
  return EntryWithTemplates(templates);
}

RecognitionModelSpec PairFunctionModelSpec(bool commutable) {
  std::vector<TreeSpec> first_codes;
  for (uint32_t a = 0; a < 8; ++a) {
    std::vector<TreeSpec> second_codes;
    // Leaf codes run from 0 to 63, a different one for each pair: a = 3 and b = 5 end at code 29,
    // which the scale turns into 14.5.
    for (uint32_t b = 0; b < 8; ++b) second_codes.push_back(LeafSpec(b, 8 * a + b));
    first_codes.push_back(OrdinalSpec(a, 8 * a, second_codes));
  }
  RecognitionModelSpec spec =
      OneRecordSpec(OrdinalSpec(0, 0, first_codes), kPairFunctionScale);
  spec.meta_data.set_is_commutable(commutable);
  return spec;
}

// Repeats the model's arithmetic, code times scale plus the zero leaf offset, and agrees with it
// for codes 0 to 7. The sum is formed in int, so it does not wrap at 256; 7 and 7 give 63 * 0.5 =
// 31.5.
float PairFunctionValue(uint8_t first_code, uint8_t second_code) {
  return std::fmaf(static_cast<float>(8 * first_code + second_code),
                   kPairFunctionScale, 0.0f);
}

RecognitionModelSpec ConstantModelSpec(float value) {
  return OneRecordSpec(LeafSpec(0, 1), value);
}

RecognitionTemplate PairCodeTemplate(uint8_t code, const std::string& model_name,
                                     bool reflected, uint32_t argument) {
  // The trees above hold no magnitude nodes, so the magnitude byte of 0 has no effect on the value
  // and is there for the template's form.
  return Labelled(TemplateWithCodes({{code}}, {{0}}), model_name, reflected,
                  argument);
}

}  // namespace testing
}  // namespace velmorra
