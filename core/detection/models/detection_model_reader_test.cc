/*
 * Runs ReadDetectionModelFile over model files built by the tests and checks what comes back: the
 * status, the logged lines and the model's records. The usual path goes from a model description
 * through LayModelFile to bytes, then through ReadBytes, which serves them from memory, while two
 * tests go through a real directory instead. LayModelFile also returns a map from field names to
 * file offsets, which the corruption tests use to overwrite a single field of an otherwise good
 * file. Many cases run through both the detection and the classification instance, since the two
 * share one layout. Arrays in a read model point into the file's bytes, so the reader holder has
 * to stay alive as long as the model is inspected.
 */
#include "core/detection/models/detection_model_reader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "testing/byte_builder.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using testing::ByteBuilder;
using testing::ClassificationModelDescription;
using testing::DetectionModelDescription;
using testing::FeatureDescription;
using testing::LayModelFile;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::MemoryModelFileAccess;
using testing::ModelFile;
using testing::StageDescription;

// Serves both as the key under which a test's bytes are added to the in-memory directory and as
// the path handed to the reader, so the two have to stay the same.
constexpr char kPath[] = "models/detection/group/model.bin";

// Carries all outcomes of one read. The holder travels with the model because the model's arrays
// point into the data the holder's reader keeps; dropping it from the result would leave them
// dangling.
template <typename MetaData>
struct ReadResult {
  Status status = kNoError;
  RawDetectionModel<MetaData> model;
  SharedPtr<Reader> holder;
  std::vector<std::string> lines;
};

// Reads `bytes` as the file at kPath through an in-memory models directory.
template <typename MetaData>
ReadResult<MetaData> ReadBytes(const std::string& bytes) {
  // This access object is gone once the function returns, yet callers go on reading the model's
  // arrays. What they point to must therefore be kept by the holder in the result, not by this
  // local.
  MemoryModelFileAccess access;
  access.AddFile(kPath, bytes);
  ReadResult<MetaData> result;
  // Started after the file is added and queried before the scope ends, so the lines are those
  // logged by the read itself.
  LogCapture capture;
  result.status =
      ReadDetectionModelFile(&result.holder, &access, kPath, &result.model);
  result.lines = capture.texts();
  return result;
}

// The texts of log lines without their "<file>:<line>] " prefix.
std::vector<std::string> Stripped(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    // Cuts at the first "] ", so "reader.cc:12] read error" becomes "read error". A line without
    // that mark is kept whole instead of being dropped.
    const size_t end = line.find("] ");
    texts.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return texts;
}

using DetectionRead = ReadResult<proto::DetectionModelMetaData>;
using ClassificationRead = ReadResult<proto::ClassificationModelMetaData>;

// The two instances read the same layout; a description for one is made
// for the other by carrying over the two flags that decide the layout.
ClassificationModelDescription AsClassification(
    const DetectionModelDescription& detection) {
  // Besides the two flags, other meta data such as the model name are not carried over, so checks
  // on them make sense for the detection read alone.
  ClassificationModelDescription model;
  model.meta_data.set_is_byte_log_likelihood(
      detection.meta_data.is_byte_log_likelihood());
  model.meta_data.set_has_log_likelihood_tables(
      detection.meta_data.has_log_likelihood_tables());
  if (detection.meta_data_bytes.has_value()) {
    // Bytes that say otherwise than the layout: carry the flags they say.
    proto::DetectionModelMetaData said;
    // An EXPECT does not stop the function: should the bytes fail to parse, the test is marked
    // failed and the conversion still runs to its end.
    EXPECT_TRUE(said.ParseFromString(*detection.meta_data_bytes));
    proto::ClassificationModelMetaData meta;
    meta.set_is_byte_log_likelihood(said.is_byte_log_likelihood());
    meta.set_has_log_likelihood_tables(said.has_log_likelihood_tables());
    model.meta_data_bytes = meta.SerializeAsString();
  }
  // Carries the count override along with the stages, so a case with a stage count of -3 stays
  // that case in its classification form.
  model.stage_count = detection.stage_count;
  model.stages = detection.stages;
  model.placement = detection.placement;
  return model;
}

// ---------------------------------------------------------------------------
// The stock files against files laid by hand.

TEST(StockFilesTest, EmptyModelFileIsTheTwentyByteFile) {
  // The fields add up to the twenty bytes: 4 for the magic, 4 for the data offset, 8 for the
  // meta-data length (zero here) and 4 for the stage count. The data offset is 20 as well, so the
  // data region begins where the file ends and is empty.
  ByteBuilder file;
  file.U32(0x007797B5).U32(20).U64(0).I32(0);
  EXPECT_EQ(testing::ToHex(testing::EmptyModelFileBytes()),
            testing::ToHex(file.bytes()));
}

