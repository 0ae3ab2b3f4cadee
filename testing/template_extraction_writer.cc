/*
 * Overwrites, in place, the extraction settings of each input in each stage with one fixed set of
 * windows, leaving only the lighting method to the caller. It adds no stages or inputs, so the
 * spec must already have them when this is called.
 */
#include "testing/template_extraction_writer.h"

namespace velmorra {
namespace testing {
namespace {

void SetRect(proto::Rect* rect, int x, int y, int w, int h) {
  rect->mutable_top_left()->set_x_int(x);
  rect->mutable_top_left()->set_y_int(y);
  rect->mutable_size()->set_width_int(w);
  rect->mutable_size()->set_height_int(h);
}

}  // namespace

void SetUnlockExtractionShape(RecognitionModelSpec* spec,
                              proto::LightingCorrectionMethod method) {
  for (auto& stage : *spec->meta_data.mutable_stages()) {
    for (auto& e : *stage.mutable_inputs()) {
      e.set_correction_method(method);
      e.set_filter_variance(proto::kVariance0_50);
      SetRect(e.mutable_pretransform_classification_window(), 0, 0, 68, 68);
      SetRect(e.mutable_classification_window(), 8, 8, 48, 48);
      SetRect(e.mutable_correction_mask(), 4, 4, 58, 58);
    }
  }
}

}  // namespace testing
}  // namespace velmorra
