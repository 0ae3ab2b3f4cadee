/*
 * Exercises DataDictionary in memory, as a byte record and as a file. The in-memory tests go
 * through setters and getters and also look at the bucket table, since bucket order decides the
 * order of entries in a record. The record tests write to memory and read from byte strings, then
 * compare with bytes built field by field or with the text of Describe. Damaged input goes through
 * Decode with a reader that does or does not tell how much is left. Log lines are counted as part
 * of a failure's result, so a LogCapture is made anew or cleared between cases.
 */
#include "core/general/io/data_dictionary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/general/io/stdio_file_writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dictionary_testing.h"
#include "testing/failing_file_writer.h"
#include "testing/log_capture.h"
#include "testing/memory_io.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using velmorra::testing::Describe;
using velmorra::testing::EncodeDictionary;
using velmorra::testing::FileWriteFailure;
using velmorra::testing::kFileWriteFailures;
using velmorra::testing::GalleryShape;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MakeGalleryDictionary;
using velmorra::testing::MakeOneOfEachType;
using velmorra::testing::MemoryWriter;
using velmorra::testing::SpanReader;
using velmorra::testing::TempDir;
using velmorra::testing::NestedRecord;
using velmorra::testing::RecordBuilder;

using Bytes = std::string;

// Where failed single transfers are logged.
constexpr char kReadLog[] = "reader.cc";
constexpr char kWriteLog[] = "writer.cc";

// Reads one record from `bytes` into `out` without clearing it first, so entries already there
// stay. With `tells_remaining` false the reader cannot say how much is left, and an oversized
// count or length has to be caught by the data running short instead of by a check up front.
Status Decode(const Bytes& bytes, DataDictionary* out,
              bool tells_remaining = true) {
  SpanReader reader(bytes, tells_remaining);
  return out->Read(&reader);
}

// The keys of `d` in bucket order, that is in the order Write emits them.
std::vector<std::string> KeysInBucketOrder(const DataDictionary& d) {
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < d.table().bucket_count(); ++i) {
    if (d.table().bucket(i).used()) keys.push_back(d.table().bucket(i).key);
  }
  return keys;
}

// ---------------------------------------------------------------------------
// The in-memory dictionary.

// What a getter's output holds, to tell whether the getter wrote it.
template <typename T>
std::string Fingerprint(const T& value) {
  // std::to_string prints a float with six decimals, so a sentinel closer to the stored value than
  // that would look unwritten.
  return std::to_string(value);
}
std::string Fingerprint(const std::string& value) { return value; }
std::string Fingerprint(const DataDictionary& value) {
  return Describe(value);
}
template <typename T>
std::string Fingerprint(const SharedArray<T>& value) {
  // Compares storage addresses, not elements: an array with equal contents in another buffer still
  // counts as written.
  return std::to_string(reinterpret_cast<uintptr_t>(value.data()));
}

// Hides the output type of a getter behind one signature, so that getters for nine different types
// fit in one array and run through the same loop.
struct Getter {
  const char* name;
  DataDictionary::ValueType type;
  // Runs the getter on a sentinel output and tells whether it was written.
  std::function<Status(const DataDictionary&, const std::string&, bool*)> get;
};

// Wraps a member getter so that its output starts as a copy of `sentinel` and is compared with it
// afterwards. The stored value must have another fingerprint than the sentinel, or a successful
// get would be reported as leaving its output alone.
template <typename T>
Getter MakeGetter(const char* name, DataDictionary::ValueType type,
                  Status (DataDictionary::*get)(const std::string&, T*) const,
                  const T& sentinel) {
  return {name, type,
          [get, sentinel](const DataDictionary& d, const std::string& key,
                          bool* changed) {
            // A new copy for each call, so that a value written by an earlier get cannot pass for
            // a write by this one.
            T out = sentinel;
            const Status status = (d.*get)(key, &out);
            *changed = Fingerprint(out) != Fingerprint(sentinel);
            return status;
          }};
}