TEST(StockFilesTest, MinimalFloatModelIsTheFileLaidByHand) {
  const std::string meta = testing::ReadWireVector(
      "minimal_float_model_meta_data");
  // Stops here when the vector is missing, because the offsets below are computed from its size.
  ASSERT_FALSE(meta.empty());
  // 16 is the magic, data offset and meta-data length. 168 is the sequence after the meta data: 4
  // for the stage count, 4 for the feature count, 24 for the table bounds, 80 for the cell
  // offsets, 8 for id and method, 8 for the centre offset, 4 for the wavelet origin, 32 for four
  // count and offset pairs, and 4 for the empty second stage.
  const uint32_t sequential_end = 16 + meta.size() + 168;
  ByteBuilder file;
  file.U32(0x007797B5).U32(sequential_end).U64(meta.size()).Bytes(meta);
  file.I32(2);  // stages
  file.I32(1);  // stage 1: one feature, its float table first
  // The bounds are inclusive: columns 0..3 and rows 0..4 make 4 x 5 = 20 cells, which is why 20
  // offsets follow, and entries 0..13 make 14 values in each cell.
  file.I32(0).I32(0).I32(3).I32(4).I32(0).I32(13);
  // Offsets count from the start of the data region, not of the file. Ahead of the entries lie one
  // weight (4 bytes), one index (4) and 12 thresholds (48), hence 56; all cells name the same
  // offset and so share one array.
  for (int cell = 0; cell < 20; ++cell) file.U32(56);  // entries after 56
  file.I32(0).I32(0);                                 // id, method 0
  file.I32(0).I32(0);                                 // centre offset
  // MinimalFloatModelReadsItsRecords expects this value to come back as subband 3 at level 1.
  file.U32(0x2003);                                   // wavelet origin
  file.U32(1).U32(0);                                 // one weight at 0
  file.U32(1).U32(4);                                 // one index at 4
  file.U32(0).U32(0);                                 // extra array: none
  file.U32(12).U32(8);                                // 12 thresholds at 8
  file.I32(0);                                        // stage 2: none
  ASSERT_EQ(file.size(), sequential_end);
  file.F32(1.0f);
  file.U32(testing::PackLocation(1, 2, 3, 2));
  // The thresholds run from -5.5 to 5.5 and the entries below from -1.0 to 2.25. The read test
  // picks the last of each, index 11 and index 13, so a wrong offset or a short array would show
  // there.
  for (int k = 0; k < 12; ++k) file.F32(-5.5f + k);
  for (int c = 0; c < 14; ++c) file.F32(-1.0f + 0.25f * c);
  ASSERT_EQ(file.size(), sequential_end + 112);

  // Compares the writer with the bytes laid by hand, so the tests that rely on LayModelFile do not
  // rest on the writer and the reader merely agreeing with each other.
  const ModelFile laid = LayModelFile(testing::MinimalFloatModel());
  EXPECT_EQ(testing::ToHex(laid.bytes), testing::ToHex(file.bytes()));
  EXPECT_EQ(laid.layout.sequential_end, sequential_end);
  EXPECT_EQ(laid.layout.data_offset, sequential_end);
}

TEST(StockFilesTest, StockMetaDataAreTheCommittedWireVectors) {
  const struct {
    const char* vector;
    std::string bytes;
  } kCases[] = {
      {"minimal_float_model_meta_data",
       testing::MinimalFloatModelMetaData().SerializeAsString()},
      {"stock_byte_model_meta_data",
       testing::StockByteModelMetaData().SerializeAsString()},
      {"stock_float_model_meta_data",
       testing::StockFloatModelMetaData().SerializeAsString()},
      {"stock_classification_model_meta_data",
       testing::StockClassificationModelMetaData().SerializeAsString()},
  };
  for (const auto& c : kCases) {
    // Hex on both sides turns a mismatch of binary strings into a readable one, and the streamed
    // vector name tells which case it was.
    EXPECT_EQ(testing::ToHex(c.bytes),
              testing::ToHex(testing::ReadWireVector(c.vector)))
        << c.vector;
  }
}

TEST(StockFilesTest, EveryStockFileReads) {
  for (const DetectionModelDescription& model :
       {testing::MinimalFloatModel(), testing::StockByteModel(),
        testing::StockFloatModel()}) {
    const DetectionRead read = ReadBytes<proto::DetectionModelMetaData>(
        LayModelFile(model).bytes);
    EXPECT_EQ(read.status, kNoError) << model.meta_data.name();
    // A successful read is expected to be silent, so a stray warning fails the test just as a bad
    // status does.
    EXPECT_THAT(read.lines, SizeIs(0)) << model.meta_data.name();
    EXPECT_EQ(read.model.meta_data.name(), model.meta_data.name());
    EXPECT_EQ(read.model.stages.size(), model.stages.size());
  }
  // Kept out of the loop above because this model has its own description type and goes through
  // the other template instance.
  const ClassificationRead read =
      ReadBytes<proto::ClassificationModelMetaData>(
          LayModelFile(testing::StockClassificationModel()).bytes);
  EXPECT_EQ(read.status, kNoError);
  EXPECT_THAT(read.lines, SizeIs(0));
  ASSERT_EQ(read.model.stages.size(), 1u);
  EXPECT_EQ(read.model.stages[0].size(), 2u);
}

// What the minimal float model reads as, field by field.
TEST(DetectionModelReaderTest, MinimalFloatModelReadsItsRecords) {
  const DetectionRead read = ReadBytes<proto::DetectionModelMetaData>(
      LayModelFile(testing::MinimalFloatModel()).bytes);
  ASSERT_EQ(read.status, kNoError);
  const auto& model = read.model;
  EXPECT_TRUE(model.meta_data.has_log_likelihood_tables());
  ASSERT_EQ(model.stages.size(), 2u);
  ASSERT_EQ(model.stages[0].size(), 1u);
  EXPECT_EQ(model.stages[1].size(), 0u);
  EXPECT_EQ(model.byte_tables.size(), 0u);
  // There is one table list per stage, including the second stage, which has no features. Tables
  // are looked up by stage and then feature index, so the outer sizes have to match.
  ASSERT_EQ(model.float_tables.size(), 2u);
  ASSERT_EQ(model.float_tables[0].size(), 1u);

  const RawDetectionFeature& feature = model.stages[0][0];
  EXPECT_EQ(feature.quantization_method(), 0);
  EXPECT_FALSE(feature.uses_byte_log_likelihoods);
  EXPECT_EQ(feature.wavelet_origin.subband(), 3);
  EXPECT_EQ(feature.wavelet_origin.level(), 1);
  ASSERT_EQ(feature.local_indices.size(), 1u);
  // The index is stored packed in 32 bits; the four accessors below must give back the arguments
  // of PackLocation(1, 2, 3, 2) in the order subband, x, y, level.
  const PackedWaveletLocation index = feature.local_index(0);
  EXPECT_EQ(index.subband(), 1);
  EXPECT_EQ(index.x(), 2);
  EXPECT_EQ(index.y(), 3);
  EXPECT_EQ(index.level(), 2);
  EXPECT_EQ(feature.magnitude_weight(0), 1.0f);
  ASSERT_EQ(feature.method0_parameters.thresholds.size(), 1u);
  const SharedArray<float>& thresholds =
      feature.method0_parameters.thresholds[0];
  ASSERT_EQ(thresholds.size(), 12u);
  // Read through LoadUnaligned because the array lies where the file put it, which need not be a
  // multiple of four. Element 11 is -5.5 + 11 = 5.5.
  EXPECT_EQ(LoadUnaligned(thresholds.data(), 11), 5.5f);
  // A float model keeps the trailer's defaults.
  EXPECT_EQ(feature.byte_to_float_offset, 0.0f);
  EXPECT_EQ(feature.byte_to_float_scale_factor, 1.0f);

  const FloatLogLikelihoodTable& table = model.float_tables[0][0];
  EXPECT_EQ(table.cells.col_first(), 0);
  EXPECT_EQ(table.cells.col_last(), 3);
  EXPECT_EQ(table.cells.row_first(), 0);
  EXPECT_EQ(table.cells.row_last(), 4);
  // All 20 cells share one array: the same bytes through every cell.
  for (int32_t y = 0; y <= 4; ++y) {
    // Cells are addressed row first, as (y, x). Besides the shared pointer, the last entry is read
    // through each cell: -1.0 + 0.25 * 13 = 2.25.
    for (int32_t x = 0; x <= 3; ++x) {
      const FloatLogLikelihoodCell& cell = table.cells(y, x);
      EXPECT_EQ(cell.count, 14);
      EXPECT_EQ(cell.data, table.cells(0, 0).data);
      EXPECT_EQ(cell.at(13), 2.25f);
    }
  }
}

