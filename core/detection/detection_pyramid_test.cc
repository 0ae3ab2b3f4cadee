#include "core/detection/detection_pyramid.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "testing/matrix_testing.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SameBits;

// One enabled model of window 24 x 32 with smoothing filters and a
// critically sampled three-level transform, normalized by method 1.
struct OneModelList {
  OneModelList() {
    model.window_width = 24;
    model.window_height = 32;
    model.initial_low_pass_filter = 2;
    model.downsampling_low_pass_filter = 3;
    model.wavelet_filter = 0;
    model.union_wavelet_sampling = 1;
    model.union_normalized_wavelet_sampling = 1;
    model.union_normalization_method = 1;
    model.union_num_wavelet_levels = 3;
    SharedArray<DetectionModel*> pointers(1);
    pointers[0] = &model;
    list = DetectionModelList(8, pointers, nullptr, nullptr);
  }
  DetectionModel model;
  DetectionModelList list;
};

PyramidSearchRange RestrictedRange(const Rect& region, int32_t min_level,
                                   int32_t max_level) {
  PyramidSearchRange range(min_level, 4);
  range.set_max_level(max_level);
  range.set_region(region);
  return range;
}

SharedPtr<Image> RandomImage(int32_t width, int32_t height, uint32_t seed) {
  return Image::CreateGrayFromMatrix(
      RandomMatrix(Rect{0, 0, width, height}, seed, 0.0f, 255.0f));
}

Rect Intersection(const Rect& a, const Rect& b) {
  const int32_t x0 = std::max(a.x, b.x);
  const int32_t y0 = std::max(a.y, b.y);
  const int32_t x1 = std::min(a.x + a.width, b.x + b.width);
  const int32_t y1 = std::min(a.y + a.height, b.y + b.height);
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0 ||
      x1 <= x0 || y1 <= y0) {
    return Rect{0, 0, -1, -1};
  }
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// Every element of the stored level image against the expected values
// inside the image rectangle, the rest by clamping row and column apart.
void ExpectLevelIs(const Matrix<float>& expected_inside,
                   const Matrix<float>& level, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(level.empty());
  const Rect inside = Intersection(level.rect(), expected_inside.rect());
  ASSERT_FALSE(inside.width <= 0 || inside.height <= 0);
  for (int32_t r = level.row_first(); r <= level.row_last(); ++r) {
    const int32_t rr = std::min(std::max(r, inside.y), inside.y + inside.height - 1);
    for (int32_t c = level.col_first(); c <= level.col_last(); ++c) {
      const int32_t cc =
          std::min(std::max(c, inside.x), inside.x + inside.width - 1);
      ASSERT_TRUE(SameBits(expected_inside(rr, cc), level(r, c)))
          << "row " << r << " column " << c;
    }
  }
}

TEST(ImagePyramidTest, SourceLevelsOfFourLevelsPerOctaveFromLevelSix) {
  const struct {
    int32_t level;
    int32_t source;
  } kCases[] = {{0, 0},  {1, 0},  {2, 0},  {3, 0}, {4, 0},  {5, 4},
                {6, 4},  {7, 4},  {8, 4},  {9, 8}, {10, 6}, {11, 7},
                {12, 8}, {-1, 0}, {-4, 0}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ImagePyramid::SourceLevel(c.level, 4, 6), c.source)
        << "level " << c.level;
  }
  // From a minimum at or below 0 every level past the first octave halves
  // the one an octave finer.
  for (int32_t level = 4; level < 16; ++level) {
    EXPECT_EQ(ImagePyramid::SourceLevel(level, 4, -2), level - 4);
  }
}

