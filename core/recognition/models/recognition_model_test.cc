/*
 * Checks loading, template acceptance, yaw sector choice and pair scoring of a recognition model
 * against values worked out by hand or by a slower reference path. Specs are built in memory,
 * altered, laid out as file bytes and passed through Load, so most tests exercise the loader
 * before they reach scoring. Scoring tests then fill a matrix whose rows index the first template
 * list and whose columns index the second. The later tests run seeded random models and compare
 * CompareBlock bit for bit with CompareBlockDirect, because the faster strategies may not change a
 * single rounding. Refusals are observed through a log capture that has to exist before Load runs.
 */
#include "core/recognition/models/recognition_model.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/integer_tree_writer.h"
#include "testing/log_capture.h"
#include "testing/recognition_model_writer.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MemoryModelFileAccess;
using testing::LeafSpec;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::MagnitudeSpec;
using testing::OrdinalSpec;
using testing::RecognitionFeatureSpec;
using testing::RecognitionModelSpec;
using testing::SameBits;
using testing::TemplateWithCodes;
using testing::TreeSpec;

// The marker for a dropped pair, used below to build running values half a unit on either side of
// it. Floats of this size are spaced 1/128 apart, so adding or subtracting 0.5 gives a distinct
// value.
constexpr float kX = RecognitionModel::kInvalidConfidence;

// Keeps the outcome of one Load together with the log lines it wrote, so a test can check the
// status, the model's state and the wording of a refusal from a single call.
struct Loaded {
  Status status;
  RecognitionModel model;
  std::vector<testing::LogRecord> lines;
};

// Registers the bytes under the name that Load is then given. The file store is local and is gone
// when the function returns, so the tests use the model after its source has been destroyed.
Loaded LoadFile(const std::string& bytes) {
  MemoryModelFileAccess files;
  testing::AddRecognitionModelFile(&files, "face.test-wmd", bytes);
  Loaded loaded;
  // The capture is created before Load and read while it is still alive; a line logged before this
  // point would not be in the records.
  LogCapture capture;
  loaded.status = loaded.model.Load(files, "recognition", "face.test-wmd");
  loaded.lines = capture.records();
  return loaded;
}

// Goes through the serialised form instead of filling a model directly, so the parsing and the
// rule checks in Load run on what the spec describes.
Loaded LoadSpec(const RecognitionModelSpec& spec) {
  return LoadFile(testing::LayRecognitionModelFile(spec).bytes);
}

// For tests whose subject is not loading. It uses EXPECT and ADD_FAILURE because googletest's
// fatal assertions need a function returning void; after a failed load the caller therefore still
// gets a model and runs on. A logged line counts as a failure even if the status is good.
RecognitionModel MustLoad(const RecognitionModelSpec& spec) {
  Loaded loaded = LoadSpec(spec);
  EXPECT_EQ(loaded.status, kNoError);
  for (const testing::LogRecord& line : loaded.lines) {
    ADD_FAILURE() << line.text;
  }
  return loaded.model;
}

// ---------------------------------------------------------------------------
// Load

TEST(RecognitionModelLoadTest, FillsStagesBlocksAndAlignment) {
  // Two stages of three records. The changes below touch mainly stage 1, block 1 and record 2, so
  // a loader that mixed up stage, block or record indices would put the values in the wrong place.
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(2, 3);
  proto::RecognitionModelMetaData& meta = spec.meta_data;
  meta.set_confidence_scale_factor(1.25f);
  meta.set_confidence_offset(0.5f);
  meta.set_minimum_confidence(-3.0f);
  meta.set_yaw_categories(0, proto::YAW_CATEGORY_NEGATIVE_18);
  meta.set_yaw_categories(1, proto::YAW_CATEGORY_POSITIVE_30);
  meta.set_prereflects(1, true);
  meta.set_is_commutable(true);
  meta.mutable_stages(1)->set_heuristic_weight(0.75f);
  meta.mutable_stages(1)->set_heuristic_threshold(-2.5f);
  proto::ExtractionMetaData& e = *meta.mutable_stages(1)->mutable_inputs(1);
  e.set_correction_method(proto::LOCAL_MEAN_CORRECTION);
  e.mutable_alignment_ref()->set_input_to_reference_scale(0.5f);
  e.mutable_alignment_ref()->mutable_positional_offset()->set_x_float(3.0f);
  e.mutable_alignment_ref()->mutable_landmark_weights(2)->set_scaling_weight(
      0.25f);
  // Both halves get the same counts, since Load refuses halves that disagree. Record 2 now takes 3
  // ordering bytes and 2 magnitude bytes, while records 0 and 1 keep 2 and 1.
  spec.stages[1][2].halves[0].ordering_count = 3;
  spec.stages[1][2].halves[1].ordering_count = 3;
  spec.stages[1][2].halves[0].magnitude_count = 2;
  spec.stages[1][2].halves[1].magnitude_count = 2;
  for (auto& h : spec.stages[1][2].halves) {
    // Each half needs at least magnitude_count entries in both vectors, so raising the count to 2
    // means supplying two of each.
    h.min_float_values = {0, 0};
    h.inverse_intervals = {1, 1};
  }

  const RecognitionModel model = MustLoad(spec);
  EXPECT_EQ(model.name, "face.test-wmd");
  EXPECT_FALSE(model.reader.is_null());
  EXPECT_EQ(model.confidence_scaling_factor, 1.25f);
  EXPECT_EQ(model.confidence_offset, 0.5f);
  EXPECT_EQ(model.minimum_confidence, -3.0f);
  uint32_t bits = 0;
  // Copies the float's bytes into an integer so that the comparison is exact to the bit and does
  // not depend on how a decimal literal is rounded.
  std::memcpy(&bits, &model.invalid_confidence, 4);
  EXPECT_EQ(bits, 0xc7c34ff3u);
  EXPECT_EQ(model.is_commutable, 1);
  // Yaw categories arrive as enum values and are stored as indices 0 to 4: the negative 18
  // category becomes 1 and the positive 30 category becomes 4.
  EXPECT_EQ(model.preprocessing_inputs[0].yaw, 1);
  EXPECT_EQ(model.preprocessing_inputs[1].yaw, 4);
  EXPECT_EQ(model.preprocessing_inputs[0].prereflect, 0);
  EXPECT_EQ(model.preprocessing_inputs[1].prereflect, 1);
  ASSERT_EQ(model.stage_features.size(), 2u);
  EXPECT_EQ(model.stage_features[1].size(), 3u);
  ASSERT_EQ(model.heuristic_weight.size(), 2u);
  EXPECT_EQ(model.heuristic_weight[1], 0.75f);
  EXPECT_EQ(model.heuristic_threshold[1], -2.5f);
  // Stage totals are sums over its records: 2 + 2 + 3 = 7 ordering bytes and 1 + 1 + 2 = 4
  // magnitude bytes.
  EXPECT_EQ(model.stage_ordering_bytes[1], 7);
  EXPECT_EQ(model.stage_magnitude_bytes[1], 4);
  // A record's codes start where those of the records before it end: 2 + 2 = 4 for ordering and 1
  // + 1 = 2 for magnitude.
  EXPECT_EQ(model.feature_layouts[1][2].ordering_start, 4);
  EXPECT_EQ(model.feature_layouts[1][2].magnitude_start, 2);
  EXPECT_EQ(model.feature_layouts[1][2].tree_paths, 1u);

  for (int b = 0; b < 2; ++b) {
    // Fatal on a wrong size, because stages[1] is indexed right after this loop.
    ASSERT_EQ(model.preprocessing_inputs[b].stages.size(), 2);
  }
  const ExtractionStage& s = model.preprocessing_inputs[1].stages[1];
  EXPECT_EQ(s.color_model, 0);
  EXPECT_EQ(s.num_wavelet_levels, 3);
  EXPECT_EQ(s.correction_method, 5);
  EXPECT_EQ(s.correction_mask, (Rect{2, 2, 38, 46}));
  EXPECT_EQ(s.pretransform_classification_window, (Rect{0, 0, 42, 50}));
  EXPECT_EQ(s.classification_window, (Rect{8, 8, 24, 32}));
  ASSERT_EQ(s.subband_scaling_factors.size(), 3u);
  EXPECT_EQ(s.subband_scaling_factors[2], 2.0f);
  const ReferenceAlignment& a = s.alignment_ref;
  ASSERT_EQ(a.landmarks.size(), 3);
  EXPECT_EQ(a.landmarks[1].x, 72.0f);
  EXPECT_EQ(a.landmarks[2].y, 66.0f);
  EXPECT_EQ(a.scaling_weights[2], 0.25f);
  EXPECT_EQ(a.centering_weights[2], 1.0f);
  EXPECT_EQ(a.input_to_reference_scale, 0.5f);
  EXPECT_EQ(a.positional_offset.x, 3.0f);
  // Block 0 of the same stage keeps the default method, which shows that the change to block 1 did
  // not leak into its neighbour.
  EXPECT_EQ(model.preprocessing_inputs[0].stages[1].correction_method, 4);
}

