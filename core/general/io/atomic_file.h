// Crash-safe replacement of a file: the new contents go to a temporary file
// beside the target (mode 0600, owner only, whatever the umask), are
// written, flushed, synced and closed with every step checked, and only
// then renamed over the target; the directory is synced after the rename
// where it can be. A failure at any step leaves the old file as it was and
// removes the temporary file, so a full device or an I/O error never costs
// the previous contents. Any thread may call it, for different paths.
#ifndef CORE_GENERAL_IO_ATOMIC_FILE_H_
#define CORE_GENERAL_IO_ATOMIC_FILE_H_

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/general/io/writer.h"
#include "core/general/status.h"

namespace velmorra {

// Makes the writer of the temporary file's stream, taking over the stream;
// its Close must flush, sync and close it. Tests pass writers that fail.
using FileWriterFactory = std::function<std::unique_ptr<Writer>(FILE*)>;

// Writes the new contents through `writer`: 0, or the failure.
using FileContentWriter = std::function<Status(Writer* writer)>;

// The standard factory: a StdioFileWriter over the stream.
std::unique_ptr<Writer> MakeStdioFileWriter(FILE* stream);

// Replaces `path` with what `write` writes: 0; 5 "write error" when the
// temporary file cannot be made or set to mode 0600, when `write` or the
// writer's Close fails, or when the rename fails (`write`'s own failure
// status is returned as it is). Logs nothing itself: the caller reports
// the failure, `write` and the writer log their own.
Status ReplaceFile(const std::string& path, const FileContentWriter& write,
                   const FileWriterFactory& make_writer = MakeStdioFileWriter);

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_ATOMIC_FILE_H_
