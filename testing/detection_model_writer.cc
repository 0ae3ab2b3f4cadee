/*
 * Turns descriptions of detection and classification models into the bytes of a model file, and
 * supplies stock descriptions to feed it. Layer writes the sequential part first, recording the
 * place of each field by name and queueing the arrays it meets; Finish then appends the arrays and
 * patches their offsets into the fields that were left zero. The layout returned with the bytes
 * lets a caller find a field by name and overwrite it with the Put functions. The finished bytes
 * can go to disk through WriteModelFile or be served from memory by MemoryModelFileAccess.
 */
#include "testing/detection_model_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/general/io/parse_proto.h"
#include "testing/byte_builder.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace testing {
namespace {

// Aborts the whole process, so callers need no error path and code after a call may rely on the
// checked condition.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "detection_model_writer: %s\n", message.c_str());
  std::abort();
}

// Overwrites in place, in the host's byte order, and does not grow the string. The room is tested
// by subtraction because offset + sizeof(T) could wrap: with 8 bytes and offset 5, a uint32_t
// finds 8 - 5 = 3 bytes and fails.
template <typename T>
void Put(std::string* bytes, uint64_t offset, T value) {
  if (offset > bytes->size() || bytes->size() - offset < sizeof(T)) {
    Fail("a field to overwrite lies outside the bytes");
  }
  std::memcpy(&(*bytes)[offset], &value, sizeof(T));
}

// Lays the sequential part and collects the arrays that the data region
// will hold, in the order they are met.
template <typename MetaData>
class Layer {
 public:
  explicit Layer(const ModelFileDescription<MetaData>& description)
      : description_(description) {}

  // Call this once per Layer, since the bytes and the queued arrays pile up in the members. The
  // header puts the magic at 0, the data offset at 4, the metadata length at 8 and the metadata at
  // 16; the stage count follows the metadata.
  ModelFile Lay() {
    const MetaData& meta = description_.meta_data;
    byte_model_ = meta.is_byte_log_likelihood();
    has_tables_ = meta.has_log_likelihood_tables();
    // Given metadata bytes replace the serialized message in the file, but the two flags above
    // still come from meta_data, so the rest of the layout follows the message even when the bytes
    // say otherwise.
    const std::string meta_bytes = description_.meta_data_bytes.has_value()
                                       ? *description_.meta_data_bytes
                                       : meta.SerializeAsString();
    Field("magic", 4).U32(0x007797B5);
    // Zero for now; Finish writes the real value at byte 4 once the length of the sequential part
    // is known.
    Field("data_offset", 4).U32(0);
    Field("meta_data_length", 8).U64(meta_bytes.size());
    Field("meta_data", meta_bytes.size()).Bytes(meta_bytes);
    // A given count is written as it stands while the loop still lays the stages that exist, so
    // the two can be made to disagree. The feature, T and V counts work the same way.
    Field("stage_count", 4)
        .I32(description_.stage_count.value_or(
            static_cast<int32_t>(description_.stages.size())));
    for (size_t s = 0; s < description_.stages.size(); ++s) {
      LayStage("stage[" + std::to_string(s) + "]", description_.stages[s]);
    }
    return Finish();
  }

 private:
  // One array and the fields that must point at it. Several fields may share one array, as the
  // cells of a shared table do, and each then receives the same offset.
  struct PendingArray {
    std::string bytes;
    std::vector<uint64_t> offset_fields;
    std::vector<std::string> names;
  };

  // Records the place before anything is written, so the caller must append exactly size bytes to
  // the returned builder. The size is not checked, and a wrong one would make the recorded place
  // disagree with the bytes.
  ByteBuilder& Field(const std::string& name, uint64_t size) {
    layout_.Add(name, sequential_.size(), size);
    return sequential_;
  }

  // An array reference: count, then offset, patched once the array lies.
  void Reference(const std::string& name, const DataArray& array,
                 std::vector<PendingArray>* arrays) {
    layout_.Add(name, sequential_.size(), 8);
    Field(name + ".count", 4).U32(array.count);
    const uint64_t offset_field = sequential_.size();
    Field(name + ".offset", 4).U32(0);
    // Without bytes the offset stays 0 and no ".array" place is recorded, though the count is
    // still written. Zero is not a mark of absence by itself: the first array also gets offset 0
    // when no alignment bytes precede it.
    if (!array.bytes.empty()) {
      arrays->push_back({array.bytes, {offset_field}, {name + ".array"}});
    }
  }

