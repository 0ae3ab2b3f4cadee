// Helpers for tests, benchmarks and the fuzz corpus of the data dictionary
// (header-only, so that benchmark and fuzz programs need no test library):
// a gallery-shaped dictionary built in a fixed order, its encoding, record
// builders for hand-made input, and a canonical text form for comparing
// trees.
#ifndef TESTING_DATA_DICTIONARY_TESTING_H_
#define TESTING_DATA_DICTIONARY_TESTING_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/general/io/data_dictionary.h"
#include "testing/byte_builder.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace testing {

struct GalleryShape {
  int entries = 2;
  int templates_per_entry = 2;
  int precodes_per_template = 2;
  int bytes_per_array = 3;
};

// Deterministic bytes that differ between arrays.
inline SharedArray<uint8_t> PatternBytes(int length, uint32_t seed) {
  SharedArray<uint8_t> bytes(static_cast<uint64_t>(length));
  for (int i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>((seed * 131u + i * 7u + (i >> 3)) & 0xFF);
  }
  return bytes;
}

// One recognition template in its dictionary form, set in the order the
// template code sets it.
inline DataDictionary MakeTemplateDictionary(const GalleryShape& shape,
                                             uint32_t seed) {
  SharedArray<DataDictionary> precodes =
      NewDictionaryArray(shape.precodes_per_template);
  for (int p = 0; p < shape.precodes_per_template; ++p) {
    precodes[p].SetByteArray("ordering",
                             PatternBytes(shape.bytes_per_array, seed + p));
    precodes[p].SetByteArray(
        "magnitude", PatternBytes(shape.bytes_per_array, seed + p + 1000));
  }
  DataDictionary result;
  result.SetString("model", "face.face.y0-y0-71-N-tree_7-wmd");
  result.SetInt("is_reflected", static_cast<int32_t>(seed & 1));
  result.SetInt("argument", 3);
  result.SetDictionaryArray("precodes", precodes);
  return result;
}

// A gallery file's dictionary: "objects", then "version", "n", "mean" and
// "var", as the front end sets them.
inline DataDictionary MakeGalleryDictionary(const GalleryShape& shape) {
  SharedArray<DataDictionary> objects = NewDictionaryArray(shape.entries);
  for (int e = 0; e < shape.entries; ++e) {
    SharedArray<DataDictionary> templates =
        NewDictionaryArray(shape.templates_per_entry);
    for (int t = 0; t < shape.templates_per_entry; ++t) {
      templates[t] = MakeTemplateDictionary(
          shape, static_cast<uint32_t>(e * 100 + t * 10));
    }
    objects[e].SetDictionaryArray("templates", templates);
  }
  DataDictionary gallery;
  gallery.SetDictionaryArray("objects", objects);
  gallery.SetInt("version", 1);
  gallery.SetInt("n", 5);
  gallery.SetFloat("mean", 0.8125f);
  gallery.SetFloat("var", 0.015625f);
  return gallery;
}

// A dictionary with one key of each type, named after the type.
inline DataDictionary MakeOneOfEachType() {
  DataDictionary nested;
  nested.SetInt("inner", -5);
  SharedArray<int32_t> ints(2);
  ints[0] = -1;
  ints[1] = 0x7FFFFFFF;
  SharedArray<float> floats(3);
  floats[0] = 1.5f;
  floats[1] = -0.0f;
  floats[2] = std::nanf("");
  SharedArray<DataDictionary> dictionaries = NewDictionaryArray(2);
  dictionaries[1].SetString("s", "x");
  DataDictionary d;
  d.SetByte("byte", 0xFE);
  d.SetInt("int", -123456789);
  d.SetFloat("float", 3.25f);
  d.SetString("string", std::string("a\0b", 3));
  d.SetByteArray("byte_array", PatternBytes(5, 1));
  d.SetIntArray("int_array", ints);
  d.SetFloatArray("float_array", floats);
  d.SetDictionary("dictionary", nested);
  d.SetDictionaryArray("dictionary_array", dictionaries);
  return d;
}

inline std::string EncodeDictionary(const DataDictionary& d) {
  MemoryWriter writer;
  d.Write(&writer);
  return writer.bytes();
}

