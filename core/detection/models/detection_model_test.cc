/*
 * Exercises reading a detection model and deriving its settings from metadata. Most tests start
 * from a writer-built description, change some fields, lay it out as bytes in an in-memory file
 * access and call Read on those bytes. Successful reads are checked for the derived union values,
 * for features whose tables point into the reader's mapping, and for copies that share both.
 * Refused reads are checked for the status, the logged rule and a model that still holds its
 * initial values. CopySettings is also called directly on metadata, which lets it be tested with
 * values that Read would refuse.
 */
#include "core/detection/models/detection_model.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/detection/models/byte_detection_feature.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/models/float_detection_feature.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using velmorra::testing::DetectionModelDescription;
using velmorra::testing::FeatureDescription;
using velmorra::testing::LayModelFile;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MemoryModelFileAccess;
using velmorra::testing::ModelFile;
using velmorra::testing::PackLocation;
using velmorra::testing::StageDescription;
using velmorra::testing::StockJobModel;

// The name is compared again with model.name after a good read, and it is part of the refusal line
// the log must show, so the path and the expectations have to use the same constant.
const char kGroup[] = "g";
const char kName[] = "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd";

// Holds the file access shared by the reads of one test. Tests that loop over several models store
// their bytes under the same path each time, so they rely on the newest bytes being the ones read.
class DetectionModelReadTest : public ::testing::Test {
 protected:
  // Stores the bytes under the path built from the same kind, group and name that Read is then
  // given; if the two differed, the result would be a missing file. The status is returned rather
  // than asserted, so that tests of good and refused reads can share the helper.
  Status ReadBytes(const std::string& bytes, DetectionModel* model) {
    access_.AddFile(access_.ModelPath4("detection", kGroup, kName), bytes);
    return model->Read(access_, "detection", kGroup, kName);
  }
  Status ReadDescription(const DetectionModelDescription& description,
                         DetectionModel* model) {
    return ReadBytes(LayModelFile(description).bytes, model);
  }

  MemoryModelFileAccess access_;
};

// Takes a length in bytes, not elements, so callers scale their counts. The end test is inclusive:
// in a mapping of 100 bytes, 4 bytes at offset 96 end at 100 and pass, while 5 bytes there fail.
bool Inside(const Reader& reader, const void* first, uint64_t bytes) {
  const uint8_t* begin = reader.mapped_data();
  const uint8_t* p = static_cast<const uint8_t*>(first);
  return p >= begin && p + bytes <= begin + reader.mapped_size();
}

template <typename T>
bool ArrayInside(const Reader& reader, const SharedArray<T>& array) {
  // An empty array passes without its pointer being examined, since it has no data that could lie
  // in the mapping.
  return array.size() == 0 || Inside(reader, array.data(),
                                     array.size() * sizeof(T));
}

TEST_F(DetectionModelReadTest, MinimalFloatModel) {
  DetectionModel model;
  ASSERT_EQ(ReadDescription(velmorra::testing::MinimalFloatModel(), &model),
            kNoError);
  EXPECT_EQ(model.name, kName);
  EXPECT_EQ(model.window_width, 30);
  EXPECT_EQ(model.window_height, 40);
  EXPECT_EQ(model.confidence_scale_factor, 1.0f);
  EXPECT_EQ(model.union_wavelet_sampling, 1);
  EXPECT_EQ(model.union_normalized_wavelet_sampling, 1);
  EXPECT_EQ(model.union_normalization_method, 1);
  EXPECT_EQ(model.union_num_wavelet_levels, 2);
  // Stages are indexed by their number, starting at 1, whereas the metadata and description lists
  // used elsewhere in these tests start at 0.
  EXPECT_EQ(model.stages.range(), (IndexRange{1, 2}));
  const DetectionStage& first = model.stages[1];
  EXPECT_EQ(first.stage_num, 1);
  // Asserted rather than expected, because the next statement dereferences features[0]. The cast
  // there is unchecked and holds only because the description is of a float model.
  ASSERT_EQ(first.features.size(), 1u);
  const auto& feature =
      static_cast<const FloatDetectionFeature&>(*first.features[0]);
  EXPECT_EQ(feature.llt_bounds(), (Rect{0, 0, 4, 5}));
  EXPECT_EQ(feature.quantizer()->quantization_method(), 0);
  EXPECT_EQ(model.stages[2].stage_num, 2);
  EXPECT_TRUE(model.stages[2].is_normalized);
  // A later stage without features still loads. The refusal cases below rely on this when they
  // append empty stage blocks.
  EXPECT_EQ(model.stages[2].features.size(), 0u);
}