  void MatrixReference(const std::string& name,
                       const MatrixDescription& matrix,
                       std::vector<PendingArray>* arrays) {
    // Four corner values and an offset make 20 bytes. Unlike an array reference there is no count,
    // so the number of values is not checked against the corners here.
    layout_.Add(name, sequential_.size(), 20);
    Field(name + ".x_first", 4).I32(matrix.x_first);
    Field(name + ".y_first", 4).I32(matrix.y_first);
    Field(name + ".x_last", 4).I32(matrix.x_last);
    Field(name + ".y_last", 4).I32(matrix.y_last);
    const uint64_t offset_field = sequential_.size();
    Field(name + ".offset", 4).U32(0);
    if (!matrix.values.empty()) {
      arrays->push_back(
          {FloatEntries(matrix.values), {offset_field}, {name + ".array"}});
    }
  }

  void LayStage(const std::string& name, const StageDescription& stage) {
    const uint64_t start = sequential_.size();
    Field(name + ".feature_count", 4)
        .I32(stage.feature_count.value_or(
            static_cast<int32_t>(stage.features.size())));
    for (size_t i = 0; i < stage.features.size(); ++i) {
      LayFeatureEntry(name + ".feature[" + std::to_string(i) + "]",
                      stage.features[i]);
    }
    // The stage's own place is added last because its size is known only now; it spans the count
    // and all feature entries with their tables, but not the arrays in the data region. The other
    // blocks record their whole span in the same way.
    layout_.Add(name, start, sequential_.size() - start);
  }

  void LayFeatureEntry(const std::string& name,
                       const FeatureDescription& feature) {
    // Two lists keep the order of the data region apart from the order of the sequential part: a
    // feature's own arrays come before its table's arrays even where the table itself is laid
    // first.
    std::vector<PendingArray> feature_arrays;
    std::vector<PendingArray> table_arrays;
    // In a byte model each feature decides by its flag whether it has a table; in a float model
    // one metadata flag decides for all features. A feature with the flag at 1 thus has no table
    // in a byte model, unless kWritten forces one.
    const bool table_by_model =
        byte_model_ ? feature.is_log_likelihood_in_feature == 0 : has_tables_;
    const bool table =
        feature.table_presence == Presence::kWritten ||
        (feature.table_presence == Presence::kAsModelSays && table_by_model);
    // The table stands before the record in a float model and after it in a byte model, where the
    // flag that announces it is in the record's trailer.
    if (table && !byte_model_) {
      LayTable(name + ".table", feature.table, &table_arrays);
    }
    LayRecord(name, feature, &feature_arrays);
    if (table && byte_model_) {
      LayTable(name + ".table", feature.table, &table_arrays);
    }
    for (auto* list : {&feature_arrays, &table_arrays}) {
      for (PendingArray& array : *list) arrays_.push_back(std::move(array));
    }
  }

  void LayRecord(const std::string& name, const FeatureDescription& feature,
                 std::vector<PendingArray>* arrays) {
    // The part common to all methods takes 36 bytes: 4 for the id, 4 for the method, 8 for the
    // center offset, 4 for the origin and 8 for each of two references.
    const uint64_t start = sequential_.size();
    Field(name + ".id", 4).I32(feature.id);
    Field(name + ".quantization_method", 4).I32(feature.quantization_method);
    Field(name + ".wavelet_center_offset", 8)
        .I32(feature.wavelet_center_offset_x)
        .I32(feature.wavelet_center_offset_y);
    Field(name + ".wavelet_origin", 4).U32(feature.wavelet_origin);
    Reference(name + ".magnitude_weights", feature.magnitude_weights, arrays);
    Reference(name + ".local_indices", feature.local_indices, arrays);
    // A block_method of 0 or more lays a block that differs from the method number written above:
    // method 6 with block_method 0 gives a record that says 6 and carries the method-0 block.
    const int32_t block = feature.block_method >= 0
                              ? feature.block_method
                              : feature.quantization_method;
    switch (block) {
      case 0:
        LayMethod0(name + ".method0", feature.method0, arrays);
        break;
      case 1:
        LayMethod1(name + ".method1", feature.method1, arrays);
        break;
      case 6:
        LayMethod6(name + ".method6", feature.method6, arrays);
        break;
      case 10:
        LayMethod10(name + ".method10", feature.method10, arrays);
        break;
      // Any other number is written without a block, and the record goes straight on to the
      // trailer.
      default:
        break;
    }
    // Byte models carry the trailer by default. It adds 17 bytes, one for the flag and four for
    // each of the other four fields.
    const bool trailer =
        feature.trailer == Presence::kWritten ||
        (feature.trailer == Presence::kAsModelSays && byte_model_);
    if (trailer) {
      Field(name + ".is_log_likelihood_in_feature", 1)
          .U8(feature.is_log_likelihood_in_feature);
      Field(name + ".log_likelihood_shift_i", 4)
          .I32(feature.log_likelihood_shift_i);
      Field(name + ".log_likelihood_shift_j", 4)
          .I32(feature.log_likelihood_shift_j);
      Field(name + ".byte_to_float_offset", 4)
          .F32(feature.byte_to_float_offset);
      Field(name + ".byte_to_float_scale_factor", 4)
          .F32(feature.byte_to_float_scale_factor);
    }
    layout_.Add(name, start, sequential_.size() - start);
  }

