/*
 * Turns model names into paths below one directory and opens what lies there, either as a mapped
 * reader or as a parsed message. Building a path does not touch the file system, so a wrong name
 * shows only when the file is opened.
 */
#include "core/general/io/model_file_access.h"

#include <memory>

#include "core/general/drovane_support/fileutils.h"
#include "core/general/io/mapped_memory_reader.h"

namespace velmorra {

// External linkage comes from the extern declaration in the header; a const array is otherwise
// local to its source file.
const char kModelsDirectory[] = "system/vendor/velmorra/models";

ModelFileAccess::ModelFileAccess(const std::string& models_dir)
    : models_dir_(models_dir) {}

std::string ModelFileAccess::ModelPath(const std::string& kind,
                                       const std::string& name) const {
  return StringPrintf("%s/%s/%s.bin", models_dir_.c_str(), kind.c_str(),
                      name.c_str());
}

std::string ModelFileAccess::ModelPath4(const std::string& kind,
                                        const std::string& group,
                                        const std::string& name) const {
  return StringPrintf("%s/%s/%s/%s.bin", models_dir_.c_str(), kind.c_str(),
                      group.c_str(), name.c_str());
}

Reader* ModelFileAccess::OpenReader(const std::string& path) const {
  auto reader = std::make_unique<MappedMemoryReader>();
  // The status is dropped here, so callers cannot tell a missing file from one that failed to map.
  // The unique_ptr deletes the reader on this path.
  if (reader->Open(path) != kNoError) return nullptr;
  return reader.release();
}

bool ModelFileAccess::ReadProto(const std::string& path,
                                google::protobuf::MessageLite* message) const {
  return ReadProtoFromFile(path, message);
}

}  // namespace velmorra