// Each level is the landed operator applied to its source level's image
// rectangle, surrounded by replicated border values; its rectangles are the
// source's moved by that operator and grown by the window margin.
TEST(ImagePyramidTest, EveryLevelIsItsOperatorOnItsSource) {
  OneModelList models;
  const SharedPtr<Image> image = RandomImage(56, 44, 7);
  const FirFilter5 reference_filter;
  for (int32_t k = -2; k <= 2; ++k) {
    reference_filter.tap_origin()[k] = kLowPassKernels[2][k + 2];
  }
  const LowPassFilterPair pair(proto::kVariance1_00, proto::kVariance0_25);
  const WindowSize window{24, 32};
  const struct {
    int32_t min_level;
    int32_t max_level;
  } kRanges[] = {{6, 12}, {-4, 9}, {-3, 5}};
  for (const auto& levels : kRanges) {
    SCOPED_TRACE(::testing::Message() << "levels " << levels.min_level
                                      << ".." << levels.max_level);
    ImagePyramid pyramid(&models.list);
    pyramid.Setup(image, RestrictedRange(image->Rect(), levels.min_level,
                                         levels.max_level));
    const int32_t lo = std::min(levels.min_level, 0);
    ASSERT_EQ(pyramid.levels().first, lo);
    ASSERT_EQ(pyramid.levels().last, levels.max_level);
    for (int32_t level = lo; level <= levels.max_level; ++level) {
      SCOPED_TRACE(::testing::Message() << "level " << level);
      const Matrix<float> view = pyramid.EnsureLevel(level);
      EXPECT_EQ(view.rect(), pyramid.search_rect(level));
      Matrix<float> expected;
      Rect search;
      if (level == 0) {
        const Matrix<float> plane = image->GetFloatPlanes(Image::GRAY)[0];
        expected.Allocate(plane.rect());
        reference_filter.Apply(plane, &expected);
        search = GrowBySearchMargin(image->Rect(), window);
      } else {
        const int32_t s = ImagePyramid::SourceLevel(level, 4, levels.min_level);
        const Matrix<float> source = pyramid.LevelView(s);
        const Rect source_search =
            ShrinkBySearchMargin(pyramid.search_rect(s), window);
        if (level - s == 4) {
          expected.Allocate(LowPassFilterPair::DownsampledRect(source.rect()));
          pair.downsampling_filter()->FilterAndDownsample(source, &expected);
          search = GrowBySearchMargin(
              LowPassFilterPair::DownsampledRect(source_search), window);
        } else {
          const float f =
              std::pow(2.0f, static_cast<float>(s - level) / 4.0f);
          search = GrowBySearchMargin(scale_rect(source_search, f), window);
          Rect rect = scale_rect(source.rect(), f);
          if (level < 0) rect = Intersection(rect, search);
          expected.Allocate(rect);
          if (level == -4) {
            upsample_2x_bilinear(source, &expected);
          } else {
            pair.Scale(source, &expected, f);
          }
        }
      }
      EXPECT_EQ(pyramid.image_rect(level), expected.rect());
      EXPECT_EQ(pyramid.search_rect(level), search);
      ExpectLevelIs(expected, pyramid.level_image(level), "level image");
    }
  }
}

// With the identity taps of an empty list, an octave up holds the even
// samples of level 0, which is the image itself.
TEST(ImagePyramidTest, IdentityTapsHalveToTheEvenSamples) {
  const DetectionModelList empty;
  const SharedPtr<Image> image = RandomImage(30, 20, 3);
  const Matrix<float> plane = image->GetFloatPlanes(Image::GRAY)[0];
  ImagePyramid pyramid(&empty);
  pyramid.Setup(image, RestrictedRange(image->Rect(), 0, 8));
  EXPECT_TRUE(SameBits(plane, pyramid.LevelView(0)));
  for (int32_t level : {4, 8}) {
    const int32_t step = level / 2;
    const Matrix<float> half = pyramid.LevelView(level);
    ASSERT_EQ(half.rect(), (Rect{0, 0, (30 + step - 1) / step,
                                 (20 + step - 1) / step}));
    for (int32_t r = half.row_first(); r <= half.row_last(); ++r) {
      for (int32_t c = half.col_first(); c <= half.col_last(); ++c) {
        ASSERT_TRUE(SameBits(plane(step * r, step * c), half(r, c)))
            << "level " << level << " row " << r << " column " << c;
      }
    }
  }
}

// The window margin: 13 before and 16 after beside half the largest
// window; an empty list has windows of -1 x -1, whose halves are 0.
TEST(ImagePyramidTest, SearchRectangleIsTheRegionGrownByTheWindowMargin) {
  const Rect region{0, 0, 120, 160};
  EXPECT_EQ(GrowBySearchMargin(region, WindowSize{-1, -1}),
            (Rect{-13, -13, 149, 189}));
  EXPECT_EQ(GrowBySearchMargin(region, WindowSize{24, 33}),
            (Rect{-25, -29, 173, 221}));
  EXPECT_EQ(ShrinkBySearchMargin(GrowBySearchMargin(region, {24, 33}),
                                 {24, 33}),
            region);

  const DetectionModelList empty;
  OneModelList models;
  const SharedPtr<Image> image = RandomImage(120, 160, 1);
  ImagePyramid plain(&empty);
  plain.Setup(image, RestrictedRange(image->Rect(), 0, 4));
  EXPECT_EQ(plain.EnsureLevel(0).rect(), (Rect{-13, -13, 149, 189}));
  ImagePyramid with_model(&models.list);
  with_model.Setup(image, RestrictedRange(image->Rect(), 0, 4));
  EXPECT_EQ(with_model.EnsureLevel(0).rect(), (Rect{-25, -29, 173, 221}));
  // A region equal to the image leaves level 0 uncropped.
  EXPECT_EQ(with_model.image_rect(0), image->Rect());
}

