// Sub-lattice arithmetic shared by the wavelet transforms, the 2:1 halving
// and patch extraction.
//
// A half-resolution index j of parity p stands for the full-resolution
// coordinate 2j + p. The parity of a negative coordinate is its lowest
// two's-complement bit (-1 is odd) and halving is floor division, so index
// frames stay absolute across resolutions.
#ifndef CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELETS_H_
#define CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELETS_H_

#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "core/types/matrix.h"

namespace velmorra {

// The rectangle, in half-resolution indices, of the sub-lattice
// {2j + x_parity} x {2i + y_parity} inside `rect`. A side holding no
// coordinate of the requested parity comes out with size 0.
Rect SubbandRect(const Rect& rect, int x_parity, int y_parity);

// The same on the y axis only; x and width are returned unchanged.
Rect SubbandRectRows(const Rect& rect, int y_parity);

// The same on the x axis only; y and height are returned unchanged.
Rect SubbandRectColumns(const Rect& rect, int x_parity);

}  // namespace velmorra

#endif  // CORE_IMAGE_TRANSFORMATION_WAVELETS_WAVELETS_H_
