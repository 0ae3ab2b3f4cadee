// Camera frames for the face-unlock front end: the argument check the JNI
// exports make before touching a frame, the float frame matrix turned
// upright, its reduction by 2:1 low-pass halvings to the context's working
// size, the GRAY image the detector takes and the black-screen test.
//
// Nothing here includes jni.h, so tests and fuzz targets call it directly.
// The functions keep no state: each call allocates what it needs, and a
// result shares storage only with matrices made for that call.
#ifndef LIBRARIES_ZENTHAROLIBRARY_JNI_LOCKSCREEN_H_
#define LIBRARIES_ZENTHAROLIBRARY_JNI_LOCKSCREEN_H_

#include <cstdint>

#include "core/types/image.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// Largest frame side and luma-plane size the exports accept.
constexpr int32_t kMaxCameraFrameSide = 16384;
constexpr int64_t kMaxCameraFramePixels = int64_t{1} << 25;

// True when a frame of `width` x `height` luma bytes may be read from a byte
// array of `array_length` elements: both sides in 1..16384, and width x
// height (64-bit) at most 2^25 and at most the array's length. Only the
// first width x height bytes are read afterwards; the rest (chroma planes)
// is ignored.
bool IsValidCameraFrame(int32_t width, int32_t height, int64_t array_length);

// The float frame matrix of `width` x `height` luma bytes, row after row,
// turned by `rotation`: code 1 a quarter turn counter-clockwise, 2 a half
// turn, 3 a quarter turn clockwise, any other value (0, 7, -1, ...) none.
// The turned frame is C columns by R rows (W by H, or H by W for codes 1
// and 3); the matrix covers columns -2..C + 2 and rows -2..R + 2. Column C
// and row R, which the reduction reads as part of its interior, repeat the
// last frame column, row and corner. The other margin cells are left as
// allocated; the first halving pads them.
//
// A side of -6 or less gives the default matrix, whose ranges are invalid.
// A side from -5 to 0 gives a matrix without frame pixels, all zero. The
// caller checks the arguments (IsValidCameraFrame) before this is called.
Matrix<float> MatrixFromCameraFrame(const uint8_t* bytes, int32_t width,
                                    int32_t height, int32_t rotation);

// The two working matrices the halvings alternate between: halving i
// writes into matrices[i % 2], reusing its storage when it is large enough.
struct HalvingWorkspace {
  Matrix<float> matrices[2];
};

// Reduces `matrix` to the working size: its interior is rows 0..H' - 1 and
// columns 0..W' - 1, W' and H' being each axis's cell count minus 4. With
// k = min(H' / min_image_height, W' / min_image_width) (a minimum of 0 or
// less gives 0), floor(log2 k) halvings are made, each padding its source
// by repeating the nearest interior cell and low-pass filtering into half
// resolution. The result is a view of the interior that is left, without
// margin: of `matrix` itself when k < 2, else of a working matrix. The
// first halving overwrites `matrix`'s margin cells, never its interior.
// Sides below 0 give an empty view.
Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height,
                                  HalvingWorkspace* workspace);
Matrix<float> ReduceToWorkingSize(const Matrix<float>& matrix,
                                  int32_t min_image_width,
                                  int32_t min_image_height);

// The GRAY float image over ReduceToWorkingSize(matrix, ...), sharing its
// storage; its width and height are the view's column and row counts.
SharedPtr<Image> ImageFromMatrix(const Matrix<float>& matrix,
                                 int32_t min_image_width,
                                 int32_t min_image_height);

// True when the mean of a sparse sample of the first width x height bytes
// is below `black_screen_threshold`. About min_image_width x
// min_image_height bytes are read, every step-th from index 0, whatever the
// frame size; step is that count's ratio to the frame rounded to nearest,
// kept within 1..width x height. A frame without pixels is not black.
bool IsBlackScreen(const uint8_t* bytes, int32_t width, int32_t height,
                   int32_t min_image_width, int32_t min_image_height,
                   int32_t black_screen_threshold);

}  // namespace velmorra

#endif  // LIBRARIES_ZENTHAROLIBRARY_JNI_LOCKSCREEN_H_