  void LayMethod0(const std::string& name, const Method0Block& block,
                  std::vector<PendingArray>* arrays) {
    const uint64_t start = sequential_.size();
    Reference(name + ".extra", block.extra, arrays);
    // The number of threshold references is not written, unlike in method 1, so the file itself
    // does not tell how many follow.
    for (size_t k = 0; k < block.thresholds.size(); ++k) {
      Reference(name + ".thresholds[" + std::to_string(k) + "]",
                block.thresholds[k], arrays);
    }
    layout_.Add(name, start, sequential_.size() - start);
  }

  void LayMethod1(const std::string& name, const Method1Block& block,
                  std::vector<PendingArray>* arrays) {
    const uint64_t start = sequential_.size();
    Reference(name + ".extra", block.extra, arrays);
    // T and V are counted separately, so a feature may have more threshold lists than projections;
    // ProjectionFeature(6, ...) has 4 and 3.
    Field(name + ".T", 4)
        .I32(block.threshold_count.value_or(
            static_cast<int32_t>(block.thresholds.size())));
    for (size_t k = 0; k < block.thresholds.size(); ++k) {
      Reference(name + ".thresholds[" + std::to_string(k) + "]",
                block.thresholds[k], arrays);
    }
    Field(name + ".V", 4)
        .I32(block.projection_count.value_or(
            static_cast<int32_t>(block.projections.size())));
    for (size_t k = 0; k < block.projections.size(); ++k) {
      Reference(name + ".projections[" + std::to_string(k) + "]",
                block.projections[k], arrays);
    }
    layout_.Add(name, start, sequential_.size() - start);
  }

  void LayMethod6(const std::string& name, const Method6Block& block,
                  std::vector<PendingArray>* arrays) {
    // The block has a fixed size of 56 bytes: 4 flags, two 4-byte values, a 20-byte matrix
    // reference and three 8-byte array references.
    const uint64_t start = sequential_.size();
    Field(name + ".standardize", 1).U8(block.standardize);
    Field(name + ".second_flag", 1).U8(block.second_flag);
    Field(name + ".third_flag", 1).U8(block.third_flag);
    Field(name + ".fourth_flag", 1).U8(block.fourth_flag);
    Field(name + ".first_value", 4).I32(block.first_value);
    Field(name + ".second_value", 4).I32(block.second_value);
    MatrixReference(name + ".projection", block.projection, arrays);
    Reference(name + ".mean", block.mean, arrays);
    Reference(name + ".scale", block.scale, arrays);
    Reference(name + ".tree", block.tree, arrays);
    layout_.Add(name, start, sequential_.size() - start);
  }

  void LayMethod10(const std::string& name, const Method10Block& block,
                   std::vector<PendingArray>* arrays) {
    // The block has a fixed size of 72 bytes: 4 flags, 16 for two references, 8 for two values, 20
    // for the matrix and 24 for the last three references.
    const uint64_t start = sequential_.size();
    Field(name + ".use_coefficient_normalization", 1)
        .U8(block.use_coefficient_normalization);
    Field(name + ".use_linear_transform", 1).U8(block.use_linear_transform);
    Field(name + ".flag", 1).U8(block.flag);
    Field(name + ".precode_method", 1).U8(block.precode_method);
    Reference(name + ".min_float_values", block.min_float_values, arrays);
    Reference(name + ".inverse_intervals", block.inverse_intervals, arrays);
    Field(name + ".value", 4).I32(block.value);
    Field(name + ".num_variables", 4).I32(block.num_variables);
    MatrixReference(name + ".transform", block.transform, arrays);
    Reference(name + ".mean", block.mean, arrays);
    Reference(name + ".scale", block.scale, arrays);
    Reference(name + ".tree", block.tree, arrays);
    layout_.Add(name, start, sequential_.size() - start);
  }