// Crosses the nine getters with the nine stored types: of the 81 pairs only the nine where both
// types agree may succeed. The others must give kInvalidValueType, and a missing key kKeyNotFound,
// both with the output left as it was.
TEST(DataDictionaryGetTest, StatusOfEveryGetterForEveryType) {
  const DataDictionary d = MakeOneOfEachType();
  // The template arguments are spelled out because deduction would fail for some rows: 0x5A is an
  // int, which conflicts with the uint8_t in the type of GetByte.
  const Getter kGetters[] = {
      MakeGetter<uint8_t>("GetByte", DataDictionary::BYTE,
                          &DataDictionary::GetByte, 0x5A),
      MakeGetter<int32_t>("GetInt", DataDictionary::INT,
                          &DataDictionary::GetInt, 77),
      MakeGetter<float>("GetFloat", DataDictionary::FLOAT,
                        &DataDictionary::GetFloat, 7.5f),
      MakeGetter<std::string>("GetString", DataDictionary::STRING,
                              &DataDictionary::GetString, "sentinel"),
      MakeGetter<SharedArray<uint8_t>>("GetByteArray",
                                       DataDictionary::BYTE_ARRAY,
                                       &DataDictionary::GetByteArray, {}),
      MakeGetter<SharedArray<int32_t>>("GetIntArray", DataDictionary::INT_ARRAY,
                                       &DataDictionary::GetIntArray, {}),
      MakeGetter<SharedArray<float>>("GetFloatArray",
                                     DataDictionary::FLOAT_ARRAY,
                                     &DataDictionary::GetFloatArray, {}),
      MakeGetter<DataDictionary>("GetDictionary", DataDictionary::DICTIONARY,
                                 &DataDictionary::GetDictionary, {}),
      MakeGetter<SharedArray<DataDictionary>>(
          "GetDictionaryArray", DataDictionary::DICTIONARY_ARRAY,
          &DataDictionary::GetDictionaryArray, {}),
  };
  // Each key must be present in MakeOneOfEachType with the type given here. A new value type needs
  // a row in this table and one in the getter table.
  const std::pair<const char*, DataDictionary::ValueType> kKeys[] = {
      {"byte", DataDictionary::BYTE},
      {"int", DataDictionary::INT},
      {"float", DataDictionary::FLOAT},
      {"string", DataDictionary::STRING},
      {"byte_array", DataDictionary::BYTE_ARRAY},
      {"int_array", DataDictionary::INT_ARRAY},
      {"float_array", DataDictionary::FLOAT_ARRAY},
      {"dictionary", DataDictionary::DICTIONARY},
      {"dictionary_array", DataDictionary::DICTIONARY_ARRAY},
  };
  bool changed = false;
  for (const Getter& getter : kGetters) {
    for (const auto& [key, type] : kKeys) {
      SCOPED_TRACE(std::string(getter.name) + " of " + key);
      const Status status = getter.get(d, key, &changed);
      if (type == getter.type) {
        EXPECT_EQ(status, kNoError);
        EXPECT_TRUE(changed);
      } else {
        EXPECT_EQ(status, kInvalidValueType);
        EXPECT_FALSE(changed);
      }
    }
    SCOPED_TRACE(std::string(getter.name) + " of a missing key");
    EXPECT_EQ(getter.get(d, "missing", &changed), kKeyNotFound);
    EXPECT_FALSE(changed);
  }
}

// A key has one value of one type. After the int replaces the string, the string getter reports a
// wrong type, not a missing key, and the size shows that no second entry for "k" was left behind.
TEST(DataDictionarySetTest, ReplacingAValueChangesItsType) {
  DataDictionary d;
  d.SetString("k", "text");
  d.SetInt("k", 4);
  int32_t value = 0;
  EXPECT_EQ(d.GetInt("k", &value), kNoError);
  EXPECT_EQ(value, 4);
  std::string text;
  EXPECT_EQ(d.GetString("k", &text), kInvalidValueType);
  EXPECT_EQ(d.size(), 1);
}

// Follows the reference count of one buffer: `bytes` and the dictionary make 2, `out` makes 3, and
// removing the key brings it back to 2. A write through `bytes` after the set is visible in `out`,
// which a copy would not show.
TEST(DataDictionarySetTest, ArraysAreSharedNotCopied) {
  SharedArray<uint8_t> bytes = testing::PatternBytes(4, 0);
  DataDictionary d;
  d.SetByteArray("k", bytes);
  EXPECT_EQ(bytes.holder().use_count(), 2u);
  bytes[0] = 0xAB;
  SharedArray<uint8_t> out;
  ASSERT_EQ(d.GetByteArray("k", &out), kNoError);
  EXPECT_EQ(out.data(), bytes.data());
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(bytes.holder().use_count(), 3u);
  d.Remove("k");
  EXPECT_EQ(bytes.holder().use_count(), 2u);

  // A view over memory owned elsewhere stays such a view.
  static uint8_t storage[3] = {1, 2, 3};
  // The null holder means that nobody counts references to `storage`. It has to survive the trip
  // through the dictionary, since a holder made up on the way would try to manage static memory.
  d.SetByteArray("view", SharedArray<uint8_t>(storage, 3, SharedPtr<void>()));
  ASSERT_EQ(d.GetByteArray("view", &out), kNoError);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(out.holder().is_null());
}

