/*
 * Tests the path from a face in a frame to its recognition templates: options and landmark
 * selection first, then the crop, then the templates, and last the single steps of a stage. Models
 * are built in memory from a spec, held by ModelSets and lent to a TemplateExtractor as a set.
 * Expected values come from hand-worked numbers or from calling the lower-level alignment, filter,
 * lighting and wavelet routines directly, so most comparisons are exact. Face and Frame supply the
 * synthetic input, and their geometry is what the crop and scale numbers below rest on.
 */
#include "core/recognition/template_extractor.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.pb.h"
#include "core/image_transformation/lighting_correction/lighting_correction.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/recognition/reference_alignment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/recognition_model_writer.h"
#include "testing/template_extraction_writer.h"

namespace velmorra {
namespace {

using testing::MemoryModelFileAccess;
using testing::RecognitionModelSpec;

// The reference landmarks of the writer's valid stage and their centroid.
const FloatPoint kReference[3] = {{30, 41}, {72, 38}, {55, 66}};
const FloatPoint kReferenceCentroid{157.0f / 3.0f, 145.0f / 3.0f};

RecognitionModel LoadModel(const RecognitionModelSpec& spec,
                           const std::string& name = "m") {
  // The files live in memory and go away when the function returns. A failed load is reported
  // through EXPECT_EQ and the model is still returned, because the ASSERT macros can be used only
  // in functions that return void.
  MemoryModelFileAccess files;
  testing::AddRecognitionModelFile(
      &files, name, testing::LayRecognitionModelFile(spec).bytes);
  RecognitionModel model;
  EXPECT_EQ(model.Load(files, "recognition", name), 0u);
  return model;
}

// A model whose two blocks take yaw categories `yaw0` and `yaw1`.
RecognitionModelSpec BlockSpec(int yaw0, int yaw1, bool commutable = false,
                               bool prereflect0 = false, int stages = 1) {
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(stages, 2);
  // In the yaw cases below, category 2 stands for [-12, 12] and category 3 for [12, 24], before
  // the extractor's tolerance widens them.
  spec.meta_data.set_yaw_categories(0, static_cast<proto::YawCategory>(yaw0));
  spec.meta_data.set_yaw_categories(1, static_cast<proto::YawCategory>(yaw1));
  spec.meta_data.set_is_commutable(commutable);
  // Only block 0 can be prereflected through this helper; block 1 keeps what the writer's valid
  // spec gives it.
  spec.meta_data.set_prereflects(0, prereflect0);
  return spec;
}

// Keeps the models at fixed addresses while sets point at them.
class ModelSets {
 public:
  // The reserve is what keeps the addresses fixed: adding more models than `capacity` would make
  // the vector reallocate, and each pointer handed out by Add or Set would dangle. A capacity of 0
  // serves tests that need a job but no model.
  explicit ModelSets(size_t capacity) { models_.reserve(capacity); }
  RecognitionModel* Add(RecognitionModel model) {
    models_.push_back(std::move(model));
    return &models_.back();
  }
  RecognitionModelSet Set(int32_t job) const {
    return Set(job, models_.size());
  }
  // The first `count` models.
  RecognitionModelSet Set(int32_t job, size_t count) const {
    RecognitionModelSet set;
    set.count = static_cast<int64_t>(count);
    // The array has one slot more than `count`. That last slot is not written, so readers have to
    // stop at set.count.
    auto** array = new RecognitionModel*[count + 1];
    for (size_t i = 0; i < count; ++i) {
      // The set borrows the models, so this ModelSets must outlive the sets made from it. The cast
      // is needed because Set is const while the set's array holds non-const pointers.
      array[i] = const_cast<RecognitionModel*>(&models_[i]);
    }
    set.models = array;
    // The holder owns the pointer array alone, not the models. A pointer or reference to a model
    // taken from a temporary set, as in `*sets.Set(8)[0]`, therefore stays valid after the set is
    // gone.
    set.holder =
        SharedPtr<RecognitionModel*>(array, delete_array<RecognitionModel*>);
    set.job = job;
    return set;
  }

