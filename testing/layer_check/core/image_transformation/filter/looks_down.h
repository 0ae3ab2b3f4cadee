// A transforms header that includes only lower layers: allowed.
#include "core/general/logging.h"
#include "core/types/matrix.h"
