/*
 * Creates a uniquely named directory on construction and deletes the whole tree on destruction.
 * Paths are formed by joining a relative name to path_, and WriteFile goes through MakeDir for
 * missing parents. Failed setup and write steps end in a CHECK, whereas Names gives an empty list
 * if the directory cannot be opened.
 */
#include "testing/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/general/logging.h"

namespace velmorra {
namespace testing {
namespace {

// A nonzero return ends the nftw walk, so it stops at the first entry that cannot be removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

}  // namespace

TempDir::TempDir() {
  const char* root = std::getenv("TMPDIR");
  std::string pattern =
      std::string(root != nullptr && *root != '\0' ? root : "/tmp") +
      "/velmorra_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  CHECK(::mkdtemp(name.data()) != nullptr);
  char resolved[PATH_MAX];
  // Has to follow mkdtemp, since realpath resolves only paths that exist.
  CHECK(::realpath(name.data(), resolved) != nullptr);
  path_ = resolved;
}

// FTW_DEPTH visits contents before their directory, as remove() deletes only empty directories;
// FTW_PHYS keeps links from being followed, so their targets survive.
TempDir::~TempDir() {
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Path(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::MakeDir(const std::string& name) const {
  std::string path = path_;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    path += "/" + name.substr(start, slash - start);
    // EEXIST is accepted so that several files can share a parent.
    CHECK(::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST);
    start = slash + 1;
  }
  return path;
}

std::string TempDir::WriteFile(const std::string& name,
                               const std::string& bytes) const {
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) MakeDir(name.substr(0, slash));
  const std::string path = Path(name);
  FILE* file = std::fopen(path.c_str(), "wb");
  CHECK(file != nullptr);
  CHECK_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  CHECK_EQ(std::fclose(file), 0);
  return path;
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace testing
}  // namespace velmorra