// ---------------------------------------------------------------------------
// Edge cases of the layout, through both instances.

FeatureDescription PlainFeature(int32_t id) {
  // Builds a small feature with one input, one weight and two thresholds, plus a table of one cell
  // with the three entries 0..2. Cases tell features apart by id and change just the fields they
  // are about; whether the table is written depends on the model's flags.
  FeatureDescription feature;
  feature.id = id;
  feature.magnitude_weights = testing::FloatArray({0.5f});
  feature.local_indices = testing::LocationArray({testing::PackLocation(0, 1, 1, 1)});
  feature.method0.thresholds = {testing::FloatArray({1.0f, 2.0f})};
  feature.table.x_last = 0;
  feature.table.y_last = 0;
  feature.table.entry_last = 2;
  return feature;
}

// Wraps the features in a single stage, so they are stage 1 in log lines and stages[0] in the
// model. The two flags decide which records the file has for a feature.
DetectionModelDescription ModelOf(bool byte_model, bool has_tables,
                                  std::vector<FeatureDescription> features) {
  DetectionModelDescription model;
  model.meta_data.set_is_byte_log_likelihood(byte_model);
  model.meta_data.set_has_log_likelihood_tables(has_tables);
  model.stages.resize(1);
  model.stages[0].features = std::move(features);
  return model;
}

struct EdgeCase {
  const char* name;
  std::function<std::string()> bytes;  // the file, for either instance
  Status status;
  // A substring of the one error line (none expected when empty).
  const char* line;
  // Further checks of the detection read, when it succeeded.
  std::function<void(const DetectionRead&)> check;
};

