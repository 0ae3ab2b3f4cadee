// The gallery side of the front end: scoring a probe against the gallery,
// the warm-up comparison, the gallery file (read, reduced, written) and its
// statistics.
//
// The model is commutable and scores a pair of templates with first codes
// a and b as 4a + b / 2 (testing/recognition_gallery_writer.h). An entry of
// code c carries its plain and mirrored template, so every cell of a
// comparison is one exact value, and the two directions of a pair average
// to 2.25 (a + b): entries are ordered by their codes, and every expected
// similarity below is that sum.
#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/general/io/data_dictionary.h"
#include "core/recognition/recognizer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "libraries/ZentharoLibrary/jni/lockscreen.h"
#include "testing/data_dictionary_testing.h"
#include "testing/failing_file_writer.h"
#include "testing/lockscreen_gallery_writer.h"
#include "testing/log_capture.h"
#include "testing/recognition_gallery_writer.h"
#include "testing/recognition_model_writer.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::Describe;
using testing::EntryWithTemplates;
using testing::FileWriteFailure;
using testing::kFileWriteFailures;
using testing::Labelled;
using testing::LoadedModel;
using testing::LockscreenModelName;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::ModelSetOf;
using testing::PairCodeTemplate;
using testing::PairFunctionModelSpec;
using testing::TempDir;
using testing::TemplateWithCodes;

constexpr uint32_t kEither = RecognitionTemplate::ARGUMENT_EITHER;
// MaxEnrollmentSessions(20).
constexpr int32_t kSessions = 5;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entry of code c: its plain and mirrored template of job 8's model.
Object Entry(uint8_t code) {
  const std::string name = LockscreenModelName();
  return EntryWithTemplates({PairCodeTemplate(code, name, false, kEither),
                             PairCodeTemplate(code, name, true, kEither)});
}

ArrayList<Object> GalleryOfCodes(const std::vector<uint8_t>& codes) {
  ArrayList<Object> gallery(static_cast<int32_t>(codes.size()));
  for (const uint8_t code : codes) gallery.PushBack(Entry(code));
  return gallery;
}

// Each entry's code: the first ordering byte of its first template (-1 for
// an entry without templates).
std::vector<int> CodesOf(const ArrayList<Object>& gallery) {
  std::vector<int> codes;
  for (const Object& entry : gallery) {
    codes.push_back(entry.templates.empty()
                        ? -1
                        : entry.templates[0].precodes[0].ordering[0]);
  }
  return codes;
}

std::vector<uint8_t> Bytes(const SharedArray<uint8_t>& array) {
  return std::vector<uint8_t>(array.begin(), array.end());
}