 private:
  std::vector<RecognitionModel> models_;
};

TemplateExtractorOptions Options(float tolerance = 5.99f,
                                 int32_t reflection = 1) {
  TemplateExtractorOptions options;
  // The default of 5.99 widens [-12, 12] to [-17.99, 17.99] and [12, 24] to [6.01, 29.99]; the
  // yaws in the tests are picked around those limits.
  options.yaw_tolerance = tolerance;
  options.use_reflection = reflection;
  options.compute_thumbnail = 0;
  return options;
}

DetectedObject Landmark(int32_t category, float x, float y) {
  DetectedObject landmark;
  landmark.category = category;
  landmark.x = x;
  landmark.y = y;
  return landmark;
}

// A face whose landmarks are the reference landmarks shrunk by `scale`
// about their centroid and moved to `centre`.
Object Face(float scale, FloatPoint centre, float yaw = 0.0f) {
  Object object;
  object.detection.set_yaw(yaw);
  // The order matches kReference, so landmark k is the counterpart of reference landmark k when a
  // fit compares the two lists.
  const int32_t categories[3] = {proto::LEFT_EYE, proto::RIGHT_EYE,
                                 proto::NOSE_BASE};
  ArrayList<DetectedObject> list;
  for (int k = 0; k < 3; ++k) {
    // Offsets are divided by `scale`, so a smaller scale makes a larger face: 0.5 puts the
    // landmarks twice as far from the centre as in the reference. The scale is thus the factor
    // that brings the face back to reference size, which is what AlignmentScale is expected to
    // return.
    list.PushBack(Landmark(
        categories[k],
        centre.x + (kReference[k].x - kReferenceCentroid.x) / scale,
        centre.y + (kReference[k].y - kReferenceCentroid.y) / scale));
  }
  // Only the frontal sector is filled. A test that reads another sector finds none of these
  // landmarks.
  object.landmarks_by_yaw_sector[kFrontalYawSector] = list;
  return object;
}

// A frame with texture on every scale and no symmetry.
Matrix<float> Frame(int32_t width, int32_t height) {
  Matrix<float> frame(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      // Slow waves give coarse texture, the remainder term gives pixel-level texture, and the ramp
      // of 0.1 per column tells left from right. Without that asymmetry a mirrored face could give
      // the same codes as the plain one. For the widest frame used, 400 columns, the values stay
      // between 70 and 232.
      frame(r, c) = 120.0f + 50.0f * std::sin(0.31f * c + 0.05f * r) *
                                 std::cos(0.17f * r) +
                    static_cast<float>((r * 7 + c * 13) % 23) + 0.1f * c;
    }
  }
  return frame;
}

// Takes the points in stored order without selecting by category, so it equals the selected
// landmarks only for lists already in left eye, right eye, nose base order, as Face builds them.
ArrayList<FloatPoint> PointsOf(const Object& object) {
  ArrayList<FloatPoint> points;
  for (const DetectedObject& d :
       object.landmarks_by_yaw_sector[kFrontalYawSector]) {
    points.PushBack(FloatPoint{d.x, d.y});
  }
  return points;
}

// Copies the array into a vector so that EXPECT_EQ compares the contents, not the array objects,
// and prints them on failure.
std::vector<uint8_t> Bytes(const SharedArray<uint8_t>& array) {
  return std::vector<uint8_t>(array.begin(), array.end());
}

// Death tests match their expected output as a regular expression. Putting a backslash before each
// special character makes a check message match literally: `size()` becomes `size\(\)`.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// --- Construction and landmark selection ---

TEST(TemplateExtractorTest, JobSettlesTheOptions) {
  // Each case asks for tolerance 3 and no reflection and lists what the extractor ends up with.
  // Jobs 0, 5 and 8 keep both values, 6 and 7 turn reflection on, and 7 also drops the tolerance
  // to 0.
  struct Case {
    int32_t job;
    int32_t reflection;
    float tolerance;
  };
  const Case cases[] = {{0, 0, 3.0f}, {5, 0, 3.0f}, {6, 1, 3.0f},
                        {7, 1, 0.0f}, {8, 0, 3.0f}};
  // An extractor can be constructed on a set without models, since the job alone decides the
  // options checked here.
  ModelSets sets(0);
  for (const Case& c : cases) {
    const TemplateExtractor extractor(sets.Set(c.job), Options(3.0f, 0));
    EXPECT_EQ(extractor.job(), c.job);
    EXPECT_EQ(extractor.use_reflection(), c.reflection) << c.job;
    EXPECT_EQ(extractor.yaw_tolerance(), c.tolerance) << c.job;
  }
  // Reflection that is asked for stays on except for job 0.
  EXPECT_EQ(TemplateExtractor(sets.Set(8), Options()).use_reflection(), 1);
  // Job 0 overrides the request: reflection is asked for by the default options and still comes
  // out off.
  EXPECT_EQ(TemplateExtractor(sets.Set(0), Options()).use_reflection(), 0);
  const TemplateExtractor extractor(sets.Set(8), Options());
  const FirFilter5& filter = *extractor.smoothing_filter();
  EXPECT_EQ(filter.boundary_method(), kBoundaryCopyInput);
  EXPECT_EQ(filter.direction(), kFilterBoth);
  // The taps are symmetric and add up to 1 (2 * 0.0545 + 2 * 0.2442 + 0.4026), so smoothing leaves
  // a flat area at its level. tap_origin points at the middle tap, hence the indices -2 to 2.
  const float taps[5] = {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f};
  for (int k = -2; k <= 2; ++k) EXPECT_EQ(filter.tap_origin()[k], taps[k + 2]);
}

TEST(TemplateExtractorDeathTest, JobWithoutExtractionIsFatal) {
  ModelSets sets(0);
  for (int32_t job : {1, 4, 9}) {
    // The constructor ends the process, so EXPECT_EXIT runs it in a child process and checks the
    // exit code and the message there. The source line is matched as any number, which lets the
    // extractor's code move without breaking the test.
    EXPECT_EXIT(TemplateExtractor(sets.Set(job), Options()),
                ::testing::ExitedWithCode(1),
                "template_extractor.cc:[0-9]+\\] : job is " +
                    std::to_string(job));
  }
}

TEST(SelectLandmarksTest, LastOfEachCategoryPoseRuleAndYawSectors) {
  ModelSets sets(2);
  sets.Add(LoadModel(BlockSpec(2, 2)));
  sets.Add(LoadModel(BlockSpec(3, 3)));
  const RecognitionModelSet frontal = sets.Set(8, 1);
  const RecognitionModelSet frontal_then_turned = sets.Set(8, 2);
  // The sectors [12, 24] alone.
  ModelSets turned(1);
  turned.Add(LoadModel(BlockSpec(3, 3)));

  // The list is out of order and holds the left eye twice. Selection has to sort it into left eye,
  // right eye, nose base and keep the left eye at (2, 3), not the one at (1, 2).
  const auto eyes_and_nose = [](float yaw) {
    Object object;
    object.detection.set_yaw(yaw);
    ArrayList<DetectedObject> list;
    list.PushBack(Landmark(proto::NOSE_BASE, 5, 9));
    list.PushBack(Landmark(proto::LEFT_EYE, 1, 2));
    list.PushBack(Landmark(proto::RIGHT_EYE, 8, 2));
    list.PushBack(Landmark(proto::LEFT_EYE, 2, 3));  // the later one wins
    object.landmarks_by_yaw_sector[kFrontalYawSector] = list;
    return object;
  };

  {
    const TemplateExtractor extractor(frontal, Options());
    ArrayList<DetectedObject> selected;
    ASSERT_TRUE(extractor.SelectLandmarks(eyes_and_nose(0.0f), &selected));
    ASSERT_EQ(selected.size(), 3);
    EXPECT_EQ(selected[0].category, proto::LEFT_EYE);
    EXPECT_EQ(selected[0].x, 2.0f);
    EXPECT_EQ(selected[1].category, proto::RIGHT_EYE);
    EXPECT_EQ(selected[2].category, proto::NOSE_BASE);
    // Yaw 25 lies outside [-12, 12] widened by 5.99, mirrored or not.
    EXPECT_FALSE(extractor.IsRecognizable(eyes_and_nose(25.0f)));
    // The upper limit is 12 + 5.99 = 17.99, so 17.9 is just inside.
    EXPECT_TRUE(extractor.IsRecognizable(eyes_and_nose(17.9f)));

    Object two = eyes_and_nose(0.0f);
    ArrayList<DetectedObject> short_list;
    short_list.PushBack(Landmark(proto::LEFT_EYE, 1, 2));
    short_list.PushBack(Landmark(proto::RIGHT_EYE, 8, 2));
    two.landmarks_by_yaw_sector[kFrontalYawSector] = short_list;
    EXPECT_FALSE(extractor.IsRecognizable(two));

    // Three landmarks are not enough by themselves: here two of them are left eyes and the nose
    // base is absent.
    Object no_nose = eyes_and_nose(0.0f);
    ArrayList<DetectedObject> without_nose;
    without_nose.PushBack(Landmark(proto::LEFT_EYE, 1, 2));
    without_nose.PushBack(Landmark(proto::RIGHT_EYE, 8, 2));
    without_nose.PushBack(Landmark(proto::LEFT_EYE, 2, 3));
    no_nose.landmarks_by_yaw_sector[kFrontalYawSector] = without_nose;
    ArrayList<DetectedObject> partial;
    EXPECT_FALSE(extractor.SelectLandmarks(no_nose, &partial));
    // On failure the output keeps the landmarks that were found, here one left eye and the right
    // eye. Callers must go by the return value and not by whether the list is empty.
    EXPECT_EQ(partial.size(), 2);

    // The primary sector's list is the one read.
    Object elsewhere = eyes_and_nose(0.0f);
    // The complete list is still in the frontal sector, yet the face is refused because the
    // primary sector now points elsewhere.
    elsewhere.primary_landmark_yaw_sector = 3;
    EXPECT_FALSE(extractor.IsRecognizable(elsewhere));
  }
  {
    // Jobs 6 and 7 need landmark pose determination.
    for (int32_t job : {6, 7}) {
      // The landmarks and the yaw of 0 suit the model under either job, so the flag set below is
      // the sole reason the answer changes.
      Object object = eyes_and_nose(0.0f);
      const TemplateExtractor multi_pose(sets.Set(job, 1), Options());
      EXPECT_FALSE(multi_pose.IsRecognizable(object)) << job;
      object.used_landmark_pose_determination = true;
      EXPECT_TRUE(multi_pose.IsRecognizable(object)) << job;
    }
  }
  {
    // Sectors [12, 24]: yaw -20 is taken through its negation only when
    // reflection is on.
    EXPECT_TRUE(TemplateExtractor(turned.Set(8), Options(5.99f, 1))
                    .IsRecognizable(eyes_and_nose(-20.0f)));
    // The widened range is [6.01, 29.99]. With reflection off only -20 itself is tested, and it
    // lies outside; with reflection on, 20 is tested too and fits.
    EXPECT_FALSE(TemplateExtractor(turned.Set(8), Options(5.99f, 0))
                     .IsRecognizable(eyes_and_nose(-20.0f)));
    // A later model of the set may take the face.
    EXPECT_TRUE(TemplateExtractor(frontal_then_turned, Options(0.0f, 0))
                    .IsRecognizable(eyes_and_nose(20.0f)));
  }
}

// --- Crop rectangle and pre-extraction ---

TEST(CropRectangleTest, TruncatedRoundedUpAndClampedToTheFrame) {
  // Lower edges are truncated, upper edges rounded up, and both end pixels belong to the crop, so
  // the width is last - first + 1. In the first case columns 42.3 to 82.3 become 42 to 83, which
  // is 42 columns, and rows 44.3 to 92.3 become 44 to 93, which is 50 rows. Clamping uses the
  // frame's last pixel: in the third case columns run from 130 to 159, giving 30.
  const Rect frame{0, 0, 160, 120};
  struct Case {
    float cx, cy, half_w, half_h;
    Rect expected;
  };
  const Case cases[] = {
      // 42.3 .. 82.3 columns, 44.3 .. 92.3 rows.
      {62.3f, 68.3f, 20.0f, 24.0f, {42, 44, 42, 50}},
      // Left edge past the frame: columns 0 .. ceil(32.3).
      {12.3f, 48.3f, 20.0f, 24.0f, {0, 24, 34, 50}},
      // Past the right and bottom edges.
      {150.5f, 110.5f, 20.0f, 24.0f, {130, 86, 30, 34}},
      // Wider than the frame on both sides.
      {80.0f, 60.0f, 1e30f, std::numeric_limits<float>::infinity(),
       {0, 0, 160, 120}},
      // Wholly beside the frame: nothing to crop.
      {-30.0f, 60.0f, 20.0f, 24.0f, {0, 0, -1, -1}},
      {80.0f, 200.0f, 20.0f, 24.0f, {0, 0, -1, -1}},
  };
  // The fourth case uses half sizes of 1e30 and infinity. Converting such floats to an integer is
  // undefined, so the limits have to be applied while the edges are still floating point.
  for (const Case& c : cases) {
    const Rect r = CropRectangle(c.cx, c.cy, c.half_w, c.half_h, frame);
    EXPECT_EQ(r.x, c.expected.x) << c.cx << " " << c.cy;
    EXPECT_EQ(r.y, c.expected.y) << c.cx << " " << c.cy;
    EXPECT_EQ(r.width, c.expected.width) << c.cx << " " << c.cy;
    EXPECT_EQ(r.height, c.expected.height) << c.cx << " " << c.cy;
  }
  // A crop with nothing in it is marked by a width and height of -1, not 0. An empty frame gives
  // the same mark as a face beside the frame.
  const Rect empty = CropRectangle(0.0f, 0.0f, 5.0f, 5.0f, Rect{0, 0, 0, 0});
  EXPECT_EQ(empty.width, -1);
  EXPECT_EQ(empty.height, -1);
}

class PreExtractionTest : public ::testing::Test {
 protected:
  PreExtractionTest() : sets_(1) {
    RecognitionModelSpec spec = BlockSpec(2, 2);
    // Every input gets the variance that SmallFacesAreCutFromWholeHalvings uses for its own filter
    // pair. The two have to change together, or the exact pixel comparison there fails.
    for (auto& stage : *spec.meta_data.mutable_stages()) {
      for (auto& input : *stage.mutable_inputs()) {
        input.set_filter_variance(proto::kVariance1_00);
      }
    }
    sets_.Add(LoadModel(spec));
  }
  TemplateExtractor Extractor() const {
    // The extractor works on models owned by sets_, which lives as long as the fixture.
    return TemplateExtractor(sets_.Set(8), Options());
  }