// The same bytes through the classification instance: only the meta data
// differ, and a classification file with the same flags has the same
// layout. Each case lays its detection model; its classification twin is
// laid from the same stages.
std::vector<std::pair<EdgeCase, std::function<DetectionModelDescription()>>>
EdgeCases() {
  using Maker = std::function<DetectionModelDescription()>;
  std::vector<std::pair<EdgeCase, Maker>> cases;
  auto add = [&cases](const char* name, Maker make, Status status,
                      const char* line,
                      std::function<void(const DetectionRead&)> check) {
    cases.push_back({EdgeCase{name, nullptr, status, line, check}, make});
  };
  // The meta data have zero length here, which is still a valid message with no field set, so the
  // read must succeed and report no name.
  add("no meta data and no stages",
      [] { return DetectionModelDescription(); }, kNoError, "",
      [](const DetectionRead& read) {
        EXPECT_EQ(read.model.stages.size(), 0u);
        EXPECT_FALSE(read.model.meta_data.has_name());
      });
  // The count is set apart from the list of stages, so the file can hold a number that no list
  // could produce. A negative count ends as an empty model, not as an error.
  add("negative stage count reads as none",
      [] {
        DetectionModelDescription model;
        model.stage_count = -3;
        return model;
      },
      kNoError, "",
      [](const DetectionRead& read) {
        EXPECT_EQ(read.model.stages.size(), 0u);
      });
  // The stage itself still counts: the model has one stage, and that stage has no features.
  add("negative feature count reads as none",
      [] {
        DetectionModelDescription model = ModelOf(false, true, {});
        model.stages[0].feature_count = -1;
        return model;
      },
      kNoError, "",
      [](const DetectionRead& read) {
        ASSERT_EQ(read.model.stages.size(), 1u);
        EXPECT_EQ(read.model.stages[0].size(), 0u);
      });
  add("float model with tables reads table then feature",
      [] { return ModelOf(false, true, {PlainFeature(7), PlainFeature(8)}); },
      kNoError, "",
      [](const DetectionRead& read) {
        ASSERT_EQ(read.model.stages[0].size(), 2u);
        // Records have no length or marker of their own, so the second feature is found only if
        // the first table and feature were consumed to the exact byte. Finding id 8 proves that,
        // and later cases use the same check.
        EXPECT_EQ(read.model.stages[0][1].id, 8);
        ASSERT_EQ(read.model.float_tables[0].size(), 2u);
        EXPECT_EQ(read.model.float_tables[0][1].cells.width(), 1);
      });
  // Only stage and feature are expected in the line, not the field where the misreading is first
  // noticed. Positions in log lines count stages from 1 but features from 0, so this is the very
  // first feature.
  add("the float model's bytes read as a byte model are refused",
      [] {
        DetectionModelDescription model =
            ModelOf(false, true, {PlainFeature(7), PlainFeature(8)});
        // Only the flag changes; the records stay in the float layout.
        proto::DetectionModelMetaData meta = model.meta_data;
        meta.set_is_byte_log_likelihood(true);
        model.meta_data_bytes = meta.SerializeAsString();
        return model;
      },
      kReadError, "stage 1 feature 0 ", nullptr);
  add("float model without tables reads features only",
      [] { return ModelOf(false, false, {PlainFeature(7), PlainFeature(8)}); },
      kNoError, "",
      [](const DetectionRead& read) {
        EXPECT_EQ(read.model.stages[0].size(), 2u);
        // Without tables in the file the outer list itself has size 0, in contrast to the one list
        // per stage of a model that has them. Code that indexes by stage must check the size
        // first.
        EXPECT_EQ(read.model.float_tables.size(), 0u);
        EXPECT_EQ(read.model.byte_tables.size(), 0u);
      });
  add("byte feature with its likelihoods reads no table",
      [] {
        FeatureDescription first = PlainFeature(7);
        first.is_log_likelihood_in_feature = 1;
        first.log_likelihood_shift_i = 4;
        first.log_likelihood_shift_j = -7;
        first.byte_to_float_offset = -3.0f;
        first.byte_to_float_scale_factor = 0.05f;
        return ModelOf(true, true, {first, PlainFeature(8)});
      },
      kNoError, "",
      [](const DetectionRead& read) {
        const auto& features = read.model.stages[0];
        ASSERT_EQ(features.size(), 2u);
        EXPECT_TRUE(features[0].is_log_likelihood_in_feature);
        EXPECT_EQ(features[0].log_likelihood_shift_i, 4);
        EXPECT_EQ(features[0].log_likelihood_shift_j, -7);
        EXPECT_EQ(features[0].byte_to_float_offset, -3.0f);
        EXPECT_EQ(features[0].byte_to_float_scale_factor, 0.05f);
        EXPECT_EQ(features[1].id, 8);
        EXPECT_FALSE(features[1].is_log_likelihood_in_feature);
        // The first feature keeps its slot although the file has no table for it, so that table i
        // still belongs to feature i. A width of -1 marks the slot without a table; the second
        // feature's one-cell table has width 1.
        EXPECT_EQ(read.model.byte_tables[0][0].cells.width(), -1);
        EXPECT_EQ(read.model.byte_tables[0][1].cells.width(), 1);
      });
  // The flag is stored as a whole byte, and a value other than 0 and 1 must still read as true
  // rather than be refused.
  add("a flag byte of 2 is set",
      [] {
        FeatureDescription first = PlainFeature(7);
        first.is_log_likelihood_in_feature = 2;
        return ModelOf(true, true, {first});
      },
      kNoError, "",
      [](const DetectionRead& read) {
        EXPECT_TRUE(read.model.stages[0][0].is_log_likelihood_in_feature);
      });
  // PlainFeature does not set the in-feature flag, and the model says it has no tables, so the
  // likelihoods would come from nowhere; the reader has to refuse this instead of leaving the
  // feature without them.
  add("byte model without tables needs every feature to carry them",
      [] { return ModelOf(true, false, {PlainFeature(7)}); }, kReadError,
      "stage 1 feature 0 is_log_likelihood_in_feature: clear in a model "
      "without log-likelihood tables",
      nullptr);
  // First and last are both inclusive, so 3..3 by 2..2 is one cell and one offset in the file. The
  // rectangle comes out as x 3, y 2, width 1, height 1, and the cell is addressed as (2, 3).
  add("one-cell table reads one offset",
      [] {
        FeatureDescription feature = PlainFeature(7);
        feature.table.x_first = feature.table.x_last = 3;
        feature.table.y_first = feature.table.y_last = 2;
        feature.table.cells = {testing::FloatEntries({1.0f, 2.0f, 3.0f})};
        return ModelOf(false, true, {feature, PlainFeature(8)});
      },
      kNoError, "",
      [](const DetectionRead& read) {
        const FloatLogLikelihoodTable& table = read.model.float_tables[0][0];
        EXPECT_EQ(table.cells.rect(), (Rect{3, 2, 1, 1}));
        EXPECT_EQ(table.cells(2, 3).at(2), 3.0f);
        EXPECT_EQ(read.model.stages[0][1].id, 8);
      });
  // Columns -1..1 and rows 5..6 give 3 x 2 = 6 cells, each with the entries -2 and -1. Cell k
  // holds 10k and 10k + 1, so k = 4 is row 6, column 0, with 40 and 41. Swapping rows and columns,
  // or ignoring the negative first index, would break the pattern.
  add("a table is followed by its cells row by row",
      [] {
        FeatureDescription feature = PlainFeature(7);
        feature.table.x_first = -1;
        feature.table.x_last = 1;
        feature.table.y_first = 5;
        feature.table.y_last = 6;
        feature.table.entry_first = -2;
        feature.table.entry_last = -1;
        // Empties the description's list first, so that exactly the six cells pushed below are
        // laid.
        feature.table.cells.clear();
        for (int k = 0; k < 6; ++k) {
          feature.table.cells.push_back(
              testing::FloatEntries({10.0f * k, 10.0f * k + 1}));
        }
        return ModelOf(false, true, {feature, PlainFeature(8)});
      },
      kNoError, "",
      [](const DetectionRead& read) {
        const FloatLogLikelihoodTable& table = read.model.float_tables[0][0];
        int k = 0;
        for (int32_t y = 5; y <= 6; ++y) {
          for (int32_t x = -1; x <= 1; ++x, ++k) {
            EXPECT_EQ(table.cells(y, x).at(-2), 10.0f * k) << y << "," << x;
            EXPECT_EQ(table.cells(y, x).at(-1), 10.0f * k + 1);
          }
        }
        EXPECT_EQ(read.model.stages[0][1].id, 8);
      });
  // A last bound one below the first is the valid way to write an empty side: 0 - 1 + 1 = 0 rows,
  // hence no cell offsets. One step further, such as 0..-2, would give a length of -1 and is
  // refused, as the corruption cases check.
  add("a table without rows reads no offsets",
      [] {
        FeatureDescription feature = PlainFeature(7);
        feature.table.y_first = 1;
        feature.table.y_last = 0;
        return ModelOf(false, true, {feature, PlainFeature(8)});
      },
      kNoError, "",
      [](const DetectionRead& read) {
        EXPECT_TRUE(read.model.float_tables[0][0].cells.empty());
        EXPECT_EQ(read.model.stages[0][1].id, 8);
      });
  add("two records may share one array",
      [] {
        DetectionModelDescription model =
            ModelOf(false, false, {PlainFeature(7), PlainFeature(8)});
        return model;
      },
      kNoError, "", nullptr);
  // The value is well formed but not a method the reader accepts, so the error has to name the
  // field and the number it found.
  add("method 2 is refused",
      [] {
        FeatureDescription feature = PlainFeature(7);
        feature.quantization_method = 2;
        return ModelOf(false, false, {feature});
      },
      kReadError,
      "stage 1 feature 0 quantization_method: quantization_method_ is 2",
      nullptr);
  return cases;
}

