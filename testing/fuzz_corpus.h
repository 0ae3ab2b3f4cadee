// The committed seed corpora of the fuzz targets (fuzz/corpus/<target>/)
// are made by tests from the fixtures, so that a seed never goes stale: a
// corpus test lists the seeds and checks each one here. Run the test with
// ZENTHARO_WRITE_CORPUS=1 to (re)write the files after changing a seed.
#ifndef TESTING_FUZZ_CORPUS_H_
#define TESTING_FUZZ_CORPUS_H_

#include <string>

namespace velmorra {
namespace testing {

// fuzz/corpus/<target> of the source tree.
std::string FuzzCorpusDirectory(const std::string& target);

// Expects fuzz/corpus/<target>/<file_name> to hold exactly `bytes` (a
// gtest failure otherwise), after writing it first when
// ZENTHARO_WRITE_CORPUS is set.
void ExpectCommittedSeed(const std::string& target,
                         const std::string& file_name,
                         const std::string& bytes);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_FUZZ_CORPUS_H_