  ModelSets sets_;
};

TEST_F(PreExtractionTest, CropWorkedByHandInsideAndAtTheEdge) {
  const Matrix<float> frame = Frame(160, 120);
  struct Case {
    // The first shift puts the centre at (62.33, 68.33), so the crop spans columns 42 to 83 and
    // rows 44 to 93. The second puts it at (12.33, 48.33): the left edge of -7.67 is clamped to 0
    // and the right edge of 32.33 is rounded up to 33, which gives 34 columns.
    FloatPoint shift;
    Rect crop;
  };
  // Centre = landmark centroid (52.33, 48.33) + shift; half sizes
  // (42 - 2) / 2 and (50 - 2) / 2 at scale 1.
  const Case cases[] = {{{10.0f, 20.0f}, {42, 44, 42, 50}},
                        {{-40.0f, 0.0f}, {0, 24, 34, 50}}};
  for (const Case& c : cases) {
    Object object = Face(1.0f, FloatPoint{kReferenceCentroid.x + c.shift.x,
                                          kReferenceCentroid.y + c.shift.y});
    PreExtractionData data;
    ASSERT_EQ(Extractor().ComputePreExtractionData(
                  Image::CreateGrayFromMatrix(frame), object, data),
              0u);
    ASSERT_EQ(data.image.width(), c.crop.width);
    ASSERT_EQ(data.image.height(), c.crop.height);
    // The crop is numbered from 0 whatever its place in the frame, so a frame position is reached
    // by adding the crop's origin.
    EXPECT_EQ(data.image.row_first(), 0);
    EXPECT_EQ(data.image.col_first(), 0);
    for (int32_t r = 0; r < c.crop.height; ++r) {
      for (int32_t col = 0; col < c.crop.width; ++col) {
        // At scale 1 the crop is a plain copy of frame pixels with no resampling, hence the exact
        // comparison.
        ASSERT_EQ(data.image(r, col), frame(r + c.crop.y, col + c.crop.x));
      }
    }
    const ArrayList<FloatPoint> points = PointsOf(object);
    ASSERT_EQ(data.landmarks.size(), 3);
    for (int k = 0; k < 3; ++k) {
      // Landmarks move with the crop. Later steps fit them against data.image, so leaving them in
      // frame coordinates would shift the patch by the crop's origin.
      EXPECT_EQ(data.landmarks[k].x, points[k].x - c.crop.x);
      EXPECT_EQ(data.landmarks[k].y, points[k].y - c.crop.y);
    }
  }
}

TEST_F(PreExtractionTest, FaceBesideTheFrameGivesAnEmptyCrop) {
  // The crop's right edge falls left of column 0. This still counts as success and is reported
  // through an empty image, unlike the unrecognisable faces tested further down.
  Object object = Face(1.0f, FloatPoint{-200.0f, 50.0f});
  PreExtractionData data;
  ASSERT_EQ(Extractor().ComputePreExtractionData(
                Image::CreateGrayFromMatrix(Frame(160, 120)), object, data),
            0u);
  EXPECT_TRUE(data.image.empty());
  // Extraction still runs: every patch position lies outside the crop.
  EXPECT_EQ(Extractor().ExtractTemplates(data, object), 0u);
  // Two blocks, each in an unreflected and a reflected pass, make four templates.
  EXPECT_EQ(object.templates.size(), 4);
}

TEST_F(PreExtractionTest, SmallFacesAreCutFromWholeHalvings) {
  const Matrix<float> frame = Frame(400, 300);
  const FloatPoint centre{200.0f, 150.0f};
  struct Case {
    float scale;
    float factor;
    int halvings;
  };
  // The factor is 1 over 2 to the number of halvings. The scale left over for the later warp is
  // scale / factor: 0.5 / 1 = 0.5, 0.3 / 0.5 = 0.6 and 0.2 / 0.25 = 0.8.
  const Case cases[] = {{0.5f, 1.0f, 0}, {0.3f, 0.5f, 1}, {0.2f, 0.25f, 2}};
  const ExtractionStage& stage =
      sets_.Set(8)[0]->preprocessing_inputs[0].stages[0];
  for (const Case& c : cases) {
    Object object = Face(c.scale, centre);
    const ArrayList<FloatPoint> points = PointsOf(object);
    PreExtractionData data;
    ASSERT_EQ(Extractor().ComputePreExtractionData(
                  Image::CreateGrayFromMatrix(frame), object, data),
              0u);

    // The landed 2:1 reduction, as often as the factor says.
    const LowPassFilterPair pair(proto::kVariance1_00, proto::kVariance1_00);
    Matrix<float> source = frame;
    // The whole frame is reduced first and cut afterwards. Cutting first would put the filter's
    // boundary handling at the edge of the crop, and pixels there could differ from the expected
    // ones.
    for (int h = 0; h < c.halvings; ++h) {
      Matrix<float> reduced(LowPassFilterPair::DownsampledRect(source.rect()));
      pair.downsampling_filter()->FilterAndDownsample(source, &reduced);
      source = reduced;
    }
    // The fit is made on frame coordinates. The fitted s, not c.scale, goes into the rectangle
    // below, because float rounding may make them differ slightly and the crop has to match
    // exactly.
    const float s = AlignmentScale(points, stage.alignment_ref);
    const FloatPoint fit = AlignmentCenter(points, stage.alignment_ref);
    EXPECT_NEAR(s, c.scale, 1e-5f);
    // The rectangle is worked out in full-frame pixels and only then scaled down. For a scale of
    // 0.2 it reaches 40 / 0.4 = 100 columns and 48 / 0.4 = 120 rows to each side of the centre.
    const Rect full = CropRectangle(fit.x, fit.y, 40.0f / (2.0f * s),
                                    48.0f / (2.0f * s), frame.rect());
    const Rect crop = scale_rect(full, c.factor);
    ASSERT_EQ(data.image.width(), crop.width) << c.scale;
    ASSERT_EQ(data.image.height(), crop.height) << c.scale;
    for (int32_t r = 0; r < crop.height; ++r) {
      for (int32_t col = 0; col < crop.width; ++col) {
        ASSERT_EQ(data.image(r, col), source(r + crop.y, col + crop.x))
            << c.scale;
      }
    }
    for (int k = 0; k < 3; ++k) {
      // The factor is applied before the origin is subtracted, since the crop's origin is already
      // in reduced pixels.
      EXPECT_EQ(data.landmarks[k].x, points[k].x * c.factor - crop.x);
      EXPECT_EQ(data.landmarks[k].y, points[k].y * c.factor - crop.y);
    }
  }
}

TEST(ExtractObjectTest, UnrecognisableFacesGiveNoTemplates) {
  ModelSets sets(2);
  sets.Add(LoadModel(BlockSpec(2, 2)));
  sets.Add(LoadModel(testing::ValidRecognitionModelSpec(0, 0)));
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(Frame(160, 120));
  const FloatPoint centre{80.0f, 60.0f};

  struct Case {
    const char* what;
    RecognitionModelSet set;
    Object object;
  };
  Object turned = Face(1.0f, centre, 25.0f);
  Object coincident = Face(1.0f, centre);
  // With all three landmarks at (70, 50) the face has no extent, so no scale relative to the
  // reference can be fitted.
  for (DetectedObject& d :
       coincident.landmarks_by_yaw_sector[kFrontalYawSector]) {
    d.x = 70.0f;
    d.y = 50.0f;
  }
  Object not_finite = Face(1.0f, centre);
  not_finite.landmarks_by_yaw_sector[kFrontalYawSector][2].x =
      std::numeric_limits<float>::quiet_NaN();
  Object no_nose = Face(1.0f, centre);
  // Renaming the nose base keeps the count at three, so the refusal comes from the absent
  // category.
  no_nose.landmarks_by_yaw_sector[kFrontalYawSector][2].category =
      proto::RIGHT_EYE;
  const Case cases[] = {
      {"yaw outside every sector", sets.Set(8, 1), turned},
      {"no nose base", sets.Set(8, 1), no_nose},
      {"coincident landmarks", sets.Set(8, 1), coincident},
      {"landmark not finite", sets.Set(8, 1), not_finite},
  };
  for (const Case& c : cases) {
    // Works on a copy because ExtractObject takes the object to write its templates into, while
    // the case is const.
    Object object = c.object;
    const TemplateExtractor extractor(c.set, Options());
    PreExtractionData data;
    EXPECT_EQ(extractor.ComputePreExtractionData(image, object, data),
              kObjectIsNotRecognizable)
        << c.what;
    // The two entry points report differently: ComputePreExtractionData returns a status for the
    // refused face, while ExtractObject returns 0 and leaves the object without templates. A
    // caller of ExtractObject has to look at the template list to tell.
    EXPECT_EQ(extractor.ExtractObject(image, object), 0u) << c.what;
    EXPECT_EQ(object.templates.size(), 0) << c.what;
    EXPECT_EQ(object.template_job, 0) << c.what;
  }

  // A set whose only model has no stages: nothing fixes the crop.
  ModelSets stageless(1);
  stageless.Add(LoadModel(testing::ValidRecognitionModelSpec(0, 0)));
  const TemplateExtractor extractor(stageless.Set(8), Options());
  Object object = Face(1.0f, centre);
  PreExtractionData data;
  EXPECT_EQ(extractor.ComputePreExtractionData(image, object, data),
            kObjectIsNotRecognizable);
  EXPECT_EQ(extractor.ExtractObject(image, object), 0u);
  EXPECT_EQ(object.templates.size(), 0);
}

TEST(ExtractObjectTest, TemplatesAreMadeOncePerJob) {
  ModelSets sets(1);
  sets.Add(LoadModel(BlockSpec(2, 2), "face"));
  const TemplateExtractor extractor(sets.Set(8), Options());
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(Frame(160, 120));
  Object object = Face(1.0f, FloatPoint{80.0f, 60.0f});
  ASSERT_EQ(extractor.ExtractObject(image, object), 0u);
  // The recorded job is what the second call below goes by.
  EXPECT_EQ(object.template_job, 8);
  ASSERT_EQ(object.templates.size(), 4);
  EXPECT_EQ(object.templates[0].model_name, "face");
  // The second call sees the job and leaves the list as it is.
  const ArrayList<RecognitionTemplate> first = object.templates;
  ASSERT_EQ(extractor.ExtractObject(image, object), 0u);
  // `first` shares the buffer and keeps it alive, so a rebuilt list could not be allocated at the
  // same address. Equal pointers therefore prove that nothing was made again.
  EXPECT_EQ(object.templates.buffer().get(), first.buffer().get());
  EXPECT_EQ(object.templates.size(), 4);
}

// --- Extraction stage ---

struct Made {
  // One expected template: the model's name, which argument of a comparison it may serve as, and
  // whether it comes from the reflected pass.
  const char* model;
  uint32_t argument;
  uint8_t reflected;
};

TEST(ExtractTemplatesTest, TemplatesPerYawMaskModelAndPass) {
  ModelSets sets(3);
  sets.Add(LoadModel(BlockSpec(2, 2, false), "plain"));
  sets.Add(LoadModel(BlockSpec(2, 2, true), "commutable"));
  sets.Add(LoadModel(BlockSpec(2, 3, false), "half-turned"));
  const TemplateExtractor extractor(sets.Set(8), Options());
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(Frame(160, 120));
  constexpr uint32_t k1 = RecognitionTemplate::ARGUMENT_1;
  constexpr uint32_t k2 = RecognitionTemplate::ARGUMENT_2;
  constexpr uint32_t kEither = RecognitionTemplate::ARGUMENT_EITHER;
  struct Case {
    float yaw;
    std::vector<Made> made;
  };
  // Templates are ordered by model, then by pass with the unreflected one first, then by block.
  // The reflected pass tests the negated yaw. At yaw 0 the third model's second block, widened to
  // [6.01, 29.99], fits neither pass. A commutable model yields one template per pass, usable as
  // either argument.
  const Case cases[] = {
      {0.0f,
       {{"plain", k1, 0}, {"plain", k2, 0}, {"plain", k1, 1}, {"plain", k2, 1},
        {"commutable", kEither, 0}, {"commutable", kEither, 1},
        {"half-turned", k1, 0}, {"half-turned", k1, 1}}},
      // Block 1 of the third model ([12, 24] widened) takes 8 but not -8.
      {8.0f,
       {{"plain", k1, 0}, {"plain", k2, 0}, {"plain", k1, 1}, {"plain", k2, 1},
        {"commutable", kEither, 0}, {"commutable", kEither, 1},
        {"half-turned", k1, 0}, {"half-turned", k2, 0},
        {"half-turned", k1, 1}}},
      // Only the second block of the third model: 20 is in [6.01, 29.99].
      {20.0f, {{"half-turned", k2, 0}}},
  };
  for (const Case& c : cases) {
    Object object = Face(1.0f, FloatPoint{80.0f, 60.0f}, c.yaw);
    // A template already in the list must not survive: ExtractTemplates replaces the list, so the
    // size below has no extra entry.
    object.templates.PushBack(RecognitionTemplate());
    PreExtractionData data;
    ASSERT_EQ(extractor.ComputePreExtractionData(image, object, data), 0u);
    ASSERT_EQ(extractor.ExtractTemplates(data, object), 0u);
    EXPECT_EQ(object.template_job, 8);
    ASSERT_EQ(object.templates.size(), static_cast<int32_t>(c.made.size()))
        << c.yaw;
    for (size_t i = 0; i < c.made.size(); ++i) {
      const RecognitionTemplate& t = object.templates[static_cast<int32_t>(i)];
      EXPECT_EQ(t.model_name, c.made[i].model) << c.yaw << " " << i;
      EXPECT_EQ(t.argument, c.made[i].argument) << c.yaw << " " << i;
      EXPECT_EQ(t.is_reflected, c.made[i].reflected) << c.yaw << " " << i;
      // Each template holds the precodes of its block and pass.
      const RecognitionModel* model = nullptr;
      for (int64_t m = 0; m < 3; ++m) {
        // Matching by name works because the three models were loaded under different names. The
        // pointer outlives the temporary set, as the models belong to `sets`.
        if (sets.Set(8)[m]->name == t.model_name) model = sets.Set(8)[m];
      }
      ASSERT_NE(model, nullptr);
      // ARGUMENT_2 comes from block 1. ARGUMENT_1 and ARGUMENT_EITHER both come from block 0.
      const int32_t block = t.argument == k2 ? 1 : 0;
      const SharedArray<IntegerTreePrecode> expected = extractor.ExtractStage(
          *model, data, block, t.is_reflected != 0,
          extractor.smoothing_filter());
      // BlockSpec defaults to one stage per block, and each stage contributes one precode.
      ASSERT_EQ(t.precodes.size(), 1u);
      EXPECT_EQ(Bytes(t.precodes[0].ordering), Bytes(expected[0].ordering));
      EXPECT_EQ(Bytes(t.precodes[0].magnitude), Bytes(expected[0].magnitude));
    }
  }
}

TEST(ExtractTemplatesTest, BlockWithoutStagesGivesATemplateWithoutPrecodes) {
  ModelSets sets(1);
  sets.Add(LoadModel(testing::ValidRecognitionModelSpec(0, 0), "empty"));
  // With reflection off there is a single pass, so the two blocks give two templates.
  const TemplateExtractor extractor(sets.Set(8), Options(5.99f, 0));
  PreExtractionData data;
  // The data is filled in by hand because ComputePreExtractionData refuses a set whose only model
  // has no stages. ExtractTemplates itself accepts such a model.
  data.image = Frame(40, 40);
  data.landmarks = PointsOf(Face(1.0f, FloatPoint{20.0f, 20.0f}));
  Object object;
  ASSERT_EQ(extractor.ExtractTemplates(data, object), 0u);
  ASSERT_EQ(object.templates.size(), 2);
  EXPECT_EQ(object.templates[0].precodes.size(), 0u);
  EXPECT_EQ(object.templates[1].precodes.size(), 0u);
}

TEST(MirrorTest, ColumnsAndLandmarksMirrorAboutTheCropsMiddle) {
  PreExtractionData data;
  // Columns run from 2 to 6 and rows from 1 to 3. Starting away from 0 shows that the mirror uses
  // the matrix's own numbering: column c goes to 2 + 6 - c = 8 - c. Every pixel has a different
  // value, so a misplaced one is noticed.
  data.image = Matrix<float>(Rect{2, 1, 5, 3});
  for (int32_t r = 1; r <= 3; ++r) {
    for (int32_t c = 2; c <= 6; ++c) data.image(r, c) = 10.0f * r + c;
  }
  data.landmarks.PushBack(FloatPoint{3.0f, 2.0f});   // left eye
  data.landmarks.PushBack(FloatPoint{5.5f, 2.0f});   // right eye
  data.landmarks.PushBack(FloatPoint{4.0f, 3.0f});   // nose base
  const PreExtractionData mirrored = MirrorPreExtractionData(data);
  // The mirror needs its own storage, because the unmirrored data is still used for other blocks
  // and passes.
  EXPECT_NE(mirrored.image.storage().data(), data.image.storage().data());
  EXPECT_EQ(mirrored.image.rect().x, 2);
  for (int32_t r = 1; r <= 3; ++r) {
    for (int32_t c = 2; c <= 6; ++c) {
      EXPECT_EQ(mirrored.image(r, c), data.image(r, 2 + 6 - c));
      EXPECT_EQ(data.image(r, c), 10.0f * r + c);  // the source is kept
    }
  }
  ASSERT_EQ(mirrored.landmarks.size(), 3);
  // The mirrored right eye comes first.
  EXPECT_EQ(mirrored.landmarks[0].x, 8.0f - 5.5f);
  // Mirroring turns the right eye at 5.5 into one at 2.5 and the left eye at 3 into one at 5. The
  // two entries trade places so that the first is still the eye on the left; otherwise the fit to
  // the reference would pair each eye with the wrong one. The nose base stays third.
  EXPECT_EQ(mirrored.landmarks[1].x, 8.0f - 3.0f);
  EXPECT_EQ(mirrored.landmarks[2].x, 8.0f - 4.0f);
  EXPECT_EQ(mirrored.landmarks[2].y, 3.0f);
}

TEST(ExtractStageTest, PrereflectChoosesThePassThatMirrors) {
  ModelSets sets(2);
  sets.Add(LoadModel(BlockSpec(2, 2, false, false), "plain"));
  sets.Add(LoadModel(BlockSpec(2, 2, false, true), "prereflected"));
  const RecognitionModel& plain = *sets.Set(8)[0];
  const RecognitionModel& prereflected = *sets.Set(8)[1];
  const TemplateExtractor extractor(sets.Set(8), Options());
  Object object = Face(1.0f, FloatPoint{80.0f, 60.0f});
  PreExtractionData data;
  ASSERT_EQ(extractor.ComputePreExtractionData(
                Image::CreateGrayFromMatrix(Frame(160, 120)), object, data),
            0u);
  const PreExtractionData mirrored = MirrorPreExtractionData(data);
  const auto codes = [&](const RecognitionModel& model,
                         const PreExtractionData& face, bool reflected) {
    const SharedArray<IntegerTreePrecode> p = extractor.ExtractStage(
        model, face, 0, reflected, extractor.smoothing_filter());
    // Only the ordering bytes are compared, which is enough to tell the two sides apart, as the
    // ASSERT_NE below confirms.
    return Bytes(p[0].ordering);
  };
  const std::vector<uint8_t> as_is = codes(plain, data, false);
  // The mirrored data goes through an unreflected pass of the plain block, so the expected codes
  // do not depend on the reflection logic under test.
  const std::vector<uint8_t> other_side = codes(plain, mirrored, false);
  // Without this difference the comparisons below would hold whichever pass mirrored. Together
  // they show the rule: the face is mirrored exactly when the reflected flag and the block's
  // prereflect flag differ.
  ASSERT_NE(as_is, other_side);
  // Plain block: the reflected pass mirrors.
  EXPECT_EQ(codes(plain, data, true), other_side);
  // Prereflected block: the unreflected pass mirrors, the reflected not.
  EXPECT_EQ(codes(prereflected, data, false), other_side);
  EXPECT_EQ(codes(prereflected, data, true), as_is);
}

// The benchmark's stage shape: a 68 x 68 window, classification window
// 48 x 48 at (8, 8).
RecognitionModelSpec WideSpec(int32_t method) {
  RecognitionModelSpec spec = BlockSpec(2, 2);
  testing::SetUnlockExtractionShape(
      &spec, static_cast<proto::LightingCorrectionMethod>(method));
  return spec;
}

TEST(ComputeStageVectorsTest, PatchLightingWaveletGatherAndQuantiser) {
  // Methods 4 and 5 are the two that the stage accepts; StageDeathTest covers the refusal of 3.
  for (int32_t method : {4, 5}) {
    ModelSets sets(1);
    sets.Add(LoadModel(WideSpec(method)));
    const RecognitionModel& model = *sets.Set(8)[0];
    const ExtractionStage& stage = model.preprocessing_inputs[0].stages[0];
    const TemplateExtractor extractor(sets.Set(8), Options());
    Object object = Face(0.8f, FloatPoint{80.0f, 60.0f});
    PreExtractionData data;
    ASSERT_EQ(extractor.ComputePreExtractionData(
                  Image::CreateGrayFromMatrix(Frame(160, 120)), object, data),
              0u);

    // The patch: the landed warp with the fit's scale, centre and angle.
    const Matrix<float> patch =
        AlignStage(data.image, data.landmarks, stage);
    {
      const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_50);
      const float s = AlignmentScale(data.landmarks, stage.alignment_ref);
      // The patch leaves out a border of one pixel of the 68 x 68 window, so it runs from 1 to 66
      // and its middle is (1 + 66) / 2 = 33.5, the target point passed below.
      Matrix<float> expected(Rect{1, 1, 66, 66});
      pair.ExtractRotatedScaledPatchFloat(
          data.image, AlignmentCenter(data.landmarks, stage.alignment_ref),
          FloatPoint{s, s}, FloatPoint{33.5f, 33.5f}, FloatPoint{0.0f, 0.0f},
          &expected, AlignmentAngle(data.landmarks, stage.alignment_ref));
      ASSERT_EQ(patch.rect().x, 1);
      ASSERT_EQ(patch.rect().y, 1);
      ASSERT_EQ(patch.width(), 66);
      ASSERT_EQ(patch.height(), 66);
      for (int32_t r = 1; r <= 66; ++r) {
        for (int32_t c = 1; c <= 66; ++c) {
          ASSERT_EQ(patch(r, c), expected(r, c)) << r << " " << c;
        }
      }
    }

    // Lighting and the transform done here, then the gather.
    Matrix<float> corrected = Matrix<float>::Clone(patch);
    LightingScales gains;
    // Both branches set two gains. Method 5 first corrects the patch in place and then measures
    // its contrast; the order matters because the measurement has to see the corrected pixels. The
    // transform below reads the same matrix.
    if (method == 4) {
      gains = LeastSquaresLightingFit(corrected, Rect{5, 5, 56, 56});
    } else {
      ApplyLocalMeanCorrection(extractor.smoothing_filter(),
                               Rect{4, 4, 58, 58}, &corrected);
      gains = RegionContrastScale(corrected, Rect{4, 4, 58, 58});
    }
    WaveletTransform transform;
    transform.Compute(corrected, stage.wavelet_filter, 1, 3);
    std::vector<float> gathered;
    // These are the 48 x 48 window at (8, 8) halved once per level: 24 at 4, 12 at 2 and 6 at 1.
    const Rect regions[3] = {{4, 4, 24, 24}, {2, 2, 12, 12}, {1, 1, 6, 6}};
    // Subbands are gathered from the highest index down, and subband 0 is taken at the last level
    // alone. A different order would keep the count but move every feature to another index.
    const std::vector<int> subbands[3] = {{2, 1, 0}, {2, 1, 0}, {3, 2, 1, 0}};
    for (int level = 0; level < 3; ++level) {
      for (int subband : subbands[level]) {
        const Matrix<float>& m = transform.subband(level, subband);
        const Rect& q = regions[level];
        for (int32_t r = q.y; r < q.y + q.height; ++r) {
          for (int32_t c = q.x; c < q.x + q.width; ++c) {
            gathered.push_back(m(r, c));
          }
        }
      }
    }
    // 3 * 24 * 24 + 3 * 12 * 12 + 4 * 6 * 6 = 1728 + 432 + 144 = 2304, as many values as the 48 x
    // 48 window has pixels.
    ASSERT_EQ(gathered.size(), 2304u);

    ArrayList<float> features;
    ArrayList<float> scales;
    const LowPassFilterPair pair(proto::kVariance0_50, proto::kVariance0_50);
    // Starts from the crop and its landmarks, so it repeats the alignment, lighting and transform
    // steps done by hand above. Exact equality holds only if the same operations run in the same
    // order.
    ComputeStageVectors(data.image, data.landmarks, stage,
                        extractor.smoothing_filter(), pair, &features, &scales);
    ASSERT_EQ(features.size(), 2304);
    for (int32_t i = 0; i < features.size(); ++i) {
      ASSERT_EQ(features[i], gathered[static_cast<size_t>(i)]) << i;
    }
    ASSERT_EQ(scales.size(), 24);
    for (int32_t l = 0; l < 3; ++l) {
      const float f = stage.subband_scaling_factors[l];
      for (int k = 0; k < 4; ++k) {
        // Each level has four pairs of scales, first half then second half, all using that level's
        // factor. For l = 1 and k = 2 the pair sits at 12 and 13.
        EXPECT_EQ(scales[8 * l + 2 * k], f * gains.first_half);
        EXPECT_EQ(scales[8 * l + 2 * k + 1], f * gains.second_half);
      }
    }
    if (method == 5) {
      // Method 5 has one gain for the whole region, so both halves agree.
      for (int32_t i = 0; i < 24; i += 2) EXPECT_EQ(scales[i], scales[i + 1]);
    } else {
      // Method 4 gives the halves different gains here, so swapping first_half and second_half
      // would be caught by the loop above.
      EXPECT_NE(scales[0], scales[1]);
    }

    // The stage's precode is the quantiser's of those vectors.
    const IntegerTreePrecode expected =
        QuantizeStage(features, scales, model.stage_features[0], 0);
    // ExtractStage receives the model and the crop but none of the vectors computed above, so
    // equal bytes tie its whole chain to the steps checked one by one.
    const SharedArray<IntegerTreePrecode> precodes = extractor.ExtractStage(
        model, data, 0, false, extractor.smoothing_filter());
    ASSERT_EQ(precodes.size(), 1u);
    EXPECT_EQ(Bytes(precodes[0].ordering), Bytes(expected.ordering));
    EXPECT_EQ(Bytes(precodes[0].magnitude), Bytes(expected.magnitude));
  }
}