// In contrast to arrays, a nested dictionary is stored by value. Changing "a" to 2 and adding "b"
// after the set must not reach the stored copy, which still has "a" as 1 and no "b".
TEST(DataDictionarySetTest, NestedDictionariesAreCopied) {
  DataDictionary inner;
  inner.SetInt("a", 1);
  DataDictionary d;
  d.SetDictionary("k", inner);
  inner.SetInt("a", 2);
  inner.SetInt("b", 3);
  DataDictionary out;
  ASSERT_EQ(d.GetDictionary("k", &out), kNoError);
  int32_t value = 0;
  EXPECT_EQ(out.GetInt("a", &value), kNoError);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(out.GetInt("b", &value), kKeyNotFound);
}

TEST(DataDictionarySetTest, ResettingAKeyRemovesItBeforeTheGrowthTest) {
  // Four keys fill a 5-bucket table to its threshold; setting one of them
  // again first removes it, so the table does not grow.
  DataDictionary d;
  for (const char* key : {"k1", "k2", "k3", "k4"}) d.SetInt(key, 0);
  ASSERT_EQ(d.table().bucket_count(), 5u);
  d.SetInt("k2", 9);
  EXPECT_EQ(d.table().bucket_count(), 5u);
  EXPECT_THAT(KeysInBucketOrder(d), ElementsAre("k4", "k1", "k2", "k3"));
}

// Assignment does not replace the receiver's contents: it adds the source's entries and overwrites
// keys that both have. Here b keeps "b", gains "a" and takes 1 for "both", which makes three
// entries. Code that needs an exact copy has to start from an empty dictionary.
TEST(DataDictionaryCopyTest, AssignmentAndCopyFromMerge) {
  DataDictionary a;
  a.SetInt("a", 1);
  a.SetInt("both", 1);
  DataDictionary b;
  b.SetInt("b", 2);
  b.SetInt("both", 2);
  b = a;
  int32_t value = 0;
  EXPECT_EQ(b.size(), 3);
  EXPECT_EQ(b.GetInt("a", &value), kNoError);
  EXPECT_EQ(b.GetInt("b", &value), kNoError);
  EXPECT_EQ(b.GetInt("both", &value), kNoError);
  EXPECT_EQ(value, 1);

  const std::string before = Describe(b);
  const DataDictionary& same = b;
  // Source and receiver are the same object from here on, so an implementation that removed an
  // entry before reading it from the source would lose the value.
  b = same;
  b.CopyFrom(b);
  EXPECT_EQ(Describe(b), before);
}

TEST(DataDictionaryCopyTest, CopiesAreDeepForDictionariesSharedForArrays) {
  const DataDictionary original = MakeOneOfEachType();
  DataDictionary copy(original);
  EXPECT_EQ(Describe(copy), Describe(original));
  SharedArray<DataDictionary> a, b;
  ASSERT_EQ(original.GetDictionaryArray("dictionary_array", &a), kNoError);
  ASSERT_EQ(copy.GetDictionaryArray("dictionary_array", &b), kNoError);
  // Equal addresses show that copying a dictionary shares its dictionary arrays too. Their
  // elements are therefore common to both copies, unlike a dictionary stored directly under a key.
  EXPECT_EQ(a.data(), b.data());
}

// A dictionary without entries has no buckets at all, so Clear and Remove must cope with a table
// of size 0. The first insertion creates 5 buckets, and Clear goes back to 0 instead of keeping
// the allocation.
TEST(DataDictionaryClearTest, ClearAndRemove) {
  DataDictionary d;
  d.Clear();
  EXPECT_EQ(d.table().bucket_count(), 0u);
  d.Remove("absent");
  EXPECT_EQ(d.size(), 0);

  // The assignment merges, but into an empty dictionary, so `d` ends up with just the entries of
  // the source.
  d = MakeOneOfEachType();
  const std::string before = Describe(d);
  d.Remove("absent");
  EXPECT_EQ(Describe(d), before);
  d.Clear();
  EXPECT_EQ(d.size(), 0);
  EXPECT_EQ(d.table().bucket_count(), 0u);
  d.SetInt("k", 1);
  EXPECT_EQ(d.table().bucket_count(), 5u);
}

TEST(DataDictionaryClearTest, DictionaryArrayStorageReleasesItsContents) {
  SharedArray<uint8_t> bytes = testing::PatternBytes(4, 0);
  {
    SharedArray<DataDictionary> array = NewDictionaryArray(3);
    array[2].SetByteArray("k", bytes);
    DataDictionary d;
    d.SetDictionaryArray("list", array);
    // One reference is held by `bytes` and one by element 2. Putting the array into `d` shares the
    // array itself, so the byte buffer gains no third reference.
    EXPECT_EQ(bytes.holder().use_count(), 2u);
  }
  // The last reference to the array ran its deleter, which cleared the
  // element that held the bytes.
  EXPECT_EQ(bytes.holder().use_count(), 1u);
}

