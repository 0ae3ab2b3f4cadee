/*
 * Checks how templates share precodes, how stored names are upgraded, and what the dictionary form
 * holds when written, read back or broken. Most tests start from MakeTemplate, whose values differ
 * from the defaults so that a field that was not carried over shows. Sharing is proved by
 * comparing data pointers, contents by comparing bytes.
 */
#include "core/recognition/recognition_template.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dictionary_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using testing::EncodeDictionary;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::PatternBytes;

// Copying into a vector lets EXPECT_EQ compare contents where two arrays have different storage,
// as after a file round trip.
std::vector<uint8_t> Bytes(const SharedArray<uint8_t>& array) {
  return std::vector<uint8_t>(array.begin(), array.end());
}

// A template of `count` precodes with distinct bytes.
RecognitionTemplate MakeTemplate(int count) {
  RecognitionTemplate t;
  t.model_name = "face.face.y0-y0-71-N-tree_7-wmd";
  t.argument = RecognitionTemplate::ARGUMENT_2;
  t.is_reflected = 1;
  SharedArray<IntegerTreePrecode>::Resize(&t.precodes, count);
  for (int i = 0; i < count; ++i) {
    // The two fields get different patterns, (4, 10) and (3, 20) for precode 0, so swapping them
    // would show as well as mixing up two precodes.
    t.precodes[i].ordering = PatternBytes(4 + i, 10 + i);
    t.precodes[i].magnitude = PatternBytes(3, 20 + i);
  }
  return t;
}

TEST(RecognitionTemplateTest, EmptyTemplate) {
  const RecognitionTemplate t;
  EXPECT_EQ(t.precodes.size(), 0u);
  // A template without precodes holds no array at all, rather than an allocated one of length
  // zero.
  EXPECT_EQ(t.precodes.data(), nullptr);
  EXPECT_TRUE(t.precodes.holder().is_null());
  EXPECT_EQ(t.model_name, "");
  EXPECT_EQ(t.argument, 0u);
  EXPECT_EQ(t.is_reflected, 0);
}

TEST(RecognitionTemplateTest, CopiesSharePrecodesNotNames) {
  RecognitionTemplate source = MakeTemplate(2);
  const RecognitionTemplate copy = source;
  EXPECT_EQ(copy.precodes.data(), source.precodes.data());
  // The two references are those of source and copy; copying the template added one to the array's
  // count.
  EXPECT_EQ(source.precodes.holder().use_count(), 2u);
  source.model_name = "other";
  EXPECT_EQ(copy.model_name, "face.face.y0-y0-71-N-tree_7-wmd");
  EXPECT_EQ(copy.argument, 2u);
  EXPECT_EQ(copy.is_reflected, 1);
}

// Follows one array through growing, shrinking and emptying. The copy taken first keeps the
// original array alive, so its addresses stay valid to compare with after each step.
TEST(RecognitionTemplateTest, ResizeKeepsLeadingPrecodesAndSharesTheirBytes) {
  RecognitionTemplate t = MakeTemplate(2);
  const RecognitionTemplate before = t;
  SharedArray<IntegerTreePrecode>::Resize(&t.precodes, 3);
  ASSERT_EQ(t.precodes.size(), 3u);
  EXPECT_NE(t.precodes.data(), before.precodes.data());
  // Growing moves the precodes to a new array, but each kept precode still points at its old
  // bytes; only the added slot, index 2, is empty.
  EXPECT_EQ(t.precodes[0].ordering.data(), before.precodes[0].ordering.data());
  EXPECT_EQ(t.precodes[1].magnitude.data(),
            before.precodes[1].magnitude.data());
  EXPECT_EQ(t.precodes[2].ordering.size(), 0u);
  EXPECT_EQ(t.precodes[2].magnitude.data(), nullptr);
  SharedArray<IntegerTreePrecode>::Resize(&t.precodes, 1);
  ASSERT_EQ(t.precodes.size(), 1u);
  EXPECT_EQ(t.precodes[0].ordering.data(), before.precodes[0].ordering.data());
  // Resizing to zero gives the same state as a default template: null data and no holder.
  SharedArray<IntegerTreePrecode>::Resize(&t.precodes, 0);
  EXPECT_EQ(t.precodes.size(), 0u);
  EXPECT_EQ(t.precodes.data(), nullptr);
  EXPECT_TRUE(t.precodes.holder().is_null());
  // The old array lives on in the copy, untouched.
  EXPECT_EQ(before.precodes.size(), 2u);
  // The count was 2 while t shared the array; the first resize moved t to a new one and left this
  // copy as the only owner.
  EXPECT_EQ(before.precodes.holder().use_count(), 1u);
}

