// Status codes: the one flat numbering of failures with outside causes (a
// missing file, a short read, a gallery that does not fit). 0 is success.
// Programming errors are fatal checks instead (core/general/logging.h).
//
// The numbers and their texts are fixed: they appear in log lines. There is
// no code 19; the highest is 45.
#ifndef CORE_GENERAL_STATUS_H_
#define CORE_GENERAL_STATUS_H_

#include <cstdint>

namespace velmorra {

using Status = uint32_t;

enum : Status {
  kNoError = 0,
  kFileNotFound = 1,
  kFileExists = 2,
  kIoError = 3,
  kReadError = 4,
  kWriteError = 5,
  kUnsupportedEncoder = 6,
  kCommandLineError = 7,
  kUnsupportedUse = 8,
  kKeyNotFound = 9,
  kInvalidValueType = 10,
  kRequiresUniqueId = 11,
  kRequiresDifferentIds = 12,
  kSubjectIdNotFound = 13,
  kObjectIdNotFound = 14,
  kRequiresSelfSimilarityMatrix = 15,
  kRequiresQueryTargetSimilarityMatrix = 16,
  kMatrixNotCurrent = 17,
  kInconsistentImageDimensions = 18,
  kRecognitionJobsCannotBeDifferent = 20,
  kInvalidClusterList = 21,
  kLandmarkPoseDeterminationRequired = 22,
  kAlreadyHasLandmarks = 23,
  kCallbackError = 24,
  kMismatchedGalleries = 25,
  kRequiresGallery = 26,
  kInvalidGallery = 27,
  kGalleryVersion = 28,
  kSimilarityMatrixVersion = 29,
  kQueryGalleryVersion = 30,
  kTargetGalleryVersion = 31,
  kQueryGalleryNotFound = 32,
  kTargetGalleryNotFound = 33,
  kInvalidSimilarityMatrix = 34,
  kAttachingQueryGallery = 35,
  kAttachingTargetGallery = 36,
  kRequiresDifferentGalleries = 37,
  kInvalidQueryGallery = 38,
  kInvalidTargetGallery = 39,
  kInvalidClusteringAggressiveness = 40,
  kInvalidNumberOfObjects = 41,
  kSqliteError = 42,
  kTransactionMismatch = 43,
  kTrackIdNotFound = 44,
  kObjectIsNotRecognizable = 45,
};

// The fixed text of `code`; "invalid error code" for 19 and above 45.
const char* ErrorCodeToString(Status code);

}  // namespace velmorra

#endif  // CORE_GENERAL_STATUS_H_