// ---------------------------------------------------------------------------
// The file form.

TEST(DataDictionaryFormTest, EmptyAndOneEntryRecords) {
  // The explicit lengths are needed because a string built from the bare literal would end at its
  // first zero byte, right after the four bytes of the magic.
  const Bytes kEmpty("\x44\x41\x54\x41\0\0\0\0", 8);
  // Numbers are stored low byte first. The 21 bytes are the magic (4), the entry count 1 (4), the
  // key length 1 (4), the key "a" (1), the type code 2 for an int (4) and the value 7 (4).
  const Bytes kOneInt(
      "\x44\x41\x54\x41\x01\0\0\0\x01\0\0\0\x61\x02\0\0\0\x07\0\0\0", 21);
  DataDictionary empty;
  EXPECT_EQ(EncodeDictionary(empty), kEmpty);
  DataDictionary read_empty;
  EXPECT_EQ(Decode(kEmpty, &read_empty), kNoError);
  EXPECT_EQ(read_empty.size(), 0);

  DataDictionary one;
  one.SetInt("a", 7);
  EXPECT_EQ(EncodeDictionary(one), kOneInt);
  DataDictionary read_one;
  EXPECT_EQ(Decode(kOneInt, &read_one), kNoError);
  int32_t value = 0;
  EXPECT_EQ(read_one.GetInt("a", &value), kNoError);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(read_one.size(), 1);
  EXPECT_EQ(EncodeDictionary(read_one), kOneInt);
}

// Pins the order of entries in the file, which follows the buckets and not the calls. "c" is set
// first but "f" is written first. A change of hash function, probing or growth rule would alter
// the bytes and fail here.
TEST(DataDictionaryFormTest, EntriesAreWrittenInBucketOrder) {
  DataDictionary cf;
  cf.SetInt("c", 1);
  cf.SetInt("f", 2);
  // "f" sits in bucket 2 of 5, "c" in bucket 4.
  const Bytes kExpected =
      RecordBuilder().Header(2).Entry("f", 2).U32(2).Entry("c", 2).U32(1)
          .bytes();
  EXPECT_EQ(EncodeDictionary(cf), kExpected);

  DataDictionary k;
  // The fifth key takes the table past the four entries that 5 buckets may hold, so this order
  // also depends on how growing the table places the keys again.
  for (int i = 1; i <= 5; ++i) k.SetInt("k" + std::to_string(i), i);
  RecordBuilder expected;
  expected.Header(5);
  for (int i : {4, 5, 1, 2, 3}) {
    expected.Entry("k" + std::to_string(i), 2).U32(i);
  }
  EXPECT_EQ(EncodeDictionary(k), expected.bytes());
}

// Checks the round trip through Describe, then the exact bytes. Both are needed: a mistake made
// alike in Write and Read would survive the round trip but not the comparison with a record built
// by hand.
TEST(DataDictionaryFormTest, EveryTypeRoundTripsExactly) {
  const DataDictionary d = MakeOneOfEachType();
  const Bytes bytes = EncodeDictionary(d);
  for (bool tells_remaining : {true, false}) {
    SCOPED_TRACE(tells_remaining);
    DataDictionary read;
    ASSERT_EQ(Decode(bytes, &read, tells_remaining), kNoError);
    EXPECT_EQ(Describe(read), Describe(d));
  }
  // The layout of one value of each kind.
  DataDictionary small;
  // The values are chosen to show the encoding: 1.0f is stored as its IEEE bits 0x3F800000, -2 as
  // 0xFFFFFFFE, and an empty nested dictionary is a full header with an entry count of 0.
  small.SetByte("b", 0xFE);
  small.SetFloat("f", 1.0f);
  small.SetString("s", "hi");
  SharedArray<int32_t> ints(1);
  ints[0] = -2;
  small.SetIntArray("i", ints);
  small.SetDictionary("d", DataDictionary());
  DataDictionary read;
  ASSERT_EQ(Decode(EncodeDictionary(small), &read), kNoError);
  EXPECT_EQ(Describe(read), Describe(small));
  const Bytes kExpected = RecordBuilder()
                              .Header(5)
                              .Entry("d", 8).Header(0)
                              .Entry("f", 3).U32(0x3F800000)
                              .Entry("i", 6).U32(1).U32(0xFFFFFFFE)
                              .Entry("s", 4).U32(2).Raw("hi")
                              .Entry("b", 1).U8(0xFE)
                              .bytes();
  EXPECT_EQ(EncodeDictionary(small), kExpected);
}