// Shared by both instances: an empty expected line demands a silent read, and a non-empty one
// demands exactly one logged line that contains it.
void ExpectOutcome(const char* name, Status status,
                   const std::vector<std::string>& lines, const EdgeCase& c) {
  EXPECT_EQ(status, c.status) << name;
  if (c.line[0] == '\0') {
    EXPECT_THAT(lines, SizeIs(0)) << name;
  } else {
    // Guards the access to lines[0]. In a helper, ASSERT returns from the helper alone, so the
    // caller carries on with its remaining cases.
    ASSERT_THAT(lines, SizeIs(1)) << name;
    EXPECT_THAT(lines[0], HasSubstr(c.line)) << name;
  }
}

TEST(DetectionModelReaderTest, EdgeCasesOfTheLayout) {
  for (const auto& [c, make] : EdgeCases()) {
    const DetectionRead read =
        ReadBytes<proto::DetectionModelMetaData>(LayModelFile(make()).bytes);
    ExpectOutcome(c.name, read.status, read.lines, c);
    // A case made with nullptr has an empty function here and is skipped. After a failed read the
    // model's contents are not looked at, since the status mismatch has been reported already.
    if (c.check && read.status == kNoError) {
      SCOPED_TRACE(c.name);
      c.check(read);
    }
  }
}

// Checks status and log line but not the contents, because the check functions take the detection
// read type.
TEST(DetectionModelReaderTest, EdgeCasesOfTheLayoutAsClassificationModels) {
  for (const auto& [c, make] : EdgeCases()) {
    const ClassificationRead read =
        ReadBytes<proto::ClassificationModelMetaData>(
            LayModelFile(AsClassification(make())).bytes);
    ExpectOutcome(c.name, read.status, read.lines, c);
  }
}

TEST(DetectionModelReaderTest, RecordsSharingOneArraySeeTheSameBytes) {
  ModelFile file = LayModelFile(
      ModelOf(false, false, {PlainFeature(7), PlainFeature(8)}));
  // Takes the offset the writer chose for the first feature's weights out of the finished file.
  // The copy goes through memcpy because the field may lie at any address within the string.
  const uint32_t first = [&] {
    uint32_t offset = 0;
    std::memcpy(&offset,
                &file.bytes[file.layout
                                .At("stage[0].feature[0].magnitude_weights."
                                    "offset")
                                .offset],
                4);
    return offset;
  }();
  // Points the second feature's weights at the first one's array. Both have the same count of one,
  // so the patched reference still lies inside the data region.
  testing::PutU32(
      &file.bytes,
      file.layout.At("stage[0].feature[1].magnitude_weights.offset").offset,
      first);
  const DetectionRead read =
      ReadBytes<proto::DetectionModelMetaData>(file.bytes);
  ASSERT_EQ(read.status, kNoError);
  // Both features have the weight 0.5, so comparing values would pass even without sharing; only
  // equal addresses show that the two records see one array.
  EXPECT_EQ(read.model.stages[0][0].magnitude_weights.data(),
            read.model.stages[0][1].magnitude_weights.data());
}

// ---------------------------------------------------------------------------
// Opening.

TEST(DetectionModelReaderTest, OpenFailures) {
  const std::string read_error = ErrorCodeToString(kReadError);
  // An empty string stands for the missing file, since a file without bytes is reported as not
  // found. Three bytes are too few for the magic, and that one failure is logged three times. The
  // third case ends its magic in 01 instead of 00 and is padded to 20 bytes, the size of a valid
  // empty model, so its length is no reason to refuse it.
  const struct {
    const char* name;
    std::string bytes;
    Status status;
    std::vector<std::string> lines;
  } kCases[] = {
      {"missing file", "", kFileNotFound, {"file not found"}},
      {"short magic", std::string("\xB5\x97\x77", 3), kReadError,
       {read_error, read_error, read_error}},
      {"wrong magic", std::string("\xB5\x97\x77\x01", 4) + std::string(16, 0),
       kReadError, {read_error}},
  };
  for (const auto& c : kCases) {
    const DetectionRead read = ReadBytes<proto::DetectionModelMetaData>(c.bytes);
    EXPECT_EQ(read.status, c.status) << c.name;
    // Compares the whole list, so the number of lines counts too. The prefix is removed because
    // its line number would change with unrelated edits to the logging source.
    EXPECT_EQ(Stripped(read.lines), c.lines) << c.name;
  }
}

TEST(DetectionModelReaderTest, WrongMagicLineComesFromTheReader) {
  LogCapture capture;
  MemoryModelFileAccess access;
  access.AddFile(kPath, std::string("ABCD") + std::string(16, 0));
  SharedPtr<Reader> holder;
  RawDetectionModel<proto::DetectionModelMetaData> model;
  EXPECT_EQ(ReadDetectionModelFile(&holder, &access, kPath, &model),
            kReadError);
  // The file was opened before its magic was refused, so the holder is set although the read
  // failed. Callers cannot take a non-null holder as a sign of success.
  EXPECT_FALSE(holder.is_null());
  const std::vector<testing::LogRecord> records = capture.records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].priority, kLogPriorityERROR);
  EXPECT_THAT(records[0].text,
              MatchesRegex(LogLinePattern("detection_model_reader.cc",
                                          "read error")));
}

// Repeats the empty-file rule of the in-memory case with a real directory and ModelFileAccess, and
// also pins the path the writer builds from the group and model names.
TEST(DetectionModelReaderTest, EmptyFileOnDiskIsNotFound) {
  testing::TempDir dir;
  const std::string path = testing::WriteDetectionModelFile(
      dir.path(), "group", "empty", "");
  EXPECT_EQ(path, dir.path() + "/detection/group/empty.bin");
  ModelFileAccess access(dir.path());
  SharedPtr<Reader> holder;
  RawDetectionModel<proto::DetectionModelMetaData> model;
  LogCapture capture;
  EXPECT_EQ(ReadDetectionModelFile(
                &holder, &access,
                access.ModelPath4("detection", "group", "empty"), &model),
            kFileNotFound);
  // Unlike the wrong-magic case, nothing was opened here, so the holder stays null.
  EXPECT_TRUE(holder.is_null());
}