// Zero stages is a valid model, not an error. The two preprocessing blocks still exist, each with
// an empty stage list.
TEST(RecognitionModelLoadTest, ModelWithoutStagesLoads) {
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(0, 0);
  const RecognitionModel model = MustLoad(spec);
  EXPECT_EQ(model.stage_features.size(), 0u);
  EXPECT_EQ(model.heuristic_weight.size(), 0u);
  EXPECT_EQ(model.preprocessing_inputs[0].stages.size(), 0);
}

// The reader's own status comes back unchanged and is not turned into kReadError. Two lines are
// expected in order, first from the reader that found the problem and then from the model that
// passes it on.
TEST(RecognitionModelLoadTest, ReadFailureIsPassedOnAfterItsText) {
  MemoryModelFileAccess files;
  RecognitionModel model;
  LogCapture capture;
  EXPECT_EQ(model.Load(files, "recognition", "absent"), kFileNotFound);
  EXPECT_THAT(capture.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(
                              "recognition_model_reader.cc", "file not found")),
                          MatchesRegex(LogLinePattern("recognition_model.cc",
                                                      "file not found"))));
}

// Returns a reference into the spec, so a mutation can edit the field in place. The stage and the
// block have to exist already.
proto::ExtractionMetaData& Input(RecognitionModelSpec* spec, int stage = 0,
                                 int block = 0) {
  return *spec->meta_data.mutable_stages(stage)->mutable_inputs(block);
}

// Reaches landmark k of stage 0, block 0 only; block 1 keeps valid landmarks, so a landmark
// mutation has a single cause.
proto::LandmarkWeights& Landmark(RecognitionModelSpec* spec, int k) {
  return *Input(spec).mutable_alignment_ref()->mutable_landmark_weights(k);
}

void SetRect(proto::Rect* rect, int32_t x, int32_t y, int32_t w, int32_t h) {
  rect->mutable_top_left()->set_x_int(x);
  rect->mutable_top_left()->set_y_int(y);
  rect->mutable_size()->set_width_int(w);
  rect->mutable_size()->set_height_int(h);
}

testing::RecognitionHalfSpec& Half(RecognitionModelSpec* spec, int half = 0) {
  return spec->stages[0][0].halves[half];
}

// Replaces the tree of the first record without adjusting its ordering or magnitude counts, which
// is how a tree too deep for its record is made.
void SetTree(RecognitionModelSpec* spec, const TreeSpec& tree) {
  spec->stages[0][0].tree = testing::LayOutIntegerTree(tree);
}

// One named change to a valid spec. In the refusal table the text must appear in the log line; in
// the table of accepted values it serves only as a label in failure output.
struct Mutation {
  const char* fault;  // A piece of the refusal's text.
  std::function<void(RecognitionModelSpec*)> apply;
};

