/*
 * Turns single values and runs of values into one Write each, logs the status text on failure and
 * hands the status back. Runs do their own logging because they can fail before any Write takes
 * place.
 */
#include "core/general/io/writer.h"

#include <cstdint>

#include "core/general/logging.h"

namespace velmorra {
namespace {

// Every value write of the engine goes through here, so that all of them
// report a failure with the same line.
Status WriteValueChecked(Writer* writer, const void* src, size_t n) {
  const Status status = writer->Write(src, n);
  if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
  return status;
}

}  // namespace

Status Writer::WriteU8Checked(Writer* writer, uint8_t value) {
  return WriteValueChecked(writer, &value, sizeof(value));
}

Status Writer::WriteU32Checked(Writer* writer, uint32_t value) {
  return WriteValueChecked(writer, &value, sizeof(value));
}

Status Writer::WriteU32Checked(Writer* writer, int32_t value) {
  return WriteValueChecked(writer, &value, sizeof(value));
}

Status Writer::WriteU32Checked(Writer* writer, float value) {
  return WriteValueChecked(writer, &value, sizeof(value));
}

Status Writer::WriteU64Checked(Writer* writer, uint64_t value) {
  return WriteValueChecked(writer, &value, sizeof(value));
}

namespace writer_internal {

Status WriteRunChecked(Writer* writer, const void* src, uint64_t count,
                       uint64_t element_size) {
  // Preset so that a run refused for its size takes the same logging path as a failed Write.
  Status status = kWriteError;
  // Dividing avoids the overflow that multiplying could cause: with a 64-bit size_t and 4-byte
  // elements, counts up to 2^62 - 1 pass. Testing for zero first prevents a division by zero.
  if (element_size == 0 || count <= SIZE_MAX / element_size) {
    status = writer->Write(src, static_cast<size_t>(count * element_size));
  }
  if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
  return status;
}

}  // namespace writer_internal
}  // namespace velmorra