// The match needs the leading hyphen, so "wmd" becomes "wmd-wmd", while "-wmdx" counts as upgraded
// already. An empty name is not refused and becomes the bare suffix.
TEST(RecognitionTemplateTest, UpgradeModelName) {
  const struct {
    const char* stored;
    const char* upgraded;
  } kCases[] = {
      {"face.face.y0-y0-71-N-tree_7", "face.face.y0-y0-71-N-tree_7-wmd"},
      {"face.face.y0-y0-71-N-tree_7-wmd", "face.face.y0-y0-71-N-tree_7-wmd"},
      {"a-wmd-b", "a-wmd-b"},
      {"-wmdx", "-wmdx"},
      {"wmd", "wmd-wmd"},
      {"-wm", "-wm-wmd"},
      {"", "-wmd"},
  };
  for (const auto& c : kCases) {
    RecognitionTemplate t;
    UpgradeModelName(&t, c.stored);
    EXPECT_EQ(t.model_name, c.upgraded) << c.stored;
  }
}

// The keys are spelled out here instead of taken from the converter, so renaming one there fails
// this test even though writing and reading would still agree with each other.
TEST(RecognitionTemplateTest, WrittenBytesFollowTheKeyOrder) {
  const RecognitionTemplate t = MakeTemplate(2);
  SharedArray<DataDictionary> precodes = NewDictionaryArray(2);
  for (int i = 0; i < 2; ++i) {
    precodes[i].SetByteArray("ordering", PatternBytes(4 + i, 10 + i));
    precodes[i].SetByteArray("magnitude", PatternBytes(3, 20 + i));
  }
  DataDictionary by_hand;
  by_hand.SetString("model", "face.face.y0-y0-71-N-tree_7-wmd");
  by_hand.SetInt("is_reflected", 1);
  by_hand.SetInt("argument", 2);
  by_hand.SetDictionaryArray("precodes", precodes);
  EXPECT_EQ(EncodeDictionary(t.ToDictionary()), EncodeDictionary(by_hand));

  // The written arrays are the template's own bytes, not copies.
  SharedArray<DataDictionary> written;
  // The dictionary is a temporary that is gone after this statement; the array stays usable
  // because written holds its own reference.
  ASSERT_EQ(t.ToDictionary().GetDictionaryArray("precodes", &written), 0u);
  ASSERT_EQ(written.size(), 2u);
  SharedArray<uint8_t> magnitude;
  ASSERT_EQ(written[1].GetByteArray("magnitude", &magnitude), 0u);
  EXPECT_EQ(magnitude.data(), t.precodes[1].magnitude.data());
}

TEST(RecognitionTemplateTest, NoPrecodesWriteAnEmptyArrayAndReadBackEmpty) {
  RecognitionTemplate t = MakeTemplate(0);
  const DataDictionary d = t.ToDictionary();
  SharedArray<DataDictionary> written;
  ASSERT_EQ(d.GetDictionaryArray("precodes", &written), 0u);
  EXPECT_EQ(written.size(), 0u);
  // Starting with three precodes shows that reading a stored count of zero removes what was there,
  // not merely that nothing was added.
  RecognitionTemplate read = MakeTemplate(3);
  ASSERT_EQ(read.FromDictionary(d), 0u);
  EXPECT_EQ(read.precodes.size(), 0u);
  EXPECT_EQ(read.precodes.data(), nullptr);
}