// Every kind of feature the stock models hold: float and byte, methods 0,
// 1, 6 and 10, likelihoods in the feature and in a table; everything they
// point to lies in the file's mapping, and copies share it.
TEST_F(DetectionModelReadTest, StockModelsOfBothKinds) {
  struct Kind {
    int32_t job;
    bool byte_model;
    // The quantization methods expected of stage 2, in feature order.
    std::vector<int32_t> later_methods;
  };
  const Kind kinds[] = {{8, true, {1, 10}}, {2, false, {1, 6}}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.job);
    DetectionModel model;
    ASSERT_EQ(ReadDescription(StockJobModel(kind.job), &model), kNoError);
    ASSERT_EQ(model.stages.range(), (IndexRange{1, 2}));
    const Reader& reader = *model.reader;
    std::vector<int32_t> methods;
    for (int32_t s = 1; s <= 2; ++s) {
      for (const SharedPtr<DetectionFeature>& feature :
           model.stages[s].features) {
        const int32_t method = feature->quantizer()->quantization_method();
        // Stage 1 goes through the same mapping checks but is left out of the list. For stage 2
        // the list also guards the switch below, which has no default: a feature of an unexpected
        // method would skip the checks there but fail the comparison after the loop.
        if (s == 2) methods.push_back(method);
        switch (method) {
          case 0: {
            // The method number is what justifies the downcast here and in the other cases; a
            // quantizer reporting a different method must not reach this branch.
            const auto& block =
                static_cast<const Method0Quantizer&>(*feature->quantizer())
                    .parameters();
            for (const SharedArray<float>& t : block.thresholds) {
              EXPECT_TRUE(ArrayInside(reader, t));
            }
            break;
          }
          case 1: {
            const auto& block =
                static_cast<const Method1Quantizer&>(*feature->quantizer())
                    .parameters();
            for (const SharedArray<float>& t : block.thresholds) {
              EXPECT_TRUE(ArrayInside(reader, t));
            }
            for (const SharedArray<float>& p : block.projections) {
              EXPECT_TRUE(ArrayInside(reader, p));
            }
            break;
          }
          case 6: {
            const auto& block =
                static_cast<const Method6Quantizer&>(*feature->quantizer())
                    .parameters();
            EXPECT_TRUE(ArrayInside(reader, block.tree));
            EXPECT_TRUE(ArrayInside(reader, block.mean));
            EXPECT_TRUE(ArrayInside(reader, block.scale));
            // The projection is checked through its capacity, counted in elements of 4 bytes,
            // because it is not a SharedArray that ArrayInside could take.
            EXPECT_TRUE(Inside(reader, block.projection.data(),
                               block.projection.capacity() * 4));
            break;
          }
          case 10: {
            const auto& block = static_cast<const IntegerTree7Quantizer&>(
                                    *feature->quantizer())
                                    .parameters();
            EXPECT_TRUE(ArrayInside(reader, block.coefficient_mean));
            EXPECT_TRUE(ArrayInside(reader, block.coefficient_scale_factor));
            // This method keeps its likelihoods in the feature itself, which the table checks for
            // other methods of later byte features would refuse.
            EXPECT_TRUE(feature->is_log_likelihood_in_feature());
            break;
          }
        }
        if (kind.byte_model) {
          const auto& byte_feature =
              static_cast<const ByteDetectionFeature&>(*feature);
          const Matrix<ByteLogLikelihoodCell>& grid = byte_feature.table_grid();
          for (int32_t y = grid.row_first(); y <= grid.row_last(); ++y) {
            for (int32_t x = grid.col_first(); x <= grid.col_last(); ++x) {
              // Byte entries take one byte each, so the count is already the length. The float
              // branch multiplies it by 4.
              EXPECT_TRUE(Inside(reader, grid(y, x).data, grid(y, x).count));
            }
          }
        } else {
          const auto& float_feature =
              static_cast<const FloatDetectionFeature&>(*feature);
          const Matrix<FloatLogLikelihoodCell>& grid =
              float_feature.table_grid();
          for (int32_t y = grid.row_first(); y <= grid.row_last(); ++y) {
            for (int32_t x = grid.col_first(); x <= grid.col_last(); ++x) {
              EXPECT_TRUE(
                  Inside(reader, grid(y, x).data, grid(y, x).count * 4));
            }
          }
        }
      }
    }
    EXPECT_EQ(methods, kind.later_methods);
    // A copy sees the same stages and the same mapped tables.
    const DetectionModel copy = model;
    // Equal addresses, not just equal contents, show that copying a model duplicates neither the
    // stage array, nor the reader, nor the features.
    EXPECT_EQ(copy.stages.data(), model.stages.data());
    EXPECT_EQ(copy.reader.get(), model.reader.get());
    EXPECT_EQ(copy.stages[2].features[0].get(),
              model.stages[2].features[0].get());
  }
}

