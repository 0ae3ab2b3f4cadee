// An element type that counts its constructions and destructions and
// remembers the order in which values were destroyed, for tests of the
// ownership types.
#ifndef TESTING_COUNTED_H_
#define TESTING_COUNTED_H_

#include <vector>

namespace velmorra {
namespace testing {

class Counted {
 public:
  static int constructed;
  static int destroyed;
  static std::vector<int> destroyed_values;
  static void Reset() {
    constructed = 0;
    destroyed = 0;
    destroyed_values.clear();
  }
  static int alive() { return constructed - destroyed; }

  Counted() : value_(0) { ++constructed; }
  explicit Counted(int value) : value_(value) { ++constructed; }
  Counted(const Counted& other) : value_(other.value_) { ++constructed; }
  Counted& operator=(const Counted& other) = default;
  virtual ~Counted() {
    ++destroyed;
    destroyed_values.push_back(value_);
  }

  int value() const { return value_; }

 private:
  int value_;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_COUNTED_H_
