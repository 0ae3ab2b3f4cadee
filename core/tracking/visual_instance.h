// The material a track collects besides its nodes, and a track as the
// tracker hands it out.
//
// VisualInstance: a JPEG thumbnail of a tracked face with its quality and
// frame number. DistributedObject: the recognition pre-extraction data of
// one frame of a track, with the track's running number of the object and
// the frame it came from. TrackRecord: one track's id, copies of the Objects
// of its nodes (oldest first), its visual instances (the track's own list,
// shared) and copies of its distributed objects.
//
// Plain values; copies share what their members share (thumbnail bytes,
// crop storage, the record's lists). One thread at a time.
#ifndef CORE_TRACKING_VISUAL_INSTANCE_H_
#define CORE_TRACKING_VISUAL_INSTANCE_H_

#include <cstdint>

#include "core/detection/object.h"
#include "core/general/status.h"
#include "core/recognition/template_extractor.h"
#include "core/types/array_list.h"
#include "core/types/compressed_image.h"
#include "core/types/image.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class VisualInstance {
 public:
  VisualInstance() = default;
  VisualInstance(const VisualInstance&) = default;
  VisualInstance& operator=(const VisualInstance&) = default;
  virtual ~VisualInstance() = default;

  // Encodes `image` as the thumbnail (JPEG, quality 85). A failed raw
  // conversion is logged and returned, the thumbnail unchanged. This build
  // has no JPEG encoder, so reaching the encoding ends the process.
  Status SetThumbnail(const SharedPtr<Image>& image);

  CompressedImage thumbnail;
  float quality = 0.0f;
  int32_t frame_num = -1;
};

class DistributedObject {
 public:
  DistributedObject() = default;
  DistributedObject(const PreExtractionData& data, int32_t object_number,
                    int32_t frame_number)
      : pre_extraction_data(data),
        object_number(object_number),
        frame_number(frame_number) {}
  DistributedObject(const DistributedObject&) = default;
  DistributedObject& operator=(const DistributedObject&) = default;
  virtual ~DistributedObject() = default;

  PreExtractionData pre_extraction_data;
  int32_t object_number = 0;
  int32_t frame_number = 0;
};

class TrackRecord {
 public:
  // An empty record of `id`.
  explicit TrackRecord(int32_t id = -1) : id(id) {}
  TrackRecord(const TrackRecord&) = default;
  TrackRecord& operator=(const TrackRecord&) = default;
  virtual ~TrackRecord() = default;

  // The record's id and the track id of every Object's tracked object.
  void SetId(int32_t new_id);

  int32_t id;
  ArrayList<Object> objects;
  ArrayList<VisualInstance> visual_instances;
  ArrayList<DistributedObject> distributed_objects;
};

}  // namespace velmorra

#endif  // CORE_TRACKING_VISUAL_INSTANCE_H_