float Mean(const std::vector<float>& values) {
  float sum = 0.0f;
  for (const float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

// A gallery file's dictionary of `entries` with no statistics keys.
DataDictionary ObjectsDictionary(const std::vector<Object>& entries) {
  SharedArray<DataDictionary> objects = NewDictionaryArray(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    const ArrayList<RecognitionTemplate>& templates = entries[e].templates;
    SharedArray<DataDictionary> stored = NewDictionaryArray(templates.size());
    for (int32_t t = 0; t < templates.size(); ++t) {
      stored[t] = templates[t].ToDictionary();
    }
    objects[e].SetDictionaryArray("templates", stored);
  }
  DataDictionary file;
  file.SetDictionaryArray("objects", objects);
  return file;
}

DataDictionary GalleryDictionary(const std::vector<Object>& entries) {
  DataDictionary file = ObjectsDictionary(entries);
  file.SetInt("version", 1);
  file.SetInt("n", 3);
  file.SetFloat("mean", 1.5f);
  file.SetFloat("var", 0.25f);
  return file;
}

void ExpectSameStatistics(const GalleryStatistics& actual,
                          const GalleryStatistics& expected) {
  EXPECT_EQ(actual.n, expected.n);
  // Bit for bit: NaN included.
  EXPECT_EQ(std::memcmp(&actual.mean, &expected.mean, sizeof(float)), 0)
      << actual.mean << " vs " << expected.mean;
  EXPECT_EQ(std::memcmp(&actual.var, &expected.var, sizeof(float)), 0)
      << actual.var << " vs " << expected.var;
}

class GalleryTest : public ::testing::Test {
 protected:
  GalleryTest()
      : model_(LoadedModel(PairFunctionModelSpec(true), LockscreenModelName())),
        models_(ModelSetOf({&model_})),
        recognizer_(models_, 1) {}

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // Writes `dictionary` as the file `name` and returns its path.
  std::string Store(const std::string& name, const DataDictionary& dictionary) {
    EXPECT_EQ(dictionary.WriteFile(Path(name)), kNoError);
    return Path(name);
  }

  float Score(const ArrayList<Object>& gallery, uint8_t probe_code,
              int32_t gallery_n) {
    SharedArray<Object> probe(1);
    probe[0] = Entry(probe_code);
    return ScoreAgainstGallery(probe, gallery, gallery_n, kSessions,
                               &recognizer_);
  }

  TempDir dir_;
  RecognitionModel model_;
  RecognitionModelSet models_;
  Recognizer recognizer_;
};

// ---------------------------------------------------------------------------
// Scoring against the gallery

TEST_F(GalleryTest, ScoreIsTheMeanOfTheBestRootNEntriesOrTheBestOne) {
  // Probe code 1: an entry of code c scores 2.25 (c + 1). Codes stay
  // within 0..4, whose values stay below the comparison's cap of 20.
  std::vector<uint8_t> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<uint8_t>(i * 3 % 5));
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    int32_t gallery_n;
    float expected;
  };
  const Case kCases[] = {
      {"one entry: k 1", {2}, 0, 6.75f},
      {"five entries: the best three", {1, 3, 0, 2, 1}, 4,
       Mean({9.0f, 6.75f, 4.5f})},
      {"twenty entries: the best five", twenty, 0,
       Mean({11.25f, 11.25f, 11.25f, 11.25f, 9.0f})},
      {"equal values at the cut-off, first", {2, 1, 1}, 0,
       Mean({6.75f, 4.5f})},
      {"equal values at the cut-off, last", {1, 1, 2}, 0,
       Mean({6.75f, 4.5f})},
      {"ascending scores replace the kept ones", {0, 1, 2, 3, 4}, 0,
       Mean({11.25f, 9.0f, 6.75f})},
      {"'max' scoring from the session limit on", {1, 3, 0, 2, 1}, kSessions,
       9.0f},
      {"'max' scoring with one entry", {2}, kSessions + 7, 6.75f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(Score(GalleryOfCodes(c.codes), 1, c.gallery_n), c.expected);
    if (c.gallery_n >= kSessions) {
      EXPECT_THAT(log.texts(),
                  ElementsAre(MatchesRegex(LogLinePattern(
                      "lockscreen.cc", "Using 'max' scoring method: " +
                                           std::to_string(c.gallery_n) +
                                           " enrollments"))));
    } else {
      EXPECT_THAT(log.texts(), IsEmpty());
    }
  }
}

TEST_F(GalleryTest, EntryWithoutTemplatesScoresTheComparisonDefault) {
  ArrayList<Object> gallery(2);
  gallery.PushBack(Object());
  gallery.PushBack(Entry(1));
  EXPECT_EQ(Score(gallery, 1, 0), Mean({4.5f, -1.5f}));
}

TEST_F(GalleryTest, EmptyGalleryScoresTheLowestFloat) {
  LogCapture log;
  EXPECT_EQ(Score(ArrayList<Object>(), 1, 0), -FLT_MAX);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                               LogLinePattern("lockscreen.cc", "Invalid gallery"))));
}

TEST_F(GalleryTest, LoadRecognitionModelsComparesTheFirstEntry) {
  {
    LogCapture log;
    EXPECT_TRUE(LoadRecognitionModels(GalleryOfCodes({2, 3}), &recognizer_));
    EXPECT_THAT(log.texts(), IsEmpty());
  }
  LogCapture log;
  EXPECT_FALSE(LoadRecognitionModels(ArrayList<Object>(), &recognizer_));
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(
                  "lockscreen.cc", "Gallery not available when loading models"))));
}

// ---------------------------------------------------------------------------
// Selection and statistics over a given matrix