  // Lays a 24-byte header of inclusive ranges, then one 4-byte offset for each cell. The entry
  // range is written as given and is not compared with the length of the cells' bytes.
  void LayTable(const std::string& name, const TableDescription& table,
                std::vector<PendingArray>* arrays) {
    const uint64_t start = sequential_.size();
    Field(name + ".x_first", 4).I32(table.x_first);
    Field(name + ".y_first", 4).I32(table.y_first);
    Field(name + ".x_last", 4).I32(table.x_last);
    Field(name + ".y_last", 4).I32(table.y_last);
    Field(name + ".entry_first", 4).I32(table.entry_first);
    Field(name + ".entry_last", 4).I32(table.entry_last);
    // The sides are computed in 64 bits because the difference of two int32_t values may not fit
    // in 32. The ends are inclusive, so 0 to 3 gives 4; a reversed range gives no cells.
    const int64_t width = int64_t{table.x_last} - table.x_first + 1;
    const int64_t height = int64_t{table.y_last} - table.y_first + 1;
    const int64_t cells = width > 0 && height > 0 ? width * height : 0;
    // One given cell for a table of several means that all cells point at the same array: a 4 x 5
    // table then has 20 offset fields and a single stored array.
    const bool shared = table.cells.size() == 1 && cells > 1;
    PendingArray shared_array;
    for (int64_t k = 0; k < cells; ++k) {
      const std::string cell = name + ".cell[" + std::to_string(k) + "]";
      const uint64_t offset_field = sequential_.size();
      Field(cell, 4).U32(0);
      const size_t source = shared ? 0 : static_cast<size_t>(k);
      // A cell with no entries keeps its offset field at 0 and gets no ".array" place, but the
      // field itself is still laid so that later cells keep their positions.
      if (source >= table.cells.size() || table.cells[source].empty()) {
        continue;
      }
      if (shared) {
        shared_array.bytes = table.cells[0];
        shared_array.offset_fields.push_back(offset_field);
        shared_array.names.push_back(cell + ".array");
      } else {
        arrays->push_back(
            {table.cells[source], {offset_field}, {cell + ".array"}});
      }
    }
    if (!shared_array.bytes.empty()) arrays->push_back(shared_array);
    layout_.Add(name, start, sequential_.size() - start);
  }

  ModelFile Finish() {
    const DataPlacement& placement = description_.placement;
    // An alignment of 0 is taken as 1, since the loop below divides by it.
    const uint32_t alignment = placement.alignment > 0 ? placement.alignment : 1;
    ModelFile file;
    file.layout = layout_;
    file.bytes = sequential_.bytes();
    file.layout.sequential_end = file.bytes.size();
    file.bytes.append(placement.padding, '\0');
    // The data offset is fixed after the padding but before any alignment bytes, so the first
    // array may have an offset above 0.
    const uint64_t data_offset = file.bytes.size();
    file.layout.data_offset = data_offset;
    PutU32(&file.bytes, 4, static_cast<uint32_t>(data_offset));
    for (const PendingArray& array : arrays_) {
      // The absolute position in the file is aligned, not the offset. With data_offset 100,
      // alignment 16 and residue 4, the first array lies at 100 with offset 0; if it has 4 bytes,
      // the next moves from 104 to 116 and gets offset 16. Reducing the residue by the alignment
      // makes sure the loop ends.
      while (file.bytes.size() % alignment != placement.residue % alignment) {
        file.bytes.push_back('\0');
      }
      const uint64_t at = file.bytes.size();
      file.bytes += array.bytes;
      // Positions noted while writing the sequential part still hold here, because those bytes
      // stand at the start of the file.
      for (uint64_t field : array.offset_fields) {
        PutU32(&file.bytes, field, static_cast<uint32_t>(at - data_offset));
      }
      for (const std::string& name : array.names) {
        file.layout.Add(name, at, array.bytes.size());
      }
    }
    return file;
  }

  // Held by reference, so the description must outlive the Layer.
  const ModelFileDescription<MetaData>& description_;
  bool byte_model_ = false;
  bool has_tables_ = false;
  // Its size is the current position in the file, which is what the recorded places and offset
  // fields rely on.
  ByteBuilder sequential_;
  ModelFileLayout layout_;
  std::vector<PendingArray> arrays_;
};

// A reader over its own copy of a file in an allocation of exactly the
// file's size, so that the address sanitizer sees any read past the end.
struct ExactCopy {
  std::unique_ptr<uint8_t[]> bytes;
};

// The copy sits in a base class listed before SpanReader because bases are built in that order. As
// a member it would be made after SpanReader, which needs the pointer in its constructor.
class ExactCopyReader : private ExactCopy, public SpanReader {
 public:
  explicit ExactCopyReader(const std::string& file)
      : ExactCopy{Copy(file)}, SpanReader(ExactCopy::bytes.get(), file.size()) {}

