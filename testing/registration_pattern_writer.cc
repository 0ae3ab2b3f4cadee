/*
 * Makes synthetic grey frames and packs two of them with a window into a byte string that can be
 * read back. TexturedFrame sums sine waves derived from a seed, so frames of one seed and size
 * differ just by the motion applied. RegistrationFuzzInput and ParseRegistrationFuzzInput must
 * agree on the layout: four side bytes, four little-endian 16-bit window numbers, then the pixels
 * of both frames, row after row.
 */
#include "testing/registration_pattern_writer.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace velmorra {
namespace testing {

namespace {

constexpr int kWaves = 48;

struct Wave {
  double kx, ky, phase, amplitude;
};

// `waves` must have room for kWaves entries. Wavelengths lie between 3 and 32 pixels, amplitudes
// between 10 and 20. The braces evaluate left to right, which fixes the order of the draws.
void MakeWaves(uint32_t seed, Wave* waves) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < kWaves; ++i) {
    const double direction = unit(random) * 2.0 * M_PI;
    const double wavelength = 3.0 + 29.0 * unit(random);
    const double k = 2.0 * M_PI / wavelength;
    waves[i] = {k * std::cos(direction), k * std::sin(direction),
                unit(random) * 2.0 * M_PI, 10.0 + 10.0 * unit(random)};
  }
}

// Clamps instead of wrapping: 40000 is stored as 32767. A value of -2 becomes the bytes FE FF.
void PutInt16(int32_t value, std::string* out) {
  const int16_t v = static_cast<int16_t>(
      std::max(std::min(value, int32_t{32767}), int32_t{-32768}));
  const uint16_t bits = static_cast<uint16_t>(v);
  out->push_back(static_cast<char>(bits & 0xff));
  out->push_back(static_cast<char>(bits >> 8));
}

void PutPixels(const Matrix<float>& m, std::string* out) {
  for (int32_t r = 0; r < m.height(); ++r) {
    for (int32_t c = 0; c < m.width(); ++c) {
      const double v = std::floor(static_cast<double>(m(r, c)) + 0.5);
      out->push_back(static_cast<char>(
          static_cast<uint8_t>(std::max(std::min(v, 255.0), 0.0))));
    }
  }
}

}  // namespace

// Works backwards from each pixel, undoing the shift, then the scale, then the rotation, so no
// pixel is left unfilled. With dx 3, dy -2, scale 1 and no rotation, pixel (35, 30) reads the
// texture at (32, 32). The scale must not be zero.
Matrix<float> TexturedFrame(int32_t width, int32_t height, uint32_t seed,
                            const PatternMotion& motion) {
  Wave waves[kWaves];
  MakeWaves(seed, waves);
  const double a = motion.degrees * M_PI / 180.0;
  const double cos_a = std::cos(a);
  const double sin_a = std::sin(a);
  Matrix<float> frame(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      // The point of the unmoved texture that lands on (c, r).
      const double ux = (c - motion.dx - motion.cx) / motion.scale;
      const double uy = (r - motion.dy - motion.cy) / motion.scale;
      const double x = motion.cx + cos_a * ux + sin_a * uy;
      const double y = motion.cy - sin_a * ux + cos_a * uy;
      double value = 128.0;
      for (const Wave& w : waves) {
        value += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
      }
      frame(r, c) = static_cast<float>(std::max(std::min(value, 255.0), 0.0));
    }
  }
  return frame;
}

Matrix<float> ConstantFrame(int32_t width, int32_t height, float value) {
  Matrix<float> frame(Rect{0, 0, width, height});
  std::fill(frame.data(), frame.data() + frame.capacity(), value);
  return frame;
}

std::string RegistrationFuzzInput(const Matrix<float>& previous,
                                  const Matrix<float>& current,
                                  const Rect& window) {
  std::string out;
  for (const int32_t side : {previous.width(), previous.height(),
                             current.width(), current.height()}) {
    out.push_back(static_cast<char>(side));
  }
  PutInt16(window.x, &out);
  PutInt16(window.y, &out);
  PutInt16(window.width, &out);
  PutInt16(window.height, &out);
  PutPixels(previous, &out);
  PutPixels(current, &out);
  return out;
}

// Fails only below 12 bytes, leaving the outputs untouched. Otherwise sides are reduced to 0..64,
// so a byte of 200 gives 5, and the window is passed on unchecked.
bool ParseRegistrationFuzzInput(const uint8_t* data, size_t size,
                                Matrix<float>* previous, Matrix<float>* current,
                                Rect* window) {
  constexpr size_t kHeader = 12;
  if (size < kHeader) return false;
  const auto int16_at = [data](size_t at) {
    // The step through int16_t restores the sign, so FE FF reads as -2 and not 65534.
    return static_cast<int32_t>(static_cast<int16_t>(
        static_cast<uint16_t>(data[at] | (data[at + 1] << 8))));
  };
  *previous = Matrix<float>(Rect{0, 0, data[0] % 65, data[1] % 65});
  *current = Matrix<float>(Rect{0, 0, data[2] % 65, data[3] % 65});
  *window = Rect{int16_at(4), int16_at(6), int16_at(8), int16_at(10)};
  size_t position = kHeader;
  for (Matrix<float>* frame : {previous, current}) {
    for (uint64_t k = 0; k < frame->capacity(); ++k) {
      // Input that ends early leaves the remaining pixels at 0, and surplus bytes are ignored.
      frame->data()[k] = position < size ? data[position++] : 0.0f;
    }
  }
  return true;
}

}  // namespace testing
}  // namespace velmorra