TEST_F(DetectionModelReadTest, StagesAreBuiltWithTheUnionSamplingOfTheirKind) {
  // Stages 3 and 4 are plain, sampled 2 and then 3; the plain union is the
  // largest, the normalized one stays 1. Stage 1 is normalized, since the
  // first-stage scan needs sampling 1.
  struct Case {
    // Samplings of the stages appended from stage 3 on, followed by the union expected over the
    // plain stages.
    std::vector<int32_t> later_samplings;
    int32_t plain;
  };
  // In the last case stage 3 asks for 1 and stage 4 for 2, so the union is 2 and stage 3 must be
  // built with 2 although its own sampling is 1. The sequences stay within what Read accepts:
  // going from 1 straight to 3, or from 2 back to 1, is refused in a later test.
  const Case cases[] = {{{1}, 1}, {{2}, 2}, {{2, 3}, 3}, {{1, 2}, 2}};
  for (const Case& c : cases) {
    DetectionModelDescription description = StockJobModel(2);
    for (int32_t sampling : c.later_samplings) {
      proto::StageMetaData* stage = description.meta_data.add_stages();
      *stage = description.meta_data.stages(0);
      // The size already includes the stage just added, so the first appended stage gets number 3.
      stage->set_stage_num(description.meta_data.stages_size());
      stage->set_wavelet_sampling(
          static_cast<proto::WaveletSampling>(sampling));
      // Each metadata entry needs a stage block to go with it, as differing counts are refused.
      // The block comes from stage 2, so the appended stages have features whose sampling can be
      // checked.
      description.stages.push_back(description.stages[1]);
    }
    // Must follow the loop: the appended stages are copies of this entry, and setting the flag
    // earlier would make them normalized too, leaving no plain stage.
    description.meta_data.mutable_stages(0)->set_is_normalized(true);
    DetectionModel model;
    ASSERT_EQ(ReadDescription(description, &model), kNoError);
    EXPECT_EQ(model.union_wavelet_sampling, c.plain);
    EXPECT_EQ(model.union_normalized_wavelet_sampling, 1);
    EXPECT_EQ(model.stages[1].features[0]->using_sampling(), 1);
    EXPECT_EQ(model.stages[2].features[0]->using_sampling(), 1);
    for (int32_t s = 3; s <= model.stages.range().last; ++s) {
      EXPECT_EQ(model.stages[s].features[0]->using_sampling(), c.plain);
    }
  }
}

