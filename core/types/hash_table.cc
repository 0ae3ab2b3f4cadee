#include "core/types/hash_table.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {
namespace {

uint32_t RotateRight(uint32_t x, unsigned bits) {
  return (x >> bits) | (x << (32u - bits));
}

// Walks a probe sequence: start, start + step, start + 2 step, ... modulo
// n, ending when it comes back to the start. The step is reduced modulo n
// first, so the sum never leaves 64 bits.
class ProbeWalk {
 public:
  ProbeWalk(uint32_t h1, uint64_t step, uint64_t n)
      : n_(n), start_(h1 % n), step_(step % n), index_(start_) {}

  uint64_t index() const { return index_; }
  uint64_t start() const { return start_; }
  // Moves to the next bucket; false when that is the start again.
  bool Advance() {
    index_ += step_;
    if (index_ >= n_) index_ -= n_;
    return index_ != start_;
  }

 private:
  uint64_t n_;
  uint64_t start_;
  uint64_t step_;
  uint64_t index_;
};

}  // namespace

HashTable::HashTable(HashTable&& other) noexcept
    : count_(other.count_), buckets_(other.buckets_) {
  other.count_ = 0;
  other.buckets_ = SharedArray<Entry>();
}

HashTable& HashTable::operator=(HashTable&& other) noexcept {
  if (this == &other) return *this;
  count_ = other.count_;
  buckets_ = other.buckets_;
  other.count_ = 0;
  other.buckets_ = SharedArray<Entry>();
  return *this;
}

uint32_t HashTable::PrimaryHash(const std::string& key) {
  uint32_t h1 = 0;
  for (unsigned char b : key) h1 = h1 * 65599u + b;
  return h1;
}

uint64_t HashTable::ProbeStep(const std::string& key) {
  uint32_t h2 = 5381;
  for (unsigned char b : key) h2 = h2 * 31u + b;
  uint32_t x = (h2 - 1u) - (h2 << 9);
  x ^= RotateRight(x, 14);
  x *= 17u;
  x ^= RotateRight(x, 10);
  // Read as signed; the magnitude of the most negative value is 2^31, which
  // only fits unsigned.
  const int32_t signed_x = static_cast<int32_t>(x);
  if (signed_x > 0) return static_cast<uint64_t>(signed_x);
  if (signed_x == 0) return 1;
  return static_cast<uint64_t>(-static_cast<int64_t>(signed_x));
}

int64_t HashTable::GrownSize(uint64_t n) {
  const float grown = std::fmaf(static_cast<float>(n), 1.75f, 1.0f);
  // Always at least 1; saturate rather than overflow the conversion.
  if (grown >= 9.2233720368547758e18f) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(grown);
}

bool HashTable::NeedsGrowth(int32_t count, uint64_t n) {
  // Both sides in single precision: the product is rounded to float before
  // the comparison, which decides thresholds such as 72 of 90.
  const float threshold = static_cast<float>(n) * 0.8f;
  return static_cast<float>(count) >= threshold;
}

void HashTable::DeleteEntryArray(void* entries) {
  delete[] static_cast<Entry*>(entries);
}

bool HashTable::TryGet(const std::string& key, Value* out) const {
  const uint64_t n = buckets_.size();
  if (n == 0) return false;
  ProbeWalk walk(PrimaryHash(key), ProbeStep(key), n);
  do {
    const Entry& entry = buckets_[walk.index()];
    if (entry.state == kEmpty) return false;
    if (entry.used() && entry.key == key) {
      if (out != nullptr) *out = entry.value;
      return true;
    }
  } while (walk.Advance());
  return false;
}

HashTable::Value HashTable::Get(const std::string& k) const {
  Value v;
  CHECK(TryGet(k, &v)) << ": request for invalid key (" << k
                       << ") in hash table";
  return v;
}

void HashTable::Insert(const std::string& key, const Value& value) {
  const uint32_t h1 = PrimaryHash(key);
  const uint64_t step = ProbeStep(key);
  for (;;) {
    // The growth test comes before the lookup, so replacing a key of a
    // table at its threshold still grows it.
    uint64_t n = buckets_.size();
    if (NeedsGrowth(count_, n)) {
      const int64_t grown = GrownSize(n);
      if (static_cast<int64_t>(n) < grown) Resize(grown);
      n = buckets_.size();
    }
    if (n != 0) {
      ProbeWalk walk(h1, step, n);
      bool found = false;
      do {
        const Entry& entry = buckets_[walk.index()];
        if (!entry.used() || entry.key == key) {
          found = true;
          break;
        }
      } while (walk.Advance());
      if (found) {
        const uint64_t target = walk.index();
        Entry& entry = buckets_[target];
        if (entry.state == kRemoved) {
          // An equal key may sit further along, behind this removed
          // bucket: purge it so that the key stays unique.
          while (walk.Advance()) {
            Entry& later = buckets_[walk.index()];
            if (later.state == kEmpty) break;
            if (later.used() && later.key == key) {
              later.state = kRemoved;
              later.key.clear();
              --count_;
            }
          }
        }
        if (!entry.used()) ++count_;
        entry.key = key;
        entry.state = kUsed;
        entry.value = value;
        return;
      }
    }
    // No free bucket on this key's probe sequence: grow and start again.
    const int64_t grown = GrownSize(n);
    if (static_cast<int64_t>(n) < grown) Resize(grown);
  }
}

void HashTable::Remove(const std::string& key) {
  const uint64_t n = buckets_.size();
  if (n == 0) return;
  ProbeWalk walk(PrimaryHash(key), ProbeStep(key), n);
  do {
    Entry& entry = buckets_[walk.index()];
    if (entry.state == kEmpty) return;
    if (entry.used() && entry.key == key) {
      entry.state = kRemoved;
      entry.key.clear();
      --count_;
    }
  } while (walk.Advance());
}

void HashTable::Resize(int64_t size) {
  HashTable rebuilt;
  if (size >= 1) {
    const uint64_t n = size < 5 ? 5 : static_cast<uint64_t>(size);
    Entry* entries = new Entry[n];
    rebuilt.buckets_ = SharedArray<Entry>(
        entries, n, SharedPtr<void>(entries, DeleteEntryArray));
  }
  const uint64_t old_n = buckets_.size();
  for (uint64_t i = 0; i < old_n; ++i) {
    const Entry& entry = buckets_[i];
    if (entry.used()) rebuilt.Insert(entry.key, entry.value);
  }
  *this = std::move(rebuilt);
}

void HashTable::ReleaseBuckets() {
  count_ = 0;
  buckets_ = SharedArray<Entry>();
}

}  // namespace velmorra