// A smaller region crops level 0 to the region plus the margin the
// coarsest searched level needs, in level-0 pixels.
TEST(ImagePyramidTest, RegionCropsLevelZeroWithTheCoarsestMargin) {
  const DetectionModelList empty;
  const SharedPtr<Image> image = RandomImage(120, 160, 5);
  const Matrix<float> plane = image->GetFloatPlanes(Image::GRAY)[0];
  ImagePyramid pyramid(&empty);
  // At level 4 the region is columns 15..34 and rows 20..44; grown by 13
  // and 16 that is 2..50 and 7..60, back at level 0 columns 4..100 and
  // rows 14..120.
  pyramid.Setup(image, RestrictedRange(Rect{30, 40, 40, 50}, 0, 4));
  const Matrix<float> level0 = pyramid.LevelView(0);
  EXPECT_EQ(level0.rect(), (Rect{4, 14, 97, 107}));
  Matrix<float> crop;
  crop.RegionView(plane, Rect{4, 14, 97, 107});
  EXPECT_TRUE(SameBits(Matrix<float>::Clone(crop), Matrix<float>::Clone(level0)));
  EXPECT_EQ(pyramid.EnsureLevel(0).rect(), (Rect{30 - 13, 40 - 13, 69, 79}));

  // A region past the image leaves nothing of it: the level holds 0.
  pyramid.Setup(image, RestrictedRange(Rect{500, 500, 10, 10}, 0, 0));
  const Matrix<float> outside = pyramid.EnsureLevel(0);
  EXPECT_TRUE(pyramid.LevelView(0).empty());
  for (int32_t r = outside.row_first(); r <= outside.row_last(); ++r) {
    for (int32_t c = outside.col_first(); c <= outside.col_last(); ++c) {
      ASSERT_EQ(outside(r, c), 0.0f);
    }
  }
}

// Enlargements: one octave up doubles level 0, the levels in between are
// scaled, and anything finer is clamped to one octave.
TEST(ImagePyramidTest, NegativeLevelsStopOneOctaveUp) {
  const DetectionModelList empty;
  const SharedPtr<Image> image = RandomImage(24, 18, 9);
  ImagePyramid pyramid(&empty);
  pyramid.Setup(image, RestrictedRange(image->Rect(), -9, 2));
  EXPECT_EQ(pyramid.levels().first, -4);
  EXPECT_EQ(pyramid.levels().last, 2);
  // Level -4 is twice level 0 (rows and columns 0 .. 2 (n - 1)).
  EXPECT_EQ(pyramid.LevelView(-4).rect(), (Rect{0, 0, 47, 35}));
  for (int32_t level = -3; level <= -1; ++level) {
    const float f = std::pow(2.0f, static_cast<float>(-level) / 4.0f);
    EXPECT_EQ(pyramid.LevelView(level).rect(),
              scale_rect(image->Rect(), f));
  }

  DetectionPyramid detection(&empty);
  PyramidSearchRange range = RestrictedRange(image->Rect(), -9, 1);
  detection.Setup(image, &range);
  EXPECT_EQ(detection.transform_levels().first, -4);
  EXPECT_EQ(detection.transform_levels().last, 1);
  EXPECT_FALSE(detection.image_pyramid().EnsureLevel(-4).empty());
}

// Frames of one size allocate nothing after the first; a wider range
// re-allocates the arrays for exactly that range.
TEST(ImagePyramidTest, SecondSetupKeepsStorage) {
  OneModelList models;
  const SharedPtr<Image> first = RandomImage(40, 30, 11);
  const SharedPtr<Image> second = RandomImage(40, 30, 12);
  DetectionPyramid pyramid(&models.list);
  PyramidSearchRange range = RestrictedRange(first->Rect(), 0, 6);
  pyramid.Setup(first, &range);
  std::vector<const float*> storage;
  for (int32_t level = 0; level <= 6; ++level) {
    pyramid.GetLevelTransform(level, true);
    storage.push_back(pyramid.image_pyramid().level_image(level).data());
  }
  const WaveletTransform* transform = &pyramid.GetLevelTransform(3, false);
  PyramidSearchRange inside = RestrictedRange(second->Rect(), 1, 5);
  pyramid.Setup(second, &inside);
  EXPECT_EQ(pyramid.image_pyramid().levels().first, 0);
  // The levels searched are the new range's, though the storage of 0..6
  // is kept.
  EXPECT_EQ(pyramid.transform_levels().first, 1);
  EXPECT_EQ(pyramid.transform_levels().last, 5);
  for (int32_t level = 0; level <= 5; ++level) {
    pyramid.GetLevelTransform(level, true);
    EXPECT_EQ(pyramid.image_pyramid().level_image(level).data(),
              storage[level])
        << "level " << level;
  }
  EXPECT_EQ(&pyramid.GetLevelTransform(3, false), transform);

  PyramidSearchRange wider = RestrictedRange(second->Rect(), -2, 8);
  pyramid.Setup(second, &wider);
  EXPECT_EQ(pyramid.image_pyramid().levels().first, -2);
  EXPECT_EQ(pyramid.image_pyramid().levels().last, 8);
  EXPECT_EQ(pyramid.transform_levels().first, -2);
  EXPECT_EQ(pyramid.transform_levels().last, 8);
  EXPECT_NE(pyramid.image_pyramid().level_image(0).data(), storage[0]);
}

