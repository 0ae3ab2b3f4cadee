/*
 * Builds deterministic face sequences and converts them to and from the byte form used for
 * fuzzing. EncodeFaceFrames and DecodeFaceFrames must agree on field order and byte order, and
 * they round-trip only within the frame and detection limits. DetectionOf then turns a decoded
 * face into the tracker's input object, and TrackerFuzzParameters supplies the settings to run it
 * with.
 */
#include "testing/tracker_sequence_writer.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace velmorra {
namespace testing {

namespace {

// Shifting out the low byte first gives the same order on every host: 1.0f, 0x3f800000, becomes 00
// 00 80 3f.
void PutFloat(std::string* out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((bits >> shift) & 0xff));
  }
}

// Past the end it yields zeros without advancing, so a truncated input still decodes to complete
// frames. The bytes must outlive the reader, which keeps only the pointer.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  float Float() {
    uint32_t bits = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      // Widened before the shift, because a plain uint8_t would promote to int and a high byte of
      // 0x80 or more would reach its sign bit.
      bits |= uint32_t{Byte()} << shift;
    }
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Confidence comes before scale here, unlike the field order of FaceSpec.
FaceSpec Spec(float x, float y, float confidence, float scale = 1.0f,
              float yaw = 0.0f, float pitch = 0.0f, float roll = 0.0f) {
  FaceSpec face;
  face.x = x;
  face.y = y;
  face.scale = scale;
  face.confidence = confidence;
  face.yaw = yaw;
  face.pitch = pitch;
  face.roll = roll;
  return face;
}

}  // namespace

std::string EncodeFaceFrames(const FaceFrames& frames) {
  std::string out;
  // One byte holds the count and the decoder reduces it modulo 65, so 65 frames would read back as
  // none.
  out.push_back(static_cast<char>(frames.size()));
  for (const std::vector<FaceSpec>& frame : frames) {
    out.push_back(static_cast<char>(frame.size()));
    // Seven floats make 28 bytes per face, in the order DecodeFaceFrames reads them.
    for (const FaceSpec& face : frame) {
      PutFloat(&out, face.x);
      PutFloat(&out, face.y);
      PutFloat(&out, face.scale);
      PutFloat(&out, face.confidence);
      PutFloat(&out, face.yaw);
      PutFloat(&out, face.pitch);
      PutFloat(&out, face.roll);
    }
  }
  return out;
}

FaceFrames DecodeFaceFrames(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  // The modulo bounds the allocation for arbitrary input while still allowing the full 64: a byte
  // of 64 stays 64, 200 becomes 5.
  FaceFrames frames(reader.Byte() % (kMaxFuzzFrames + 1));
  for (std::vector<FaceSpec>& frame : frames) {
    frame.resize(reader.Byte() % (kMaxFuzzDetections + 1));
    for (FaceSpec& face : frame) {
      face.x = reader.Float();
      face.y = reader.Float();
      face.scale = reader.Float();
      face.confidence = reader.Float();
      face.yaw = reader.Float();
      face.pitch = reader.Float();
      face.roll = reader.Float();
    }
  }
  return frames;
}

Object DetectionOf(const FaceSpec& face) {
  Object object;
  object.detection.x = face.x;
  object.detection.y = face.y;
  object.detection.scale_factor = face.scale;
  object.detection.confidence = face.confidence;
  object.detection.classification_window_width = 24;
  object.detection.classification_window_height = 32;
  object.detection.set_pose(face.yaw, face.pitch, face.roll);
  return object;
}

TrackingParameters TrackerFuzzParameters() {
  TrackingParameters p;
  p.shot_boundary_threshold = 0.0f;
  p.detect_shot_boundaries = false;
  p.discard_finished_tracks = false;
  p.max_distributed_objects = 0;
  p.max_track_history = 30;
  p.visual_instances = TrackingParameters::VisualInstanceDefaults(0);
  p.configuration = TrackingParameters::ConfigurationDefaults(0);
  p.motion = TrackingParameters::MotionDefaults(0);
  p.smoothing = TrackingParameters::SmoothingDefaults(4);
  p.merging = TrackingParameters::MergeDefaults(1);
  return p;
}

