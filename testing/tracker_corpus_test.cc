// The seed corpus of fuzz/tracker_fuzz.cc: the synthetic detection
// sequences of the tracker's tests. The test checks the committed files are
// exactly these inputs, that each decodes to its sequence and that the
// tracker runs through each (testing/fuzz_corpus.h).
#include <cstring>
#include <string>

#include "core/tracking/tracker.h"
#include "gtest/gtest.h"
#include "testing/fuzz_corpus.h"
#include "testing/tracker_sequence_writer.h"

namespace velmorra {
namespace testing {
namespace {

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TrackerCorpus, SeedsAreCommittedAndDecodeToTheirSequences) {
  for (const FaceSequence& sequence : SyntheticFaceSequences()) {
    SCOPED_TRACE(sequence.name);
    ASSERT_LE(sequence.frames.size(), size_t{kMaxFuzzFrames});
    const std::string bytes = EncodeFaceFrames(sequence.frames);
    ExpectCommittedSeed("tracker", sequence.name, bytes);
    const FaceFrames decoded = DecodeFaceFrames(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(decoded.size(), sequence.frames.size());
    Tracker tracker(TrackerFuzzParameters());
    for (size_t k = 0; k < decoded.size(); ++k) {
      ASSERT_EQ(decoded[k].size(), sequence.frames[k].size());
      SharedArray<Object> objects(decoded[k].size());
      for (size_t f = 0; f < decoded[k].size(); ++f) {
        const FaceSpec& a = decoded[k][f];
        const FaceSpec& b = sequence.frames[k][f];
        EXPECT_TRUE(SameBits(a.x, b.x) && SameBits(a.y, b.y) &&
                    SameBits(a.scale, b.scale) &&
                    SameBits(a.confidence, b.confidence) &&
                    SameBits(a.yaw, b.yaw) && SameBits(a.pitch, b.pitch) &&
                    SameBits(a.roll, b.roll));
        objects[f] = DetectionOf(a);
      }
      TrackerFrame frame;
      frame.frame_number = static_cast<int32_t>(k);
      frame.objects = objects;
      ASSERT_EQ(tracker.Track(frame), 0u);
    }
  }
}

// Lost for eight frames and found again: the new track is merged into the
// old one, which keeps its id.
TEST(TrackerCorpus, LostAndFoundIsMerged) {
  for (const FaceSequence& sequence : SyntheticFaceSequences()) {
    if (sequence.name != "lost_and_found") continue;
    Tracker tracker(TrackerFuzzParameters());
    for (size_t k = 0; k < sequence.frames.size(); ++k) {
      SharedArray<Object> objects(sequence.frames[k].size());
      for (size_t f = 0; f < objects.size(); ++f) {
        objects[f] = DetectionOf(sequence.frames[k][f]);
      }
      TrackerFrame frame;
      frame.frame_number = static_cast<int32_t>(k);
      frame.objects = objects;
      ASSERT_EQ(tracker.Track(frame), 0u);
    }
    const SharedArray<Object> current = tracker.GetCurrentObjects();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].tracked_object.track_id, 0);
    EXPECT_EQ(tracker.GetActiveTracks().size(), 1u);
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
