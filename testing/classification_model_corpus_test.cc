// The seed corpus of fuzz/classification_model_fuzz.cc is made here from
// the classification-model writer; the test checks that the committed files
// are exactly these (testing/fuzz_corpus.h) and that each seed loads.
#include <string>
#include <vector>

#include "core/classification/models/classification_model.h"
#include "gtest/gtest.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/fuzz_corpus.h"

namespace velmorra {
namespace testing {
namespace {

// The name is both the trace label and the stem of the committed file, so renaming a seed means
// renaming its file too.
struct Seed {
  const char* name;
  std::string bytes;
};

// The bytes follow from constants here and in the writers, so changing a stock value there also
// changes these seeds and the committed files stop matching.
std::vector<Seed> Seeds() {
  ClassificationModelDescription three_levels = ClassifierModel(
      "three levels",
      {OneLeafFeature(35, 9, 0.5f, -0.25f)});
  // Stage 0 exists because ClassifierMetaData adds one stage. The mask set next covers rows 10 to
  // 37 instead of 0 to 39.
  three_levels.meta_data.mutable_stages(0)->set_num_wavelet_levels(3);
  *three_levels.meta_data.mutable_stages(0)->mutable_correction_mask() =
      MessageRect(0, 10, 40, 28);
  three_levels.meta_data.set_use_linear_region_normalization(true);
  three_levels.meta_data.set_linear_region_min(-1.0f);
  three_levels.meta_data.set_linear_region_max(1.0f);
  // Read as slope * x + intercept, the two lines run from 0.3 to 0.7 and from 0.7 to 0.3 over -1
  // to 1, summing to 1.
  three_levels.meta_data.set_slope1(0.2f);
  three_levels.meta_data.set_intercept1(0.5f);
  three_levels.meta_data.set_slope2(-0.2f);
  three_levels.meta_data.set_intercept2(0.5f);
  ClassifierFeatureSpec anchored;
  anchored.anchor = PackLocation(0, 2, 1, 2);
  anchored.locations = GridLocations(20, 1);
  // One multiplier per location: the two counts of 20 must change together.
  anchored.multipliers.assign(20, 0.75f);
  anchored.tree = BalancedTreeSpec(3, 4, true);
  return {
      {"stock", StockClassifierFileBytes("stock")},
      {"three_levels", LayModelFile(three_levels).bytes},
      {"anchored",
       LayModelFile(ClassifierModel("anchored", {ClassifierFeature(anchored)}))
           .bytes},
  };
}

TEST(ClassificationModelCorpusTest, CommittedSeedsAreWriterModels) {
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    ExpectCommittedSeed("classification_model",
                        std::string(seed.name) + ".bin", seed.bytes);
    MemoryModelFileAccess access("models");
    // The path must use the same group and name as the Read call below.
    access.AddFile(access.ModelPath4("classification", "g", "n"), seed.bytes);
    ClassificationModel model;
    EXPECT_EQ(model.Read(access, "classification", "g", "n"), kNoError);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
