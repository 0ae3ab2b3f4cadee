// CompressedImage: the bytes of a compressed picture (the engine keeps face
// thumbnails in it). A default one holds no bytes; copies share the bytes,
// which live as long as any copy. Not locked.
//
// This build has no JPEG encoder: CompressJpeg ends the process, so callers
// compute thumbnails only where they are asked for.
#ifndef CORE_TYPES_COMPRESSED_IMAGE_H_
#define CORE_TYPES_COMPRESSED_IMAGE_H_

#include <cstdint>

#include "core/general/io/image_raw_io.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

class CompressedImage {
 public:
  CompressedImage() = default;
  // Holds `bytes` (shared, not copied), e.g. a thumbnail read back from a
  // record.
  explicit CompressedImage(const SharedArray<uint8_t>& bytes)
      : compressed_(bytes) {}
  virtual ~CompressedImage() = default;

  CompressedImage(const CompressedImage&) = default;
  CompressedImage& operator=(const CompressedImage&) = default;

  // Would encode `raw` (format 0 or 4) at `quality` into this image. Fatal
  // in this build (": tried to use JPEG with JPEG disabled"); `raw` and this
  // image are left as they were.
  void CompressJpeg(const RawImage& raw, int32_t quality);

  uint64_t size() const { return compressed_.size(); }
  bool empty() const { return compressed_.size() == 0; }
  const SharedArray<uint8_t>& bytes() const { return compressed_; }

 private:
  SharedArray<uint8_t> compressed_;
};

}  // namespace velmorra

#endif  // CORE_TYPES_COMPRESSED_IMAGE_H_