 private:
  static std::unique_ptr<uint8_t[]> Copy(const std::string& file) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[file.size()]);
    std::memcpy(bytes.get(), file.data(), file.size());
    return bytes;
  }
};

// Makes each directory named before a slash and leaves the last part alone: "/a/b/c.bin" makes
// "/a" and "/a/b". The search starts at 1 to skip the root slash, and a directory that exists
// already is accepted.
void MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail("cannot make " + prefix + ": " + std::strerror(errno));
    }
  }
}

proto::Rect WindowRect(int32_t width, int32_t height) {
  proto::Rect rect;
  rect.mutable_top_left()->set_x_int(0);
  rect.mutable_top_left()->set_y_int(0);
  rect.mutable_size()->set_width_int(width);
  rect.mutable_size()->set_height_int(height);
  return rect;
}

proto::StageMetaData Stage(int32_t stage_num, bool normalized) {
  proto::StageMetaData stage;
  stage.set_stage_num(stage_num);
  *stage.mutable_classification_window() = WindowRect(30, 40);
  stage.set_is_normalized(normalized);
  // The method is left unset, not set to a default, when the stage is not normalized.
  if (normalized) stage.set_normalization_method(proto::NORMALIZATION_1);
  stage.set_num_wavelet_levels(2);
  stage.set_wavelet_sampling(proto::CRITICAL_SAMPLING);
  stage.set_heuristic_weight(1.0f);
  return stage;
}

// Lists two stages, so the detection models built on it resize their stages to 2. The table flag
// is true, which gives float models a table for each feature by default.
proto::DetectionModelMetaData DetectionMetaData(const std::string& name,
                                                bool byte_model) {
  proto::DetectionModelMetaData meta;
  meta.set_name(name);
  *meta.mutable_default_classification_window() = WindowRect(30, 40);
  *meta.add_stages() = Stage(1, false);
  *meta.add_stages() = Stage(2, true);
  meta.set_is_byte_log_likelihood(byte_model);
  meta.set_confidence_scale_factor(1.0f);
  meta.set_has_log_likelihood_tables(true);
  return meta;
}

// Each value is computed from its index, so rounding does not add up along the list. A step of 0
// gives a constant list, used here for ones and zeros.
std::vector<float> Ascending(int32_t count, float first, float step) {
  std::vector<float> values;
  for (int32_t i = 0; i < count; ++i) values.push_back(first + step * i);
  return values;
}

// The periods 4, 5, 7 and 3 share no factor, so locations repeat only after 420. Index 2, for
// instance, gives subband 2, x 2, y 2 and level 3.
std::vector<uint32_t> Locations(int32_t count) {
  std::vector<uint32_t> packed;
  for (int32_t i = 0; i < count; ++i) {
    packed.push_back(PackLocation(static_cast<uint32_t>(i % 4),
                                  static_cast<uint32_t>(i % 5),
                                  static_cast<uint32_t>(i % 7),
                                  1 + static_cast<uint32_t>(i % 3)));
  }
  return packed;
}

// One method-0 feature of one input with 12 thresholds and a 4 x 5 table
// over codes 0..13.
FeatureDescription ThresholdFeature(bool byte_entries, bool share_cells) {
  FeatureDescription feature;
  feature.quantization_method = 0;
  feature.magnitude_weights = FloatArray({1.0f});
  feature.local_indices = LocationArray({PackLocation(1, 2, 3, 2)});
  feature.method0.thresholds = {FloatArray(Ascending(12, -5.5f, 1.0f))};
  feature.table.x_last = 3;
  feature.table.y_last = 4;
  feature.table.entry_first = 0;
  feature.table.entry_last = 13;
  // A single cell makes LayTable share it among all 20 places; otherwise each cell has its own 14
  // entries, one for each code from 0 to 13.
  for (int32_t cell = 0; cell < (share_cells ? 1 : 20); ++cell) {
    std::vector<float> entries = Ascending(14, -1.0f + 0.125f * cell, 0.25f);
    if (byte_entries) {
      std::vector<uint8_t> bytes;
      for (float entry : entries) {
        // Maps entries to whole numbers that fit a byte: entry j of a cell becomes 2 * cell + 4 *
        // j, so the largest is 2 * 19 + 4 * 13 = 90.
        bytes.push_back(static_cast<uint8_t>(16.0f * (entry + 1.0f)));
      }
      feature.table.cells.push_back(ByteEntries(bytes));
    } else {
      feature.table.cells.push_back(FloatEntries(entries));
    }
  }
  return feature;
}

