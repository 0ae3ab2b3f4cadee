// A bottom-layer header that reaches up to the transforms: the layer check
// must refuse it (the test layer_check_refuses_a_climbing_include).
#include "core/image_transformation/filter/filter.h"
