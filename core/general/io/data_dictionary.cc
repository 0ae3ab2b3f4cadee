#include "core/general/io/data_dictionary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/general/io/atomic_file.h"
#include "core/general/io/stdio_file_reader.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// The file form is little-endian and values travel in machine order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the DATA form is written in machine byte order");

constexpr uint32_t kMagic = 0x41544144;  // "DATA"
// Lengths and counts are 32-bit fields whose top bit counts as a sign, so
// nothing longer than this is ever written, and a longer one read is
// corrupt.
constexpr uint64_t kMaxLength = std::numeric_limits<int32_t>::max();
// The fewest bytes an entry takes (key length, empty key, type code, one
// byte of value) and a record takes (magic and count).
constexpr uint64_t kMinEntryBytes = 4 + 4 + 1;
constexpr uint64_t kMinRecordBytes = 4 + 4;
// Where a reader cannot tell how many bytes remain, memory for a run is
// taken in chunks of this size as the bytes arrive.
constexpr uint64_t kChunkBytes = 64 * 1024;

// A length, count or type the record cannot hold.
Status CorruptRecord() {
  LOG(ERROR) << ErrorCodeToString(kReadError);
  return kReadError;
}

Status TooLongToWrite() {
  LOG(ERROR) << ErrorCodeToString(kWriteError);
  return kWriteError;
}

// Whether `count` items of at least `item_bytes` each can still come: false
// when the reader knows fewer bytes remain. Unknown extents pass.
bool MayHold(const Reader* reader, uint64_t count, uint64_t item_bytes) {
  uint64_t remaining = 0;
  if (!reader->Remaining(&remaining)) return true;
  return count <= remaining / item_bytes;
}

// Reads `count` elements into `out` (a std::string or std::vector). All
// memory at once when the reader vouches for the bytes, else in chunks of
// kChunkBytes as they arrive.
template <typename Container>
Status ReadGrowing(Reader* reader, uint64_t count, Container* out) {
  using Element = typename Container::value_type;
  uint64_t remaining = 0;
  const bool known = reader->Remaining(&remaining);
  if (known && count > remaining / sizeof(Element)) return CorruptRecord();
  const uint64_t chunk = known ? count : kChunkBytes / sizeof(Element);
  out->clear();
  while (out->size() < count) {
    const size_t done = out->size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done,
                                                            chunk));
    out->resize(done + n);
    if (ReadArrayChecked(reader, &(*out)[done], n) != kNoError) {
      return kReadError;
    }
  }
  return kNoError;
}

// Reads a 32-bit length or count and refuses one that the 32-bit signed
// field cannot have come from.
Status ReadLength(Reader* reader, uint32_t* length) {
  if (Reader::ReadU32Checked(reader, length) != kNoError) return kReadError;
  if (*length > kMaxLength) return CorruptRecord();
  return kNoError;
}

Status ReadString(Reader* reader, std::string* out) {
  uint32_t length = 0;
  if (ReadLength(reader, &length) != kNoError) return kReadError;
  return ReadGrowing(reader, length, out);
}

template <typename T>
Status ReadArray(Reader* reader, SharedArray<T>* out) {
  uint32_t count = 0;
  if (ReadLength(reader, &count) != kNoError) return kReadError;
  uint64_t remaining = 0;
  if (reader->Remaining(&remaining)) {
    if (count > remaining / sizeof(T)) return CorruptRecord();
    SharedArray<T> array(count);
    if (count != 0 &&
        ReadArrayChecked(reader, array.data(), count) != kNoError) {
      return kReadError;
    }
    *out = array;
    return kNoError;
  }
  std::vector<T> elements;
  if (ReadGrowing(reader, count, &elements) != kNoError) return kReadError;
  SharedArray<T> array(count);
  std::copy(elements.begin(), elements.end(), array.data());
  *out = array;
  return kNoError;
}

