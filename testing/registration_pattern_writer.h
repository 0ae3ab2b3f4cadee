// Synthetic frames for the window registration's tests, fuzz seeds and
// benchmarks: a smooth random texture (a sum of 48 sinusoids of random
// direction and wavelength between 3 and 32 pixels, grey levels about 128),
// evaluated exactly at any point, so that a frame moved by a known shift,
// scale or rotation about a known centre is made without resampling.
#ifndef TESTING_REGISTRATION_PATTERN_WRITER_H_
#define TESTING_REGISTRATION_PATTERN_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/types/matrix.h"

namespace velmorra {
namespace testing {

// Content moved from the previous frame to the current one: scaled by
// `scale` and turned by `degrees` about (cx, cy), then shifted by (dx, dy).
// A positive angle turns x towards y (clockwise on screen, y pointing down).
struct PatternMotion {
  float scale = 1.0f;
  float degrees = 0.0f;
  float dx = 0.0f;
  float dy = 0.0f;
  float cx = 0.0f;
  float cy = 0.0f;
};

// The texture of `seed` over a width x height frame, moved by `motion`.
Matrix<float> TexturedFrame(int32_t width, int32_t height, uint32_t seed,
                            const PatternMotion& motion = PatternMotion());

// A frame of one grey level.
Matrix<float> ConstantFrame(int32_t width, int32_t height, float value);

// The registration fuzz target's input: the two frames' sides as one byte
// each (previous width, height, current width, height), the window as four
// little-endian int16 (x, y, width, height), then the previous frame's
// pixels and the current frame's, one byte each (levels rounded, clamped).
std::string RegistrationFuzzInput(const Matrix<float>& previous,
                                  const Matrix<float>& current,
                                  const Rect& window);

// The frames and window of a fuzz input: sides taken modulo 65, pixels past
// the end of the input 0. False when the input is shorter than its header.
bool ParseRegistrationFuzzInput(const uint8_t* data, size_t size,
                                Matrix<float>* previous, Matrix<float>* current,
                                Rect* window);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_REGISTRATION_PATTERN_WRITER_H_
