// Grey images in the binary portable grey map form ("P5"): the magic, then
// width, height and the largest sample value as decimal numbers separated
// by whitespace, with "#" comments running to the end of their line, one
// whitespace byte, and width x height samples of one byte each, row by row.
// Samples are scaled from 0 .. maxval to 0 .. 255 (rounded to nearest), so
// an image reads the same whatever maxval it was stored with.
//
// Every header number is checked before memory is taken: width and height
// at least 1, their product (in 64 bits) at most kMaxPgmPixels, maxval 1 to
// 255, no sample above maxval, and exactly width x height data bytes.
//
// Pure functions; any thread.
#ifndef CORE_GENERAL_IO_PGM_IMAGE_H_
#define CORE_GENERAL_IO_PGM_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/general/status.h"
#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// 8192 x 8192: far beyond a camera frame the engine is given.
inline constexpr int64_t kMaxPgmPixels = int64_t{1} << 26;

// A GRAY byte image from the bytes of a P5 file. A malformed or oversized
// file gives kReadError with *image untouched and, when `error` is given,
// a sentence saying what is wrong.
Status ParsePgmImage(const uint8_t* data, size_t size,
                     SharedPtr<Image>* image, std::string* error = nullptr);

// ParsePgmImage of the file at `path`; a file that cannot be opened gives
// kFileNotFound, one that cannot be read kIoError.
Status ReadPgmImage(const std::string& path, SharedPtr<Image>* image,
                    std::string* error = nullptr);

// The P5 bytes of `plane` (maxval 255, no comment).
std::string EncodePgmImage(const Matrix<uint8_t>& plane);

// Writes EncodePgmImage(plane) to `path`; kWriteError when that fails.
Status WritePgmImage(const std::string& path, const Matrix<uint8_t>& plane);

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_PGM_IMAGE_H_