// The flag is reduced to 0 or 1 on reading, so the stored 2 does not survive a rewrite. The kind
// gets no such treatment: 7 lies outside the enum's 0 to 3 and is kept.
TEST(RecognitionTemplateTest, StoredReflectionTwoReadsTrueAndWritesOne) {
  DataDictionary d = MakeTemplate(1).ToDictionary();
  d.SetInt("is_reflected", 2);
  d.SetInt("argument", 7);  // taken as it is
  RecognitionTemplate t;
  ASSERT_EQ(t.FromDictionary(d), 0u);
  EXPECT_EQ(t.is_reflected, 1);
  EXPECT_EQ(t.argument, 7u);
  int32_t written = 0;
  ASSERT_EQ(t.ToDictionary().GetInt("is_reflected", &written), 0u);
  EXPECT_EQ(written, 1);
}

TEST(RecognitionTemplateTest, RoundTripThroughAFileSharesTheReadArrays) {
  testing::TempDir dir;
  RecognitionTemplate t = MakeTemplate(3);
  // Without the suffix the file holds the older form of the name, since writing stores model_name
  // unchanged; the suffix expected below must therefore come from the read.
  t.model_name = "face.face.y0-y0-71-N-tree_7";
  const std::string path = dir.Path("template.data");
  ASSERT_EQ(t.ToDictionary().WriteFile(path), 0u);

  DataDictionary file;
  ASSERT_EQ(file.ReadFile(path), 0u);
  RecognitionTemplate read;
  ASSERT_EQ(read.FromDictionary(file), 0u);
  EXPECT_EQ(read.model_name, "face.face.y0-y0-71-N-tree_7-wmd");
  EXPECT_EQ(read.argument, 2u);
  EXPECT_EQ(read.is_reflected, 1);
  ASSERT_EQ(read.precodes.size(), 3u);
  SharedArray<DataDictionary> stored;
  ASSERT_EQ(file.GetDictionaryArray("precodes", &stored), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(read.precodes[i].ordering), Bytes(t.precodes[i].ordering));
    EXPECT_EQ(Bytes(read.precodes[i].magnitude),
              Bytes(t.precodes[i].magnitude));
    SharedArray<uint8_t> ordering;
    ASSERT_EQ(stored[i].GetByteArray("ordering", &ordering), 0u);
    // Equal pointers show that the template took the arrays of the dictionary it was read from,
    // which needs a second lookup in that same dictionary to check.
    EXPECT_EQ(read.precodes[i].ordering.data(), ordering.data());
  }
}

