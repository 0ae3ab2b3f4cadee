// RecognitionTemplate: the code of one face for one recognition model (the
// quantised precodes, one per stage of the model), labelled with the
// model's name, the argument kind (which side of a comparison it may take)
// and whether it was made from the mirrored face. Templates live in an
// Object's template list and in the gallery file, whose entries store them
// in the dictionary form below.
//
// Ownership: copying a template copies the name, kind and flag and shares
// the precode array; precode bytes are never duplicated. The array frees
// its precodes (releasing their byte arrays) with its last reference.
// SharedArray<IntegerTreePrecode>::Resize (core/types/shared_ptr.h) keeps
// the first precodes, sharing their bytes, and value-initialises the rest.
//
// Plain values: one thread at a time per template; copies may be used on
// other threads (the counts are atomic).
#ifndef CORE_RECOGNITION_RECOGNITION_TEMPLATE_H_
#define CORE_RECOGNITION_RECOGNITION_TEMPLATE_H_

#include <cstdint>
#include <string>

#include "core/general/io/data_dictionary.h"
#include "core/general/status.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// The two byte codes a quantised stage gives one face.
struct IntegerTreePrecode {
  SharedArray<uint8_t> ordering;
  SharedArray<uint8_t> magnitude;
};

class RecognitionTemplate {
 public:
  // The values of proto::RecognitionTemplate::ArgumentType.
  enum ArgumentType : uint32_t {
    ARGUMENT_NONE = 0,
    ARGUMENT_1 = 1,
    ARGUMENT_2 = 2,
    ARGUMENT_EITHER = 3,
  };

  // The empty template: no precodes, an empty name, kind 0, not reflected.
  RecognitionTemplate() = default;

  // The dictionary form, keys set in this order: "model" (string),
  // "is_reflected" (int, 0 or 1), "argument" (int), "precodes" (one
  // dictionary per precode holding "ordering" then "magnitude" as byte
  // arrays that share the precode's bytes; an empty array for none).
  DataDictionary ToDictionary() const;

  // Fills the template from the dictionary form: 0, or 9 "key not found" /
  // 10 "invalid value type" from the first getter that fails, logged at
  // error priority. Reads stop at the failure and what was filled stays:
  // the name is replaced first (through UpgradeModelName); the kind and
  // the flag only once both have been read; then the precode array takes
  // the stored count (earlier precodes kept in place) and each precode
  // takes "ordering" then "magnitude", shared with the dictionary. Values
  // are not checked beyond their types: any kind, any byte-array length.
  Status FromDictionary(const DataDictionary& dictionary);

  SharedArray<IntegerTreePrecode> precodes;
  std::string model_name;
  uint32_t argument = ARGUMENT_NONE;
  uint8_t is_reflected = 0;  // 0 or 1
};

// Sets the template's model name from a stored one: names that contain
// "-wmd" anywhere are taken as they are, others get "-wmd" appended (the
// name the models of older galleries now carry).
void UpgradeModelName(RecognitionTemplate* recognition_template,
                      const std::string& name);

}  // namespace velmorra

#endif  // CORE_RECOGNITION_RECOGNITION_TEMPLATE_H_