// Each mutation breaks one rule of a valid one-stage, one-record model
// (projection 3 x 2, ordering count 2, magnitude count 1); each is refused
// with 4 and one line that names the fault, and the model is not kept.
const std::vector<Mutation>& Mutations() {
  static const std::vector<Mutation> kMutations = {
      {"meta data describe 2 stages, the file 1",
       [](RecognitionModelSpec* s) {
         *s->meta_data.add_stages() = s->meta_data.stages(0);
       }},
      {"meta data describe 0 stages, the file 1",
       [](RecognitionModelSpec* s) { s->meta_data.clear_stages(); }},
      {"stage 0 has 1 inputs",
       [](RecognitionModelSpec* s) {
         // Leaves one input where a stage needs one for each of the two blocks.
         s->meta_data.mutable_stages(0)->mutable_inputs()->RemoveLast();
       }},
      {"1 yaw_categories",
       [](RecognitionModelSpec* s) {
         s->meta_data.mutable_yaw_categories()->RemoveLast();
       }},
      {"1 prereflects",
       [](RecognitionModelSpec* s) {
         s->meta_data.mutable_prereflects()->RemoveLast();
       }},
      {"num_wavelet_levels is 2",
       [](RecognitionModelSpec* s) { Input(s).set_num_wavelet_levels(2); }},
      {"2 subband_scaling_factors",
       [](RecognitionModelSpec* s) {
         Input(s, 0, 1).mutable_subband_scaling_factors()->RemoveLast();
       }},
      {"color_model is 1",
       [](RecognitionModelSpec* s) { Input(s).set_color_model(proto::RGB); }},
      {"correction_method is 3",
       [](RecognitionModelSpec* s) {
         Input(s).set_correction_method(proto::TOP_BOTTOM_CORRECTION);
       }},
      {"2 landmark_weights",
       [](RecognitionModelSpec* s) {
         Input(s).mutable_alignment_ref()->mutable_landmark_weights()->RemoveLast();
       }},
      {"4 landmark_weights",
       [](RecognitionModelSpec* s) {
         *Input(s).mutable_alignment_ref()->add_landmark_weights() =
             Landmark(s, 0);
       }},
      {"not finite",
       [](RecognitionModelSpec* s) {
         // NaN fails every ordinary comparison, so a range check alone could let it through; the
         // expected text shows that finiteness is tested in its own right.
         Landmark(s, 1).mutable_position()->set_x_float(NAN);
       }},
      {"not finite",
       [](RecognitionModelSpec* s) {
         Landmark(s, 2).set_orientation_weight(INFINITY);
       }},
      {"centering weights sum to 0",
       [](RecognitionModelSpec* s) {
         for (int k = 0; k < 3; ++k) Landmark(s, k).set_centering_weight(0);
       }},
      {"scaling weights sum to -1",
       [](RecognitionModelSpec* s) {
         // The message's -1 is -3 plus the 2 that the other landmarks contribute. A negative sum
         // is refused just as a zero sum is.
         Landmark(s, 0).set_scaling_weight(-3.0f);
       }},
      {"orientation weights sum to 0",
       [](RecognitionModelSpec* s) {
         // Cancels the 2 contributed by the other two landmarks, so the sum is 0 although no
         // single weight is 0.
         Landmark(s, 0).set_orientation_weight(-2.0f);
       }},
      {"spread 0 under the scaling weights",
       [](RecognitionModelSpec* s) {
         // With landmark 0 alone carrying weight, the sum is still positive and passes the sum
         // rule, but a single weighted point has no spread, so no scale could be derived from it.
         Landmark(s, 1).set_scaling_weight(0.0f);
         Landmark(s, 2).set_scaling_weight(0.0f);
       }},
      {"spread 0 under the orientation weights",
       [](RecognitionModelSpec* s) {
         // The same single-point case for orientation: one landmark cannot define a direction,
         // though its weight sum is acceptable.
         Landmark(s, 1).set_orientation_weight(0.0f);
         Landmark(s, 2).set_orientation_weight(0.0f);
       }},
      {"input_to_reference_scale is 0",
       [](RecognitionModelSpec* s) {
         Input(s).mutable_alignment_ref()->set_input_to_reference_scale(0);
       }},
      {"input_to_reference_scale is -1",
       [](RecognitionModelSpec* s) {
         Input(s).mutable_alignment_ref()->set_input_to_reference_scale(-1);
       }},
      {"input_to_reference_scale is inf",
       [](RecognitionModelSpec* s) {
         Input(s).mutable_alignment_ref()->set_input_to_reference_scale(
             INFINITY);
       }},
      {"gives no patch",
       [](RecognitionModelSpec* s) {
         // The patch is 2 smaller than this window in both directions, as the default 42 x 50
         // window gives a 40 x 48 patch. A width of 2 therefore leaves a patch of width 0.
         SetRect(Input(s).mutable_pretransform_classification_window(), 0, 0,
                 2, 50);
       }},
      {"gives no patch",
       [](RecognitionModelSpec* s) {
         // A height of 1027 gives a patch 1025 high, one beyond the limit of 1024 that the table
         // of accepted values reaches with 1026.
         SetRect(Input(s).mutable_pretransform_classification_window(), 0, 0,
                 42, 1027);
       }},
      {"gives no patch",
       [](RecognitionModelSpec* s) {
         // The size is the ordinary one, but 0x7ffffff0 + 42 exceeds the largest int32_t, so the
         // right edge cannot be represented.
         SetRect(Input(s, 0, 1).mutable_pretransform_classification_window(),
                 0x7ffffff0, 0, 42, 50);
       }},
      {"reaches outside wavelet level 1",
       [](RecognitionModelSpec* s) {
         SetRect(Input(s).mutable_classification_window(), 0, 8, 24, 32);
       }},
      {"reaches outside wavelet level 3",
       [](RecognitionModelSpec* s) {
         // The window ends at 8 + 26 = 34, well inside 42, and passes the finer levels. The
         // refusal comes at level 3, so the fit has to hold at each level and not just at full
         // resolution.
         SetRect(Input(s).mutable_classification_window(), 8, 8, 26, 32);
       }},
      {"lies outside every patch",
       [](RecognitionModelSpec* s) {
         // A negative width is refused with a text of its own, before it can turn into a count of
         // coefficients.
         SetRect(Input(s).mutable_classification_window(), 8, 8, -4, 32);
       }},
      {"no lighting region",
       [](RecognitionModelSpec* s) {
         SetRect(Input(s).mutable_correction_mask(), 2, 2, 2, 46);
       }},
      {"no lighting region",
       [](RecognitionModelSpec* s) {
         // For local mean correction the mask may cover the patch and no more. This one covers the
         // whole 42 x 50 window, one pixel beyond the patch on each side; (1, 1, 40, 48) is the
         // largest that fits.
         Input(s).set_correction_method(proto::LOCAL_MEAN_CORRECTION);
         SetRect(Input(s).mutable_correction_mask(), 0, 0, 42, 50);
       }},
      {"no lighting region",
       [](RecognitionModelSpec* s) {
         Input(s).set_correction_method(proto::LOCAL_MEAN_CORRECTION);
         SetRect(Input(s).mutable_correction_mask(), 5, 5, 0, 10);
       }},
      {"halves disagree",
       [](RecognitionModelSpec* s) { Half(s, 1).ordering_count = 1; }},
      {"halves disagree",
       [](RecognitionModelSpec* s) {
         // The vectors grow along with the count, so half 1 is consistent in itself and the
         // disagreement with half 0 is the sole broken rule.
         Half(s, 1).magnitude_count = 2;
         Half(s, 1).min_float_values = {0, 0};
         Half(s, 1).inverse_intervals = {1, 1};
       }},
      {"projection rows 0..1",
       [](RecognitionModelSpec* s) {
         // The projection has 2 columns, so 2 rows need 4 values. Resizing it to match keeps the
         // file well formed and leaves the row range as the only fault.
         Half(s).projection_rows = 2;
         Half(s).projection.resize(4);
       }},
      {"projection rows 0..12",
       [](RecognitionModelSpec* s) {
         // Again 13 rows times 2 columns gives 26 values, so the row count is what gets refused
         // and not a short array.
         Half(s, 1).projection_rows = 13;
         Half(s, 1).projection.resize(26);
       }},
      {"projection rows 1..3",
       [](RecognitionModelSpec* s) { Half(s).projection_first_row = 1; }},
      {"columns -1..0",
       [](RecognitionModelSpec* s) { Half(s).projection_first_column = -1; }},
      {"fewer than 2 indices",
       [](RecognitionModelSpec* s) { Half(s).feature_indices.pop_back(); }},
      {"fewer than 2 indices",
       [](RecognitionModelSpec* s) { Half(s, 1).scale_indices.pop_back(); }},
      {"fewer than 2 indices, means or deviations",
       [](RecognitionModelSpec* s) {
         // Means and deviations are looked at only when the record is normalised. Without this
         // flag the same short vector would load, as the table of accepted values shows.
         s->stages[0][0].is_normalized = 1;
         Half(s).means.pop_back();
       }},
      {"fewer than 2 indices, means or deviations",
       [](RecognitionModelSpec* s) {
         s->stages[0][0].is_normalized = 1;
         Half(s, 1).inverse_deviations.clear();
       }},
      {"magnitude_count 0",
       [](RecognitionModelSpec* s) {
         // Both halves change together; altering one alone would trip the rule that halves agree
         // and never reach the check for a zero count.
         Half(s, 0).magnitude_count = 0;
         Half(s, 1).magnitude_count = 0;
       }},
      {"ordering_count 1 and magnitude_count 2",
       [](RecognitionModelSpec* s) {
         // Counts and vectors of both halves stay consistent, so what remains is the rule that a
         // record may not have more magnitude codes than ordering codes.
         for (int h = 0; h < 2; ++h) {
           Half(s, h).ordering_count = 1;
           Half(s, h).magnitude_count = 2;
           Half(s, h).min_float_values = {0, 0};
           Half(s, h).inverse_intervals = {1, 1};
         }
       }},
      {"ordering_count 4",
       [](RecognitionModelSpec* s) {
         Half(s, 0).ordering_count = 4;
         Half(s, 1).ordering_count = 4;
       }},
      {"fewer than 1 min_float_values",
       [](RecognitionModelSpec* s) { Half(s).min_float_values.clear(); }},
      {"fewer than 1 min_float_values or inverse_intervals",
       [](RecognitionModelSpec* s) { Half(s, 1).inverse_intervals.clear(); }},
      {"feature index 768 outside the vector of 768",
       [](RecognitionModelSpec* s) { Half(s).feature_indices[1] = 768; }},
      {"feature index -1",
       [](RecognitionModelSpec* s) { Half(s, 1).feature_indices[0] = -1; }},
      // Half 1 is gathered from block 1's window: 3*16 + 3*4 + 4*1 = 64.
      {"half 1: feature index 64 outside the vector of 64",
       [](RecognitionModelSpec* s) {
         // Shrinks the window of block 1 only. Index 64 stays legal for half 0, whose block still
         // yields 768 values (3 * 192 + 3 * 48 + 4 * 12), so the message has to name half 1.
         // Checking both halves against block 0 would miss this.
         SetRect(Input(s, 0, 1).mutable_classification_window(), 8, 8, 8, 8);
         Half(s, 0).feature_indices[0] = 64;
         Half(s, 1).feature_indices[0] = 64;
       }},
      {"scale index 24",
       [](RecognitionModelSpec* s) { Half(s).scale_indices[0] = 24; }},
      {"scale index -3",
       [](RecognitionModelSpec* s) { Half(s, 1).scale_indices[1] = -3; }},
      // Ordering count 2: categorical tests at depths 0..3 only.
      {"tree of 6 nodes",
       [](RecognitionModelSpec* s) {
         // Five nested categorical nodes test depths 0 to 4. Two ordering codes from each of the
         // two templates cover four depths, so the fifth test would have no code to read.
         SetTree(s, OrdinalSpec(0, 0, {OrdinalSpec(1, 0, {OrdinalSpec(2, 0, {
                        OrdinalSpec(3, 0, {OrdinalSpec(4, 0, {
                            LeafSpec(5, 1)})})})})}));
       }},
      // A threshold before any match.
      {"tree of 3 nodes",
       [](RecognitionModelSpec* s) {
         // Each of a record's thresholds follows a match, so a threshold at the root has no
         // magnitude code belonging to it.
         SetTree(s, MagnitudeSpec(0, 5, LeafSpec(0, 1), LeafSpec(0, 2)));
       }},
      // Magnitude count 1: thresholds after 1 or 2 matches only.
      {"tree of 6 nodes",
       [](RecognitionModelSpec* s) {
         // The threshold comes after three matches. One magnitude code from each template serves
         // the first and second match, which leaves none for the third.
         SetTree(s, OrdinalSpec(0, 0, {OrdinalSpec(1, 0, {OrdinalSpec(2, 0, {
                        MagnitudeSpec(0, 9, LeafSpec(0, 1),
                                      LeafSpec(0, 2))})})}));
       }},
      // Children beyond the node array.
      {"tree of 1 nodes",
       [](RecognitionModelSpec* s) {
         // The root announces one child, and dropping the last node removes that child while the
         // root's count still refers to it.
         SetTree(s, OrdinalSpec(0, 0, {LeafSpec(1, 1)}));
         s->stages[0][0].tree.pop_back();
       }},
  };
  return kMutations;
}