TEST(AppendMatrixRegionTest, RowsOuterColumnsInnerInTheMatrixsNumbers) {
  // Columns run from 3 to 6 and rows from 5 to 7, and each value spells out its position: row 6,
  // column 4 holds 64.
  Matrix<float> m(Rect{3, 5, 4, 3});
  for (int32_t r = 5; r <= 7; ++r) {
    for (int32_t c = 3; c <= 6; ++c) m(r, c) = 10.0f * r + c;
  }
  // The argument adds no element: one push and four appended values end at size 5.
  ArrayList<float> list(1);
  list.PushBack(-1.0f);
  // The region is given in the matrix's own numbering, not as an offset from its corner, so it
  // covers rows 6 and 7 and columns 4 and 5. The element already in the list stays in front.
  AppendMatrixRegion(&list, m, Rect{4, 6, 2, 2});
  ASSERT_EQ(list.size(), 5);
  EXPECT_EQ(list[0], -1.0f);
  EXPECT_EQ(list[1], 64.0f);
  EXPECT_EQ(list[2], 65.0f);
  EXPECT_EQ(list[3], 74.0f);
  EXPECT_EQ(list[4], 75.0f);
}

class StageDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test changes the loaded model through Stage() and then calls Run(). As the change comes
    // after loading, Load does not see it and the stage's own checks have to catch it.
    model_ = LoadModel(BlockSpec(2, 2));
    data_.image = Frame(100, 100);
    data_.landmarks = PointsOf(Face(1.0f, FloatPoint{50.0f, 50.0f}));
  }
  ExtractionStage& Stage() { return model_.preprocessing_inputs[0].stages[0]; }
  void Run() {
    // The set can be empty because ExtractStage is handed the model directly; the extractor
    // supplies just its smoothing filter.
    ModelSets sets(0);
    const TemplateExtractor extractor(sets.Set(8), Options());
    extractor.ExtractStage(model_, data_, 0, false,
                           extractor.smoothing_filter());
  }

  RecognitionModel model_;
  PreExtractionData data_;
};

