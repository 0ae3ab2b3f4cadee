#include "testing/counted.h"

namespace velmorra {
namespace testing {

int Counted::constructed = 0;
int Counted::destroyed = 0;
std::vector<int> Counted::destroyed_values;

}  // namespace testing
}  // namespace velmorra
