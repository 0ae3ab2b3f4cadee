// A writer over a temporary file's stream that fails as a full device
// would, for tests of the crash-safe file replacement: a write once
// `limit` bytes have gone, or the flush at Close. Header-only.
#ifndef TESTING_FAILING_FILE_WRITER_H_
#define TESTING_FAILING_FILE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/general/io/atomic_file.h"
#include "core/general/io/stdio_file_writer.h"
#include "core/general/io/writer.h"
#include "core/general/status.h"

namespace velmorra {
namespace testing {

class FailingFileWriter : public Writer {
 public:
  FailingFileWriter(FILE* stream, uint64_t limit, bool fail_close)
      : file_(stream), limit_(limit), fail_close_(fail_close) {}
  Status Write(const void* src, size_t n) override {
    if (n > limit_ - written_) return kWriteError;
    written_ += n;
    return file_.Write(src, n);
  }
  Status Close() override {
    const Status status = file_.Close();
    return fail_close_ ? kWriteError : status;
  }

 private:
  StdioFileWriter file_;
  uint64_t limit_;
  uint64_t written_ = 0;
  bool fail_close_;
};

// The factory of such writers, for WriteFileWith and ReplaceFile.
inline FileWriterFactory FailingFileWriters(uint64_t limit, bool fail_close) {
  return [limit, fail_close](FILE* stream) -> std::unique_ptr<Writer> {
    return std::make_unique<FailingFileWriter>(stream, limit, fail_close);
  };
}

// The failures a file writer of a record meets: at its first write, in the
// middle of the record (files of more than 100 bytes), and at the close.
struct FileWriteFailure {
  const char* name;
  uint64_t limit;
  bool fail_close;

  FileWriterFactory writers() const {
    return FailingFileWriters(limit, fail_close);
  }
};
inline constexpr FileWriteFailure kFileWriteFailures[] = {
    {"first write", 0, false},
    {"mid-record write", 100, false},
    {"close", UINT64_MAX, true},
};

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_FAILING_FILE_WRITER_H_
