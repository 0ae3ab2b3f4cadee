/*
 * Compares every runnable form of the quarter turns with the reference form, bit for bit, after
 * checking the reference itself against a turn written out by hand. Turned runs one kernel into a
 * buffer whose rows are longer than the turned image and prefilled with a marker. Comparing whole
 * buffers therefore also catches writes outside the image.
 */
#include "core/image_transformation/quarter_turn/quarter_turn_kernels.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

// Cells of every output row beyond the turned image, which no form may
// write.
constexpr int64_t kSpareColumns = 3;
// A converted byte lies in 0..255, so -1 cannot be mistaken for a written cell.
constexpr float kUntouched = -1.0f;

// Pairs a label for failure traces with a pointer to the member holding the kernel. Both members
// have the same function type, so one type serves both directions.
struct Turn {
  const char* name;
  decltype(QuarterTurnKernels::turn_clockwise) QuarterTurnKernels::*kernel;
};
const Turn kTurns[] = {
    {"counter-clockwise", &QuarterTurnKernels::turn_counter_clockwise},
    {"clockwise", &QuarterTurnKernels::turn_clockwise},
};

std::vector<float> Turned(const QuarterTurnKernels& kernels, const Turn& turn,
                          const std::vector<uint8_t>& bytes, int32_t width,
                          int32_t height) {
  // The turned image has `width` rows of `height` floats, so the stride grows from the source's
  // height.
  const int64_t stride = height + kSpareColumns;
  std::vector<float> out(static_cast<size_t>(width * stride), kUntouched);
  (kernels.*turn.kernel)(bytes.data(), width, height, out.data(), stride);
  return out;
}

std::vector<uint8_t> RandomBytes(int32_t width, int32_t height) {
  // Seeding from the size makes each image repeatable from run to run.
  std::mt19937 random(static_cast<uint32_t>(width * 1009 + height));
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
  return bytes;
}

TEST(QuarterTurnKernelsTest, ReferenceTurnsEachWay) {
  // 3 x 2 source:  1 2 3
  //                4 5 6
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  const QuarterTurnKernels& reference = QuarterTurnKernelsReference();
  const float u = kUntouched;
  // The stride is 2 + 3 = 5. Counter-clockwise, the first row is the last source column read
  // downwards, 3 then 6; clockwise, it is the first column read upwards, 4 then 1.
  EXPECT_EQ(Turned(reference, kTurns[0], bytes, 3, 2),
            (std::vector<float>{3, 6, u, u, u, 2, 5, u, u, u, 1, 4, u, u, u}));
  EXPECT_EQ(Turned(reference, kTurns[1], bytes, 3, 2),
            (std::vector<float>{4, 1, u, u, u, 5, 2, u, u, u, 6, 3, u, u, u}));
}

TEST(QuarterTurnKernelsTest, EveryFormGivesTheReferenceBits) {
  // Sides below, at and beyond the 4-cell blocks and the 64-cell tiles.
  const struct {
    // 200 x 3 has no four whole rows and 3 x 200 no sixteen whole columns, so the four-lane form
    // runs cell by cell there. 65 x 129 leaves one column and one row beyond its blocks.
    int32_t width;
    int32_t height;
  } kSizes[] = {{1, 1},    {1, 9},    {9, 1},    {2, 3},    {3, 5},
                {4, 4},    {5, 4},    {4, 7},    {7, 13},   {16, 16},
                {63, 65},  {64, 64},  {65, 129}, {130, 67}, {200, 3},
                {3, 200},  {257, 301}, {301, 257}, {640, 480}};
  const QuarterTurnKernels& reference = QuarterTurnKernelsReference();
  for (const auto& size : kSizes) {
    const std::vector<uint8_t> bytes = RandomBytes(size.width, size.height);
    for (const Turn& turn : kTurns) {
      const std::vector<float> expected =
          Turned(reference, turn, bytes, size.width, size.height);
      for (const QuarterTurnKernels* form : QuarterTurnKernelsRunnableHere()) {
        SCOPED_TRACE(std::string(form->name) + " " + turn.name + " " +
                     std::to_string(size.width) + " x " +
                     std::to_string(size.height));
        EXPECT_TRUE(testing::SameBits(
            expected, Turned(*form, turn, bytes, size.width, size.height)));
      }
    }
  }
}

TEST(QuarterTurnKernelsTest, ChooserPicksARunnableForm) {
  const std::vector<const QuarterTurnKernels*> forms =
      QuarterTurnKernelsRunnableHere();
  // Stops the test here on an empty list, since front() needs an element.
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.front(), &QuarterTurnKernelsReference());
  bool found = false;
  for (const QuarterTurnKernels* form : forms) {
    // Forms are compared by address, so the chooser has to return the very object that is in the
    // list.
    found = found || form == &QuarterTurnKernelsForThisCpu();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velmorra
