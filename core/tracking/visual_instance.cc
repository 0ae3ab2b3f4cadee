/*
 * Builds a track's thumbnail through a temporary raw buffer, freed on both return paths, and
 * renumbers a record along with its Objects.
 */
#include "core/tracking/visual_instance.h"

#include "core/general/io/image_raw_io.h"
#include "core/general/logging.h"

namespace velmorra {

Status VisualInstance::SetThumbnail(const SharedPtr<Image>& image) {
  RawImage raw;
  const Status status = ConvertImageToRaw(image, &raw);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    // The conversion may leave a buffer behind.
    raw.Free();
    return status;
  }
  thumbnail.CompressJpeg(raw, 85);
  raw.Free();
  return kNoError;
}

void TrackRecord::SetId(int32_t new_id) {
  id = new_id;
  // Copies of the record share this list, so they see the new track ids while keeping their own
  // `id`.
  for (Object& object : objects) object.tracked_object.track_id = new_id;
}

}  // namespace velmorra
