// Registers a window between two frames of up to 64 x 64 (sides 0
// included) with the tracker's settings, through both Register forms. A
// success must leave a window of at least one pixel inside the current
// frame and finite outputs; a failure the failure outputs. A loop shows as
// a timeout, an over-read under AddressSanitizer.
//
// Input: testing/registration_pattern_writer.h (RegistrationFuzzInput).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/visual_tracker/fourier_mellin_registration.h"
#include "testing/registration_pattern_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::Matrix<float> previous, current;
  velmorra::Rect window;
  if (!velmorra::testing::ParseRegistrationFuzzInput(data, size, &previous,
                                                     &current, &window)) {
    return 0;
  }
  velmorra::FourierMellinRegistration registration(0, 64, true, 0.5f, 0.25f);
  velmorra::Rect moved = window;
  float score = 0.0f, scale = 0.0f, angle = 0.0f;
  velmorra::FourierMellinRegistration::Shift shift;
  const bool registered =
      registration.Register(previous, current, true, true, true, &moved,
                            &score, &scale, &angle, &shift);
  if (!std::isfinite(score) || !std::isfinite(scale) ||
      !std::isfinite(angle)) {
    abort();
  }
  if (registered) {
    if (moved.x < 0 || moved.y < 0 || moved.width < 1 || moved.height < 1 ||
        moved.x + moved.width > current.width() ||
        moved.y + moved.height > current.height() || score < -1.0f ||
        score > 1.0f) {
      abort();
    }
  } else if (score != 0.0f || scale != 1.0f || shift.x != 0 || shift.y != 0) {
    abort();
  }
  velmorra::Rect short_window;
  float short_score = 0.0f;
  if (registration.Register(previous, current, window, &short_window,
                            &short_score) != registered ||
      (registered && (short_window != moved || short_score != score))) {
    abort();
  }
  return 0;
}
