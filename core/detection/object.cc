/*
 * Supplies the parts of a face record that go beyond plain field access. The primary sector index
 * is validated in one const accessor, and the mutable overload and the eye and nose test both go
 * through it. Template lookup and thumbnail creation do not depend on that index.
 */
#include "core/detection/object.h"

#include "core/detection/models/model_categories.pb.h"
#include "core/general/io/image_raw_io.h"
#include "core/general/logging.h"

namespace velmorra {

ArrayList<DetectedObject>& Object::primary_landmarks() {
  // The const reference selects the const overload; calling through this directly would recurse
  // without end.
  const Object& self = *this;
  return const_cast<ArrayList<DetectedObject>&>(self.primary_landmarks());
}

const ArrayList<DetectedObject>& Object::primary_landmarks() const {
  if (primary_landmark_yaw_sector < 0 ||
      primary_landmark_yaw_sector >= kNumYawSectors) {
    // Ends the process, so the array below is not indexed with a bad sector.
    LOG(FATAL) << ": primary_landmark_yaw_sector is "
               << primary_landmark_yaw_sector;
  }
  return landmarks_by_yaw_sector[primary_landmark_yaw_sector];
}

bool Object::HasEyesAndNose() const {
  bool left_eye = false;
  bool right_eye = false;
  bool nose_base = false;
  for (const DetectedObject& landmark : primary_landmarks()) {
    left_eye |= landmark.category == proto::LEFT_EYE;
    right_eye |= landmark.category == proto::RIGHT_EYE;
    nose_base |= landmark.category == proto::NOSE_BASE;
  }
  return left_eye && right_eye && nose_base;
}

RecognitionTemplate Object::FindRecognitionTemplate(
    const std::string& model_name, bool reflected, int32_t argument) const {
  for (const RecognitionTemplate& candidate : templates) {
    // The cast makes a negative argument a large unsigned value: -1 matches only a stored
    // 4294967295.
    if (candidate.model_name == model_name &&
        (candidate.is_reflected != 0) == reflected &&
        candidate.argument == static_cast<uint32_t>(argument)) {
      return candidate;
    }
  }
  return RecognitionTemplate();
}

Status Object::ComputeThumbnail(const SharedPtr<Image>& image) {
  if (thumbnail.size() > 0) return kNoError;
  const DetectedObject& box = face_box();
  const Image::Colorspace colorspace = image->colorspace();
  // Planes are fetched and later rewrapped in the same colorspace, so the conversion reads each
  // channel as what it is.
  const BytePlanes face = box.ExtractFaceImage(
      image->GetBytePlanes(colorspace), true, 128, -1, 0.125f);
  RawImage raw;
  const Status status =
      ConvertImageToRaw(Image::CreateFromBytePlanes(face, colorspace), &raw);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    // The conversion may leave a buffer behind.
    raw.Free();
    return status;
  }
  thumbnail.CompressJpeg(raw, 90);
  raw.Free();
  return kNoError;
}

}  // namespace velmorra