TEST(DetectionModelReaderTest, StockFileOnDiskReadsThroughTheMapping) {
  testing::TempDir dir;
  testing::WriteDetectionModelFile(
      dir.path(), "group", "byte_model",
      LayModelFile(testing::StockByteModel()).bytes);
  ModelFileAccess access(dir.path());
  SharedPtr<Reader> holder;
  RawDetectionModel<proto::DetectionModelMetaData> model;
  EXPECT_EQ(ReadDetectionModelFile(
                &holder, &access,
                access.ModelPath4("detection", "group", "byte_model"), &model),
            kNoError);
  ASSERT_FALSE(holder.is_null());
  const uint8_t* begin = holder->mapped_data();
  // The weights are compared as byte addresses against the mapping's half-open range. Lying inside
  // it shows that they were not copied, and therefore that the model must not outlive the reader
  // in the holder.
  const uint8_t* weights = reinterpret_cast<const uint8_t*>(
      model.stages[1][0].magnitude_weights.data());
  EXPECT_GE(weights, begin);
  EXPECT_LT(weights, holder->mapped_end());
}

// ---------------------------------------------------------------------------
// Truncation and one-field corruption.

struct Fixture {
  // The name is the key by which the corruption cases pick their fixture, so renaming one here
  // means renaming it there too.
  const char* name;
  bool classification;
  ModelFile file;
};

// Files laid once and then reused: the tests below cut or patch copies and leave these unchanged.
std::vector<Fixture> Fixtures() {
  std::vector<Fixture> fixtures;
  // Only the bytes are filled in. The layout stays at its default, so the cases that look up a
  // field by name use the other fixtures.
  ModelFile empty;
  empty.bytes = testing::EmptyModelFileBytes();
  fixtures.push_back({"empty", false, empty});
  fixtures.push_back(
      {"minimal float", false, LayModelFile(testing::MinimalFloatModel())});
  fixtures.push_back(
      {"byte", false, LayModelFile(testing::StockByteModel())});
  fixtures.push_back(
      {"float", false, LayModelFile(testing::StockFloatModel())});
  fixtures.push_back({"classification", true,
                      LayModelFile(testing::StockClassificationModel())});
  return fixtures;
}

// The two instances return unrelated types, so this reduces them to what the tests share: status
// and lines. The vector is overwritten, not appended to, and can be reused from one read to the
// next.
Status ReadEither(const Fixture& fixture, const std::string& bytes,
                  std::vector<std::string>* lines) {
  if (fixture.classification) {
    ClassificationRead read =
        ReadBytes<proto::ClassificationModelMetaData>(bytes);
    *lines = read.lines;
    return read.status;
  }
  DetectionRead read = ReadBytes<proto::DetectionModelMetaData>(bytes);
  *lines = read.lines;
  return read.status;
}

// The whole file must read first; otherwise a refusal of its shorter forms would prove nothing.
TEST(DetectionModelReaderTest, EveryTruncationIsRefused) {
  for (const Fixture& fixture : Fixtures()) {
    std::vector<std::string> lines;
    ASSERT_EQ(ReadEither(fixture, fixture.file.bytes, &lines), kNoError)
        << fixture.name;
    // Tries each length from 0 up to one byte short of the file. The last of these is refused only
    // if some record reaches to the file's final byte, so a fixture with unused bytes at its end
    // would fail here.
    for (size_t size = 0; size < fixture.file.bytes.size(); ++size) {
      const Status status =
          ReadEither(fixture, fixture.file.bytes.substr(0, size), &lines);
      EXPECT_EQ(status, size == 0 ? kFileNotFound : kReadError)
          << fixture.name << " cut to " << size << " bytes";
    }
  }
}

struct Corruption {
  const char* fixture;
  const char* place;
  // Must match how the field is stored: a wider write than the field would spill into its
  // neighbour, and the file would no longer have just one fault.
  enum { kU8, kU32, kI32, kF32, kU64 } width;
  // A double holds all the integers used here exactly, from -1000 to 4000000000, so one member
  // serves the signed and unsigned widths. The value must fit the chosen width, since Apply
  // converts it with a plain cast.
  double value;
  // The one error line.
  const char* line;
};

// Overwrites the field in place, so the file keeps its size and all other offsets stay valid.
void Apply(const Corruption& c, ModelFile* file) {
  const uint64_t at = file->layout.At(c.place).offset;
  switch (c.width) {
    case Corruption::kU8:
      testing::PutU8(&file->bytes, at, static_cast<uint8_t>(c.value));
      break;
    case Corruption::kU32:
      testing::PutU32(&file->bytes, at, static_cast<uint32_t>(c.value));
      break;
    case Corruption::kI32:
      testing::PutI32(&file->bytes, at, static_cast<int32_t>(c.value));
      break;
    case Corruption::kF32:
      testing::PutF32(&file->bytes, at, static_cast<float>(c.value));
      break;
    case Corruption::kU64:
      testing::PutU64(&file->bytes, at, static_cast<uint64_t>(c.value));
      break;
  }
}

