#include "core/general/io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/general/io/stdio_file_writer.h"

namespace velmorra {
namespace {

// Makes a rename durable; a failure here changes nothing that the caller
// could act on, since the new file is already in place.
void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::unique_ptr<Writer> MakeStdioFileWriter(FILE* stream) {
  return std::make_unique<StdioFileWriter>(stream);
}

Status ReplaceFile(const std::string& path, const FileContentWriter& write,
                   const FileWriterFactory& make_writer) {
  // The contents go to a new file beside the target, which replaces the
  // target only once every byte of it is known to be on the device.
  std::vector<char> temporary(path.begin(), path.end());
  static const char kSuffix[] = ".XXXXXX";
  temporary.insert(temporary.end(), kSuffix, kSuffix + sizeof(kSuffix));
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return kWriteError;
  // What the engine replaces (the gallery) is biometric data: owner only,
  // whatever the umask.
  FILE* stream = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0
                     ? ::fdopen(fd, "wb")
                     : nullptr;
  if (stream == nullptr) {
    ::close(fd);
    ::unlink(temporary.data());
    return kWriteError;
  }
  std::unique_ptr<Writer> writer = make_writer(stream);
  Status status = write(writer.get());
  if (status == kNoError && writer->Close() != kNoError) {
    status = kWriteError;
  }
  writer.reset();
  if (status == kNoError &&
      std::rename(temporary.data(), path.c_str()) != 0) {
    status = kWriteError;
  }
  if (status != kNoError) {
    ::unlink(temporary.data());
    return status;
  }
  SyncDirectoryOf(path);
  return kNoError;
}

}  // namespace velmorra
