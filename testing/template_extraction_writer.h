// The extraction shape of the face-unlock recognition model, for tests and
// benchmarks of template extraction: every input of every stage gets a
// 68 x 68 pretransform window (the patch (1, 1, 66, 66)), the
// classification window 48 x 48 at (8, 8) (a feature vector of 2304
// values), the correction mask (4, 4, 58, 58), filter variance 0.5 and the
// given lighting method (4 or 5). No gtest (velmorra_writers).
#ifndef TESTING_TEMPLATE_EXTRACTION_WRITER_H_
#define TESTING_TEMPLATE_EXTRACTION_WRITER_H_

#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "testing/recognition_model_writer.h"

namespace velmorra {
namespace testing {

void SetUnlockExtractionShape(RecognitionModelSpec* spec,
                              proto::LightingCorrectionMethod method);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_TEMPLATE_EXTRACTION_WRITER_H_