TEST(DetectionModelSettingsTest, UnionValuesAndWindow) {
  struct Stage {
    bool normalized;
    int32_t normalization_method;
    int32_t sampling;
    int32_t levels;
  };
  // The last four members are the expected unions, in order: normalization method, wavelet levels,
  // sampling of the plain stages and sampling of the normalized ones.
  struct Case {
    std::vector<Stage> stages;
    int32_t method, levels, plain, normalized;
  };
  // The first case has methods 0, 2, 1 and levels 2, 3, 2, giving 2 and 3. In the second the
  // method 2 comes from the plain stage, so that union spans both kinds, while sampling is kept
  // apart as 2 and 3. A kind with no stage yields 0, as the last two cases show.
  const Case cases[] = {
      {{{false, 0, 1, 2}, {true, 2, 1, 3}, {true, 1, 1, 2}}, 2, 3, 1, 1},
      {{{false, 2, 2, 2}, {true, 0, 3, 1}}, 2, 2, 2, 3},
      {{{true, 1, 1, 3}}, 1, 3, 0, 1},
      {{}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    proto::DetectionModelMetaData meta;
    for (const Stage& s : c.stages) {
      proto::StageMetaData* stage = meta.add_stages();
      stage->set_is_normalized(s.normalized);
      stage->set_normalization_method(
          static_cast<proto::WaveletNormalizationMethod>(
              s.normalization_method));
      stage->set_wavelet_sampling(static_cast<proto::WaveletSampling>(s.sampling));
      stage->set_num_wavelet_levels(s.levels);
    }
    DetectionModel model;
    // No file is involved and nothing is validated, so the second case can carry a normalized
    // sampling of 3.
    model.CopySettings(meta);
    EXPECT_EQ(model.union_normalization_method, c.method);
    EXPECT_EQ(model.union_num_wavelet_levels, c.levels);
    EXPECT_EQ(model.union_wavelet_sampling, c.plain);
    EXPECT_EQ(model.union_normalized_wavelet_sampling, c.normalized);
    // No window in the message: its default, 0 x 0, not the initial -1.
    EXPECT_EQ(model.window_width, 0);
    EXPECT_EQ(model.window_height, 0);
    // The unset factor likewise replaces the initial 1 with 0, a value that Read refuses.
    EXPECT_EQ(model.confidence_scale_factor, 0.0f);
  }
  // These are the values the failure tests look for to show that a model was left alone. The range
  // 0 to -1 is the empty one, with no valid stage index.
  const DetectionModel fresh;
  EXPECT_EQ(fresh.window_width, -1);
  EXPECT_EQ(fresh.confidence_scale_factor, 1.0f);
  EXPECT_EQ(fresh.stages.range(), (IndexRange{0, -1}));
}

TEST_F(DetectionModelReadTest, FailedReadsLeaveTheModel) {
  DetectionModel model;
  LogCapture log;
  EXPECT_EQ(model.Read(access_, "detection", kGroup, "missing"),
            kFileNotFound);
  // ElementsAre fixes both the number and the order of the lines: the reader reports first, then
  // the model reports the status it passes on.
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(
                              "detection_model_reader.cc", "file not found")),
                          MatchesRegex(LogLinePattern("detection_model.cc",
                                                      "file not found"))));
  EXPECT_EQ(model.name, "");
  std::string bytes = LayModelFile(velmorra::testing::MinimalFloatModel()).bytes;
  // Clearing the first byte is enough to make the file unreadable, which must give a read error
  // rather than a missing file. The same model object is used again, so it has to survive two
  // different failures.
  bytes[0] = 0;
  EXPECT_EQ(ReadBytes(bytes, &model), kReadError);
  EXPECT_EQ(model.name, "");
  EXPECT_EQ(model.window_width, -1);
}

// Both positions count from 0, so stage 0 here is the one that messages call stage 1. The change
// is made on a copy, and the caller assigns the result back.
DetectionModelDescription WithInputs(const DetectionModelDescription& model,
                                     size_t stage, size_t feature,
                                     std::vector<uint32_t> locations) {
  DetectionModelDescription changed = model;
  changed.stages[stage].features[feature].local_indices =
      velmorra::testing::LocationArray(locations);
  return changed;
}