// The first key is stored with length 4 but is known as "ab" after reading, while all four bytes
// are consumed so that the type code behind them is found. The second "x" replaces the first, type
// included, so three entries in the record give a size of 2.
TEST(DataDictionaryFormTest, KeysEndAtAZeroByteAndLaterDuplicatesWin) {
  const Bytes bytes = RecordBuilder()
                          .Header(3)
                          .Entry(std::string("ab\0c", 4), 2).U32(1)
                          .Entry("x", 2).U32(1)
                          .Entry("x", 4).U32(3).Raw("two")
                          .bytes();
  DataDictionary d;
  ASSERT_EQ(Decode(bytes, &d), kNoError);
  EXPECT_EQ(d.size(), 2);
  int32_t value = 0;
  EXPECT_EQ(d.GetInt("ab", &value), kNoError);
  EXPECT_EQ(value, 1);
  std::string text;
  EXPECT_EQ(d.GetString("x", &text), kNoError);
  EXPECT_EQ(text, "two");
}

// The entry count is taken as signed: 0x80000000 and 0xFFFFFFFF are negative and mean no entries,
// not an error. "kept" survives because Read adds to what is already there, whereas ReadFile
// starts from empty.
TEST(DataDictionaryFormTest, ReadAddsToTheReceiverAndCountsUpToZeroAreEmpty) {
  for (uint32_t count : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    DataDictionary d;
    d.SetInt("kept", 1);
    ASSERT_EQ(Decode(RecordBuilder().Header(count).bytes(), &d), kNoError);
    EXPECT_EQ(d.size(), 1);
  }
}

// The outermost record reports a wrong magic by its status alone and logs nothing. When a nested
// record or an array element is at fault, the record around it logs one line, and the status stays
// kIoError on its way out.
TEST(DataDictionaryFormTest, WrongMagicIsAnIoErrorAtEveryLevel) {
  LogCapture log;
  DataDictionary d;
  EXPECT_EQ(Decode(RecordBuilder().Raw("DATB").U32(0).bytes(), &d),
            kIoError);
  EXPECT_THAT(log.texts(), IsEmpty());

  const Bytes nested =
      RecordBuilder().Header(1).Entry("n", 8).Raw("ATAD").U32(0).bytes();
  EXPECT_EQ(Decode(nested, &d), kIoError);
  ASSERT_THAT(log.texts(), SizeIs(1));
  EXPECT_THAT(log.texts()[0],
              MatchesRegex(LogLinePattern("data_dictionary.cc", "io error")));
  log.Clear();

  // The first element is a valid empty record, so the failure comes from the second and shows that
  // each element is checked for its own magic.
  const Bytes in_array = RecordBuilder()
                             .Header(1)
                             .Entry("a", 9).U32(2).Header(0)
                             .Raw("ATAD").U32(0).bytes();
  EXPECT_EQ(Decode(in_array, &d), kIoError);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                               LogLinePattern("data_dictionary.cc",
                                              "io error"))));
}

// ---------------------------------------------------------------------------
// Gallery-shaped trees.

TEST(DataDictionaryGalleryTest, SameTreeSameBytesAndRereadsToTheSameTree) {
  const GalleryShape shape{3, 2, 3, 17};
  // Building the tree twice must give identical bytes, so nothing in a record may depend on
  // addresses or on other state of the process.
  const Bytes first = EncodeDictionary(MakeGalleryDictionary(shape));
  const Bytes second = EncodeDictionary(MakeGalleryDictionary(shape));
  EXPECT_EQ(first, second);
  const std::string tree = Describe(MakeGalleryDictionary(shape));

  for (bool tells_remaining : {true, false}) {
    SCOPED_TRACE(tells_remaining);
    DataDictionary read;
    ASSERT_EQ(Decode(first, &read, tells_remaining), kNoError);
    EXPECT_EQ(Describe(read), tree);
    // The second pass compares trees and not bytes. Reading inserts the keys in file order, which
    // can place them in other buckets than the original calls did, so a rewritten record may list
    // its entries differently.
    DataDictionary reread;
    ASSERT_EQ(Decode(EncodeDictionary(read), &reread), kNoError);
    EXPECT_EQ(Describe(reread), tree);
  }
}

