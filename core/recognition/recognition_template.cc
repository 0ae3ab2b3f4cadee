/*
 * Converts a template to and from a keyed dictionary; both directions use the key constants below,
 * so a changed key no longer matches dictionaries already stored. Precode byte arrays are handed
 * over by reference in either direction. Reading works in place and also brings old model names up
 * to date, so the target's earlier contents matter when a getter fails.
 */
#include "core/recognition/recognition_template.h"

#include <cstdint>

#include "core/general/logging.h"

namespace velmorra {
namespace {

const char kModelKey[] = "model";
const char kIsReflectedKey[] = "is_reflected";
const char kArgumentKey[] = "argument";
const char kPrecodesKey[] = "precodes";
const char kOrderingKey[] = "ordering";
const char kMagnitudeKey[] = "magnitude";

}  // namespace

// Applying this twice changes nothing: "a" becomes "a-wmd", which then passes through as it is.
void UpgradeModelName(RecognitionTemplate* recognition_template,
                      const std::string& name) {
  if (name.find("-wmd") != std::string::npos) {
    recognition_template->model_name = name;
  } else {
    recognition_template->model_name = name + "-wmd";
  }
}

DataDictionary RecognitionTemplate::ToDictionary() const {
  DataDictionary dictionary;
  const SharedArray<DataDictionary> precode_dictionaries =
      NewDictionaryArray(precodes.size());
  for (uint64_t i = 0; i < precodes.size(); ++i) {
    precode_dictionaries[i].SetByteArray(kOrderingKey, precodes[i].ordering);
    precode_dictionaries[i].SetByteArray(kMagnitudeKey,
                                         precodes[i].magnitude);
  }
  dictionary.SetString(kModelKey, model_name);
  dictionary.SetInt(kIsReflectedKey, is_reflected != 0 ? 1 : 0);
  // The dictionary holds signed ints; this cast and the one in FromDictionary undo each other, so
  // 0xFFFFFFFF is stored as -1 and reads back as 0xFFFFFFFF.
  dictionary.SetInt(kArgumentKey, static_cast<int32_t>(argument));
  dictionary.SetDictionaryArray(kPrecodesKey, precode_dictionaries);
  return dictionary;
}

Status RecognitionTemplate::FromDictionary(const DataDictionary& dictionary) {
  auto failed = [](Status status) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  };

  std::string name;
  Status status = dictionary.GetString(kModelKey, &name);
  if (status != kNoError) return failed(status);
  UpgradeModelName(this, name);

  // Both values go into locals first, so a missing or mistyped argument leaves the old flag in
  // place along with the old kind.
  int32_t stored_reflected = 0;
  status = dictionary.GetInt(kIsReflectedKey, &stored_reflected);
  if (status != kNoError) return failed(status);
  int32_t stored_argument = 0;
  status = dictionary.GetInt(kArgumentKey, &stored_argument);
  if (status != kNoError) return failed(status);
  argument = static_cast<uint32_t>(stored_argument);
  is_reflected = stored_reflected != 0 ? 1 : 0;

  SharedArray<DataDictionary> precode_dictionaries;
  status = dictionary.GetDictionaryArray(kPrecodesKey, &precode_dictionaries);
  if (status != kNoError) return failed(status);
  // The count is that of an array the dictionary holds in memory (a read
  // file's arrays are checked against the file), so it fits in 63 bits.
  const uint64_t count = precode_dictionaries.size();
  // Must come before the loop, which reads straight into the slots; a template that held more
  // precodes is cut to the count.
  SharedArray<IntegerTreePrecode>::Resize(&precodes,
                                          static_cast<int64_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const DataDictionary& precode = precode_dictionaries[i];
    status = precode.GetByteArray(kOrderingKey, &precodes[i].ordering);
    if (status != kNoError) return failed(status);
    status = precode.GetByteArray(kMagnitudeKey, &precodes[i].magnitude);
    if (status != kNoError) return failed(status);
  }
  return kNoError;
}

}  // namespace velmorra