TEST(DetectionModelReaderTest, EveryOneFieldCorruptionGivesOneLine) {
  // Some numbers in the lines are derived. With y_first 0, a y_last of 1000000 gives 1000001 rows
  // of 4 cells. In that table cell[6] is row 1, column 2, as 6 = 1 x 4 + 2. An entry_first of
  // -1000 and 2373 elements mean the last entry is 1372, as 1372 + 1000 + 1 = 2373. Entries
  // 0..2147483647 would be 2147483648 values, one more than an int32 can count.
  const Corruption kCases[] = {
      {"byte", "data_offset", Corruption::kU32, 1e6,
       "^data offset: 1000000 lies beyond the [0-9]+-byte file$"},
      {"byte", "meta_data_length", Corruption::kU64, 1e5,
       "^meta-data length: 100000 exceeds the [0-9]+ bytes left or 67108864$"},
      {"byte", "stage_count", Corruption::kI32, 1e9,
       "^stage count: 1000000000 stages do not fit.*"},
      {"byte", "stage[1].feature_count", Corruption::kI32, 2e6,
       "^stage 2 feature count: 2000000 features do not fit.*"},
      {"byte", "stage[1].feature[0].quantization_method", Corruption::kI32,
       7, "^stage 2 feature 0 quantization_method: quantization_method_ is 7$"},
      {"float", "stage[1].feature[1].quantization_method", Corruption::kI32,
       -1,
       "^stage 2 feature 1 quantization_method: quantization_method_ is -1$"},
      {"byte", "stage[1].feature[0].magnitude_weights.count",
       Corruption::kU32, 2,
       "^stage 2 feature 0 magnitude_weights: 2 weights for 3 local "
       "indices$"},
      {"byte", "stage[1].feature[0].local_indices.offset", Corruption::kU32,
       4e9,
       "^stage 2 feature 0 local_indices: 3 elements of 4 bytes at offset "
       "4000000000 reach outside the [0-9]+-byte data region$"},
      {"minimal float", "stage[0].feature[0].method0.thresholds[0].count",
       Corruption::kU32, 1e6,
       "^stage 1 feature 0 thresholds\\[0\\]: 1000000 elements .*"},
      {"byte", "stage[1].feature[0].method1.T", Corruption::kI32, 1e8,
       "^stage 2 feature 0 thresholds: 100000000 array references do not "
       "fit.*"},
      {"byte", "stage[1].feature[0].method1.V", Corruption::kI32, 1e8,
       "^stage 2 feature 0 projections: 100000000 array references do not "
       "fit.*"},
      {"float", "stage[1].feature[1].method6.mean.count", Corruption::kU32,
       7, "^stage 2 feature 1 mean: holds fewer than the feature's 8 "
          "inputs$"},
      {"float", "stage[1].feature[1].method6.scale.count", Corruption::kU32,
       0, "^stage 2 feature 1 scale: holds fewer than the feature's 8 "
          "inputs$"},
      {"float", "stage[1].feature[1].method6.projection.y_first",
       Corruption::kI32, 1,
       "^stage 2 feature 1 projection matrix: rows 1..7 and columns 0..7 do "
       "not cover 0..7$"},
      {"float", "stage[1].feature[1].method6.projection.x_last",
       Corruption::kI32, -5,
       "^stage 2 feature 1 projection matrix: range 0..-5 is not a side$"},
      {"float", "stage[1].feature[1].method6.tree.count", Corruption::kU32,
       1, "^stage 2 feature 1 tree: .*"},
      {"byte", "stage[1].feature[1].method10.min_float_values.count",
       Corruption::kU32, 9,
       "^stage 2 feature 1 min_float_values: does not serve the feature's "
       "10 inputs$"},
      {"byte", "stage[1].feature[1].method10.transform.x_last",
       Corruption::kI32, 8,
       "^stage 2 feature 1 linear_transform: does not serve.*"},
      {"byte", "stage[1].feature[1].method10.tree.count", Corruption::kU32,
       2, "^stage 2 feature 1 tree: does not serve.*"},
      {"byte", "stage[0].feature[0].table.x_last", Corruption::kI32, -2,
       "^stage 1 feature 0 table x_first..x_last: range 0..-2 is not a "
       "side$"},
      {"byte", "stage[0].feature[0].table.entry_last", Corruption::kI32,
       2147483647,
       "^stage 1 feature 0 table entry_first..entry_last: range "
       "0..2147483647 is not a side$"},
      {"byte", "stage[0].feature[0].table.y_last", Corruption::kI32, 1e6,
       "^stage 1 feature 0 table cell offsets: 4 x 1000001 cells need more "
       "offsets than the [0-9]+ bytes left$"},
      {"byte", "stage[0].feature[0].table.cell[6]", Corruption::kU32, 1e7,
       "^stage 1 feature 0 table cell \\(1, 2\\): entries: 14 elements of 1 "
       "bytes at offset 10000000 reach outside.*"},
      {"float", "stage[1].feature[0].table.entry_first", Corruption::kI32,
       -1000,
       "^stage 2 feature 0 table cell \\(1, 2\\): entries: 2373 elements of 4 "
       "bytes .*"},
      {"classification", "stage[0].feature[1].is_log_likelihood_in_feature",
       Corruption::kU8, 0,
       "^stage 1 feature 1 is_log_likelihood_in_feature: clear in a model "
       "without log-likelihood tables$"},
  };
  std::vector<Fixture> fixtures = Fixtures();
  for (const Corruption& c : kCases) {
    // Stays null when a case names a fixture that does not exist; the ASSERT after the search then
    // stops the test before the pointer is used.
    const Fixture* fixture = nullptr;
    for (const Fixture& f : fixtures) {
      if (std::string(f.name) == c.fixture) fixture = &f;
    }
    ASSERT_NE(fixture, nullptr) << c.fixture;
    // Works on a copy, so that one case's damage does not reach the next case using the same
    // fixture.
    ModelFile file = fixture->file;
    Apply(c, &file);
    std::vector<std::string> lines;
    EXPECT_EQ(ReadEither(*fixture, file.bytes, &lines), kReadError) << c.place;
    // Exactly one line is allowed, so a fault reported deep in a table or matrix must not be
    // logged again by the levels above it. The ASSERT also guards the index below.
    ASSERT_THAT(lines, SizeIs(1)) << c.place;
    // MatchesRegex has to match the entire line. The case's leading ^ is dropped because the file
    // and line prefix comes before it, and an anchor in the middle of the pattern could not match.
    EXPECT_THAT(lines[0],
                MatchesRegex("detection_model_reader.cc:[0-9]+\\] " +
                             std::string(c.line).substr(1)))
        << c.place;
  }
}

