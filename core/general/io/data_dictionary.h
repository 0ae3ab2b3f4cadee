// DataDictionary: string keys mapped to typed values (bytes, integers,
// floats, strings, arrays of these, nested dictionaries and arrays of
// dictionaries), and its binary "DATA" file form. The gallery of enrolled
// faces is a file of this form.
//
// Ownership: strings and nested dictionaries are copied on the way in and
// belong to the dictionary. Arrays are shared, not copied: a setter keeps
// another reference to the caller's storage and a getter hands out one
// more, so changing an array's elements after storing it changes what the
// dictionary holds. An array view without a holder stays such a view.
//
// Copying (CopyFrom, assignment, SetDictionary) merges into the receiver:
// keys that only the receiver has stay.
//
// The entries of a dictionary are kept, and written, in the bucket order of
// its HashTable: neither insertion order nor sorted, but a fixed function
// of the keys and of the order in which they were set and removed.
//
// A dictionary is used by one thread at a time; arrays handed out may
// outlive it on any thread (their counts are atomic).
//
// File form (little-endian, unpadded):
//   record: "DATA", u32 entry count, entries
//   entry:  u32 key length, key bytes, u32 type code, value
//   value:  BYTE 1 byte | INT, FLOAT 4 bytes | STRING u32 length + bytes |
//           *_ARRAY u32 count + elements (DICTIONARY_ARRAY: records) |
//           DICTIONARY one record
#ifndef CORE_GENERAL_IO_DATA_DICTIONARY_H_
#define CORE_GENERAL_IO_DATA_DICTIONARY_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/general/io/atomic_file.h"
#include "core/general/io/reader.h"
#include "core/general/io/writer.h"
#include "core/general/status.h"
#include "core/types/hash_table.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class DataDictionary {
 public:
  enum ValueType : uint32_t {
    BYTE = 1,
    INT = 2,
    FLOAT = 3,
    STRING = 4,
    BYTE_ARRAY = 5,
    INT_ARRAY = 6,
    FLOAT_ARRAY = 7,
    DICTIONARY = 8,
    DICTIONARY_ARRAY = 9,
  };

  // Records nest at most this deep (the outermost counts as 1). Deeper
  // files are refused on read, and deeper trees on write, so that a crafted
  // file cannot exhaust the stack. A gallery needs four levels.
  static constexpr int kMaxDepth = 64;

  DataDictionary() = default;
  // An empty dictionary filled by CopyFrom(other).
  DataDictionary(const DataDictionary& other);
  // Takes the entries of `other`, which is left empty.
  DataDictionary(DataDictionary&& other) noexcept;
  ~DataDictionary();

  // CopyFrom(other) unless `other` is this object: merges, does not
  // replace.
  DataDictionary& operator=(const DataDictionary& other);

  // Each setter removes the key (freeing its old value) and inserts the new
  // one.
  void SetByte(const std::string& key, uint8_t value);
  void SetInt(const std::string& key, int32_t value);
  void SetFloat(const std::string& key, float value);
  void SetString(const std::string& key, const std::string& value);
  void SetByteArray(const std::string& key, const SharedArray<uint8_t>& array);
  void SetIntArray(const std::string& key, const SharedArray<int32_t>& array);
  void SetFloatArray(const std::string& key, const SharedArray<float>& array);
  // Stores a deep copy of `dictionary` (made by CopyFrom).
  void SetDictionary(const std::string& key, const DataDictionary& dictionary);
  void SetDictionaryArray(const std::string& key,
                          const SharedArray<DataDictionary>& array);

  // Getters: 0 and the value; 9 "key not found"; 10 "invalid value type"
  // when the key holds another type. `out` is written only on success.
  // Arrays come back sharing the stored storage; strings and dictionaries
  // are copied out.
  Status GetByte(const std::string& key, uint8_t* out) const;
  Status GetInt(const std::string& key, int32_t* out) const;
  Status GetFloat(const std::string& key, float* out) const;
  Status GetString(const std::string& key, std::string* out) const;
  Status GetByteArray(const std::string& key,
                      SharedArray<uint8_t>* out) const;
  Status GetIntArray(const std::string& key, SharedArray<int32_t>* out) const;
  Status GetFloatArray(const std::string& key, SharedArray<float>* out) const;
  // Merges the stored dictionary into `*out` (CopyFrom).
  Status GetDictionary(const std::string& key, DataDictionary* out) const;
  Status GetDictionaryArray(const std::string& key,
                            SharedArray<DataDictionary>* out) const;

  // Frees the key's value and removes the key; nothing when it is absent.
  void Remove(const std::string& key);
  // Removes every key in bucket order, then drops the bucket array.
  void Clear();
  // Sets every entry of `other`, in its bucket order, with the setter of
  // its type. Keys only this dictionary has stay. Nothing for itself.
  void CopyFrom(const DataDictionary& other);
  // Exchanges the entries of two dictionaries.
  void Swap(DataDictionary* other);

  // The entries, for iteration in bucket order (DATA files are written in
  // this order) and for examining them.
  const HashTable& table() const { return table_; }
  int32_t size() const { return table_.count(); }

  // Writes the record: 0, or 5 "write error" at the first failed transfer
  // (logged where it happened), or for a tree nested deeper than kMaxDepth
  // or a key, string or array too long for its 32-bit length field.
  Status Write(Writer* writer) const;

  // Adds the record's entries through the setters (does not clear first):
  // 0; 3 "io error" when the magic cannot be read or is not "DATA" (not
  // logged); 4 "read error" at the first failed read or at a length,
  // count, type code or depth that the record cannot hold; a nested
  // record's own status, logged at this level too. Stops at the first
  // failure; what was stored before it stays but is not to be relied on.
  Status Read(Reader* reader);

  // Writes the record to `path` without ever destroying the previous file
  // (ReplaceFile of atomic_file.h):
  // a temporary file beside it (mode 0600) is written, flushed, synced and
  // closed, each step checked, then renamed over `path`. 0, or 5 with the
  // old file unchanged and the temporary file gone.
  Status WriteFile(const std::string& path) const;

  // As WriteFile, with the writer of the temporary file's stream made by
  // `make_writer` (which takes over the stream). The standard one is a
  // StdioFileWriter; tests pass writers that fail. Both go through
  // ReplaceFile (atomic_file.h).
  using FileWriterFactory = ::velmorra::FileWriterFactory;
  Status WriteFileWith(const std::string& path,
                       const FileWriterFactory& make_writer) const;

  // Clears the dictionary, then reads the file: 0; 1 "file not found" when
  // it cannot be opened; otherwise Read's status. Failures are logged.
  Status ReadFile(const std::string& path);

 private:
  // What each value type does, in one table (data_dictionary.cc).
 public:
  struct TypeFunctions;

 private:
  // The functions of a type code, or null for a code that names no type.
  static const TypeFunctions* FunctionsOf(uint32_t type);
  // The functions of a stored record's type; fatal for any other code.
  static const TypeFunctions& FunctionsOfStored(uint32_t type);
  static void FreeValue(const HashTable::Value& value);
  void SetValue(const std::string& key, const HashTable::Value& value);
  Status WriteRecord(Writer* writer, int depth) const;
  Status ReadRecord(Reader* reader, int depth);
  Status ReadEntry(Reader* reader, int depth);

  HashTable table_;
};

// The deleter of dictionary-array storage made with new DataDictionary[n]:
// clears every element (through its destructor) and frees the storage.
// SharedArray<DataDictionary>(n) releases its storage the same way.
void delete_dictionary_array(void* storage);

// `count` empty dictionaries in new storage freed by
// delete_dictionary_array; no storage for a count of 0.
SharedArray<DataDictionary> NewDictionaryArray(uint64_t count);

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_DATA_DICTIONARY_H_
