// The models directory: where every model manager finds and opens its
// files. It builds a model's path from its kind, group and name, opens a
// model file as a memory-mapped Reader, and reads a whole meta-data file
// into a message.
//
// The directory is copied at construction and never changes, so paths may
// be built on any thread; each OpenReader makes a new, separate reader.
// Paths are formatted from the parts as they stand: no separator is added or
// removed, and the parts are the engine's own model names, not outside
// input. The operations are virtual so that tests can stand in for files.
#ifndef CORE_GENERAL_IO_MODEL_FILE_ACCESS_H_
#define CORE_GENERAL_IO_MODEL_FILE_ACCESS_H_

#include <string>

#include <google/protobuf/message_lite.h>

#include "core/general/io/reader.h"

namespace velmorra {

// The device's models directory, relative to the working directory.
extern const char kModelsDirectory[];

class ModelFileAccess {
 public:
  explicit ModelFileAccess(const std::string& models_dir = kModelsDirectory);
  virtual ~ModelFileAccess() = default;

  // "<models dir>/<kind>/<name>.bin".
  virtual std::string ModelPath(const std::string& kind,
                                const std::string& name) const;

  // "<models dir>/<kind>/<group>/<name>.bin".
  virtual std::string ModelPath4(const std::string& kind,
                                 const std::string& group,
                                 const std::string& name) const;

  // A new MappedMemoryReader over the whole file at `path`, owned by the
  // caller, who keeps it as long as anything points into the mapping
  // (through a SharedPtr with delete_object<Reader>). Null when the file is
  // missing, unreadable, empty or cannot be mapped; the mapping failure has
  // then been logged by the reader.
  virtual Reader* OpenReader(const std::string& path) const;

  // Reads the whole file at `path` into `message`: false when the file
  // cannot be read (after the information lines of ReadProtoFromFile) or
  // its bytes do not parse.
  virtual bool ReadProto(const std::string& path,
                         google::protobuf::MessageLite* message) const;

  const std::string& models_dir() const { return models_dir_; }

 private:
  const std::string models_dir_;
};

}  // namespace velmorra

#endif  // CORE_GENERAL_IO_MODEL_FILE_ACCESS_H_
