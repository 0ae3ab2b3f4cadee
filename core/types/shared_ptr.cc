/*
 * Ends the process when a pointer without a deleter is released.
 */
#include "core/types/shared_ptr.h"

#include "core/general/logging.h"

namespace velmorra {

void shared_ptr_null_deleter(void*) { LOG(FATAL); }

}  // namespace velmorra
