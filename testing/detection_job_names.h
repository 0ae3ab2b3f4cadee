// The model names of the detection jobs, transcribed for tests from their
// structure (category, yaw, roll and the file-name variants) rather than
// copied from the engine's tables, so that a typing slip in either shows.
#ifndef TESTING_DETECTION_JOB_NAMES_H_
#define TESTING_DETECTION_JOB_NAMES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velmorra {
namespace testing {

// The names of `job` in job order; empty for job 0 and for invalid jobs.
std::vector<std::string> ExpectedJobModelNames(int32_t job);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_DETECTION_JOB_NAMES_H_
