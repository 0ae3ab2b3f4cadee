// A fresh directory for the files a test makes, removed with everything in
// it when the object goes. Paths are absolute and free of symbolic links,
// so they can be compared with the paths the kernel reports.
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <string>
#include <vector>

namespace velmorra {
namespace testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // path() + "/" + name.
  std::string Path(const std::string& name) const;

  // Writes `bytes` to the file `name` (relative; missing directories are
  // made) and returns its path. Failures are fatal to the test program.
  std::string WriteFile(const std::string& name,
                        const std::string& bytes) const;

  // Makes the directory `name` (and its parents) and returns its path.
  std::string MakeDir(const std::string& name) const;

  // The names of the entries directly in the directory, in no particular
  // order ("." and ".." left out): what a test checks to see that no
  // temporary file stayed behind.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_TEMP_DIR_H_
