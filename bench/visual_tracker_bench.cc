// One visual-tracker step of one face with three landmark windows: the face's
// tracking window and the three landmark windows registered between two
// textured frames (the second moved by (2, 1)), the face box and landmarks
// moved, and the frame kept as the next step's previous frame. A camera
// frame of 120 x 160 (a small face) and of 640 x 480 (a large one); single
// thread.
#include <cstdint>

#include "benchmark/benchmark.h"
#include "core/types/array_list.h"
#include "core/visual_tracker/visual_tracker.h"
#include "testing/registration_pattern_writer.h"

namespace velmorra {
namespace {

struct Scene {
  int32_t width;
  int32_t height;
  float face_scale;  // of a 24 x 32 face window
};

Object FaceInTheMiddle(const Scene& scene) {
  Object face;
  const float x = scene.width * 0.5f;
  const float y = scene.height * 0.5f;
  face.detection.x = x;
  face.detection.y = y;
  face.detection.classification_window_width = 24;
  face.detection.classification_window_height = 32;
  face.detection.scale_factor = scene.face_scale;
  const float w = 24.0f * scene.face_scale;
  const float offsets[3][2] = {{-0.2f, -0.15f}, {0.1f, -0.15f}, {-0.05f, 0.1f}};
  for (const auto& offset : offsets) {
    DetectedObject landmark;
    landmark.x = x + offset[0] * w;
    landmark.y = y + offset[1] * w;
    face.primary_landmarks().PushBack(landmark);
  }
  return face;
}

void OursVisualTrackerStep(benchmark::State& state, Scene scene) {
  // The texture at twice its size, as a face is smoother than the pattern.
  testing::PatternMotion still;
  still.scale = 2.0f;
  testing::PatternMotion moved = still;
  moved.dx = 2.0f;
  moved.dy = 1.0f;
  const Matrix<float> frames[2] = {
      testing::TexturedFrame(scene.width, scene.height, 1, still),
      testing::TexturedFrame(scene.width, scene.height, 1, moved)};
  ArrayList<Object> faces;
  faces.PushBack(FaceInTheMiddle(scene));
  VisualTracker tracker;
  ArrayList<Object> out;
  for (auto _ : state) {
    // Each step starts from the seeded face, so that every one registers
    // the face and all three landmark windows (a landmark that registers
    // badly stops being tracked).
    state.PauseTiming();
    tracker.Reset(frames[0], faces);
    state.ResumeTiming();
    float min_score = 0.0f;
    float max_score = 0.0f;
    benchmark::DoNotOptimize(
        tracker.Track(frames[1], 1, &min_score, &max_score, &out));
    benchmark::DoNotOptimize(max_score);
  }
  // What the step still tracked.
  state.counters["faces"] = out.size();
  state.counters["landmarks"] =
      out.empty() ? 0 : out[0].primary_landmarks().size();
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("ours/VisualTrackerStep/120x160",
                               OursVisualTrackerStep, Scene{120, 160, 2.5f});
  benchmark::RegisterBenchmark("ours/VisualTrackerStep/640x480",
                               OursVisualTrackerStep, Scene{640, 480, 6.0f});
  return true;
}();

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