// A later-stage table of 4097 cells over a feature of 4096 inputs: 2^24 +
// 4096 packed inputs.
DetectionModelDescription TooManyInputs() {
  DetectionModelDescription model = StockJobModel(2);
  FeatureDescription feature;
  feature.quantization_method = 0;
  const int32_t m = 4096;
  // The inputs may all share one location, since only their number matters to the limit under
  // test.
  std::vector<uint32_t> locations(m, PackLocation(0, 1, 1, 1));
  feature.local_indices = velmorra::testing::LocationArray(locations);
  feature.magnitude_weights =
      velmorra::testing::FloatArray(std::vector<float>(m, 1.0f));
  // Otherwise a usable threshold feature: twelve thresholds for its first
  // input, cells of the codes 0..13.
  feature.method0.thresholds.push_back(
      velmorra::testing::FloatArray(std::vector<float>(12, 0.0f)));
  // One threshold is enough for the remaining inputs, because the later-stage check of method 0
  // asks for twelve values in the first array only.
  for (int32_t i = 1; i < m; ++i) {
    feature.method0.thresholds.push_back(velmorra::testing::FloatArray({0}));
  }
  // Positions 0 to 4096 make 4097 cells in a single row. One cell fewer would give 4096 x 4096 =
  // 16777216, which is exactly the limit and not more than it.
  feature.table.x_last = 4096;
  feature.table.y_last = 0;
  feature.table.entry_last = 13;
  feature.table.cells = {
      velmorra::testing::FloatEntries(std::vector<float>(14, 1.0f))};
  // Replaces the whole feature list, so that the refusal names feature 0 of stage 2.
  model.stages[1].features = {feature};
  return model;
}