// A self-similarity matrix as SelectGalleryRepresentatives builds it.
SparseMatrix MatrixOf(const std::vector<std::vector<float>>& values) {
  const int32_t n = static_cast<int32_t>(values.size());
  SparseMatrix matrix(IndexRange{0, n - 1}, IndexRange{0, n - 1}, false, 0.0f,
                      -2.0f, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) matrix.Set(i, j, values[i][j]);
  }
  return matrix;
}

ArrayList<int32_t> Selection(const std::vector<int32_t>& indices) {
  ArrayList<int32_t> selection(static_cast<int32_t>(indices.size()));
  for (const int32_t i : indices) selection.PushBack(i);
  return selection;
}

TEST(GallerySelectionTest, MostCentralAndLeastSimilarScanFromTheFirst) {
  // Rows 1 and 2 tie for the most central (mean 3); row 0 is the least
  // similar to entry 1, rows 0 and 3 tie against {1, 2}.
  const SparseMatrix matrix = MatrixOf({{9, 1, 3, 2},
                                        {1, 9, 4, 4},
                                        {3, 4, 9, 2},
                                        {2, 4, 2, 9}});
  EXPECT_EQ(MostCentralObject(matrix), 1);
  EXPECT_EQ(LeastSimilarToSelection(matrix, Selection({1})), 0);
  EXPECT_EQ(LeastSimilarToSelection(matrix, Selection({1, 2})), 0);
  EXPECT_EQ(LeastSimilarToSelection(matrix, Selection({0, 1, 2})), 3);
  EXPECT_EQ(LeastSimilarToSelection(matrix, Selection({3, 1, 0, 2})), -1);
  // Nothing selected: every mean is 0 / 0.
  EXPECT_EQ(LeastSimilarToSelection(matrix, Selection({})), -1);
  EXPECT_EXIT(LeastSimilarToSelection(matrix, Selection({1, 4})),
              ::testing::ExitedWithCode(1), "Check failed: s >= 0 && s < n");

  EXPECT_EQ(MostCentralObject(MatrixOf({{5}})), -1);
  EXPECT_EQ(MostCentralObject(MatrixOf({})), -1);
  EXPECT_EQ(LeastSimilarToSelection(MatrixOf({}), Selection({})), -1);
}

TEST(GallerySelectionTest, StatisticsSumThePairsInSelectionOrder) {
  const SparseMatrix matrix = MatrixOf({{0, 1, 1}, {1, 0, 17.5}, {1, 17.5, 0}});
  GalleryStatistics statistics{7.0f, 8.0f, 9};
  ComputeGalleryStatistics(matrix, Selection({2, 0, 1}), &statistics);
  // Pairs (2, 0), (2, 1), (0, 1): 1, 17.5, 1.
  const float mean = ((1.0f + 17.5f) + 1.0f) / 3.0f;
  const float d[] = {mean - 1.0f, mean - 17.5f, mean - 1.0f};
  const float var = ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) / 3.0f;
  ExpectSameStatistics(statistics, GalleryStatistics{mean, var, 9});

  // One entry has no pairs: 0 / 0 for both; an empty selection changes
  // nothing.
  ComputeGalleryStatistics(matrix, Selection({1}), &statistics);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ExpectSameStatistics(statistics, GalleryStatistics{nan, nan, 9});
  statistics = GalleryStatistics{7.0f, 8.0f, 9};
  ComputeGalleryStatistics(matrix, Selection({}), &statistics);
  ExpectSameStatistics(statistics, GalleryStatistics{7.0f, 8.0f, 9});
}

// ---------------------------------------------------------------------------
// Writing and reading the gallery file