template <typename T>
Status WriteArray(Writer* writer, const SharedArray<T>& array) {
  if (array.size() > kMaxLength) return TooLongToWrite();
  if (Writer::WriteU32Checked(writer, static_cast<uint32_t>(array.size())) !=
      kNoError) {
    return kWriteError;
  }
  // An empty array may have no storage at all: nothing to hand over.
  if (array.size() == 0) return kNoError;
  return WriteArrayChecked(writer, array.data(), array.size());
}

template <typename T>
const T& Payload(const HashTable::Value& value) {
  return *static_cast<const T*>(value.pointer);
}

}  // namespace

void delete_dictionary_array(void* storage) {
  delete[] static_cast<DataDictionary*>(storage);
}

SharedArray<DataDictionary> NewDictionaryArray(uint64_t count) {
  if (count == 0) return SharedArray<DataDictionary>();
  DataDictionary* dictionaries = new DataDictionary[count];
  return SharedArray<DataDictionary>(
      dictionaries, count,
      SharedPtr<void>(dictionaries, delete_dictionary_array));
}

DataDictionary::DataDictionary(const DataDictionary& other) {
  CopyFrom(other);
}

DataDictionary::DataDictionary(DataDictionary&& other) noexcept
    : table_(std::move(other.table_)) {}

DataDictionary::~DataDictionary() { Clear(); }

