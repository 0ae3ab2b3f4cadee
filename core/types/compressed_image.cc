/*
 * Ends the process with a fatal log line when JPEG compression is requested, reading neither
 * argument.
 */
#include "core/types/compressed_image.h"

#include "core/general/logging.h"

namespace velmorra {

void CompressedImage::CompressJpeg(const RawImage& /*raw*/,
                                   int32_t /*quality*/) {
  LOG(FATAL) << ": tried to use JPEG with JPEG disabled";
}

}  // namespace velmorra
