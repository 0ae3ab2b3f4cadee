// The seed corpus of fuzz/registration_fuzz.cc: the synthetic moved
// textures of the registration's tests, quantised to grey bytes, plus the
// empty and featureless frames. The test checks the committed files are
// exactly these inputs and that each decodes to the frames it was made from
// (testing/fuzz_corpus.h).
#include <string>
#include <vector>

#include "core/visual_tracker/fourier_mellin_registration.h"
#include "gtest/gtest.h"
#include "testing/fuzz_corpus.h"
#include "testing/registration_pattern_writer.h"

namespace velmorra {
namespace testing {
namespace {

// One input of the corpus; `registers` is the result expected from Register on the decoded frames.
struct Seed {
  std::string name;
  Matrix<float> previous, current;
  Rect window;
  bool registers;
};

// Scaling and rotation turn about (32, 32), the centre of the 64 x 64 frames that Seeds makes.
PatternMotion Motion(float scale, float degrees, float dx, float dy) {
  PatternMotion motion;
  motion.scale = scale;
  motion.degrees = degrees;
  motion.dx = dx;
  motion.dy = dy;
  motion.cx = 32.0f;
  motion.cy = 32.0f;
  return motion;
}

// The position in this list decides the file name, seed_0 to seed_8, so a new entry belongs at the
// end; inserting one earlier renames those after it. Frame sides must not exceed 64, since the
// parser takes them modulo 65.
std::vector<Seed> Seeds() {
  const Rect centre{16, 16, 32, 32};
  const Matrix<float> texture = TexturedFrame(64, 64, 11);
  return {
      {"identical", texture, texture, centre, true},
      {"shift", texture, TexturedFrame(64, 64, 11, Motion(1, 0, 3, -2)),
       centre, true},
      {"scale", texture, TexturedFrame(64, 64, 11, Motion(1.2f, 0, 0, 0)),
       centre, true},
      {"rotation", texture, TexturedFrame(64, 64, 11, Motion(1, 5.625f, 0, 0)),
       centre, true},
      {"odd window", texture, TexturedFrame(64, 64, 11, Motion(1, 0, 1, 1)),
       Rect{5, 7, 10, 30}, true},
      {"window past the edge", texture, texture, Rect{50, 40, 40, 40}, true},
      {"black", ConstantFrame(64, 64, 0.0f), ConstantFrame(64, 64, 0.0f),
       centre, true},
      {"empty previous", ConstantFrame(0, 0, 0.0f), texture, centre, false},
      {"no rows", texture, ConstantFrame(64, 0, 0.0f), centre, false},
  };
}

TEST(RegistrationCorpus, SeedsAreCommittedAndDecodeToTheirFrames) {
  int index = 0;
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    const std::string bytes =
        RegistrationFuzzInput(seed.previous, seed.current, seed.window);
    ExpectCommittedSeed("registration_fuzz",
                        "seed_" + std::to_string(index++), bytes);
    Matrix<float> previous, current;
    Rect window;
    ASSERT_TRUE(ParseRegistrationFuzzInput(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
        &previous, &current, &window));
    EXPECT_EQ(previous.rect(), seed.previous.rect());
    EXPECT_EQ(current.rect(), seed.current.rect());
    EXPECT_EQ(window, seed.window);
    for (int32_t r = 0; r < previous.height(); ++r) {
      for (int32_t c = 0; c < previous.width(); ++c) {
        // Rounding to a grey byte moves a value by at most 0.5, for example 100.3 to 100, and
        // TexturedFrame has already clamped its values to 0..255.
        ASSERT_NEAR(previous(r, c), seed.previous(r, c), 0.5f);
      }
    }
    FourierMellinRegistration registration(0, 64, true, 0.5f, 0.25f);
    Rect moved;
    float score = 0.0f;
    // Runs on the decoded frames rather than the originals, so the expectation holds for what the
    // committed bytes yield. The featureless black pair is expected to register, while the two
    // seeds with an empty frame are expected to be refused.
    EXPECT_EQ(registration.Register(previous, current, window, &moved, &score),
              seed.registers);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
