// HashTable: the string-keyed map under the data dictionary. Open
// addressing with double hashing over a bucket array that grows by a factor
// of 1.75.
//
// The order of the buckets is the order in which a dictionary's entries are
// written to a "DATA" file, so the two hashes, the probe order, the growth
// rule (single-precision arithmetic, one fused multiply-add) and the resize
// order below fix the bytes of every file the engine writes. Change none of
// them.
//
// Each bucket holds a key and a value record (a 32-bit type code and an
// 8-byte payload). The table owns its buckets and keys; it never frees what
// a payload points to, which is the data dictionary's duty. A table is used
// by one thread at a time.
#ifndef CORE_TYPES_HASH_TABLE_H_
#define CORE_TYPES_HASH_TABLE_H_

#include <cstdint>
#include <string>

#include "core/types/shared_ptr.h"

namespace velmorra {

class HashTable {
 public:
  enum EntryState : uint32_t {
    kEmpty = 0,
    kRemoved = 1,
    kUsed = 2,
  };

  // A value record: a type code and 8 bytes of payload, interpreted by the
  // owner of the table (the data dictionary).
  struct Value {
    uint32_t type = 0;
    union {
      uint64_t bits = 0;
      uint8_t byte_value;
      int32_t int_value;
      float float_value;
      void* pointer;
    };
  };

  // One bucket. Used when state is kUsed or above, free otherwise.
  struct Entry {
    uint32_t state = kEmpty;
    std::string key;
    Value value;

    bool used() const { return state >= kUsed; }
  };

  HashTable() = default;
  // Moving hands the buckets over and leaves `other` with none.
  HashTable(HashTable&& other) noexcept;
  HashTable& operator=(HashTable&& other) noexcept;
  // Copies would share payload pointers that only one owner may free.
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // True when `key` is in a used bucket; then copies its record to `*out`
  // unless `out` is null.
  bool TryGet(const std::string& key, Value* out) const;

  // The record of `key`; fatal when the key is absent.
  Value Get(const std::string& k) const;

  // Stores `value` under `key`, overwriting (not freeing) the record of an
  // equal key. The growth test runs first, whether or not the key is
  // present.
  void Insert(const std::string& key, const Value& value);

  // Marks the key's bucket removed (key cleared, record left as it was).
  // Absent keys are ignored. Never shrinks the table.
  void Remove(const std::string& key);

  // Rebuilds the table with `size` buckets (1 to 4 give 5, 0 or less give
  // no bucket array), reinserting the used buckets in ascending index.
  void Resize(int64_t size);

  // Drops the bucket array, leaving no buckets and a count of 0. The owner
  // frees the payloads first.
  void ReleaseBuckets();

  // The number of used buckets.
  int32_t count() const { return count_; }
  // The number of buckets n; iterate 0 to n - 1 and skip the unused ones to
  // visit the entries in bucket order.
  uint64_t bucket_count() const { return buckets_.size(); }
  const Entry& bucket(uint64_t index) const { return buckets_[index]; }

  // The deleter of a bucket array made with new Entry[n].
  static void DeleteEntryArray(void* entries);

  // The start bucket's hash (h1) and the probe step; exposed so that tests
  // can check them against hand-worked values.
  static uint32_t PrimaryHash(const std::string& key);
  static uint64_t ProbeStep(const std::string& key);

  // The bucket count the table grows to from `n` buckets:
  // n * 1.75 + 1 in single precision, fused, truncated toward zero.
  static int64_t GrownSize(uint64_t n);

 private:
  // Whether an insertion into a table of n buckets holding `count` keys
  // first grows it.
  static bool NeedsGrowth(int32_t count, uint64_t n);

  int32_t count_ = 0;
  SharedArray<Entry> buckets_;
};

}  // namespace velmorra

#endif  // CORE_TYPES_HASH_TABLE_H_