// Each entry starts from a fresh valid spec, so mutations do not add up. The last three checks
// make sure that a refused file leaves an empty model behind and not one filled up to the point of
// the fault.
TEST(RecognitionModelLoadTest, EveryBrokenRuleIsRefusedWithOneLine) {
  for (const Mutation& mutation : Mutations()) {
    SCOPED_TRACE(mutation.fault);
    RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(1, 1);
    mutation.apply(&spec);
    const Loaded loaded = LoadSpec(spec);
    EXPECT_EQ(loaded.status, kReadError);
    // Fatal, since lines[0] is read next. It also requires that Load stops at the first fault and
    // does not report a second one.
    ASSERT_EQ(loaded.lines.size(), 1u);
    EXPECT_EQ(loaded.lines[0].priority, 6);
    EXPECT_THAT(loaded.lines[0].text, MatchesRegex("recognition_model.cc:[0-9]+\\] .*"));
    EXPECT_THAT(loaded.lines[0].text, HasSubstr(mutation.fault));
    EXPECT_TRUE(loaded.model.reader.is_null());
    EXPECT_EQ(loaded.model.name, "");
    EXPECT_EQ(loaded.model.stage_features.size(), 0u);
  }
}

// Values that look odd but that nothing downstream trips over.
TEST(RecognitionModelLoadTest, UnusualButSafeValuesLoad) {
  const std::vector<Mutation> accepted = {
      {"a negative weight alone",
       [](RecognitionModelSpec* s) {
         // The rule concerns the sum of the weights, not the sign of each. One slightly negative
         // weight among three leaves all three sums positive.
         Landmark(s, 2).set_scaling_weight(-0.1f);
         Landmark(s, 1).set_orientation_weight(-0.2f);
         Landmark(s, 0).set_centering_weight(-0.5f);
       }},
      {"local mean over the whole patch",
       [](RecognitionModelSpec* s) {
         Input(s).set_correction_method(proto::LOCAL_MEAN_CORRECTION);
         SetRect(Input(s).mutable_correction_mask(), 1, 1, 40, 48);
       }},
      {"means ignored without normalisation",
       [](RecognitionModelSpec* s) {
         Half(s).means.clear();
         Half(s).inverse_deviations.clear();
       }},
      {"largest indices",
       [](RecognitionModelSpec* s) {
         // These are the last valid values: 767 in a vector of 768, and 23 where 24 is refused.
         Half(s).feature_indices = {767, 0};
         Half(s).scale_indices = {23, 0};
       }},
      {"patch of 1024 x 1",
       [](RecognitionModelSpec* s) {
         // The window of 1026 x 3 gives a patch of 1024 x 1, which reaches the upper limit in one
         // direction and the lower limit in the other.
         SetRect(Input(s).mutable_pretransform_classification_window(), 0, 0,
                 1026, 3);
         // An empty classification window yields no features, so half 0 can have no indices and no
         // projection columns. Half 1 reads block 1 and stays as it was.
         SetRect(Input(s).mutable_classification_window(), 0, 0, 0, 0);
         SetRect(Input(s).mutable_correction_mask(), 0, 0, 5, 3);
         Half(s).feature_indices = {};
         Half(s).scale_indices = {};
         Half(s).projection_columns = 0;
         Half(s).projection = {};
       }},
      {"thresholds after one and two matches",
       [](RecognitionModelSpec* s) {
         // Matching code 1 leads to the threshold 9; its upper branch matches code 2 and leads to
         // the threshold 3. These are the two places where a record with magnitude count 1 may
         // have thresholds.
         SetTree(s, OrdinalSpec(0, 0, {MagnitudeSpec(
                        1, 9, LeafSpec(0, 1),
                        OrdinalSpec(0, 0, {MagnitudeSpec(
                                               2, 3, LeafSpec(0, 1),
                                               LeafSpec(0, 2))}))}));
       }},
  };
  for (const Mutation& mutation : accepted) {
    SCOPED_TRACE(mutation.fault);
    RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(1, 1);
    mutation.apply(&spec);
    const Loaded loaded = LoadSpec(spec);
    EXPECT_EQ(loaded.status, kNoError);
    EXPECT_TRUE(loaded.lines.empty());
  }
}

// ---------------------------------------------------------------------------
// Yaw sectors

RecognitionModel ModelOfCategories(int32_t first, int32_t second) {
  // Fills in nothing but the two yaw categories and bypasses Load, so the tests can also pass
  // categories outside 0 to 4.
  RecognitionModel model;
  model.preprocessing_inputs[0].yaw = first;
  model.preprocessing_inputs[1].yaw = second;
  return model;
}

// Bit 0 of the mask stands for the first block and bit 1 for the second, so 3 means both. Edges
// are inclusive: a yaw of 12 with tolerance 0 lies in categories 2 and 3 alike. Category 1 begins
// at -24, so a tolerance of 5.99 admits -29.99 and not -30.
TEST(YawSectorMaskTest, SectorsWidenedByTheTolerance) {
  struct Case {
    int32_t first, second;
    float yaw, tolerance;
    uint32_t mask;
  };
  const Case cases[] = {
      {2, 3, 12.0f, 0.0f, 3},    {2, 3, 13.0f, 2.0f, 3},
      {2, 3, -5.0f, 2.0f, 1},    {2, 3, 40.0f, 2.0f, 0},
      {0, 1, -29.0f, 5.99f, 3},  {1, 1, -29.99f, 5.99f, 3},
      {1, 1, -30.0f, 5.99f, 0},  {4, 0, 36.0f, 0.0f, 1},
      {4, 0, -36.0f, 0.0f, 2},   {3, 2, -12.0f, 0.0f, 2},
      {2, 4, 24.5f, 0.5f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " " << c.second << " "
                                      << c.yaw << " " << c.tolerance);
    EXPECT_EQ(recognition::YawSectorMask(ModelOfCategories(c.first, c.second),
                                         c.yaw, c.tolerance),
              c.mask);
  }
}

TEST(YawSectorMaskDeathTest, CategoryOutsideZeroToFourIsFatal) {
  // The fatal check ends the process, so EXPECT_EXIT runs the call in a child process and matches
  // its exit code and its error output.
  EXPECT_EXIT(recognition::YawSectorMask(ModelOfCategories(2, 5), 0.0f, 1.0f),
              ::testing::ExitedWithCode(1),
              "recognition_types.cc:[0-9]+\\] : y is 5");
  EXPECT_EXIT(recognition::YawSectorMask(ModelOfCategories(-1, 2), 0.0f, 1.0f),
              ::testing::ExitedWithCode(1), ": y is -1");
}

// ---------------------------------------------------------------------------
// Templates the model takes

// Two stages: records (2, 1) and (2, 1), then (3, 2).
RecognitionModelSpec TwoStageSpec() {
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(2, 2);
  // Stage 1 is cut to a single record with different counts, so the stages need 4 and 3 ordering
  // bytes and 2 and 2 magnitude bytes. A mix-up of the stages would then show in the ordering
  // lengths.
  spec.stages[1].resize(1);
  spec.stages[1][0] = testing::ValidFeatureSpec(3, 2, 3, 2);
  return spec;
}