// First and last coincide on both axes, which leaves one cell at x 2, y 1. The entry range is
// inclusive, so 0 to 125 needs 126 entries.
TableDescription OneCellTable(int32_t entry_first, int32_t entry_last,
                              bool byte_entries) {
  TableDescription table;
  table.x_first = 2;
  table.y_first = 1;
  table.x_last = 2;
  table.y_last = 1;
  table.entry_first = entry_first;
  table.entry_last = entry_last;
  const int32_t count = entry_last - entry_first + 1;
  if (byte_entries) {
    std::vector<uint8_t> bytes;
    for (int32_t i = 0; i < count; ++i) {
      // As 37 is odd, any 256 entries in a row are all different, which makes a wrong index show.
      // Entry 7 is 259 & 255 = 3.
      bytes.push_back(static_cast<uint8_t>((i * 37) & 0xFF));
    }
    table.cells = {ByteEntries(bytes)};
  } else {
    table.cells = {FloatEntries(Ascending(count, -2.0f, 0.03125f))};
  }
  return table;
}

// Needs n of at least 3, because projection j is a unit vector that picks input j for j up to 2.
FeatureDescription ProjectionFeature(int32_t n, bool byte_entries) {
  FeatureDescription feature;
  feature.id = 1;
  feature.quantization_method = 1;
  feature.magnitude_weights = FloatArray(Ascending(n, 0.5f, 0.125f));
  feature.local_indices = LocationArray(Locations(n));
  const int32_t bins = n == 3 ? 4 : 6;
  for (int32_t j = 0; j < 3; ++j) {
    feature.method1.thresholds.push_back(
        FloatArray(Ascending(bins, -1.0f - j, 0.5f)));
    std::vector<float> projection(static_cast<size_t>(n), 0.0f);
    projection[static_cast<size_t>(j)] = 1.0f;
    feature.method1.projections.push_back(FloatArray(projection));
  }
  // Four thresholds cut a line into 5 intervals, and three projections give 5 * 5 * 5 = 125. For
  // other n there are 6 thresholds and so 7 intervals, 343 in all, times 4 for the extra list of
  // three thresholds. The table then has one entry more than this product.
  int32_t codes = 125;
  if (n != 3) {
    feature.method1.thresholds.push_back(FloatArray({0.5f, 2.0f, 8.0f}));
    codes = 343 * 4;
  }
  feature.table = OneCellTable(0, codes, byte_entries);
  return feature;
}

// Always gives its table float entries, so it suits a float model. The scales are all 1 and the
// projection is the identity, which leaves the means as the part that differs from input to input.
FeatureDescription RankedTreeFeature(int32_t n) {
  FeatureDescription feature;
  feature.id = 2;
  feature.quantization_method = 6;
  feature.magnitude_weights = FloatArray(Ascending(n, 1.0f, 0.0f));
  feature.local_indices = LocationArray(Locations(n));
  feature.method6.standardize = 1;
  feature.method6.mean = FloatArray(Ascending(n, 0.0f, 0.25f));
  feature.method6.scale = FloatArray(Ascending(n, 1.0f, 0.0f));
  feature.method6.projection = IdentityMatrix(n);
  const uint32_t un = static_cast<uint32_t>(n);
  feature.method6.tree = FloatIntegerTreeArray(FloatCategoricalSpec(
      0, 0, 1,
      {FloatThresholdSpec(0, 1, 0.5f, FloatLeafSpec(0, 2), FloatLeafSpec(0, 3)),
       FloatCategoricalSpec(un, 1, 4,
                            {FloatLeafSpec(1, 5), FloatLeafSpec(un + 1, 6)}),
       FloatLeafSpec(2, 7)}));
  feature.table = OneCellTable(0, 7, false);
  return feature;
}

}  // namespace

DataArray FloatArray(const std::vector<float>& values) {
  return {static_cast<uint32_t>(values.size()), FloatEntries(values)};
}

DataArray LocationArray(const std::vector<uint32_t>& packed_locations) {
  ByteBuilder bytes;
  for (uint32_t location : packed_locations) bytes.U32(location);
  return {static_cast<uint32_t>(packed_locations.size()), bytes.bytes()};
}

DataArray IntegerTreeArray(const TreeSpec& tree) {
  const std::string bytes = IntegerTreeBytes(tree);
  // The count is in 4-byte units here and in 8-byte units for the float tree below: 40 bytes count
  // as 10 here and as 5 there.
  return {static_cast<uint32_t>(bytes.size() / 4), bytes};
}

DataArray FloatIntegerTreeArray(const FloatTreeSpec& tree) {
  const std::string bytes = FloatIntegerTreeBytes(tree);
  return {static_cast<uint32_t>(bytes.size() / 8), bytes};
}