// Fixes the bucket order of the keys at each level of a gallery, and with it the layout of the
// files. A failure here means that newly written files differ from earlier ones byte for byte,
// even if they still read back correctly.
TEST(DataDictionaryGalleryTest, EntryOrderAtEveryLevel) {
  // Keys set in the order of the gallery and template code, and the
  // bucket order the file holds them in (from
  // testing/tools/hash_table_model.py).
  const DataDictionary gallery = MakeGalleryDictionary({1, 1, 1, 1});
  EXPECT_THAT(KeysInBucketOrder(gallery),
              ElementsAre("objects", "mean", "var", "version", "n"));
  SharedArray<DataDictionary> objects, templates, precodes;
  ASSERT_EQ(gallery.GetDictionaryArray("objects", &objects), kNoError);
  ASSERT_EQ(objects[0].GetDictionaryArray("templates", &templates), kNoError);
  EXPECT_THAT(KeysInBucketOrder(testing::MakeTemplateDictionary({}, 0)),
              ElementsAre("precodes", "argument", "model", "is_reflected"));
  // Assigning the template into its array element copies it in that bucket
  // order, which lays the copy out differently.
  EXPECT_THAT(KeysInBucketOrder(templates[0]),
              ElementsAre("precodes", "is_reflected", "model", "argument"));
  ASSERT_EQ(templates[0].GetDictionaryArray("precodes", &precodes), kNoError);
  EXPECT_THAT(KeysInBucketOrder(precodes[0]),
              ElementsAre("ordering", "magnitude"));
}

// Every prefix of a small gallery record fails, whatever the reader knows of
// its length, with at most one line for the failed field and one for each
// enclosing record.
TEST(DataDictionaryCorruptTest, EveryTruncationFails) {
  const Bytes bytes = EncodeDictionary(MakeGalleryDictionary({2, 1, 2, 2}));
  ASSERT_GT(bytes.size(), 100u);
  for (bool tells_remaining : {true, false}) {
    // Stops one short of the full size, because the complete record is the one length that must
    // succeed.
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(std::to_string(length) + (tells_remaining ? " known"
                                                              : " unknown"));
      const Bytes prefix = bytes.substr(0, length);
      LogCapture log;
      DataDictionary d;
      const Status status = Decode(prefix, &d, tells_remaining);
      EXPECT_TRUE(status == kIoError || status == kReadError) << status;
      // The limit is reached when a field of a precode is cut: one line for the field, then one
      // each from the template, the object and the gallery around it. The precode, as the record
      // that failed, adds none of its own.
      EXPECT_LE(log.texts().size(), 4u);
    }
  }
}

// Each record holds one impossible count, length or type code. A reader that knows its extent must
// refuse it with kReadError and a single line. Without that knowledge the outcome is the same,
// except for the case that states its own status and line count.
TEST(DataDictionaryCorruptTest, ImpossibleFieldsFailWithReadError) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Where the reader cannot tell what remains, a huge count is found out
    // only when its data run short.
    Status unknown_extent_status = kReadError;
    size_t unknown_extent_lines = 1;
  };
  // For the int array, 0x40000000 elements of 4 bytes are 2^32 bytes, which is 0 in 32 bits, so a
  // size check must be done in a wider type. For the huge dictionary array without a known extent,
  // the first element reads as an empty record and the second finds no magic, hence kIoError.
  // Negative lengths and array counts are errors, unlike a negative entry count.
  const Case kCases[] = {
      {"entry count beyond the record",
       RecordBuilder().Header(0x7FFFFFFF).Entry("a", 1).U8(1).bytes()},
      {"huge key length", RecordBuilder().Header(1).U32(0xFFFFFFF0).bytes()},
      {"negative key length",
       RecordBuilder().Header(1).U32(0x80000000).Raw("abcdefgh").bytes()},
      {"key longer than the record",
       RecordBuilder().Header(1).U32(9).Raw("abc").U32(2).bytes()},
      {"huge string length",
       RecordBuilder().Header(1).Entry("s", 4).U32(0x7FFFFFFF).Raw("ab")
           .bytes()},
      {"negative string length",
       RecordBuilder().Header(1).Entry("s", 4).U32(0xFFFFFFFF).bytes()},
      {"huge byte array count",
       RecordBuilder().Header(1).Entry("b", 5).U32(0x7FFFFFF0).U8(1).bytes()},
      {"int array count whose byte size wraps 32 bits",
       RecordBuilder().Header(1).Entry("i", 6).U32(0x40000000).U32(1).bytes()},
      {"float array count beyond the record",
       RecordBuilder().Header(1).Entry("f", 7).U32(2).U32(0).bytes()},
      {"huge dictionary array count",
       RecordBuilder().Header(1).Entry("d", 9).U32(0x7FFFFFFF).Header(0)
           .bytes(),
       kIoError, 2},
      {"negative dictionary array count",
       RecordBuilder().Header(1).Entry("d", 9).U32(0xFFFFFFFF).Header(0)
           .bytes()},
      {"type code 0", RecordBuilder().Header(1).Entry("t", 0).U32(0).bytes()},
      {"type code 10",
       RecordBuilder().Header(1).Entry("t", 10).U32(0).bytes()},
      {"type code 0xFFFFFFFF",
       RecordBuilder().Header(1).Entry("t", 0xFFFFFFFF).U32(0).bytes()},
  };
  for (const Case& c : kCases) {
    for (bool tells_remaining : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (tells_remaining ? " known" : " unknown"));
      LogCapture log;
      DataDictionary d;
      EXPECT_EQ(Decode(c.bytes, &d, tells_remaining),
                tells_remaining ? kReadError : c.unknown_extent_status);
      EXPECT_THAT(log.texts(),
                  SizeIs(tells_remaining ? 1 : c.unknown_extent_lines));
    }
  }
}