TEST_F(StageDeathTest, ReferenceWithOtherThanThreeLandmarks) {
  ArrayList<FloatPoint> two;
  two.PushBack(FloatPoint{30, 41});
  two.PushBack(FloatPoint{72, 38});
  // The face still has three landmarks, so the check prints 2==3, reference count first.
  Stage().alignment_ref.landmarks = two;
  EXPECT_EXIT(Run(), ::testing::ExitedWithCode(1),
              Escaped("Check failed: stage.alignment_ref.landmarks.size()=="
                      "selected_landmarks.size() 2==3"));
}

TEST_F(StageDeathTest, ColourModelOtherThanGrey) {
  // The message shows both sides as integers: the stage's 1 against 0 for Image::GRAY.
  Stage().color_model = 1;
  EXPECT_EXIT(Run(), ::testing::ExitedWithCode(1),
              Escaped("Check failed: static_cast<int>(stage.color_model)=="
                      "static_cast<int>(Image::GRAY) 1==0"));
}

TEST_F(StageDeathTest, LightingMethodOtherThanFourOrFive) {
  // 3 is just below the two accepted methods, 4 and 5. The message is matched with the same file
  // and line pattern as the job test, so it needs no escaping through Escaped.
  Stage().correction_method = 3;
  EXPECT_EXIT(Run(), ::testing::ExitedWithCode(1),
              "template_extractor.cc:[0-9]+\\] : correction_method is 3");
}

}  // namespace
}  // namespace velmorra
