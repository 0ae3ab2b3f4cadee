/*
 * Compares a seed built in memory with its file in the source tree, rewriting the file first on
 * request.
 */
#include "testing/fuzz_corpus.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "gtest/gtest.h"

namespace velmorra {
namespace testing {

std::string FuzzCorpusDirectory(const std::string& target) {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind('/')) + "/../fuzz/corpus/" + target;
}

void ExpectCommittedSeed(const std::string& target,
                         const std::string& file_name,
                         const std::string& bytes) {
  const std::string path = FuzzCorpusDirectory(target) + "/" + file_name;
  // Only the variable's presence counts, so an empty value also rewrites.
  if (std::getenv("ZENTHARO_WRITE_CORPUS") != nullptr) {
    // The stream closes at the end of this block, so the bytes are flushed before the file is read
    // back below.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  const std::string committed((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(committed, bytes) << path;
}

}  // namespace testing
}  // namespace velmorra