// Acceptance depends on the number of precodes and their exact lengths; the code values play no
// part, so all bytes are 1. Longer codes are refused as well as shorter ones.
TEST(AcceptsTemplateTest, OnePrecodePerStageOfTheRecordsLengths) {
  const RecognitionModel model = MustLoad(TwoStageSpec());
  struct Case {
    const char* name;
    std::vector<size_t> ordering, magnitude;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", {4, 3}, {2, 2}, true},
      {"one stage missing", {4}, {2}, false},
      {"one stage too many", {4, 3, 1}, {2, 2, 1}, false},
      {"short ordering", {4, 2}, {2, 2}, false},
      {"long magnitude", {4, 3}, {3, 2}, false},
      {"no precodes", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> ordering, magnitude;
    for (size_t n : c.ordering) ordering.emplace_back(n, 1);
    for (size_t n : c.magnitude) magnitude.emplace_back(n, 1);
    magnitude.resize(ordering.size());
    EXPECT_EQ(model.AcceptsTemplate(TemplateWithCodes(ordering, magnitude)),
              c.accepted);
  }
  const RecognitionModel empty =
      MustLoad(testing::ValidRecognitionModelSpec(0, 0));
  // A model without stages takes a template without precodes, and one extra precode is enough for
  // a refusal.
  EXPECT_TRUE(empty.AcceptsTemplate(RecognitionTemplate()));
  EXPECT_FALSE(empty.AcceptsTemplate(TemplateWithCodes({{1}}, {{1}})));
}

SharedArray<RecognitionTemplate> List(
    const std::vector<RecognitionTemplate>& templates) {
  SharedArray<RecognitionTemplate> list(templates.size());
  for (size_t i = 0; i < templates.size(); ++i) list[i] = templates[i];
  return list;
}

TEST(CompareBlockDeathTest, TemplateTheModelDoesNotTakeIsFatal) {
  const RecognitionModel model = MustLoad(TwoStageSpec());
  const RecognitionTemplate good =
      TemplateWithCodes({{1, 1, 1, 1}, {1, 1, 1}}, {{0, 0}, {0, 0}});
  // Holds a precode for stage 0 only. Placing it in either list in turn shows that rows and
  // columns are both checked, and the expected text tells which list failed.
  const RecognitionTemplate bad = TemplateWithCodes({{1, 1, 1, 1}}, {{0, 0}});
  Matrix<float> block(Rect{0, 0, 1, 1});
  EXPECT_EXIT(model.CompareBlock(List({good}), List({bad}), 0, 1, &block),
              ::testing::ExitedWithCode(1),
              "Check failed: AcceptsTemplate\\(second\\[c\\]\\)");
  EXPECT_EXIT(model.CompareBlock(List({bad}), List({good}), 0, 1, &block),
              ::testing::ExitedWithCode(1),
              "Check failed: AcceptsTemplate\\(first\\[r\\]\\)");
}

// ---------------------------------------------------------------------------
// Scoring on tiny models worked out by hand

// A one-stage model of the given records, weight 1, threshold 0,
// calibration cell * 1 - 0, minimum confidence -7.
RecognitionModelSpec TinySpec(const std::vector<RecognitionFeatureSpec>& records) {
  // Starts with no records and then takes the given ones, so the score comes from these alone. The
  // unusual minimum of -7 makes a pruned pair easy to tell from a computed score.
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(1, 0);
  spec.stages[0] = records;
  spec.meta_data.set_minimum_confidence(-7.0f);
  return spec;
}

// Wraps a tree in an otherwise valid record. The value a walk ends on becomes value * leaf_scale +
// leaf_offset, so the default scale of 1 and offset of 0 let a test read the tree's value directly
// from the score.
RecognitionFeatureSpec Record(const TreeSpec& tree, int32_t ordering_count = 1,
                              int32_t magnitude_count = 1,
                              float leaf_scale = 1.0f,
                              float leaf_offset = 0.0f,
                              uint32_t ordering_offset = 0) {
  RecognitionFeatureSpec f =
      testing::ValidFeatureSpec(3, 2, ordering_count, magnitude_count);
  f.tree = testing::LayOutIntegerTree(tree);
  f.leaf_scale = leaf_scale;
  f.leaf_offset = leaf_offset;
  f.halves[0].ordering_offset = ordering_offset;
  // Half 1's offset is never used by the comparison.
  f.halves[1].ordering_offset = 0x77;
  return f;
}

// Scores one pair in a 1 x 1 block with the upper triangle option off; with it on, cell (0, 0)
// would lie on the diagonal and be set to 0.
float ScorePair(const RecognitionModel& model, const RecognitionTemplate& a,
                const RecognitionTemplate& b, uint8_t prune) {
  Matrix<float> block(Rect{0, 0, 1, 1});
  model.CompareBlock(List({a}), List({b}), 0, prune, &block);
  return block(0, 0);
}

RecognitionTemplate Codes(std::vector<uint8_t> ordering,
                          std::vector<uint8_t> magnitude) {
  return TemplateWithCodes({ordering}, {magnitude});
}

TEST(CompareBlockTest, LeafValueIsOneFusedMultiplyAdd) {
  const float scale = 0.1f;
  const float offset = -0.7f;
  const float fused = std::fmaf(7.0f, scale, offset);
  // Storing the product in a volatile forces it to be rounded to float before the addition.
  // Otherwise the compiler might contract both steps into a fused operation and the comparison
  // would lose its meaning.
  volatile float product = 7.0f * scale;
  // Confirms that these inputs do round differently with one step and with two. If they agreed,
  // the test could not tell a fused evaluation from a separate one.
  ASSERT_NE(fused, product + offset);
  const RecognitionModel model =
      MustLoad(TinySpec({Record(LeafSpec(0, 7), 1, 1, scale, offset)}));
  EXPECT_TRUE(SameBits(fused, ScorePair(model, Codes({1}, {0}),
                                        Codes({1}, {0}), 0)));
}

TEST(CompareBlockTest, WalksOfTinyTrees) {
  struct Case {
    const char* name;
    RecognitionFeatureSpec record;
    RecognitionTemplate first, second;
    float value;
  };
  // Root: the first template's code 2 or 3; depth 1: the second's code
  // raised by the offset; thresholds after one match test the first
  // template's magnitude, after two the second's.
  const TreeSpec categorical =
      OrdinalSpec(0, 9, {LeafSpec(3, 30), LeafSpec(4, 40)});
  // The arguments of a threshold node are the code that leads to it, the threshold, the branch
  // below it and the branch at or above it. Code 2 arrives here, 99 goes to 11 and 100 goes to 22.
  const TreeSpec threshold = OrdinalSpec(
      0, 0, {MagnitudeSpec(2, 100, LeafSpec(0, 11), LeafSpec(0, 22))});
  // With the offset 0x1ff only the low byte 255 counts. A second code of 5 becomes 260 mod 256 = 4
  // and gives 40, while 1 becomes 256 mod 256 = 0 and gives 50. A first code of 3 would become 2
  // and match if it were raised; it is not, so the root's own value 1 stands.
  const TreeSpec raised = OrdinalSpec(
      0, 1, {OrdinalSpec(2, 2, {LeafSpec(4, 40), LeafSpec(0, 50)})});
  // Code 1 has to match in both templates before the threshold 60 is tested. The cases give the
  // first template a magnitude that would choose the other branch, so reading the wrong template
  // changes the result.
  const TreeSpec second_magnitude = OrdinalSpec(
      0, 0, {OrdinalSpec(1, 0, {MagnitudeSpec(1, 60, LeafSpec(0, 12),
                                                LeafSpec(0, 13))})});
  const std::vector<Case> cases = {
      {"children miss: the node's own byte 1", Record(categorical),
       Codes({5}, {0}), Codes({3}, {0}), 9.0f},
      {"first matching child", Record(categorical), Codes({4}, {0}),
       Codes({3}, {0}), 40.0f},
      {"threshold at equality: offset + 1", Record(threshold),
       Codes({2}, {100}), Codes({1}, {0}), 22.0f},
      {"threshold just below: offset", Record(threshold), Codes({2}, {99}),
       Codes({1}, {255}), 11.0f},
      {"offset 0x1ff adds 255 modulo 256 to the second's code",
       Record(raised, 1, 1, 1.0f, 0.0f, 0x1ff), Codes({2}, {0}),
       Codes({5}, {0}), 40.0f},
      {"the raised code wraps to 0", Record(raised, 1, 1, 1.0f, 0.0f, 0x1ff),
       Codes({2}, {0}), Codes({1}, {0}), 50.0f},
      {"the first template's code is not raised",
       Record(raised, 1, 1, 1.0f, 0.0f, 0x1ff), Codes({3}, {0}),
       Codes({5}, {0}), 1.0f},
      {"after two matches the second's magnitude",
       Record(second_magnitude), Codes({1}, {0}), Codes({1}, {60}), 13.0f},
      {"after two matches not the first's magnitude",
       Record(second_magnitude), Codes({1}, {200}), Codes({1}, {59}), 12.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognitionModel model = MustLoad(TinySpec({c.record}));
    EXPECT_EQ(ScorePair(model, c.first, c.second, 0), c.value);
    // The running value starts at 0 and the threshold is 0. A pair is dropped only when it is
    // below the bound, so pruning leaves these scores unchanged.
    EXPECT_EQ(ScorePair(model, c.first, c.second, 1), c.value);
    // Blocks large enough to be served by specialised trees, packed or not.
    for (const Rect& rect : {Rect{0, 0, 100, 30}, Rect{0, 0, 100, 2}}) {
      Matrix<float> block(rect);
      // All rows hold the same first template and all columns the same second one, so every cell
      // must equal the value of the single pair whichever strategy the block size selects.
      model.CompareBlock(List(std::vector<RecognitionTemplate>(30, c.first)),
                         List(std::vector<RecognitionTemplate>(100, c.second)),
                         0, 0, &block);
      for (int32_t r = 0; r < rect.height; ++r) {
        for (int32_t col = 0; col < rect.width; ++col) {
          ASSERT_EQ(block(r, col), c.value) << r << ", " << col;
        }
      }
    }
  }
}

TEST(CompareBlockTest, SecondRecordReadsItsCodesAtTheStageOffsets) {
  // Record 0 takes ordering bytes 0..1 and magnitude byte 0; record 1 tests
  // ordering byte 2 and, after its match, magnitude byte 1.
  const RecognitionModel model = MustLoad(TinySpec(
      {Record(LeafSpec(0, 1), 2, 1),
       Record(OrdinalSpec(0, 0, {MagnitudeSpec(7, 50, LeafSpec(0, 30),
                                               LeafSpec(0, 31))}),
              1, 1)}));
  // Byte 2 holds 7 and magnitude byte 1 holds 60, which is at least 50, so record 1 gives 31 and
  // the sum is 1 + 31 = 32.
  EXPECT_EQ(ScorePair(model, Codes({1, 1, 7}, {0, 60}), Codes({1, 1, 1}, {0, 0}),
                      0),
            32.0f);
  // The matching values now sit in the bytes that belong to record 0. Record 1 sees code 1, misses
  // and adds 0, so the sum stays at 1.
  EXPECT_EQ(ScorePair(model, Codes({7, 7, 1}, {60, 0}), Codes({1, 1, 1}, {0, 0}),
                      0),
            1.0f);
}

TEST(CompareBlockTest, PruningAndCalibration) {
  const RecognitionFeatureSpec five = Record(LeafSpec(0, 5));
  const RecognitionTemplate a = Codes({1, 1}, {0, 0});
  RecognitionModelSpec spec = TinySpec({five, five});
  spec.meta_data.set_confidence_scale_factor(2.0f);
  spec.meta_data.set_confidence_offset(1.0f);

  // T[0] above 0 prunes every pair at the first record.
  spec.meta_data.mutable_stages(0)->set_heuristic_threshold(0.5f);
  RecognitionModel model = MustLoad(spec);
  // The bound is tested before a record is evaluated: the running value 0 is below 0.5, although
  // the first record would have raised it to 5. The result is the minimum itself and not -7 * 2 -
  // 1 = -15, so calibration skips pruned cells.
  EXPECT_EQ(ScorePair(model, a, a, 1), -7.0f);
  // Without prune nothing is pruned, whatever the thresholds.
  EXPECT_EQ(ScorePair(model, a, a, 0), 10.0f * 2.0f - 1.0f);

  // A running value of X + 0.5 or X - 0.5 counts as pruned: neither
  // weighted nor calibrated with prune, weighted not at all without.
  for (float near_x : {kX + 0.5f, kX - 0.5f}) {
    SCOPED_TRACE(near_x);
    RecognitionModelSpec near =
        TinySpec({Record(LeafSpec(0, 0), 1, 1, 1.0f, near_x)});
    // The bound lies far below X, so it cannot be what drops the pair; only the closeness of the
    // running value to X can. The weight of 2 would double the value if it were applied.
    near.meta_data.mutable_stages(0)->set_heuristic_threshold(-1e30f);
    near.meta_data.mutable_stages(0)->set_heuristic_weight(2.0f);
    model = MustLoad(near);
    const RecognitionTemplate b = Codes({1}, {0});
    EXPECT_EQ(ScorePair(model, b, b, 1), -7.0f);
    EXPECT_EQ(ScorePair(model, b, b, 0), near_x);
  }
}

// Stage 1 starts from the bound T[0] * W[0], not T[0] or T[1]; live cells
// are weighted after each stage; a pair can drop out in the middle of a
// stage.
TEST(CompareBlockTest, WeightsAndTheNextStagesBound) {
  // Stage 0: value 10 for every pair. Stage 1: the first template's code
  // picks -35 or -45, then 1 more.
  const TreeSpec pick = OrdinalSpec(
      0, 0, {LeafSpec(1, 15), LeafSpec(2, 5)});
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(2, 0);
  spec.stages[0] = {Record(LeafSpec(0, 10))};
  spec.stages[1] = {Record(pick, 1, 1, 1.0f, -50.0f),
                    Record(LeafSpec(0, 1))};
  spec.meta_data.set_minimum_confidence(-7.0f);
  // A stage 1 bound of T[0] alone would be -10 and would drop the first pair at -15. The product
  // -10 * 2 = -20 keeps it, so its score of -42 tells the two apart.
  spec.meta_data.mutable_stages(0)->set_heuristic_threshold(-10.0f);
  spec.meta_data.mutable_stages(0)->set_heuristic_weight(2.0f);
  // Far above any running value here. If stage 1 used its own threshold as the bound, both pairs
  // would be pruned before its first record.
  spec.meta_data.mutable_stages(1)->set_heuristic_threshold(1000.0f);
  spec.meta_data.mutable_stages(1)->set_heuristic_weight(3.0f);
  const RecognitionModel model = MustLoad(spec);
  auto codes = [](uint8_t first) {
    return TemplateWithCodes({{first}, {first, 1}}, {{0}, {0, 0}});
  };
  // 10 * 2 = 20 > bound -20; 20 - 35 = -15 stays above -20; (-15 + 1) * 3.
  EXPECT_EQ(ScorePair(model, codes(1), codes(1), 1), -42.0f);
  // 20 - 45 = -25 falls below -20 before record 1.
  EXPECT_EQ(ScorePair(model, codes(2), codes(1), 1), -7.0f);
  // Without pruning the pair runs through all records: 20 - 45 + 1 = -24, times the weight 3,
  // gives -72.
  EXPECT_EQ(ScorePair(model, codes(2), codes(1), 0), (20.0f - 45 + 1) * 3);
}

TEST(CompareBlockTest, ModelWithoutStagesGivesMinusTheOffset) {
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(0, 0);
  spec.meta_data.set_confidence_offset(0.25f);
  const RecognitionModel model = MustLoad(spec);
  const SharedArray<RecognitionTemplate> list =
      List({RecognitionTemplate(), RecognitionTemplate()});
  // Nothing is ever added, so the cell above the diagonal is 0 minus the offset 0.25. Cells on or
  // below the diagonal are not calibrated and stay at positive zero, which SameBits tells apart
  // from negative zero.
  for (uint8_t prune : {0, 1}) {
    Matrix<float> block(Rect{0, 0, 2, 2});
    model.CompareBlock(list, list, 1, prune, &block);
    EXPECT_TRUE(SameBits(0.0f, block(0, 0)));
    EXPECT_TRUE(SameBits(-0.25f, block(0, 1)));
    EXPECT_TRUE(SameBits(0.0f, block(1, 0)));
    EXPECT_TRUE(SameBits(0.0f, block(1, 1)));
  }
}

TEST(CompareBlockTest, UpperTriangleScoresOnlyCellsAboveTheDiagonal) {
  RecognitionModelSpec spec = TinySpec({Record(LeafSpec(0, 4))});
  // The weight of -1 would turn an unscored 0 into -0.0. Comparing bits therefore shows that cells
  // on and below the diagonal are not weighted.
  spec.meta_data.mutable_stages(0)->set_heuristic_weight(-1.0f);
  const RecognitionModel model = MustLoad(spec);
  const RecognitionTemplate a = Codes({1}, {0});
  const SharedArray<RecognitionTemplate> list = List({a, a, a, a});
  // The block starts at row 1, column 1, and its cells are addressed by these absolute indices,
  // which also select the templates. The diagonal is where the template indices agree, not where
  // the offsets within the block do.
  Matrix<float> block(Rect{1, 1, 3, 3});
  for (int32_t r = 1; r <= 3; ++r) {
    // NaN as the starting content exposes any cell that CompareBlock leaves unwritten, including
    // those it does not score.
    for (int32_t c = 1; c <= 3; ++c) block(r, c) = NAN;
  }
  model.CompareBlock(list, list, 1, 0, &block);
  for (int32_t r = 1; r <= 3; ++r) {
    for (int32_t c = 1; c <= 3; ++c) {
      SCOPED_TRACE(::testing::Message() << r << ", " << c);
      EXPECT_TRUE(SameBits(c > r ? -4.0f : 0.0f, block(r, c)));
    }
  }
}

// ---------------------------------------------------------------------------
// Strategies against direct evaluation on a seeded random model

class RandomModelTest : public ::testing::Test {
 protected:
  // Fixed seeds give the same model and templates on each run. The 40 first and 110 second
  // templates limit the blocks below: no rectangle may reach past row 40 or column 110.
  void SetUp() override {
    testing::RandomModelShape shape;
    shape.stages = 3;
    shape.records = 6;
    shape.tree_nodes = 30;
    spec_ = testing::RandomRecognitionModelSpec(2024, shape);
    model_ = MustLoad(spec_);
    std::vector<RecognitionTemplate> first, second;
    for (uint32_t i = 0; i < 40; ++i) {
      first.push_back(testing::RandomTemplate(spec_, 1000 + i));
    }
    for (uint32_t i = 0; i < 110; ++i) {
      second.push_back(testing::RandomTemplate(spec_, 5000 + i));
    }
    first_ = List(first);
    second_ = List(second);
  }

  // Runs the same block either through the direct reference path or through CompareBlock, which
  // picks its own strategy. Both start from a new matrix over the same rectangle, so the results
  // can be compared as a whole.
  Matrix<float> Score(const Rect& rect, uint8_t upper, uint8_t prune,
                      bool direct) const {
    Matrix<float> block(rect);
    if (direct) {
      model_.CompareBlockDirect(first_, second_, upper, prune, &block);
    } else {
      model_.CompareBlock(first_, second_, upper, prune, &block);
    }
    return block;
  }

  RecognitionModelSpec spec_;
  RecognitionModel model_;
  SharedArray<RecognitionTemplate> first_;
  SharedArray<RecognitionTemplate> second_;
};

TEST_F(RandomModelTest, EveryStrategyGivesTheBitsOfDirectEvaluation) {
  // 29 / 30 rows and 99 / 100 columns, at the origin and shifted.
  const Rect blocks[] = {{0, 0, 99, 29},  {0, 0, 100, 29}, {0, 0, 99, 30},
                         {0, 0, 100, 30}, {5, 3, 100, 35}, {1, 2, 3, 4},
                         {0, 0, 1, 1},    {2, 0, 105, 40}};
  int pruned = 0;
  int live = 0;
  for (const Rect& rect : blocks) {
    for (uint8_t upper : {0, 1}) {
      for (uint8_t prune : {0, 1}) {
        SCOPED_TRACE(::testing::Message()
                     << rect.width << "x" << rect.height << " at " << rect.x
                     << "," << rect.y << " upper " << int(upper) << " prune "
                     << int(prune));
        const Matrix<float> direct = Score(rect, upper, prune, true);
        // Compares bits and not values within a tolerance, so a strategy that adds records in
        // another order or rounds in between would fail.
        EXPECT_TRUE(SameBits(direct, Score(rect, upper, prune, false)));
        for (int32_t r = rect.y; r < rect.y + rect.height; ++r) {
          for (int32_t c = rect.x; c < rect.x + rect.width; ++c) {
            // A pruned cell is recognised by holding the minimum confidence exactly. The counts
            // are taken from the direct result, which does not depend on the strategy under test.
            if (prune && direct(r, c) == model_.minimum_confidence) ++pruned;
            if (prune && direct(r, c) != model_.minimum_confidence) ++live;
          }
        }
      }
    }
  }
  // The thresholds prune some pairs and keep others.
  EXPECT_GT(pruned, 100);
  EXPECT_GT(live, 100);
}

// A pair's score may not depend on the block it is computed in. The two blocks lie on either side
// of the sizes where the strategy changes and share 29 x 99 cells.
TEST_F(RandomModelTest, SharedCellsAgreeAcrossTheSwitchPoints) {
  const Matrix<float> small = Score({0, 0, 99, 29}, 0, 1, false);
  const Matrix<float> large = Score({0, 0, 100, 30}, 0, 1, false);
  for (int32_t r = 0; r < 29; ++r) {
    for (int32_t c = 0; c < 99; ++c) {
      ASSERT_TRUE(SameBits(small(r, c), large(r, c))) << r << ", " << c;
    }
  }
}

// A large block that prunes almost everything during stage 0 goes back to
// direct evaluation for the later stages, with the same bits.
TEST_F(RandomModelTest, FewLiveCellsGiveTheSameBits) {
  const Rect rect{0, 0, 100, 30};
  int live = 0;
  // Searches for a shift that leaves fewer than 100 of the 3000 cells alive. Small steps are
  // needed because a coarse one could jump from many live cells straight to none, which the check
  // after the loop refuses.
  for (float shift = 0.25f; shift < 20.0f; shift += 0.25f) {
    for (uint64_t f = 0; f < model_.stage_features[0].size(); ++f) {
      // Counts from the spec's offset and not from the current one, so shifts do not accumulate.
      // All records of stage 0 are lowered, so a pair drops by up to six times the shift.
      model_.stage_features[0][f].leaf_offset = spec_.stages[0][f].leaf_offset - shift;
    }
    const Matrix<float> direct = Score(rect, 0, 1, true);
    live = 0;
    for (int32_t r = 0; r < 30; ++r) {
      for (int32_t c = 0; c < 100; ++c) {
        if (direct(r, c) != model_.minimum_confidence) ++live;
      }
    }
    if (live < 100) {
      EXPECT_TRUE(SameBits(direct, Score(rect, 0, 1, false)));
      break;
    }
  }
  // Makes sure the loop ended because it found a suitable shift. If it had run out of shifts, the
  // comparison of bits inside it would never have taken place.
  EXPECT_GT(live, 0);
  EXPECT_LT(live, 100);
}

// Checks the equivalence on which the fast path rests. Fixing the first template's codes reduces
// the record's tree to one that asks only about the second template, and walking that tree has to
// give the same float as the pairwise walk.
TEST_F(RandomModelTest, SpecialisedWalksEqualPairwiseWalks) {
  IntegerTree specialised;
  int compared = 0;
  for (uint64_t s = 0; s < model_.stage_features.size(); ++s) {
    for (uint64_t f = 0; f < model_.stage_features[s].size(); ++f) {
      const RecognitionFeature& record = model_.stage_features[s][f];
      const FeatureCodeLayout& layout = model_.feature_layouts[s][f];
      // The offset acts modulo 256, so its low byte is enough. It belongs to half 0 but is added
      // to the second template's codes.
      const uint8_t delta = record.halves[0].ordering_offset & 0xff;
      for (int32_t r = 0; r < 10; ++r) {
        const IntegerTreePrecode& p = first_[r].precodes[s];
        const uint8_t* po = p.ordering.data() + layout.ordering_start;
        const uint8_t* pm = p.magnitude.data() + layout.magnitude_start;
        // Magnitude codes come before ordering codes in this call; both are plain byte pointers,
        // so swapping them would compile. The tree object is reused from row to row and is
        // expected to hold nothing from the row before.
        SpecializePairwiseTree(&specialised, record.tree, pm, po);
        // The path count stored at load time is an upper bound on the specialised size, because a
        // shared node may be copied once for each path that leads to it.
        EXPECT_LE(specialised.size(), layout.tree_paths);
        for (int32_t c = 0; c < 50; ++c) {
          const IntegerTreePrecode& q = second_[c].precodes[s];
          const uint8_t* qo = q.ordering.data() + layout.ordering_start;
          const uint8_t* qm = q.magnitude.data() + layout.magnitude_start;
          uint8_t raised[16];
          for (int32_t i = 0; i < layout.ordering_count; ++i) {
            // The specialised tree keeps its labels unraised, so the offset is applied to the
            // codes before the walk. The cast wraps the sum modulo 256.
            raised[i] = static_cast<uint8_t>(qo[i] + delta);
          }
          const float walked =
              std::fmaf(specialised.Walk(raised, qm), record.leaf_scale,
                        record.leaf_offset);
          ASSERT_TRUE(SameBits(EvaluatePairwise(record, po, pm, qo, qm),
                               walked))
              << "stage " << s << " record " << f << " pair " << r << ", "
              << c;
          ++compared;
        }
      }
    }
  }
  // Guards against loops that ran less than intended: 3 stages, 6 records, 10 rows and 50 columns
  // make 9000 comparisons.
  EXPECT_EQ(compared, 3 * 6 * 10 * 50);
}

TEST_F(RandomModelTest, FourThreadsGiveTheOneThreadBits) {
  const Rect rect{0, 0, 110, 40};
  const Matrix<float> alone = Score(rect, 0, 1, false);
  // Four threads score the whole block each, and four more a quarter of
  // its rows each in one shared matrix.
  std::vector<Matrix<float>> own;
  // All matrices exist before the first thread starts. Growing this vector later would move
  // elements that running threads refer to.
  for (int t = 0; t < 4; ++t) own.emplace_back(rect);
  Matrix<float> shared(rect);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread index is captured by value because the loop changes it while threads run. The
    // matrices are captured by reference and have to outlive the joins below.
    threads.emplace_back([this, t, &own] {
      model_.CompareBlock(first_, second_, 0, 1, &own[t]);
    });
    threads.emplace_back([this, t, &shared] {
      Matrix<float> quarter;
      // The views cover rows 0-9, 10-19, 20-29 and 30-39, so no two threads write the same cell.
      // With 10 rows a view may also get a different strategy from the 40-row block, and the bits
      // still have to agree.
      quarter.RegionView(shared, Rect{0, 10 * t, 110, 10});
      model_.CompareBlock(first_, second_, 0, 1, &quarter);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(SameBits(alone, own[t])) << t;
  EXPECT_TRUE(SameBits(alone, shared));
}

// ---------------------------------------------------------------------------
// Trees too large to specialise

// A categorical node at depth 1 with 63 children, each of which leads to
// one shared node with 63 leaves: 129 nodes but 4097 root-to-node paths.
// Specialised for a first template with codes (1, 1) it copies the shared
// node under every child, and the last copies' children lie more than 2047
// nodes away.
RecognitionFeatureSpec SharedFanRecord() {
  // A node's last argument is the distance from itself to its first child. The middle nodes at 2
  // to 64 therefore use 65 - (2 + k), which always lands on node 65. The path count is 1 + 1 + 63
  // + 63 + 63 * 63 = 4097.
  std::vector<IntegerTreeNode> n;
  n.push_back(IntegerTreeNode::Ordinal(0, 0, 1, 1));
  n.push_back(IntegerTreeNode::Ordinal(1, 0, 63, 1));
  for (uint32_t k = 0; k < 63; ++k) {
    n.push_back(IntegerTreeNode::Ordinal(k + 1, 0, 1, 65 - (2 + k)));
  }
  n.push_back(IntegerTreeNode::Ordinal(1, 0, 63, 1));
  for (uint32_t k = 0; k < 63; ++k) {
    n.push_back(IntegerTreeNode::Leaf(k + 1, k + 1));
  }
  // The one-leaf tree given here only completes the record and is replaced by the node array. The
  // ordering count of 2 allows the four depths that the array tests.
  RecognitionFeatureSpec record = Record(LeafSpec(0, 0), 2, 1);
  record.tree = n;
  return record;
}

TEST(LargeTreeTest, RecordsWithTooManyPathsAreEvaluatedDirectly) {
  const RecognitionModel model = MustLoad(TinySpec({SharedFanRecord()}));
  // States the condition that makes this test meaningful: without more paths than the limit, the
  // record could be specialised like any other.
  EXPECT_GT(model.feature_layouts[0][0].tree_paths,
            RecognitionModel::kMaxSpecializedNodes);
  std::vector<RecognitionTemplate> list;
  // The generator's sequence for a given seed is fixed by the C++ standard, and taking remainders
  // instead of using a distribution keeps the codes the same on every library.
  std::mt19937 random(3);
  for (int i = 0; i < 120; ++i) {
    // The first code is 1 or 2, so some rows pass the root and others stop there with its value 0.
    // The second code spans the 63 leaf labels.
    list.push_back(Codes({static_cast<uint8_t>(1 + random() % 2),
                          static_cast<uint8_t>(1 + random() % 63)},
                         {static_cast<uint8_t>(random())}));
  }
  const SharedArray<RecognitionTemplate> templates = List(list);
  for (const Rect& rect : {Rect{0, 0, 100, 30}, Rect{0, 0, 100, 5}}) {
    Matrix<float> chosen(rect);
    Matrix<float> direct(rect);
    model.CompareBlock(templates, templates, 0, 0, &chosen);
    model.CompareBlockDirect(templates, templates, 0, 0, &direct);
    EXPECT_TRUE(SameBits(direct, chosen));
  }
}

TEST(LargeTreeDeathTest, SpecialisingBeyondTheOffsetLimitIsFatal) {
  const RecognitionModel model = MustLoad(TinySpec({SharedFanRecord()}));
  // Code 1 in both places follows the path through the root and through each middle node, which is
  // what copies the shared node 63 times. The call goes straight to the tree function, past the
  // path limit that keeps such records out of it.
  const uint8_t ordering[2] = {1, 1};
  const uint8_t magnitude[1] = {0};
  IntegerTree out;
  EXPECT_EXIT(SpecializePairwiseTree(&out, model.stage_features[0][0].tree,
                                     magnitude, ordering),
              ::testing::ExitedWithCode(1),
              "integer_tree_node.cc:[0-9]+\\] Check failed: "
              "input<.*kOffsetLimit [0-9]+<2048");
}

// A node is counted once for each way to reach it from the root, the root included. A lone leaf
// gives 1, and a root with a threshold node and its two leaves gives 4.
TEST(CountTreePathsTest, CountsEveryRootToNodePath) {
  struct Case {
    TreeSpec tree;
    uint32_t paths;
  };
  const Case cases[] = {
      {LeafSpec(0, 1), 1},
      {OrdinalSpec(0, 0, {LeafSpec(1, 1), LeafSpec(2, 2)}), 3},
      {OrdinalSpec(0, 0, {MagnitudeSpec(1, 5, LeafSpec(0, 1),
                                        LeafSpec(0, 2))}),
       4},
  };
  for (const Case& c : cases) {
    const std::vector<IntegerTreeNode> nodes = testing::LayOutIntegerTree(c.tree);
    EXPECT_EQ(CountTreePaths(IntegerTree(nodes.data(), nodes.size()), 100),
              c.paths);
  }
  // Two parents sharing one child: both paths count.
  std::vector<IntegerTreeNode> shared = {
      IntegerTreeNode::Ordinal(0, 0, 2, 1),
      IntegerTreeNode::Ordinal(1, 0, 1, 2),
      IntegerTreeNode::Ordinal(2, 0, 1, 1),
      IntegerTreeNode::Leaf(1, 4),
  };
  // The root, its two children and the shared leaf reached twice make 1 + 2 + 2 = 5 from four
  // nodes.
  EXPECT_EQ(CountTreePaths(IntegerTree(shared.data(), shared.size()), 100), 5u);
  // The second argument caps the count: with a limit of 4 the same tree reports 4, so a result
  // equal to the limit means at least that many paths.
  EXPECT_EQ(CountTreePaths(IntegerTree(shared.data(), shared.size()), 4), 4u);
}

}  // namespace
}  // namespace velmorra
