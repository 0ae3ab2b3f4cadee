// The face tracker per camera frame in its steady state: BeginFrame plus
// Track for 1, 4 and 16 faces moving slightly from frame to frame, with the
// face-unlock tracking settings and a history of 30 nodes (so the lattice
// stays bounded), once with a 120 x 160 grey frame and shot-boundary
// detection on and once without an image (detection off). Beside it the
// shot-boundary score alone for 120 x 160 and 640 x 480 frames. The aim for
// 16 faces is under 0.2 ms on one core, a tenth of the detector's 2 ms on
// such a frame. Single-threaded.
#include <cstdint>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/tracking/histogram_shot_boundary_detector.h"
#include "core/tracking/tracker.h"
#include "testing/tracker_sequence_writer.h"

namespace velmorra {
namespace {

constexpr int32_t kImages = 8;

// Grey frames whose content drifts a little from one to the next.
std::vector<SharedPtr<Image>> Frames(int32_t width, int32_t height) {
  std::vector<SharedPtr<Image>> images;
  for (int32_t k = 0; k < kImages; ++k) {
    Matrix<uint8_t> plane(Rect{0, 0, width, height});
    for (int32_t r = 0; r < height; ++r) {
      for (int32_t c = 0; c < width; ++c) {
        plane(r, c) = static_cast<uint8_t>((2 * c + r + 3 * k) % 230);
      }
    }
    BytePlanes planes;
    planes.PushBack(plane);
    images.push_back(Image::CreateFromBytePlanes(planes, Image::GRAY));
  }
  return images;
}

std::vector<SharedArray<Object>> Detections(int32_t faces) {
  std::vector<SharedArray<Object>> frames;
  for (int32_t k = 0; k < kImages; ++k) {
    const std::vector<testing::FaceSpec> specs =
        testing::MovingFaces(faces, k);
    SharedArray<Object> objects(specs.size());
    for (size_t f = 0; f < specs.size(); ++f) {
      objects[f] = testing::DetectionOf(specs[f]);
    }
    frames.push_back(objects);
  }
  return frames;
}

void BM_TrackerStep(benchmark::State& state, bool with_image) {
  const int32_t faces = static_cast<int32_t>(state.range(0));
  TrackingParameters parameters = testing::TrackerFuzzParameters();
  parameters.merging = TrackingParameters::MergeDefaults(2);
  parameters.detect_shot_boundaries = with_image;
  Tracker tracker(parameters);
  const std::vector<SharedPtr<Image>> images = Frames(120, 160);
  const std::vector<SharedArray<Object>> detections = Detections(faces);
  int32_t frame_number = 0;
  const auto step = [&]() {
    TrackerFrame frame;
    frame.frame_number = frame_number;
    if (with_image) frame.image = images[frame_number % kImages];
    if (tracker.BeginFrame(frame) != 0) state.SkipWithError("BeginFrame");
    frame.objects = detections[frame_number % kImages];
    if (tracker.Track(frame) != 0) state.SkipWithError("Track");
    ++frame_number;
  };
  // Past the history limit before timing: every track holds 30 nodes.
  for (int32_t k = 0; k < 40; ++k) step();
  for (auto _ : state) {
    step();
    benchmark::ClobberMemory();
  }
  if (tracker.GetActiveTracks().size() != static_cast<uint64_t>(faces)) {
    state.SkipWithError("faces were not followed by one track each");
  }
}

void BM_ShotBoundaryScore(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  const HistogramShotBoundaryParameters p = Tracker::ShotBoundaryParameters();
  HistogramShotBoundaryDetector detector(Image::YUV, p);
  const std::vector<SharedPtr<Image>> images = Frames(width, height);
  // The YUV planes of each frame are made once, on the first request.
  for (const SharedPtr<Image>& image : images) detector.ComputeScore(image);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.ComputeScore(images[next]));
    next = (next + 1) % images.size();
  }
}

BENCHMARK_CAPTURE(BM_TrackerStep, image, true)
    ->Name("ours/TrackerStep")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16);
BENCHMARK_CAPTURE(BM_TrackerStep, no_image, false)
    ->Name("ours/TrackerStepWithoutImage")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16);
BENCHMARK(BM_ShotBoundaryScore)
    ->Name("ours/ShotBoundaryScore")
    ->Args({120, 160})
    ->Args({640, 480});

}  // namespace
}  // namespace velmorra

BENCHMARK_MAIN();