// Read counts nesting levels, and kMaxDepth itself is still allowed: that record reads and writes
// back unchanged, while one level more gives kReadError. Both ways of nesting are tried, as a
// dictionary under a key and as an element of an array.
TEST(DataDictionaryCorruptTest, NestingDeeperThanTheLimitFails) {
  for (uint32_t type : {DataDictionary::DICTIONARY,
                        DataDictionary::DICTIONARY_ARRAY}) {
    SCOPED_TRACE(type);
    DataDictionary deepest;
    ASSERT_EQ(Decode(NestedRecord(DataDictionary::kMaxDepth, type), &deepest),
              kNoError);
    // Written back, the same bytes.
    EXPECT_EQ(EncodeDictionary(deepest),
              NestedRecord(DataDictionary::kMaxDepth, type));
    DataDictionary too_deep;
    EXPECT_EQ(Decode(NestedRecord(DataDictionary::kMaxDepth + 1, type),
                     &too_deep),
              kReadError);
    // A crafted record far deeper ends the same way, without exhausting the
    // stack.
    DataDictionary crafted;
    // Recursion has to stop at the limit, before the remaining levels are visited. If the depth
    // were checked only on the way back, 100000 levels would already be on the stack.
    EXPECT_EQ(Decode(NestedRecord(100000, type), &crafted), kReadError);
  }
}

// Write keeps the same limit as Read, so it cannot produce a record that Read would refuse for its
// depth.
TEST(DataDictionaryWriteTest, TreesDeeperThanTheLimitAreNotWritten) {
  DataDictionary chain;
  chain.SetInt("leaf", 42);
  // The leaf is the first level and each pass wraps one more around it, so kMaxDepth - 1 passes
  // give a chain of exactly kMaxDepth records. SetDictionary copies the chain, which can then be
  // emptied and exchanged for the deeper one.
  for (int level = 1; level < DataDictionary::kMaxDepth; ++level) {
    DataDictionary outer;
    outer.SetDictionary("n", chain);
    chain.Clear();
    chain.Swap(&outer);
  }
  EXPECT_EQ(EncodeDictionary(chain),
            NestedRecord(DataDictionary::kMaxDepth, DataDictionary::DICTIONARY));
  DataDictionary outer;
  outer.SetDictionary("n", chain);
  LogCapture log;
  MemoryWriter writer;
  // One record above the limit. Although the error passes through many enclosing records on its
  // way out, it is logged just once.
  EXPECT_EQ(outer.Write(&writer), kWriteError);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                               LogLinePattern("data_dictionary.cc",
                                              "write error"))));
}

// Lets the writer run out at each byte position short of the full size, so that every transfer in
// Write fails once.
TEST(DataDictionaryWriteTest, EveryFailedTransferFailsTheWriteOnce) {
  const DataDictionary gallery = MakeGalleryDictionary({2, 1, 2, 2});
  const size_t size = EncodeDictionary(gallery).size();
  for (size_t limit = 0; limit < size; ++limit) {
    SCOPED_TRACE(limit);
    LogCapture log;
    MemoryWriter writer(limit);
    EXPECT_EQ(gallery.Write(&writer), kWriteError);
    // The single line comes from the failed transfer. Enclosing records pass the status on without
    // a line of their own, unlike in reading, where each adds one.
    EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                                 LogLinePattern(kWriteLog, "write error"))));
  }
}

// ---------------------------------------------------------------------------
// Files.

class DataDictionaryFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // The names in the directory: the target and nothing else once a write
  // is over, whatever its outcome.
  std::vector<std::string> Files() const { return dir_.Names(); }

  // A file that cannot be opened gives an empty string, so a missing file and an empty one look
  // alike here. The tests use Files() to tell which names exist.
  static Bytes Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file),
                 std::istreambuf_iterator<char>());
  }

  void Store(const std::string& name, const Bytes& bytes) const {
    dir_.WriteFile(name, bytes);
  }

  // Each test runs on its own fixture object and so has its own directory, which lets the tests
  // check the complete list of names in it.
  TempDir dir_;
};