// Both transforms of a level are Compute on the level's search view with
// the list's settings.
TEST(DetectionPyramidTest, TransformsAreComputeOnTheLevelView) {
  OneModelList models;
  const SharedPtr<Image> image = RandomImage(64, 48, 21);
  DetectionPyramid pyramid(&models.list);
  PyramidSearchRange range = RestrictedRange(image->Rect(), 0, 5);
  pyramid.Setup(image, &range);
  for (int32_t level : {5, 2, 0}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const WaveletTransform& plain = pyramid.GetLevelTransform(level, false);
    const WaveletTransform& normalized = pyramid.GetLevelTransform(level, true);
    WaveletTransform expected;
    expected.Compute(pyramid.image_pyramid().EnsureLevel(level), 0, 1, 3);
    NormalizedWaveletTransform expected_normalized;
    expected_normalized.Compute(expected, 1, 1);
    ASSERT_EQ(plain.num_levels(), 3);
    for (int l = 0; l < 3; ++l) {
      for (int b = 0; b < 4; ++b) {
        EXPECT_TRUE(SameBits(expected.subband(l, b), plain.subband(l, b)));
        EXPECT_TRUE(SameBits(expected_normalized.subband(l, b),
                             normalized.subband(l, b)));
      }
    }
  }
}

void ExpectEmpty(const WaveletTransform& transform) {
  for (int l = 0; l < WaveletTransform::kMaxLevels; ++l) {
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(transform.subband(l, b).data(), nullptr);
    }
  }
}

// Without enabled models or without image data nothing ends the process:
// levels hold 0 (no image) and the transforms stay empty (no model).
TEST(DetectionPyramidTest, NoModelsOrNoImageIsNotFatal) {
  const DetectionModelList empty;
  DetectionPyramid pyramid(&empty);
  PyramidSearchRange range = RestrictedRange(Rect{0, 0, 30, 20}, 0, 4);
  pyramid.Setup(SharedPtr<Image>(), &range);
  for (int32_t level = 0; level <= 4; ++level) {
    ExpectEmpty(pyramid.GetLevelTransform(level, true));
    ExpectEmpty(pyramid.GetLevelTransform(level, false));
    const Matrix<float> view = pyramid.image_pyramid().EnsureLevel(level);
    ASSERT_FALSE(view.empty());
    for (int32_t r = view.row_first(); r <= view.row_last(); ++r) {
      for (int32_t c = view.col_first(); c <= view.col_last(); ++c) {
        ASSERT_EQ(view(r, c), 0.0f);
      }
    }
  }

  OneModelList models;
  models.list.SetEnabled(0, false);
  DetectionPyramid disabled(&models.list);
  const SharedPtr<Image> image = RandomImage(30, 20, 2);
  PyramidSearchRange restricted = RestrictedRange(image->Rect(), 0, 2);
  disabled.Setup(image, &restricted);
  ExpectEmpty(disabled.GetLevelTransform(2, false));
  EXPECT_FALSE(disabled.image_pyramid().LevelView(2).empty());

  // An unrestricted range is restricted in place; without a window there
  // is nothing to search, and the image pyramid keeps level 0 only.
  PyramidSearchRange unrestricted(0, 4);
  disabled.Setup(image, &unrestricted);
  EXPECT_LT(unrestricted.max_level(), unrestricted.min_level());
  EXPECT_EQ(disabled.image_pyramid().levels().first, 0);
  EXPECT_EQ(disabled.image_pyramid().levels().last, 0);
}

TEST(DetectionPyramidDeathTest, LevelOutsideTheRangeIsFatal) {
  const DetectionModelList empty;
  DetectionPyramid pyramid(&empty);
  PyramidSearchRange range = RestrictedRange(Rect{0, 0, 30, 20}, 0, 2);
  pyramid.Setup(SharedPtr<Image>(), &range);
  EXPECT_EXIT(pyramid.GetLevelTransform(3, false),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(pyramid.image_pyramid().EnsureLevel(-1),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velmorra