// Faults the method-10 block reader finds are reported by it; the feature
// read adds where they are.
TEST(DetectionModelReaderTest, Method10BlockFaultsNameTheFeature) {
  // This fault is kept apart from the table above because it logs more than the single line
  // demanded there.
  ModelFile file = LayModelFile(testing::StockByteModel());
  testing::PutI32(
      &file.bytes,
      file.layout.At("stage[1].feature[1].method10.num_variables").offset, 0);
  const DetectionRead read =
      ReadBytes<proto::DetectionModelMetaData>(file.bytes);
  EXPECT_EQ(read.status, kReadError);
  ASSERT_FALSE(read.lines.empty());
  // The order matters: the block reader logs the failed condition first, with its values filled
  // in, and the caller's line naming stage and feature comes last. The ASSERT before this keeps
  // front() and back() off an empty list.
  EXPECT_THAT(read.lines.front(), HasSubstr("num_variables_>0 0>0"));
  EXPECT_THAT(read.lines.back(),
              HasSubstr("stage 2 feature 1 integer tree parameters: refused"));
}

// ---------------------------------------------------------------------------
// Placement of the data region.

// Every entry of the tables of stage s, in order.
template <typename Entry>
void AppendEntries(
    const SharedArray<SharedArray<LogLikelihoodTable<Entry>>>& tables,
    uint64_t s, std::vector<float>* values) {
  // A model has no list for the kind of table it does not use, so this makes the call contribute
  // nothing. That lets Contents call it for float and byte tables alike without looking at the
  // flags.
  if (s >= tables.size()) return;
  for (const LogLikelihoodTable<Entry>& table : tables[s]) {
    ForEachTableEntry(table, [values](int32_t, int32_t, int64_t, Entry entry) {
      values->push_back(static_cast<float>(entry));
    });
  }
}

// Everything a feature reads of one model, in order.
std::vector<float> Contents(const DetectionRead& read) {
  // Flattens a model into one list in a fixed order: stage by stage, the features first and then
  // the tables. Two reads of the same description must give lists of equal length whose elements
  // can be compared by position.
  std::vector<float> values;
  const auto& model = read.model;
  for (uint64_t s = 0; s < model.stages.size(); ++s) {
    for (uint64_t i = 0; i < model.stages[s].size(); ++i) {
      const RawDetectionFeature& feature = model.stages[s][i];
      for (uint64_t k = 0; k < feature.local_indices.size(); ++k) {
        values.push_back(feature.magnitude_weight(k));
        values.push_back(static_cast<float>(feature.local_index(k).bits));
      }
      for (const auto* list : {&feature.method0_parameters.thresholds,
                               &feature.method1_parameters.thresholds,
                               &feature.method1_parameters.projections}) {
        for (const SharedArray<float>& array : *list) {
          for (uint64_t k = 0; k < array.size(); ++k) {
            values.push_back(LoadUnaligned(array.data(), k));
          }
        }
      }
      const int64_t m = static_cast<int64_t>(feature.local_indices.size());
      std::vector<float> inputs(static_cast<size_t>(m));
      // Made-up inputs that depend on the index alone, so both reads evaluate their trees on the
      // same numbers: -2.0, -1.25, -0.5, 0.25 and so on, with both signs present.
      for (int64_t k = 0; k < m; ++k) inputs[k] = 0.75f * k - 2.0f;
      if (feature.quantization_method() == 10) {
        values.push_back(EvaluateIntegerTreeReference(
            feature.integer_tree_parameters, inputs.data(),
            static_cast<int32_t>(m)));
        // The second evaluator is called for exactly ten inputs. Any other size adds -1 in its
        // place, so the list has the same shape either way.
        values.push_back(
            m == 10 ? EvaluateIntegerTree10(feature.integer_tree_parameters,
                                            inputs.data())
                    : -1.0f);
      }
      if (feature.quantization_method() == 6) {
        const Method6QuantizerParameters& block = feature.method6_parameters;
        for (int64_t r = 0; r < m; ++r) {
          for (int64_t c = 0; c < m; ++c) {
            values.push_back(LoadUnaligned(block.projection.row(r), c));
          }
          values.push_back(LoadUnaligned(block.mean.data(), r));
        }
        std::vector<uint8_t> categories(static_cast<size_t>(m));
        // The categories cycle through 0, 1, 2 by position, which again gives both reads the same
        // tree inputs.
        for (int64_t r = 0; r < m; ++r) categories[r] = r % 3;
        values.push_back(EvaluateFloatIntegerTree(categories.data(),
                                                  inputs.data(), block.tree));
      }
    }
    // Float tables go first, then byte tables; the kind the model lacks adds nothing.
    AppendEntries(model.float_tables, s, &values);
    AppendEntries(model.byte_tables, s, &values);
  }
  return values;
}

TEST(DetectionModelReaderTest, DataAtOddAddressesReadAndEvaluateAsAligned) {
  for (DetectionModelDescription model :
       {testing::StockByteModel(), testing::StockFloatModel()}) {
    // The same description is laid twice with different placements. What each does to the data is
    // established by the two address checks below, not assumed from these numbers.
    model.placement = {0, 8, 0};
    const DetectionRead aligned =
        ReadBytes<proto::DetectionModelMetaData>(LayModelFile(model).bytes);
    model.placement = {3, 8, 1};
    const DetectionRead odd =
        ReadBytes<proto::DetectionModelMetaData>(LayModelFile(model).bytes);
    ASSERT_EQ(aligned.status, kNoError) << model.meta_data.name();
    ASSERT_EQ(odd.status, kNoError) << model.meta_data.name();
    // Makes sure the second file really puts the weights at an odd address; without this the
    // comparison could pass on two aligned files and say nothing about unaligned reads.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(
                  odd.model.stages[1][0].magnitude_weights.data()) %
                  2,
              1u);
    // The mapping's own start need not be a multiple of 8, so the aligned file is checked relative
    // to it: equal remainders mean the weights lie a multiple of 8 bytes into the mapping.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(
                  aligned.model.stages[1][0].magnitude_weights.data()) %
                  8,
              reinterpret_cast<uintptr_t>(aligned.holder->mapped_data()) % 8);
    const std::vector<float> expected = Contents(aligned);
    const std::vector<float> actual = Contents(odd);
    // The loop indexes both lists by the expected size, so unequal lengths have to end the test
    // first.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      // Compares bits instead of values: a NaN equals the same NaN, while 0.0 and -0.0 count as
      // different, which a comparison with == would judge the other way round.
      EXPECT_EQ(std::memcmp(&actual[k], &expected[k], sizeof(float)), 0)
          << model.meta_data.name() << " value " << k;
    }
  }
}

}  // namespace
}  // namespace velmorra