// Builds records field by field: a ByteBuilder with the record's header and
// entry heads.
class RecordBuilder {
 public:
  RecordBuilder& U32(uint32_t value) {
    bytes_.U32(value);
    return *this;
  }
  RecordBuilder& U8(uint8_t value) {
    bytes_.U8(value);
    return *this;
  }
  RecordBuilder& Raw(const std::string& bytes) {
    bytes_.Bytes(bytes);
    return *this;
  }
  RecordBuilder& Header(uint32_t count) { return Raw("DATA").U32(count); }
  // Key length, key and type code of an entry.
  RecordBuilder& Entry(const std::string& key, uint32_t type) {
    return U32(static_cast<uint32_t>(key.size())).Raw(key).U32(type);
  }
  const std::string& bytes() const { return bytes_.bytes(); }

 private:
  ByteBuilder bytes_;
};

// A chain of records nested `levels` deep, the outermost included, through
// dictionaries or through one-element dictionary arrays.
inline std::string NestedRecord(int levels, uint32_t type) {
  RecordBuilder builder;
  for (int level = 1; level < levels; ++level) {
    builder.Header(1).Entry("n", type);
    if (type == DataDictionary::DICTIONARY_ARRAY) builder.U32(1);
  }
  builder.Header(1).Entry("leaf", 2).U32(42);
  return builder.bytes();
}

namespace internal {

inline void AppendHex(const void* data, size_t size, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 15]);
  }
}

}  // namespace internal

// A text form of the tree with keys sorted at every level and every value
// in full (floats by their bits), so that two dictionaries hold the same
// tree exactly when their forms are equal, whatever their bucket order.
inline std::string Describe(const DataDictionary& d) {
  const HashTable& table = d.table();
  std::vector<const HashTable::Entry*> entries;
  for (uint64_t i = 0; i < table.bucket_count(); ++i) {
    if (table.bucket(i).used()) entries.push_back(&table.bucket(i));
  }
  std::sort(entries.begin(), entries.end(),
            [](const HashTable::Entry* a, const HashTable::Entry* b) {
              return a->key < b->key;
            });
  std::string out = "{";
  for (const HashTable::Entry* entry : entries) {
    out += "\"";
    internal::AppendHex(entry->key.data(), entry->key.size(), &out);
    out += "\":" + std::to_string(entry->value.type) + "=";
    const std::string& key = entry->key;
    switch (entry->value.type) {
      case DataDictionary::BYTE: {
        uint8_t v = 0;
        d.GetByte(key, &v);
        internal::AppendHex(&v, 1, &out);
        break;
      }
      case DataDictionary::INT: {
        int32_t v = 0;
        d.GetInt(key, &v);
        internal::AppendHex(&v, 4, &out);
        break;
      }
      case DataDictionary::FLOAT: {
        float v = 0;
        d.GetFloat(key, &v);
        internal::AppendHex(&v, 4, &out);
        break;
      }
      case DataDictionary::STRING: {
        std::string v;
        d.GetString(key, &v);
        internal::AppendHex(v.data(), v.size(), &out);
        break;
      }
      case DataDictionary::BYTE_ARRAY: {
        SharedArray<uint8_t> v;
        d.GetByteArray(key, &v);
        internal::AppendHex(v.data(), v.size(), &out);
        break;
      }
      case DataDictionary::INT_ARRAY: {
        SharedArray<int32_t> v;
        d.GetIntArray(key, &v);
        internal::AppendHex(v.data(), v.size() * 4, &out);
        break;
      }
      case DataDictionary::FLOAT_ARRAY: {
        SharedArray<float> v;
        d.GetFloatArray(key, &v);
        internal::AppendHex(v.data(), v.size() * 4, &out);
        break;
      }
      case DataDictionary::DICTIONARY: {
        DataDictionary v;
        d.GetDictionary(key, &v);
        out += Describe(v);
        break;
      }
      case DataDictionary::DICTIONARY_ARRAY: {
        SharedArray<DataDictionary> v;
        d.GetDictionaryArray(key, &v);
        out += "[";
        for (const DataDictionary& element : v) out += Describe(element) + ",";
        out += "]";
        break;
      }
    }
    out += ";";
  }
  return out + "}";
}

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_DATA_DICTIONARY_TESTING_H_