DataDictionary& DataDictionary::operator=(const DataDictionary& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

namespace {

// A record whose payload points to a copy of `value` (for arrays: one more
// reference to the same storage), owned by the dictionary.
template <typename T>
HashTable::Value OwnedRecord(uint32_t type, const T& value) {
  HashTable::Value record;
  record.type = type;
  record.pointer = new T(value);
  return record;
}

// 0 and the record of `key` when it holds `type`; 9 or 10 otherwise.
Status Lookup(const HashTable& table, const std::string& key, uint32_t type,
              HashTable::Value* value) {
  if (!table.TryGet(key, value)) return kKeyNotFound;
  if (value->type != type) return kInvalidValueType;
  return kNoError;
}

// Assigns the value behind the payload of `key` to `*out` when the key
// holds `type`.
template <typename T>
Status GetOwned(const HashTable& table, const std::string& key, uint32_t type,
                T* out) {
  HashTable::Value value;
  const Status status = Lookup(table, key, type, &value);
  if (status == kNoError) *out = Payload<T>(value);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// The value types: what freeing, copying, writing and reading a value of
// each type does, in one place, so that a type is added by one entry.

struct DataDictionary::TypeFunctions {
  // Frees what the record's payload owns.
  void (*free_value)(const HashTable::Value& value);
  // Sets `key` of `to` to a copy of the value (arrays: one more reference).
  void (*copy_value)(DataDictionary* to, const std::string& key,
                     const HashTable::Value& value);
  // Writes the value of an entry at nesting `depth`, after its key and type
  // code.
  Status (*write_value)(Writer* writer, const HashTable::Value& value,
                        int depth);
  // Reads the value of an entry of a record at nesting `depth` and sets
  // `key` of `to` to it.
  Status (*read_value)(DataDictionary* to, Reader* reader,
                       const std::string& key, int depth);

  static void FreeNothing(const HashTable::Value&) {}

  template <typename T>
  static void FreeOwned(const HashTable::Value& value) {
    delete static_cast<T*>(value.pointer);
  }

  template <typename T, uint32_t kType>
  static void CopyOwned(DataDictionary* to, const std::string& key,
                        const HashTable::Value& value) {
    to->SetValue(key, OwnedRecord(kType, Payload<T>(value)));
  }

  static void CopyByte(DataDictionary* to, const std::string& key,
                       const HashTable::Value& value) {
    to->SetByte(key, value.byte_value);
  }
  static void CopyInt(DataDictionary* to, const std::string& key,
                      const HashTable::Value& value) {
    to->SetInt(key, value.int_value);
  }
  static void CopyFloat(DataDictionary* to, const std::string& key,
                        const HashTable::Value& value) {
    to->SetFloat(key, value.float_value);
  }

  static Status WriteByte(Writer* writer, const HashTable::Value& value, int) {
    return Writer::WriteU8Checked(writer, value.byte_value);
  }
  static Status WriteInt(Writer* writer, const HashTable::Value& value, int) {
    return Writer::WriteU32Checked(writer, value.int_value);
  }
  static Status WriteFloat(Writer* writer, const HashTable::Value& value,
                           int) {
    return Writer::WriteU32Checked(writer, value.float_value);
  }
  static Status WriteString(Writer* writer, const HashTable::Value& value,
                            int) {
    const std::string& text = Payload<std::string>(value);
    if (text.size() > kMaxLength) return TooLongToWrite();
    const Status status =
        Writer::WriteU32Checked(writer, static_cast<uint32_t>(text.size()));
    if (status != kNoError) return status;
    return WriteArrayChecked(writer, text.data(), text.size());
  }
  template <typename T>
  static Status WriteOwnedArray(Writer* writer, const HashTable::Value& value,
                                int) {
    return WriteArray(writer, Payload<SharedArray<T>>(value));
  }
  static Status WriteDictionary(Writer* writer, const HashTable::Value& value,
                                int depth) {
    return Payload<DataDictionary>(value).WriteRecord(writer, depth + 1);
  }
  static Status WriteDictionaryArray(Writer* writer,
                                     const HashTable::Value& value,
                                     int depth) {
    const SharedArray<DataDictionary>& array =
        Payload<SharedArray<DataDictionary>>(value);
    if (array.size() > kMaxLength) return TooLongToWrite();
    Status status =
        Writer::WriteU32Checked(writer, static_cast<uint32_t>(array.size()));
    for (uint64_t e = 0; e < array.size() && status == kNoError; ++e) {
      status = array[e].WriteRecord(writer, depth + 1);
    }
    return status;
  }

  static Status ReadByte(DataDictionary* to, Reader* reader,
                         const std::string& key, int) {
    uint8_t value = 0;
    if (Reader::ReadU8Checked(reader, &value) != kNoError) return kReadError;
    to->SetByte(key, value);
    return kNoError;
  }
  static Status ReadInt(DataDictionary* to, Reader* reader,
                        const std::string& key, int) {
    int32_t value = 0;
    if (Reader::ReadU32Checked(reader, &value) != kNoError) return kReadError;
    to->SetInt(key, value);
    return kNoError;
  }
  static Status ReadFloat(DataDictionary* to, Reader* reader,
                          const std::string& key, int) {
    float value = 0;
    if (Reader::ReadU32Checked(reader, &value) != kNoError) return kReadError;
    to->SetFloat(key, value);
    return kNoError;
  }
  static Status ReadOwnedString(DataDictionary* to, Reader* reader,
                                const std::string& key, int) {
    std::string value;
    if (ReadString(reader, &value) != kNoError) return kReadError;
    to->SetString(key, value);
    return kNoError;
  }
  template <typename T, uint32_t kType>
  static Status ReadOwnedArray(DataDictionary* to, Reader* reader,
                               const std::string& key, int) {
    SharedArray<T> array;
    if (ReadArray(reader, &array) != kNoError) return kReadError;
    to->SetValue(key, OwnedRecord(kType, array));
    return kNoError;
  }
  static Status ReadDictionary(DataDictionary* to, Reader* reader,
                               const std::string& key, int depth) {
    if (depth >= kMaxDepth) return CorruptRecord();
    DataDictionary nested;
    const Status status = nested.ReadRecord(reader, depth + 1);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
    to->SetDictionary(key, nested);
    return kNoError;
  }
  static Status ReadDictionaryArray(DataDictionary* to, Reader* reader,
                                    const std::string& key, int depth) {
    uint32_t count = 0;
    if (ReadLength(reader, &count) != kNoError) return kReadError;
    if (count != 0 && depth >= kMaxDepth) return CorruptRecord();
    if (!MayHold(reader, count, kMinRecordBytes)) return CorruptRecord();
    SharedArray<DataDictionary> array;
    uint64_t remaining = 0;
    if (reader->Remaining(&remaining)) {
      array = NewDictionaryArray(count);
      for (uint32_t e = 0; e < count; ++e) {
        const Status status = array[e].ReadRecord(reader, depth + 1);
        if (status != kNoError) {
          LOG(ERROR) << ErrorCodeToString(status);
          return status;
        }
      }
    } else {
      // Dictionaries only as their records arrive.
      std::vector<DataDictionary> read;
      for (uint32_t e = 0; e < count; ++e) {
        read.emplace_back();
        const Status status = read.back().ReadRecord(reader, depth + 1);
        if (status != kNoError) {
          LOG(ERROR) << ErrorCodeToString(status);
          return status;
        }
      }
      array = NewDictionaryArray(count);
      for (uint32_t e = 0; e < count; ++e) array[e].Swap(&read[e]);
    }
    to->SetDictionaryArray(key, array);
    return kNoError;
  }
};

namespace {

using Functions = DataDictionary::TypeFunctions;

// Indexed by type code - 1.
const Functions kTypeFunctions[] = {
    // BYTE
    {Functions::FreeNothing, Functions::CopyByte, Functions::WriteByte,
     Functions::ReadByte},
    // INT
    {Functions::FreeNothing, Functions::CopyInt, Functions::WriteInt,
     Functions::ReadInt},
    // FLOAT
    {Functions::FreeNothing, Functions::CopyFloat, Functions::WriteFloat,
     Functions::ReadFloat},
    // STRING
    {Functions::FreeOwned<std::string>,
     Functions::CopyOwned<std::string, DataDictionary::STRING>,
     Functions::WriteString, Functions::ReadOwnedString},
    // BYTE_ARRAY
    {Functions::FreeOwned<SharedArray<uint8_t>>,
     Functions::CopyOwned<SharedArray<uint8_t>, DataDictionary::BYTE_ARRAY>,
     Functions::WriteOwnedArray<uint8_t>,
     Functions::ReadOwnedArray<uint8_t, DataDictionary::BYTE_ARRAY>},
    // INT_ARRAY
    {Functions::FreeOwned<SharedArray<int32_t>>,
     Functions::CopyOwned<SharedArray<int32_t>, DataDictionary::INT_ARRAY>,
     Functions::WriteOwnedArray<int32_t>,
     Functions::ReadOwnedArray<int32_t, DataDictionary::INT_ARRAY>},
    // FLOAT_ARRAY
    {Functions::FreeOwned<SharedArray<float>>,
     Functions::CopyOwned<SharedArray<float>, DataDictionary::FLOAT_ARRAY>,
     Functions::WriteOwnedArray<float>,
     Functions::ReadOwnedArray<float, DataDictionary::FLOAT_ARRAY>},
    // DICTIONARY
    {Functions::FreeOwned<DataDictionary>,
     Functions::CopyOwned<DataDictionary, DataDictionary::DICTIONARY>,
     Functions::WriteDictionary, Functions::ReadDictionary},
    // DICTIONARY_ARRAY
    {Functions::FreeOwned<SharedArray<DataDictionary>>,
     Functions::CopyOwned<SharedArray<DataDictionary>,
                          DataDictionary::DICTIONARY_ARRAY>,
     Functions::WriteDictionaryArray, Functions::ReadDictionaryArray},
};

static_assert(sizeof(kTypeFunctions) / sizeof(kTypeFunctions[0]) ==
                  DataDictionary::DICTIONARY_ARRAY,
              "one entry per value type, in type-code order");

}  // namespace

const DataDictionary::TypeFunctions* DataDictionary::FunctionsOf(
    uint32_t type) {
  if (type < BYTE || type > DICTIONARY_ARRAY) return nullptr;
  return &kTypeFunctions[type - BYTE];
}

const DataDictionary::TypeFunctions& DataDictionary::FunctionsOfStored(
    uint32_t type) {
  const TypeFunctions* functions = FunctionsOf(type);
  // Only the setters put records in the table, each with its own type.
  if (functions == nullptr) LOG(FATAL) << ": type is " << type;
  return *functions;
}

void DataDictionary::FreeValue(const HashTable::Value& value) {
  FunctionsOfStored(value.type).free_value(value);
}

void DataDictionary::SetValue(const std::string& key,
                              const HashTable::Value& value) {
  // The new payload is already made, so it cannot refer to what the
  // removal frees.
  Remove(key);
  table_.Insert(key, value);
}

void DataDictionary::SetByte(const std::string& key, uint8_t value) {
  HashTable::Value record;
  record.type = BYTE;
  record.byte_value = value;
  SetValue(key, record);
}

void DataDictionary::SetInt(const std::string& key, int32_t value) {
  HashTable::Value record;
  record.type = INT;
  record.int_value = value;
  SetValue(key, record);
}

void DataDictionary::SetFloat(const std::string& key, float value) {
  HashTable::Value record;
  record.type = FLOAT;
  record.float_value = value;
  SetValue(key, record);
}

void DataDictionary::SetString(const std::string& key,
                               const std::string& value) {
  SetValue(key, OwnedRecord(STRING, value));
}

void DataDictionary::SetByteArray(const std::string& key,
                                  const SharedArray<uint8_t>& array) {
  SetValue(key, OwnedRecord(BYTE_ARRAY, array));
}

void DataDictionary::SetIntArray(const std::string& key,
                                 const SharedArray<int32_t>& array) {
  SetValue(key, OwnedRecord(INT_ARRAY, array));
}

void DataDictionary::SetFloatArray(const std::string& key,
                                   const SharedArray<float>& array) {
  SetValue(key, OwnedRecord(FLOAT_ARRAY, array));
}

void DataDictionary::SetDictionary(const std::string& key,
                                   const DataDictionary& dictionary) {
  SetValue(key, OwnedRecord(DICTIONARY, dictionary));
}

void DataDictionary::SetDictionaryArray(
    const std::string& key, const SharedArray<DataDictionary>& array) {
  SetValue(key, OwnedRecord(DICTIONARY_ARRAY, array));
}

Status DataDictionary::GetByte(const std::string& key, uint8_t* out) const {
  HashTable::Value value;
  const Status status = Lookup(table_, key, BYTE, &value);
  if (status == kNoError) *out = value.byte_value;
  return status;
}

Status DataDictionary::GetInt(const std::string& key, int32_t* out) const {
  HashTable::Value value;
  const Status status = Lookup(table_, key, INT, &value);
  if (status == kNoError) *out = value.int_value;
  return status;
}

Status DataDictionary::GetFloat(const std::string& key, float* out) const {
  HashTable::Value value;
  const Status status = Lookup(table_, key, FLOAT, &value);
  if (status == kNoError) *out = value.float_value;
  return status;
}

Status DataDictionary::GetString(const std::string& key,
                                 std::string* out) const {
  return GetOwned(table_, key, STRING, out);
}

Status DataDictionary::GetByteArray(const std::string& key,
                                    SharedArray<uint8_t>* out) const {
  return GetOwned(table_, key, BYTE_ARRAY, out);
}

Status DataDictionary::GetIntArray(const std::string& key,
                                   SharedArray<int32_t>* out) const {
  return GetOwned(table_, key, INT_ARRAY, out);
}

Status DataDictionary::GetFloatArray(const std::string& key,
                                     SharedArray<float>* out) const {
  return GetOwned(table_, key, FLOAT_ARRAY, out);
}

Status DataDictionary::GetDictionary(const std::string& key,
                                     DataDictionary* out) const {
  return GetOwned(table_, key, DICTIONARY, out);
}

Status DataDictionary::GetDictionaryArray(
    const std::string& key, SharedArray<DataDictionary>* out) const {
  return GetOwned(table_, key, DICTIONARY_ARRAY, out);
}

void DataDictionary::Remove(const std::string& key) {
  HashTable::Value value;
  if (!table_.TryGet(key, &value)) return;
  // Out of the table before the value goes, so that nothing freed is ever
  // reachable from it.
  table_.Remove(key);
  FreeValue(value);
}

void DataDictionary::Clear() {
  for (uint64_t i = 0; i < table_.bucket_count(); ++i) {
    if (!table_.bucket(i).used()) continue;
    const std::string key = table_.bucket(i).key;  // Remove clears it
    Remove(key);
  }
  if (table_.bucket_count() != 0) table_.ReleaseBuckets();
}

void DataDictionary::CopyFrom(const DataDictionary& other) {
  if (this == &other) return;
  const HashTable& source = other.table_;
  for (uint64_t i = 0; i < source.bucket_count(); ++i) {
    const HashTable::Entry& entry = source.bucket(i);
    if (!entry.used()) continue;
    FunctionsOfStored(entry.value.type)
        .copy_value(this, entry.key, entry.value);
  }
}

void DataDictionary::Swap(DataDictionary* other) {
  std::swap(table_, other->table_);
}

Status DataDictionary::Write(Writer* writer) const {
  return WriteRecord(writer, 1);
}

Status DataDictionary::WriteRecord(Writer* writer, int depth) const {
  // A record our own reader would refuse is not written.
  if (depth > kMaxDepth) return TooLongToWrite();
  if (Writer::WriteU32Checked(writer, kMagic) != kNoError ||
      Writer::WriteU32Checked(writer, table_.count()) != kNoError) {
    return kWriteError;
  }
  // The first failed transfer ends the record: what follows it could only
  // be misread.
  for (uint64_t i = 0; i < table_.bucket_count(); ++i) {
    const HashTable::Entry& entry = table_.bucket(i);
    if (!entry.used()) continue;
    const HashTable::Value& value = entry.value;
    if (entry.key.size() > kMaxLength) return TooLongToWrite();
    if (Writer::WriteU32Checked(writer,
                                static_cast<uint32_t>(entry.key.size())) !=
            kNoError ||
        WriteArrayChecked(writer, entry.key.data(), entry.key.size()) !=
            kNoError ||
        Writer::WriteU32Checked(writer, value.type) != kNoError) {
      return kWriteError;
    }
    const Status status =
        FunctionsOfStored(value.type).write_value(writer, value, depth);
    if (status != kNoError) return kWriteError;
  }
  return kNoError;
}

Status DataDictionary::Read(Reader* reader) { return ReadRecord(reader, 1); }

Status DataDictionary::ReadRecord(Reader* reader, int depth) {
  uint32_t magic = 0;
  if (Reader::ReadU32Checked(reader, &magic) != kNoError || magic != kMagic) {
    return kIoError;
  }
  int32_t count = 0;
  if (Reader::ReadU32Checked(reader, &count) != kNoError) return kReadError;
  if (count <= 0) return kNoError;
  if (!MayHold(reader, static_cast<uint64_t>(count), kMinEntryBytes)) {
    return CorruptRecord();
  }
  for (int32_t i = 0; i < count; ++i) {
    const Status status = ReadEntry(reader, depth);
    if (status != kNoError) return status;
  }
  return kNoError;
}

Status DataDictionary::ReadEntry(Reader* reader, int depth) {
  std::string key;
  if (ReadString(reader, &key) != kNoError) return kReadError;
  // Keys end at their first zero byte.
  const size_t zero = key.find('\0');
  if (zero != std::string::npos) key.resize(zero);

  uint32_t type = 0;
  if (Reader::ReadU32Checked(reader, &type) != kNoError) return kReadError;
  const TypeFunctions* functions = FunctionsOf(type);
  if (functions == nullptr) return CorruptRecord();
  return functions->read_value(this, reader, key, depth);
}

Status DataDictionary::WriteFile(const std::string& path) const {
  return WriteFileWith(path, MakeStdioFileWriter);
}

Status DataDictionary::WriteFileWith(
    const std::string& path, const FileWriterFactory& make_writer) const {
  // A failed write (a full device, an I/O error) leaves the old gallery.
  const Status status = ReplaceFile(
      path, [this](Writer* writer) { return Write(writer); }, make_writer);
  if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
  return status;
}

Status DataDictionary::ReadFile(const std::string& path) {
  Clear();
  StdioFileReader reader;
  if (reader.Open(path) != kNoError) {
    LOG(ERROR) << ErrorCodeToString(kFileNotFound);
    return kFileNotFound;
  }
  const Status status = Read(&reader);
  if (status != kNoError) LOG(ERROR) << ErrorCodeToString(status);
  return status;
}

}  // namespace velmorra
