// Runs the face tracker over up to 64 frames of up to 16 detections whose
// centre, scale, confidence, yaw, pitch and roll are arbitrary float bit
// patterns (infinities, NaNs and huge values included), with the
// face-unlock tracking settings, no shot-boundary detection, merging on and
// a history of 30 nodes. No input may end the process, hang or make a
// sanitizer report. Input form: testing/tracker_sequence_writer.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/tracking/tracker.h"
#include "testing/tracker_sequence_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const velmorra::testing::FaceFrames frames =
      velmorra::testing::DecodeFaceFrames(data, size);
  velmorra::Tracker tracker(velmorra::testing::TrackerFuzzParameters());
  int32_t frame_number = 0;
  for (const auto& faces : frames) {
    velmorra::TrackerFrame frame;
    frame.frame_number = frame_number++;
    if (tracker.BeginFrame(frame) != 0) abort();
    velmorra::SharedArray<velmorra::Object> objects(faces.size());
    for (size_t k = 0; k < faces.size(); ++k) {
      objects[k] = velmorra::testing::DetectionOf(faces[k]);
    }
    frame.objects = objects;
    if (tracker.Track(frame) != 0) abort();
    for (const velmorra::Object& object : tracker.GetCurrentObjects()) {
      if (!tracker.HasActiveTrack(object.tracked_object.track_id)) abort();
    }
  }
  tracker.FinishAllTracks();
  tracker.GetFinishedTracks();
  tracker.ClearFinishedTracks();
  return 0;
}