// Each case is one field off a model that loads; the read gives 4 with one
// validation line and the status line, and the model stays as it was.
TEST_F(DetectionModelReadTest, RefusesModelsTheSearchCouldNotUse) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  using Spoil = std::function<void(DetectionModelDescription*)>;
  auto meta = [](const std::function<void(proto::DetectionModelMetaData*)>&
                     change) -> Spoil {
    // The change is captured by value because the returned function runs later, from the refusal
    // loop, when the argument passed to this helper no longer exists.
    return [change](DetectionModelDescription* d) { change(&d->meta_data); };
  };
  // The index counts from 0 in the metadata, so index 1 edits what the messages call stage 2.
  auto stage = [](int s,
                  const std::function<void(proto::StageMetaData*)>& change)
      -> Spoil {
    return [s, change](DetectionModelDescription* d) {
      change(d->meta_data.mutable_stages(s));
    };
  };
  // The rule is the text expected after the model name in the log. Since only one validation line
  // may appear, each edit has to trip its own rule before any other.
  struct Refusal {
    std::string rule;
    Spoil spoil;
  };
  const Refusal refusals[] = {
      {"3 stage blocks for 2 stages",
       [](DetectionModelDescription* d) { d->stages.push_back({}); }},
      {"1 stage blocks for 2 stages",
       [](DetectionModelDescription* d) { d->stages.pop_back(); }},
      {"no stage",
       [](DetectionModelDescription* d) {
         d->meta_data.clear_stages();
         d->stages.clear();
       }},
      {"stage 1: no feature",
       [](DetectionModelDescription* d) { d->stages[0].features.clear(); }},
      {"no has_log_likelihood_tables",
       meta([](proto::DetectionModelMetaData* m) {
         m->set_has_log_likelihood_tables(false);
       })},
      {"stage 2: stage_num 1",
       stage(1, [](proto::StageMetaData* s) { s->set_stage_num(1); })},
      {"stage 1: stage_num 2",
       stage(0, [](proto::StageMetaData* s) { s->set_stage_num(2); })},
      {"union_wavelet_sampling 0",
       stage(0, [](proto::StageMetaData* s) { s->clear_wavelet_sampling(); })},
      {"union_normalized_wavelet_sampling 2, not 1",
       stage(1, [](proto::StageMetaData* s) {
         s->set_wavelet_sampling(proto::L2_OVERCOMPLETE);
       })},
      // Two plain and three normalized: the union function gives 2 and 3,
      // and no normalized transform of sampling 3 exists.
      {"union_normalized_wavelet_sampling 3, not 1",
       [](DetectionModelDescription* d) {
         d->meta_data.mutable_stages(0)->set_wavelet_sampling(
             proto::L2_OVERCOMPLETE);
         d->meta_data.mutable_stages(1)->set_wavelet_sampling(
             proto::FULL_OVERCOMPLETE);
       }},
      {"union_normalization_method 0",
       stage(1, [](proto::StageMetaData* s) {
         s->clear_normalization_method();
       })},
      {"wavelet_filter 1, not SYMMETRIC_4_4",
       stage(0, [](proto::StageMetaData* s) {
         s->set_wavelet_filter(proto::WAVELET_FILTER_1);
       })},
      {"critical sampling of 4 levels",
       stage(0, [](proto::StageMetaData* s) { s->set_num_wavelet_levels(4); })},
      {"critical sampling of 1 levels",
       [](DetectionModelDescription* d) {
         // Both stages have to drop, because the union takes the largest level count. In the case
         // above, raising a single stage was enough for the same reason.
         d->meta_data.mutable_stages(0)->set_num_wavelet_levels(1);
         d->meta_data.mutable_stages(1)->set_num_wavelet_levels(1);
       }},
      {"window 0 x 40",
       meta([](proto::DetectionModelMetaData* m) {
         // Only the width is set, so the height of 40 stays in the message; clearing the whole
         // window below gives 0 x 0 instead.
         m->mutable_default_classification_window()
             ->mutable_size()
             ->set_width_int(0);
       })},
      {"window 0 x 0",
       meta([](proto::DetectionModelMetaData* m) {
         m->clear_default_classification_window();
       })},
      {"confidence_scale_factor 0",
       meta([](proto::DetectionModelMetaData* m) {
         m->clear_confidence_scale_factor();
       })},
      {"confidence_scale_factor nan",
       meta([kNaN](proto::DetectionModelMetaData* m) {
         // NaN fails every ordered comparison, so it needs its own case beside zero and infinity.
         // Negative factors are not refused, as the last test shows.
         m->set_confidence_scale_factor(kNaN);
       })},
      {"confidence_scale_factor inf",
       meta([](proto::DetectionModelMetaData* m) {
         m->set_confidence_scale_factor(
             std::numeric_limits<float>::infinity());
       })},
      {"stage 2: correction_method 4",
       stage(1, [](proto::StageMetaData* s) {
         s->set_correction_method(proto::LEAST_SQUARES_CORRECTION);
       })},
      {"stage 3: wavelet_sampling 3 after 1",
       [](DetectionModelDescription* d) {
         // The new stage copies plain stage 1, so the sampling goes from 1 to 3 with no 2 between.
         // Its empty block is no fault, as only the first stage must have features.
         proto::StageMetaData* s = d->meta_data.add_stages();
         *s = d->meta_data.stages(0);
         s->set_stage_num(3);
         s->set_wavelet_sampling(proto::FULL_OVERCOMPLETE);
         d->stages.push_back({});
       }},
      {"stage 4: wavelet_sampling 1 after 2",
       [](DetectionModelDescription* d) {
         // Stage 3 may go from 1 to 2. Stage 4 then falls back to 1, and that is the step being
         // refused.
         for (int k = 3; k <= 4; ++k) {
           proto::StageMetaData* s = d->meta_data.add_stages();
           *s = d->meta_data.stages(0);
           s->set_stage_num(k);
           s->set_wavelet_sampling(k == 3 ? proto::L2_OVERCOMPLETE
                                          : proto::CRITICAL_SAMPLING);
           d->stages.push_back({});
         }
       }},
      {"stage 1 feature 0: input 0 of level 0",
       [](DetectionModelDescription* d) {
         *d = WithInputs(*d, 0, 0, {PackLocation(1, 2, 3, 0)});
       }},
      {"stage 1 feature 0: input 0 of level 3 without critical sampling of "
       "three levels",
       [](DetectionModelDescription* d) {
         *d = WithInputs(*d, 0, 0, {PackLocation(1, 2, 3, 3)});
       }},
      {"stage 2 feature 0: input 1 of level 3 in a normalized stage",
       [](DetectionModelDescription* d) {
         *d = WithInputs(*d, 1, 0,
                         {PackLocation(0, 0, 0, 1), PackLocation(0, 1, 1, 3),
                          PackLocation(0, 2, 2, 2), PackLocation(0, 0, 0, 1),
                          PackLocation(0, 0, 0, 1), PackLocation(0, 0, 0, 1)});
       }},
      {"stage 2 feature 0: input 0 of level-1 LL in a normalized stage",
       [](DetectionModelDescription* d) {
         *d = WithInputs(*d, 1, 0,
                         {PackLocation(3, 0, 0, 1), PackLocation(0, 1, 1, 2),
                          PackLocation(0, 2, 2, 2), PackLocation(0, 0, 0, 1),
                          PackLocation(0, 0, 0, 1), PackLocation(0, 0, 0, 1)});
       }},
      {"stage 1 feature 0: a first-stage table of several cells not at (0, 0)",
       [](DetectionModelDescription* d) {
         // Columns 1 to 4 make a table of four cells that does not start at the origin, where a
         // response map has to start.
         d->stages[0].features[0].table.x_first = 1;
         d->stages[0].features[0].table.x_last = 4;
       }},
      {"stage 2 feature 0: a table offset plus centre offset beyond 32 bits",
       [](DetectionModelDescription* d) {
         // This offset still fits in 32 bits by itself; it is the sum with the offset of the table
         // that does not.
         d->stages[1].features[0].wavelet_center_offset_x = INT32_MAX - 1;
       }},
      {"stage 2 feature 0: more than 16777216 packed inputs",
       [](DetectionModelDescription* d) { *d = TooManyInputs(); }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.rule);
    // Built anew for each case, so that one edit cannot carry over into the next.
    DetectionModelDescription description = StockJobModel(2);
    refusal.spoil(&description);
    DetectionModel model;
    LogCapture log;
    EXPECT_EQ(ReadDescription(description, &model), kReadError);
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                                "detection_model.cc",
                                std::string("Invalid detection model ") +
                                    kName + ": " + refusal.rule)),
                            MatchesRegex(LogLinePattern("detection_model.cc",
                                                        "read error"))));
    // The values of a fresh model, showing that the refused read stored nothing, not even the
    // name.
    EXPECT_EQ(model.name, "");
    EXPECT_EQ(model.stages.size(), 0u);
    EXPECT_EQ(model.window_width, -1);
  }
  // The 20-byte file reads at the reader level; the model refuses it.
  DetectionModel empty;
  EXPECT_EQ(ReadBytes(velmorra::testing::EmptyModelFileBytes(), &empty),
            kReadError);
}

TEST_F(DetectionModelReadTest, WellDefinedOddValuesAreKept) {
  DetectionModelDescription description = StockJobModel(2);
  // Zero, NaN and infinity are refused for this factor, but a negative finite value must come
  // through unchanged.
  description.meta_data.set_confidence_scale_factor(-2.0f);
  description.meta_data.mutable_stages(1)->set_heuristic_weight(0.0f);
  description.meta_data.mutable_stages(1)->set_correction_method(
      proto::TOP_BOTTOM_CORRECTION);
  // Metadata entry 1 becomes stages[2]. Correction method 3 is kept, whereas 4 is among the
  // refusals above.
  DetectionModel model;
  ASSERT_EQ(ReadDescription(description, &model), kNoError);
  EXPECT_EQ(model.confidence_scale_factor, -2.0f);
  EXPECT_EQ(model.stages[2].heuristic_weight, 0.0f);
  EXPECT_EQ(model.stages[2].correction_method, 3);
}

}  // namespace
}  // namespace velmorra