// Packs the subband into bits 0 and 1, x into 2 to 6, y into 8 to 12 and the level into 13 and 14;
// bit 7 stays 0. Larger values are cut to their field, so x 33 becomes 1. (1, 2, 3, 2) gives 1 + 8
// + 768 + 16384 = 17161.
uint32_t PackLocation(uint32_t subband, uint32_t x, uint32_t y,
                      uint32_t level) {
  return (subband & 3u) | ((x & 31u) << 2) | ((y & 31u) << 8) |
         ((level & 3u) << 13);
}

std::string FloatEntries(const std::vector<float>& values) {
  ByteBuilder bytes;
  for (float value : values) bytes.F32(value);
  return bytes.bytes();
}

std::string ByteEntries(const std::vector<uint8_t>& values) {
  return std::string(values.begin(), values.end());
}

// The last corners are n - 1 because they are inclusive. The matrix is symmetric, so the values
// read the same by rows and by columns.
MatrixDescription IdentityMatrix(int32_t n) {
  MatrixDescription matrix;
  matrix.x_last = n - 1;
  matrix.y_last = n - 1;
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 0; c < n; ++c) matrix.values.push_back(r == c ? 1.0f : 0.0f);
  }
  return matrix;
}

void ModelFileLayout::Add(const std::string& name, uint64_t offset,
                          uint64_t size) {
  // A name used twice keeps the later place, so names must be unique within a file.
  places_[name] = Place{offset, size};
}

bool ModelFileLayout::Has(const std::string& name) const {
  return places_.count(name) != 0;
}

Place ModelFileLayout::At(const std::string& name) const {
  const auto place = places_.find(name);
  // A mistyped name stops the program instead of giving offset 0, which would send an overwrite to
  // the magic. Has tests for places that may be missing.
  if (place == places_.end()) Fail("the layout has no place \"" + name + "\"");
  return place->second;
}

template <typename MetaData>
ModelFile LayModelFile(const ModelFileDescription<MetaData>& description) {
  return Layer<MetaData>(description).Lay();
}

// The template's body is visible only here, so another metadata type needs its own instantiation
// line or its callers will not link.
template ModelFile LayModelFile(const DetectionModelDescription&);
template ModelFile LayModelFile(const ClassificationModelDescription&);

// These wrappers fix the width of the write. Put takes it from the argument's type, so a plain
// literal passed there would write a whole int.
void PutU8(std::string* bytes, uint64_t offset, uint8_t value) {
  Put(bytes, offset, value);
}
void PutU32(std::string* bytes, uint64_t offset, uint32_t value) {
  Put(bytes, offset, value);
}
void PutI32(std::string* bytes, uint64_t offset, int32_t value) {
  Put(bytes, offset, value);
}
void PutF32(std::string* bytes, uint64_t offset, float value) {
  Put(bytes, offset, value);
}
void PutU64(std::string* bytes, uint64_t offset, uint64_t value) {
  Put(bytes, offset, value);
}

// Makes the directories as needed and replaces a file that exists already. Any failure aborts, so
// a returned path names a file that was written and closed.
std::string WriteModelFile(const std::string& models_dir,
                           const std::string& kind, const std::string& group,
                           const std::string& name, const std::string& bytes) {
  const std::string path =
      models_dir + "/" + kind + "/" + group + "/" + name + ".bin";
  MakeDirectories(path);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("cannot write " + path);
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The stream is closed first even after a short write, and its result counts because buffered
  // bytes may fail to reach the disk only then.
  if (std::fclose(file) != 0 || !written) Fail("cannot write " + path);
  return path;
}

MemoryModelFileAccess::MemoryModelFileAccess(const std::string& models_dir)
    : ModelFileAccess(models_dir) {}

void MemoryModelFileAccess::AddFile(const std::string& path,
                                    const std::string& bytes) {
  files_[path] = bytes;
}

Reader* MemoryModelFileAccess::OpenReader(const std::string& path) const {
  // Noted before the lookup, so requests for files that do not exist are recorded as well.
  requested_paths_.push_back(path);
  const auto file = files_.find(path);
  if (file == files_.end() || file->second.empty()) return nullptr;
  // The caller takes over the new reader. It has its own copy of the bytes, so a later AddFile for
  // the same path does not change what it reads.
  return new ExactCopyReader(file->second);
}

bool MemoryModelFileAccess::ReadProto(
    const std::string& path, google::protobuf::MessageLite* message) const {
  requested_paths_.push_back(path);
  const auto file = files_.find(path);
  // An empty file is passed on to the parser here, while OpenReader treats it as missing.
  return file != files_.end() && ParseProtoFromString(file->second, message);
}