// Each case breaks one key of a stored template; the template read into
// starts as `MakeTemplate(1)` renamed "old", so what a failure leaves
// behind shows.
TEST(RecognitionTemplateTest, MissingAndMistypedKeysStopWithTheirStatus) {
  enum Fault { kMissing, kMistyped };
  const struct {
    const char* name;
    Fault fault;
    Status status;
    // Where the read stopped: 0 model, 1 flag or kind, 2 precodes array,
    // 3 ordering of precode 1, 4 magnitude of precode 1.
    int stop;
  } kCases[] = {
      {"model", kMissing, kKeyNotFound, 0},
      {"model", kMistyped, kInvalidValueType, 0},
      {"is_reflected", kMissing, kKeyNotFound, 1},
      {"is_reflected", kMistyped, kInvalidValueType, 1},
      {"argument", kMissing, kKeyNotFound, 1},
      {"argument", kMistyped, kInvalidValueType, 1},
      {"precodes", kMissing, kKeyNotFound, 2},
      {"precodes", kMistyped, kInvalidValueType, 2},
      {"ordering", kMissing, kKeyNotFound, 3},
      {"ordering", kMistyped, kInvalidValueType, 3},
      {"magnitude", kMissing, kKeyNotFound, 4},
      {"magnitude", kMistyped, kInvalidValueType, 4},
  };
  RecognitionTemplate stored_template = MakeTemplate(3);
  // Flag 0 and kind 3 differ from the 1 and 2 that MakeTemplate gives the target, so each field
  // tells whether it was replaced.
  stored_template.is_reflected = 0;
  stored_template.argument = 3;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.fault == kMissing ? " missing"
                                                            : " mistyped"));
    // Built anew for each case, so a key removed or mistyped in one does not affect the next.
    DataDictionary d = stored_template.ToDictionary();
    // Precode dictionaries are copied out and set back: the stored ones
    // share storage with the template's own array of dictionaries.
    SharedArray<DataDictionary> precodes;
    ASSERT_EQ(d.GetDictionaryArray("precodes", &precodes), 0u);
    DataDictionary* target = &d;
    // Stops 3 and 4 break precode 1, the middle of three, so one entry before the fault and one
    // after it can be checked. The array is shared with d, so a change made through target reaches
    // the dictionary being read.
    if (c.stop >= 3) target = &precodes[1];
    if (c.fault == kMissing) {
      target->Remove(c.name);
    } else {
      // None of these keys is read as a float, so the getter finds the key but refuses its type.
      target->SetFloat(c.name, 1.0f);
    }

    RecognitionTemplate t = MakeTemplate(1);
    t.model_name = "old";
    // Holding a reference keeps these bytes allocated, so their address cannot be reused and the
    // pointer comparison below means that the precode was left alone.
    const SharedArray<uint8_t> old_ordering = t.precodes[0].ordering;
    LogCapture log;
    EXPECT_EQ(t.FromDictionary(d), c.status);
    // ElementsAre with one matcher demands exactly one log line, so a failure logged twice would
    // fail here too.
    EXPECT_THAT(log.texts(),
                ElementsAre(::testing::MatchesRegex(LogLinePattern(
                    "recognition_template.cc", ErrorCodeToString(c.status)))));
    EXPECT_EQ(t.model_name,
              c.stop == 0 ? "old" : "face.face.y0-y0-71-N-tree_7-wmd");
    // With only "argument" broken, the flag has been read by then but not yet assigned, so the old
    // 1 remains; from stop 2 on both fields hold the stored values.
    EXPECT_EQ(t.is_reflected, c.stop <= 1 ? 1 : 0);
    EXPECT_EQ(t.argument, c.stop <= 1 ? 2u : 3u);
    // Up to stop 2 the read ends before the resize, so the single old precode is still there with
    // its own bytes.
    if (c.stop <= 2) {
      ASSERT_EQ(t.precodes.size(), 1u);
      EXPECT_EQ(t.precodes[0].ordering.data(), old_ordering.data());
      continue;
    }
    // The array has its new count; precode 0 is filled, precode 1 holds
    // what it read before the failure, precode 2 is empty.
    ASSERT_EQ(t.precodes.size(), 3u);
    EXPECT_EQ(Bytes(t.precodes[0].ordering),
              Bytes(stored_template.precodes[0].ordering));
    EXPECT_EQ(Bytes(t.precodes[0].magnitude),
              Bytes(stored_template.precodes[0].magnitude));
    // At stop 4 the ordering was already taken when the magnitude failed. At stop 3 it is empty,
    // because the target had one precode and the resize to three created this slot.
    EXPECT_EQ(Bytes(t.precodes[1].ordering),
              c.stop == 4 ? Bytes(stored_template.precodes[1].ordering)
                          : std::vector<uint8_t>());
    EXPECT_EQ(t.precodes[1].magnitude.size(), 0u);
    EXPECT_EQ(t.precodes[2].ordering.size(), 0u);
    EXPECT_EQ(t.precodes[2].magnitude.size(), 0u);
  }
}

}  // namespace
}  // namespace velmorra
