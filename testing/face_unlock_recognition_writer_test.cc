// The fixture's recognition model scores a pair of templates by their first
// ordering codes alone: 13 x 0.25 when they agree, 5 x 0.25 otherwise.
#include "testing/face_unlock_recognition_writer.h"

#include <cstdint>
#include <vector>

#include "core/recognition/models/recognition_model.h"
#include "gtest/gtest.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace {

using ::velmorra::testing::TemplateWithCodes;

RecognitionModel LoadFixtureModel() {
  testing::MemoryModelFileAccess files;
  testing::AddRecognitionModelFile(&files,
                                   testing::kFaceUnlockRecognitionModel,
                                   testing::FaceUnlockRecognitionModelBytes());
  RecognitionModel model;
  EXPECT_EQ(model.Load(files, "recognition",
                       testing::kFaceUnlockRecognitionModel),
            kNoError);
  return model;
}

// Two stages of two records, two ordering codes and one magnitude code
// each: 4 + 2 bytes per stage. `first` is the code the tree reads; the
// other bytes are `fill` and `magnitude`.
RecognitionTemplate Codes(uint8_t first, uint8_t fill, uint8_t magnitude) {
  return TemplateWithCodes({{first, fill, fill, fill}, {fill, fill, fill, fill}},
                           {{magnitude, magnitude}, {magnitude, magnitude}});
}

float Score(const RecognitionModel& model, const RecognitionTemplate& a,
            const RecognitionTemplate& b, uint8_t prune) {
  SharedArray<RecognitionTemplate> first(1);
  SharedArray<RecognitionTemplate> second(1);
  first[0] = a;
  second[0] = b;
  Matrix<float> block(Rect{0, 0, 1, 1});
  model.CompareBlock(first, second, 0, prune, &block);
  return block(0, 0);
}

TEST(FaceUnlockRecognitionModelTest, ScoresAgreementOfTheFirstCodes) {
  const RecognitionModel model = LoadFixtureModel();
  ASSERT_TRUE(model.AcceptsTemplate(Codes(7, 1, 0)));
  const float a = 13 * 0.25f;
  const float b = 5 * 0.25f;
  // Every code a record of three projection rows gives.
  const std::vector<uint8_t> codes = {1, 2, 3, 7, 8, 9};
  for (const uint8_t x : codes) {
    for (const uint8_t y : codes) {
      SCOPED_TRACE(::testing::Message() << int{x} << " " << int{y});
      for (const uint8_t prune : {uint8_t{0}, uint8_t{1}}) {
        // The remaining codes differ between the two templates and do not
        // count.
        EXPECT_EQ(Score(model, Codes(x, 1, 0), Codes(y, 9, 255), prune),
                  x == y ? a : b);
        EXPECT_EQ(Score(model, Codes(y, 8, 17), Codes(x, 3, 4), prune),
                  x == y ? a : b);
      }
    }
  }
}

}  // namespace
}  // namespace velmorra