// Covers the whole path to disk: an existing file is replaced, its bytes equal the in-memory
// encoding, no temporary file stays behind, and only the owner may read or write the result.
TEST_F(DataDictionaryFileTest, WriteFileReplacesTheFileOwnerOnly) {
  const std::string path = Path("gallery");
  Store("gallery", "old");
  const DataDictionary gallery = MakeGalleryDictionary({2, 2, 2, 8});
  ASSERT_EQ(gallery.WriteFile(path), kNoError);
  EXPECT_EQ(Contents(path), EncodeDictionary(gallery));
  EXPECT_THAT(Files(), ElementsAre("gallery"));
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  DataDictionary read;
  // ReadFile, unlike Read, drops what the dictionary held. If "dropped" stayed, the two
  // descriptions below would differ.
  read.SetInt("dropped", 1);
  ASSERT_EQ(read.ReadFile(path), kNoError);
  EXPECT_EQ(Describe(read), Describe(gallery));
}

// Runs WriteFileWith with writers that fail in the ways listed in kFileWriteFailures. After each,
// the target must still hold its old bytes and the temporary file must be gone, so a failed save
// costs nothing but the new data.
TEST_F(DataDictionaryFileTest, FailedWriteLeavesTheOldFile) {
  const std::string path = Path("gallery");
  const Bytes old_bytes = EncodeDictionary(MakeGalleryDictionary({1, 1, 1, 4}));
  const DataDictionary gallery = MakeGalleryDictionary({2, 2, 2, 8});
  for (const FileWriteFailure& c : kFileWriteFailures) {
    SCOPED_TRACE(c.name);
    // Stored again for every case, so that damage done in one does not show up as a failure of the
    // next.
    Store("gallery", old_bytes);
    LogCapture log;
    const Status status =
        gallery.WriteFileWith(path, c.writers());
    EXPECT_EQ(status, kWriteError);
    EXPECT_EQ(Contents(path), old_bytes);
    EXPECT_THAT(Files(), ElementsAre("gallery"));
    ASSERT_FALSE(log.texts().empty());
    // Only the last line is fixed, since the lines before it depend on which step failed. The
    // closing one comes from the file write as a whole.
    EXPECT_THAT(log.texts().back(),
                MatchesRegex(LogLinePattern("data_dictionary.cc",
                                            "write error")));
  }
}

TEST_F(DataDictionaryFileTest, WriteFileToAnImpossiblePathFails) {
  dir_.MakeDir("taken");
  // A target in a directory that does not exist, and a target that is a
  // directory (the temporary file is written but cannot replace it).
  for (const char* name : {"missing/gallery", "taken"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    DataDictionary d;
    d.SetInt("a", 7);
    EXPECT_EQ(d.WriteFile(Path(name)), kWriteError);
    EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                                 LogLinePattern("data_dictionary.cc",
                                                "write error"))));
    // Neither failure may leave a trace: the missing directory is not created, and the temporary
    // file that could not replace "taken" is removed.
    EXPECT_THAT(Files(), ElementsAre("taken"));
  }
}

// Shows the three ways a file can fail to load, each with its own status: not there, not a
// dictionary record, and a record that ends too early.
TEST_F(DataDictionaryFileTest, ReadFileFailures) {
  LogCapture log;
  DataDictionary d;
  d.SetInt("old", 1);
  EXPECT_EQ(d.ReadFile(Path("missing")), kFileNotFound);
  // The old entry is gone even though no file was found, so a caller cannot count on keeping its
  // previous contents after a failed ReadFile.
  EXPECT_EQ(d.size(), 0);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                               LogLinePattern("data_dictionary.cc",
                                              "file not found"))));
  log.Clear();

  // Decoding a wrong magic directly logs nothing. The line expected here is added by ReadFile.
  Store("not_data", RecordBuilder().Raw("PNG!").U32(0).bytes());
  EXPECT_EQ(d.ReadFile(Path("not_data")), kIoError);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                               LogLinePattern("data_dictionary.cc",
                                              "io error"))));
  log.Clear();

  // The entry announces an int but only one of its four bytes follows. The reader logs the short
  // transfer first, and ReadFile then logs the failure of the file.
  Store("short", RecordBuilder().Header(1).Entry("a", 2).U8(7).bytes());
  EXPECT_EQ(d.ReadFile(Path("short")), kReadError);
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(kReadLog,
                                                      "read error")),
                          MatchesRegex(LogLinePattern("data_dictionary.cc",
                                                      "read error"))));
}

}  // namespace
}  // namespace velmorra
