// Detection sequences for the face tracker's fuzz target, its seeds and its
// benchmark: frames of faces given by centre, scale, confidence and pose,
// the byte form the fuzz target reads, and the tracker settings both use.
// No gtest (velmorra_writers).
//
// Byte form: one byte of frames (taken modulo 65), then per frame one byte
// of detections (modulo 17) followed by seven little-endian float bit
// patterns per detection: centre x, centre y, scale, confidence, yaw, pitch,
// roll. Bytes past the end of the input read as 0.
#ifndef TESTING_TRACKER_SEQUENCE_WRITER_H_
#define TESTING_TRACKER_SEQUENCE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detection/object.h"
#include "core/tracking/tracking_parameters.h"

namespace velmorra {
namespace testing {

struct FaceSpec {
  float x = 0.0f;
  float y = 0.0f;
  float scale = 1.0f;
  float confidence = 0.0f;
  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
};

using FaceFrames = std::vector<std::vector<FaceSpec>>;

inline constexpr int32_t kMaxFuzzFrames = 64;
inline constexpr int32_t kMaxFuzzDetections = 16;

std::string EncodeFaceFrames(const FaceFrames& frames);
FaceFrames DecodeFaceFrames(const uint8_t* data, size_t size);

// A detection of the 24 x 32 face window as the detector reports one.
Object DetectionOf(const FaceSpec& face);

// The face-unlock settings (motion and configuration category 0, no
// thumbnails or distributed objects, smoothing 4) with shot-boundary
// detection off, merging category 1 and a history of 30 nodes, so that a
// long run keeps a bounded lattice as long as finished tracks are cleared.
TrackingParameters TrackerFuzzParameters();

struct FaceSequence {
  std::string name;
  FaceFrames frames;
};

// The synthetic sequences of the tracker's tests: a steady face, crossing
// faces, a face lost and found again (merged), faces coming and going,
// pitched and rolled faces, and extreme values.
std::vector<FaceSequence> SyntheticFaceSequences();

// `count` faces on a grid in a 120 x 160 frame, each moved slightly by
// `frame` (a few pixels, a little scale and yaw), the benchmark's steady
// state.
std::vector<FaceSpec> MovingFaces(int32_t count, int32_t frame);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_TRACKER_SEQUENCE_WRITER_H_
