// Reads the input as a "DATA" record and fills templates from it: the
// record itself and each element of its "templates" dictionary array, as a
// gallery entry holds them. Whatever the dictionary holds (any precode
// count, any byte-array lengths), a fixed model is asked whether it takes
// each template, and the ones it takes are compared with themselves and
// with a template of the model's own, with and without pruning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/general/drovane_support/log.h"
#include "core/general/io/data_dictionary.h"
#include "core/recognition/models/recognition_model.h"
#include "core/recognition/recognition_template.h"
#include "testing/memory_io.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace {

void DropRecord(int, const char*, const char*) {}

// Two stages of two records each, with trees that test both templates'
// codes.
struct FixedModel {
  FixedModel() {
    spec = testing::TemplateFuzzModelSpec();
    testing::MemoryModelFileAccess access;
    testing::AddRecognitionModelFile(
        &access, "fixed", testing::LayRecognitionModelFile(spec).bytes);
    if (model.Load(access, "recognition", "fixed") != kNoError) std::abort();
    own = testing::RandomTemplate(spec, 1);
  }
  testing::RecognitionModelSpec spec;
  RecognitionModel model;
  RecognitionTemplate own;
};

void Score(const FixedModel& fixed, const RecognitionTemplate& t) {
  if (!fixed.model.AcceptsTemplate(t)) return;
  SharedArray<RecognitionTemplate> list(2);
  list[0] = t;
  list[1] = fixed.own;
  for (uint8_t prune : {0, 1}) {
    Matrix<float> block(Rect{0, 0, 2, 2});
    fixed.model.CompareBlock(list, list, 0, prune, &block);
  }
}

}  // namespace
}  // namespace velmorra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorra;
  drovane_support::SetLogSink(DropRecord);
  static const FixedModel* const kFixed = new FixedModel();
  testing::SpanReader reader(data, size);
  DataDictionary dictionary;
  if (dictionary.Read(&reader) != kNoError) return 0;
  RecognitionTemplate whole;
  whole.FromDictionary(dictionary);
  Score(*kFixed, whole);
  SharedArray<DataDictionary> entries;
  if (dictionary.GetDictionaryArray("templates", &entries) == kNoError) {
    for (uint64_t i = 0; i < entries.size(); ++i) {
      RecognitionTemplate t;
      t.FromDictionary(entries[i]);
      Score(*kFixed, t);
    }
  }
  return 0;
}