std::string EmptyModelFileBytes() {
  ByteBuilder file;
  // The four fields take 4 + 4 + 8 + 4 = 20 bytes, so the data offset of 20 is the end of the
  // file: no metadata, no stages and no data region.
  file.U32(0x007797B5).U32(20).U64(0).I32(0);
  return file.bytes();
}

proto::DetectionModelMetaData MinimalFloatModelMetaData() {
  return DetectionMetaData("minimal_float_model", false);
}

proto::DetectionModelMetaData StockByteModelMetaData() {
  return DetectionMetaData("stock_byte_model", true);
}

proto::DetectionModelMetaData StockFloatModelMetaData() {
  return DetectionMetaData("stock_float_model", false);
}

proto::ClassificationModelMetaData StockClassificationModelMetaData() {
  proto::ClassificationModelMetaData meta;
  meta.set_name("stock_classification_model");
  *meta.mutable_classification_window() = WindowRect(30, 40);
  proto::ClassificationStageModelMetaData* stage = meta.add_stages();
  stage->set_stage_num(1);
  stage->set_num_wavelet_levels(2);
  stage->set_heuristic_weight(1.0f);
  meta.set_is_byte_log_likelihood(true);
  // The flag has no say in the default layout, because in a byte model each feature's own flag
  // decides about its table.
  meta.set_has_log_likelihood_tables(false);
  return meta;
}

DetectionModelDescription MinimalFloatModel() {
  DetectionModelDescription model;
  model.meta_data = MinimalFloatModelMetaData();
  model.stages.resize(2);
  // The second stage stays empty and is written with a feature count of 0, which keeps the number
  // of stages equal to that in the metadata.
  model.stages[0].features = {ThresholdFeature(false, true)};
  return model;
}

FeatureDescription IntegerTreeFeature(int32_t n, const TreeSpec& tree) {
  FeatureDescription feature;
  feature.id = 3;
  feature.quantization_method = 10;
  feature.magnitude_weights = FloatArray(Ascending(n, 1.0f, 0.0f));
  feature.local_indices = LocationArray(Locations(n));
  Method10Block& block = feature.method10;
  block.use_coefficient_normalization = 1;
  block.use_linear_transform = 1;
  block.precode_method = 1;
  block.min_float_values = FloatArray(Ascending(n, 0.0f, 0.0f));
  block.inverse_intervals = FloatArray(Ascending(n, 4.0f, 0.0f));
  block.num_variables = n;
  block.transform = IdentityMatrix(n);
  block.mean = FloatArray(Ascending(n, 0.0f, 0.0f));
  block.scale = FloatArray(Ascending(n, 1.0f, 0.0f));
  block.tree = IntegerTreeArray(tree);
  // In a byte model this keeps LayFeatureEntry from laying a table, which is why none is filled in
  // here.
  feature.is_log_likelihood_in_feature = 1;
  feature.byte_to_float_offset = -1.0f;
  feature.byte_to_float_scale_factor = 0.0625f;
  return feature;
}

DetectionModelDescription StockByteModel() {
  DetectionModelDescription model;
  model.meta_data = StockByteModelMetaData();
  model.stages.resize(2);
  FeatureDescription first = ThresholdFeature(true, false);
  first.byte_to_float_offset = -2.0f;
  first.byte_to_float_scale_factor = 0.5f;
  model.stages[0].features = {first};
  FeatureDescription projection = ProjectionFeature(3, true);
  projection.byte_to_float_offset = -3.0f;
  projection.byte_to_float_scale_factor = 0.05f;
  // The stage has both kinds of byte feature: the projection is followed by a table, and the tree
  // feature has none.
  model.stages[1].features = {
      projection, IntegerTreeFeature(10, BalancedTreeSpec(2, 4, true))};
  return model;
}

DetectionModelDescription StockFloatModel() {
  DetectionModelDescription model;
  model.meta_data = StockFloatModelMetaData();
  model.stages.resize(2);
  model.stages[0].features = {ThresholdFeature(false, false)};
  // With 6 inputs the projection takes the larger form, with the fourth threshold list and a table
  // of 1373 entries.
  model.stages[1].features = {ProjectionFeature(6, false),
                              RankedTreeFeature(8)};
  return model;
}

ClassificationModelDescription StockClassificationModel() {
  ClassificationModelDescription model;
  model.meta_data = StockClassificationModelMetaData();
  model.stages.resize(1);
  // Two tree features with 10 and 20 inputs and no tables, so the data region holds nothing but
  // the features' own arrays.
  model.stages[0].features = {
      IntegerTreeFeature(10, BalancedTreeSpec(2, 5, true)),
      IntegerTreeFeature(20, BalancedTreeSpec(3, 3, false))};
  return model;
}

}  // namespace testing
}  // namespace velmorra
