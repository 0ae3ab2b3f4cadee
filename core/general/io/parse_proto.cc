#include "core/general/io/parse_proto.h"

namespace velmorra {

bool ParseProtoFromBytes(const void* data, uint64_t size,
                         google::protobuf::MessageLite* message) {
  // The 2.x runtime refused to read past 64 MiB in one parse; this runtime
  // has no such default, so the limit is applied here.
  if (size > kMaxProtoBytes) {
    message->Clear();
    return false;
  }
  return message->ParseFromArray(data, static_cast<int>(size));
}

}  // namespace velmorra