std::vector<FaceSequence> SyntheticFaceSequences() {
  std::vector<FaceSequence> sequences;

  FaceSequence steady{"steady", {}};
  // Present in frames 0 to 8 at confidence 0.9, then at 1.5 in frames 9, 10 and 13 only; x
  // advances by 2 per frame even across the gaps.
  for (int32_t k = 0; k < 24; ++k) {
    std::vector<FaceSpec> frame;
    if (k < 9) frame.push_back(Spec(40.0f + 2 * k, 60.0f, 0.9f));
    if (k == 9 || k == 10 || k == 13) {
      frame.push_back(Spec(40.0f + 2 * k, 60.0f, 1.5f));
    }
    // Pushed even when empty, so that a frame's index remains its place in time.
    steady.frames.push_back(frame);
  }
  sequences.push_back(steady);

  FaceSequence crossing{"crossing", {}};
  // The faces meet at k = 10, both at x = 60 and 6 apart in y. Swapping their order on odd frames
  // means that position in the list does not identify a face.
  for (int32_t k = 0; k < 20; ++k) {
    const FaceSpec a = Spec(20.0f + 4 * k, 60.0f, 6.3f);
    const FaceSpec b = Spec(100.0f - 4 * k, 66.0f, 6.3f);
    crossing.frames.push_back(k % 2 == 0 ? std::vector<FaceSpec>{a, b}
                                         : std::vector<FaceSpec>{b, a});
  }
  sequences.push_back(crossing);

  // Lost for more than three frames, found again in the same place: a new
  // track that merging joins to the old one.
  FaceSequence lost{"lost_and_found", {}};
  // Frames 8 to 15 are empty, a gap of eight.
  for (int32_t k = 0; k < 30; ++k) {
    std::vector<FaceSpec> frame;
    if (k < 8 || k >= 16) frame.push_back(Spec(60.0f, 70.0f, 6.3f, 1.2f));
    lost.frames.push_back(frame);
  }
  sequences.push_back(lost);

  FaceSequence crowd{"coming_and_going", {}};
  for (int32_t k = 0; k < 40; ++k) {
    std::vector<FaceSpec> frame;
    for (int32_t f = 0; f < 16; ++f) {
      // Each face shows for six frames in every eleven, with the phase shifted by 3 per face: face
      // 0 in frames 0 to 5 and 11 to 16, face 1 in 0 to 2 and 8 to 13.
      if ((k + 3 * f) % 11 < 6) {
        frame.push_back(Spec(10.0f + 7.0f * f + 0.5f * k, 20.0f + 8.0f * (f % 4),
                             0.5f + 0.4f * (f % 5), 0.8f + 0.05f * (f % 3),
                             -30.0f + 4.0f * f, 0.0f, 2.0f * (f % 3)));
      }
    }
    crowd.frames.push_back(frame);
  }
  sequences.push_back(crowd);

  FaceSequence posed{"pitched_and_rolled", {}};
  // Both rolls run past a half turn: the first goes from 179 to 182 at k = 4, the second from -179
  // to -181 at k = 3.
  for (int32_t k = 0; k < 12; ++k) {
    posed.frames.push_back({Spec(50.0f, 60.0f, 6.3f, 1.0f, 10.0f, 8.0f - k,
                                 170.0f + 3.0f * k),
                            Spec(100.0f, 60.0f, 6.3f, 1.0f, -50.0f, 20.0f,
                                 -175.0f - 2.0f * k)});
  }
  sequences.push_back(posed);

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FaceSequence extremes{"extremes", {}};
  for (int32_t k = 0; k < 6; ++k) {
    // Only the first two rolls alternate, between 1e30 and NaN on even frames and the two
    // infinities on odd ones. The other faces repeat a NaN centre, infinite confidence with zero
    // scale, a negative scale and huge values.
    extremes.frames.push_back(
        {Spec(50.0f, 60.0f, 6.3f, 1.0f, 0.0f, 0.0f, k % 2 ? inf : 1e30f),
         Spec(50.0f, 60.0f, 6.3f, 1.0f, 0.0f, 0.0f, k % 2 ? -inf : nan),
         Spec(nan, 60.0f, 6.3f), Spec(50.0f, 60.0f, inf, 0.0f),
         Spec(50.0f, 60.0f, 6.3f, -1.0f), Spec(1e30f, -1e30f, 1e30f, 1e30f)});
  }
  sequences.push_back(extremes);
  return sequences;
}

// The wobble runs from -3.5 to 3.5 over eight frames and then jumps back, moving centres by at
// most 1.75 in x and 0.875 in y. The grid holds 16 faces; a seventeenth would be centred at y =
// 180, below the 160-high frame.
std::vector<FaceSpec> MovingFaces(int32_t count, int32_t frame) {
  std::vector<FaceSpec> faces;
  // A 4 x 4 grid of cells 30 wide and 40 high over the frame; faces of
  // scale 0.8 stay inside their cells.
  const float wobble = static_cast<float>(frame % 8) - 3.5f;
  for (int32_t f = 0; f < count; ++f) {
    const float cx = 15.0f + 30.0f * static_cast<float>(f % 4);
    const float cy = 20.0f + 40.0f * static_cast<float>(f / 4);
    faces.push_back(Spec(cx + 0.5f * wobble, cy - 0.25f * wobble, 6.3f,
                         0.8f + 0.005f * wobble, 2.0f * wobble, 0.0f, wobble));
  }
  return faces;
}

}  // namespace testing
}  // namespace velmorra