TEST_F(GalleryTest, RoundTripKeepsEveryTemplateAndCountsTheWrite) {
  ArrayList<Object> gallery = GalleryOfCodes({1, 2, 4});
  GalleryStatistics statistics{0.5f, 0.25f, 4};
  const std::string path = Path("gallery");
  dir_.WriteFile("gallery", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(WriteGallery(path.c_str(), 20, &recognizer_, &gallery,
                         &statistics),
            1);

  // Three entries are kept; the pairs (0, 1), (0, 2), (1, 2) are 6.75,
  // 11.25 and 13.5, their variance taken with divisor 3.
  const float mean = ((6.75f + 11.25f) + 13.5f) / 3.0f;
  const float var = (((mean - 6.75f) * (mean - 6.75f) +
                      (mean - 11.25f) * (mean - 11.25f)) +
                     (mean - 13.5f) * (mean - 13.5f)) /
                    3.0f;
  EXPECT_THAT(CodesOf(gallery), ElementsAre(1, 2, 4));
  ExpectSameStatistics(statistics, GalleryStatistics{mean, var, 4});

  struct stat file_status;
  ASSERT_EQ(::stat(path.c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  EXPECT_THAT(dir_.Names(), ElementsAre("gallery"));

  // The keys, as the dictionary reader sees them.
  DataDictionary file;
  ASSERT_EQ(file.ReadFile(path), kNoError);
  EXPECT_EQ(file.size(), 5);
  int32_t version = 0, n = 0;
  float file_mean = 0.0f, file_var = 0.0f;
  EXPECT_EQ(file.GetInt("version", &version), kNoError);
  EXPECT_EQ(file.GetInt("n", &n), kNoError);
  EXPECT_EQ(file.GetFloat("mean", &file_mean), kNoError);
  EXPECT_EQ(file.GetFloat("var", &file_var), kNoError);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(file_mean, mean);
  EXPECT_EQ(file_var, var);
  SharedArray<DataDictionary> objects;
  ASSERT_EQ(file.GetDictionaryArray("objects", &objects), kNoError);
  ASSERT_EQ(objects.size(), 3u);
  for (int32_t e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(objects[e].size(), 1);
    SharedArray<DataDictionary> templates;
    ASSERT_EQ(objects[e].GetDictionaryArray("templates", &templates), kNoError);
    ASSERT_EQ(templates.size(), 2u);
    for (int32_t t = 0; t < 2; ++t) {
      EXPECT_EQ(Describe(templates[t]),
                Describe(gallery[e].templates[t].ToDictionary()));
    }
  }

  // Read back into a context that held another gallery.
  ArrayList<Object> read = GalleryOfCodes({7});
  GalleryStatistics read_statistics{9.0f, 9.0f, 9};
  ASSERT_TRUE(ReadGallery(path.c_str(), models_, &read, &read_statistics));
  ExpectSameStatistics(read_statistics, GalleryStatistics{mean, var, 5});
  ASSERT_EQ(read.size(), 3);
  for (int32_t e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(read[e].template_job, 8);
    ASSERT_EQ(read[e].templates.size(), 2);
    for (int32_t t = 0; t < 2; ++t) {
      const RecognitionTemplate& a = read[e].templates[t];
      const RecognitionTemplate& b = gallery[e].templates[t];
      EXPECT_EQ(a.model_name, b.model_name);
      EXPECT_EQ(a.is_reflected, b.is_reflected);
      EXPECT_EQ(a.argument, b.argument);
      ASSERT_EQ(a.precodes.size(), 1u);
      EXPECT_EQ(Bytes(a.precodes[0].ordering), Bytes(b.precodes[0].ordering));
      EXPECT_EQ(Bytes(a.precodes[0].magnitude),
                Bytes(b.precodes[0].magnitude));
    }
  }
  // The read gallery scores as the written one.
  EXPECT_EQ(Score(read, 1, 0), Score(gallery, 1, 0));
}

TEST_F(GalleryTest, LargeGalleryKeepsTheMostCentralThenTheLeastSimilar) {
  std::vector<uint8_t> codes;
  for (int i = 0; i < 25; ++i) codes.push_back(static_cast<uint8_t>((i * 7 + 2) % 4));
  // Most central: the first entry of the highest code; then, one at a
  // time, the lowest code left, the first of equals.
  std::vector<int> expected;
  int first = 0;
  for (int i = 0; i < 25; ++i) {
    if (codes[i] > codes[first]) first = i;
  }
  expected.push_back(codes[first]);
  std::vector<int> rest;
  for (int i = 0; i < 25; ++i) {
    if (i != first) rest.push_back(codes[i]);
  }
  std::stable_sort(rest.begin(), rest.end());
  expected.insert(expected.end(), rest.begin(), rest.begin() + 19);

  ArrayList<Object> gallery = GalleryOfCodes(codes);
  GalleryStatistics statistics{0.0f, 0.0f, 0};
  const std::string path = Path("gallery");
  ASSERT_EQ(WriteGallery(path.c_str(), 20, &recognizer_, &gallery,
                         &statistics),
            1);
  EXPECT_THAT(CodesOf(gallery), ElementsAreArray(expected));
  ArrayList<Object> read;
  ASSERT_TRUE(ReadGallery(path.c_str(), models_, &read, &statistics));
  EXPECT_THAT(CodesOf(read), ElementsAreArray(expected));
  EXPECT_EQ(statistics.n, 1);
}

TEST_F(GalleryTest, SmallLimitsKeepOneEntryOrNone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    int32_t max_size;
    std::vector<int> kept;
    bool statistics_kept;
  };
  const Case kCases[] = {
      // One entry has no mean similarity to others: nothing is central.
      {"limit 0, one entry", {3}, 0, {}, true},
      {"limit 0, three entries: the most central", {1, 4, 2}, 0, {4}, false},
      {"limit 1", {1, 4, 2}, 1, {4}, false},
      {"limit -3", {1, 4, 2}, -3, {4}, false},
      {"limit 2", {1, 4, 2}, 2, {4, 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArrayList<Object> gallery = GalleryOfCodes(c.codes);
    GalleryStatistics statistics{0.5f, 0.25f, 4};
    const std::string path = Path("gallery");
    ASSERT_EQ(WriteGallery(path.c_str(), c.max_size, &recognizer_, &gallery,
                           &statistics),
              1);
    EXPECT_THAT(CodesOf(gallery), ElementsAreArray(c.kept));
    if (c.statistics_kept) {
      ExpectSameStatistics(statistics, GalleryStatistics{0.5f, 0.25f, 4});
    } else if (c.kept.size() == 1) {
      // One kept entry: no pairs, 0 / 0.
      EXPECT_TRUE(std::isnan(statistics.mean));
      EXPECT_TRUE(std::isnan(statistics.var));
    } else {
      ExpectSameStatistics(statistics, GalleryStatistics{11.25f, 0.0f, 4});
    }
    ArrayList<Object> read = GalleryOfCodes({7});
    ASSERT_TRUE(ReadGallery(path.c_str(), models_, &read, &statistics));
    EXPECT_THAT(CodesOf(read), ElementsAreArray(c.kept));
    EXPECT_EQ(statistics.n, 5);
  }
}

TEST_F(GalleryTest, WriteCountSaturates) {
  ArrayList<Object> gallery = GalleryOfCodes({1, 2});
  GalleryStatistics statistics{0.0f, 0.0f, INT32_MAX};
  const std::string path = Path("gallery");
  ASSERT_EQ(WriteGallery(path.c_str(), 20, &recognizer_, &gallery,
                         &statistics),
            1);
  EXPECT_EQ(statistics.n, INT32_MAX);
  ArrayList<Object> read;
  ASSERT_TRUE(ReadGallery(path.c_str(), models_, &read, &statistics));
  EXPECT_EQ(statistics.n, INT32_MAX);
}

TEST_F(GalleryTest, EmptyGalleryIsWrittenAndReadBack) {
  ArrayList<Object> gallery;
  GalleryStatistics statistics{0.5f, 0.25f, 0};
  const std::string path = Path("gallery");
  ASSERT_EQ(WriteGallery(path.c_str(), 20, &recognizer_, &gallery,
                         &statistics),
            1);
  ArrayList<Object> read = GalleryOfCodes({7});
  ASSERT_TRUE(ReadGallery(path.c_str(), models_, &read, &statistics));
  EXPECT_TRUE(read.empty());
  ExpectSameStatistics(statistics, GalleryStatistics{0.5f, 0.25f, 1});
}

TEST_F(GalleryTest, StatisticsKeys) {
  const std::vector<Object> entries = {Entry(2), Entry(3)};
  struct Case {
    const char* name;
    void (*edit)(DataDictionary*);
    bool read;
    GalleryStatistics expected;
  };
  const Case kCases[] = {
      {"all three", [](DataDictionary*) {}, true, {1.5f, 0.25f, 3}},
      {"\"var\" missing", [](DataDictionary* d) { d->Remove("var"); }, true,
       {0.0f, 0.0f, 1}},
      {"\"n\" missing", [](DataDictionary* d) { d->Remove("n"); }, true,
       {0.0f, 0.0f, 1}},
      {"no \"version\" needed", [](DataDictionary* d) { d->Remove("version"); },
       true, {1.5f, 0.25f, 3}},
      // A key of another type fails the read before anything is kept: the
      // old gallery and all of its statistics stay.
      {"\"mean\" as an integer", [](DataDictionary* d) { d->SetInt("mean", 2); },
       false, {7.0f, 8.0f, 9}},
      {"\"n\" as a float", [](DataDictionary* d) { d->SetFloat("n", 2.0f); },
       false, {7.0f, 8.0f, 9}},
      {"\"var\" as a string",
       [](DataDictionary* d) { d->SetString("var", "x"); }, false,
       {7.0f, 8.0f, 9}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DataDictionary file = GalleryDictionary(entries);
    c.edit(&file);
    const std::string path = Store("gallery", file);
    ArrayList<Object> gallery = GalleryOfCodes({7});
    GalleryStatistics statistics{7.0f, 8.0f, 9};
    LogCapture log;
    EXPECT_EQ(ReadGallery(path.c_str(), models_, &gallery, &statistics),
              c.read);
    EXPECT_THAT(log.texts(), IsEmpty());
    const std::vector<int> codes =
        c.read ? std::vector<int>{2, 3} : std::vector<int>{7};
    EXPECT_EQ(CodesOf(gallery), codes);
    ExpectSameStatistics(statistics, c.expected);
  }
}

// Templates of job 8's model with the given codes per stage.
RecognitionTemplate OwnTemplate(const std::vector<std::vector<uint8_t>>& ordering,
                                const std::vector<std::vector<uint8_t>>& magnitude,
                                const std::string& name = LockscreenModelName(),
                                uint32_t argument = kEither) {
  return Labelled(TemplateWithCodes(ordering, magnitude), name, false,
                  argument);
}

TEST_F(GalleryTest, RefusedReadsKeepTheOldGallery) {
  const std::string own = LockscreenModelName();
  auto file_of = [](std::vector<RecognitionTemplate> templates) {
    return GalleryDictionary(
        {Entry(2), EntryWithTemplates(templates), Entry(3)});
  };
  struct Case {
    const char* name;
    DataDictionary file;
    const char* line;
  };
  DataDictionary no_objects = GalleryDictionary({Entry(2)});
  no_objects.Remove("objects");
  DataDictionary int_objects = GalleryDictionary({Entry(2)});
  int_objects.SetInt("objects", 1);
  DataDictionary entry_without_key = GalleryDictionary({Entry(2)});
  entry_without_key.SetDictionaryArray("objects", NewDictionaryArray(1));
  DataDictionary entry_of_int = GalleryDictionary({Entry(2)});
  {
    SharedArray<DataDictionary> objects = NewDictionaryArray(1);
    objects[0].SetInt("templates", 0);
    entry_of_int.SetDictionaryArray("objects", objects);
  }
  DataDictionary template_without_precodes = GalleryDictionary({Entry(2)});
  {
    DataDictionary stored = PairCodeTemplate(1, own, false, kEither).ToDictionary();
    stored.Remove("precodes");
    SharedArray<DataDictionary> templates = NewDictionaryArray(1);
    templates[0] = stored;
    SharedArray<DataDictionary> objects = NewDictionaryArray(1);
    objects[0].SetDictionaryArray("templates", templates);
    template_without_precodes.SetDictionaryArray("objects", objects);
  }
  std::string old_name = own;
  old_name.erase(old_name.find("-wmd"));
  Case cases[] = {
      {"no \"objects\"", no_objects, "key not found"},
      {"\"objects\" an integer", int_objects, "invalid value type"},
      {"an entry without \"templates\"", entry_without_key, "key not found"},
      {"\"templates\" an integer", entry_of_int, "invalid value type"},
      {"a template without \"precodes\"", template_without_precodes,
       "key not found"},
      {"a short ordering array", file_of({OwnTemplate({{}}, {{0}})}),
       "invalid gallery"},
      {"a long magnitude array", file_of({OwnTemplate({{1}}, {{0, 0}})}),
       "invalid gallery"},
      {"an extra precode",
       file_of({OwnTemplate({{1}, {1}}, {{0}, {0}})}), "invalid gallery"},
      {"no precodes", file_of({OwnTemplate({}, {})}), "invalid gallery"},
      {"the old name of the model, upgraded, then refused",
       file_of({OwnTemplate({{1}, {1}}, {{0}, {0}}, old_name)}),
       "invalid gallery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store("gallery", c.file);
    ArrayList<Object> gallery = GalleryOfCodes({7});
    GalleryStatistics statistics{7.0f, 8.0f, 9};
    LogCapture log;
    EXPECT_FALSE(ReadGallery(path.c_str(), models_, &gallery, &statistics));
    ASSERT_FALSE(log.texts().empty());
    EXPECT_THAT(log.texts().back(),
                MatchesRegex(LogLinePattern("lockscreen.cc", c.line)));
    EXPECT_THAT(CodesOf(gallery), ElementsAre(7));
    ExpectSameStatistics(statistics, GalleryStatistics{7.0f, 8.0f, 9});
  }

  // Files that do not read at all, and no path.
  dir_.WriteFile("not_data", "PNG!....");
  const struct {
    const char* name;
    const char* path;
    const char* line;
  } kFiles[] = {{"missing", "missing", "file not found"},
                {"not a DATA record", "not_data", "io error"},
                {"a directory", "", "io error"}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    ArrayList<Object> gallery = GalleryOfCodes({7});
    GalleryStatistics statistics{7.0f, 8.0f, 9};
    LogCapture log;
    EXPECT_FALSE(ReadGallery(Path(f.path).c_str(), models_, &gallery,
                             &statistics));
    ASSERT_FALSE(log.texts().empty());
    EXPECT_THAT(log.texts().back(),
                MatchesRegex(LogLinePattern("lockscreen.cc", f.line)));
    EXPECT_THAT(CodesOf(gallery), ElementsAre(7));
  }
  ArrayList<Object> gallery = GalleryOfCodes({7});
  GalleryStatistics statistics{7.0f, 8.0f, 9};
  EXPECT_FALSE(ReadGallery(nullptr, models_, &gallery, &statistics));
  EXPECT_THAT(CodesOf(gallery), ElementsAre(7));
}

TEST_F(GalleryTest, TruncationAtEveryByteIsRefused) {
  ArrayList<Object> written = GalleryOfCodes({1, 2});
  GalleryStatistics statistics{0.0f, 0.0f, 2};
  const std::string path = Path("gallery");
  ASSERT_EQ(WriteGallery(path.c_str(), 20, &recognizer_, &written,
                         &statistics),
            1);
  const std::string bytes = Contents(path);
  ASSERT_GT(bytes.size(), 100u);
  LogCapture log;
  for (size_t size = 0; size < bytes.size(); ++size) {
    dir_.WriteFile("truncated", bytes.substr(0, size));
    ArrayList<Object> gallery = GalleryOfCodes({7});
    GalleryStatistics kept{7.0f, 8.0f, 9};
    ASSERT_FALSE(ReadGallery(Path("truncated").c_str(), models_, &gallery,
                             &kept))
        << size;
    ASSERT_THAT(CodesOf(gallery), ElementsAre(7)) << size;
    ASSERT_EQ(kept.n, 9) << size;
    log.Clear();
  }
  ArrayList<Object> gallery;
  EXPECT_TRUE(ReadGallery(path.c_str(), models_, &gallery, &statistics));
  EXPECT_THAT(CodesOf(gallery), ElementsAre(1, 2));
}

TEST_F(GalleryTest, TemplatesNoModelScoresAreReadAndMatchNoLookup) {
  const std::string own = LockscreenModelName();
  struct Case {
    const char* name;
    std::vector<Object> entries;
  };
  const Case kCases[] = {
      {"a foreign model's template of any shape",
       {EntryWithTemplates({OwnTemplate({{1, 2}, {3}}, {{}, {}, {}},
                                        "face.face.other-wmd")})}},
      {"argument kind 7", {EntryWithTemplates({OwnTemplate({{1}}, {{0}}, own, 7)})}},
      {"an entry without templates", {EntryWithTemplates({})}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store("gallery", GalleryDictionary(c.entries));
    ArrayList<Object> gallery;
    GalleryStatistics statistics;
    ASSERT_TRUE(ReadGallery(path.c_str(), models_, &gallery, &statistics));
    ASSERT_EQ(gallery.size(), 1);
    const Object& entry = gallery[0];
    ASSERT_EQ(entry.templates.size(), c.entries[0].templates.size());
    for (int32_t t = 0; t < entry.templates.size(); ++t) {
      EXPECT_EQ(entry.templates[t].model_name,
                c.entries[0].templates[t].model_name);
      EXPECT_EQ(entry.templates[t].argument,
                c.entries[0].templates[t].argument);
      EXPECT_EQ(entry.templates[t].precodes.size(),
                c.entries[0].templates[t].precodes.size());
    }
    // Nothing of it is compared: the entry scores the comparison default.
    EXPECT_EQ(Score(gallery, 1, 0), -1.5f);
  }
}

TEST_F(GalleryTest, FailedWritesKeepTheOldFile) {
  const std::string path = Path("gallery");
  const std::string old_bytes = "old gallery bytes";
  for (const FileWriteFailure& c : kFileWriteFailures) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("gallery", old_bytes);
    ArrayList<Object> gallery = GalleryOfCodes({1, 2, 3});
    GalleryStatistics statistics{0.0f, 0.0f, 2};
    LogCapture log;
    EXPECT_EQ(WriteGallery(path.c_str(), 2, &recognizer_, &gallery,
                           &statistics,
                           c.writers()),
              0);
    EXPECT_EQ(Contents(path), old_bytes);
    EXPECT_THAT(dir_.Names(), ElementsAre("gallery"));
    ASSERT_FALSE(log.texts().empty());
    EXPECT_THAT(log.texts().back(),
                MatchesRegex(LogLinePattern("lockscreen.cc", "write error")));
    // The reduction stays in memory.
    EXPECT_THAT(CodesOf(gallery), ElementsAre(3, 1));
    EXPECT_EQ(statistics.n, 2);
  }

  dir_.MakeDir("taken");
  for (const char* name : {"missing/gallery", "taken"}) {
    SCOPED_TRACE(name);
    ArrayList<Object> gallery = GalleryOfCodes({1, 2, 3});
    GalleryStatistics statistics;
    LogCapture log;
    EXPECT_EQ(WriteGallery(Path(name).c_str(), 20, &recognizer_, &gallery,
                           &statistics),
              0);
    ASSERT_FALSE(log.texts().empty());
    EXPECT_THAT(log.texts().back(),
                MatchesRegex(LogLinePattern("lockscreen.cc", "write error")));
  }
  EXPECT_THAT(dir_.Names(), ::testing::UnorderedElementsAre("gallery", "taken"));
  EXPECT_EQ(Contents(path), old_bytes);

  ArrayList<Object> gallery = GalleryOfCodes({1});
  GalleryStatistics statistics;
  EXPECT_EQ(WriteGallery(nullptr, 20, &recognizer_, &gallery, &statistics), 0);
}

// A setup context writes what it read, comparing the gallery with itself:
// a file may hold no more entries than that stays cheap for.
TEST_F(GalleryTest, GalleryOfTooManyEntriesIsRefused) {
  const struct {
    int32_t entries;
    bool read;
  } kCases[] = {{kMaxGalleryEntries, true}, {kMaxGalleryEntries + 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entries);
    const std::string path =
        Store("gallery", GalleryDictionary(std::vector<Object>(
                             static_cast<size_t>(c.entries), Object())));
    ArrayList<Object> gallery = GalleryOfCodes({7});
    GalleryStatistics statistics{7.0f, 8.0f, 9};
    LogCapture log;
    ASSERT_EQ(ReadGallery(path.c_str(), models_, &gallery, &statistics),
              c.read);
    if (c.read) {
      EXPECT_EQ(gallery.size(), c.entries);
      continue;
    }
    ASSERT_FALSE(log.texts().empty());
    EXPECT_THAT(log.texts().back(),
                MatchesRegex(LogLinePattern("lockscreen.cc", "invalid gallery")));
    EXPECT_THAT(CodesOf(gallery), ElementsAre(7));
    ExpectSameStatistics(statistics, GalleryStatistics{7.0f, 8.0f, 9});
  }
}

}  // namespace
}  // namespace velmorra
