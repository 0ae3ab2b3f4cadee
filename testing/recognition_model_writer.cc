/*
 * Turns a RecognitionModelSpec into the bytes of a model file with a map of where its fields lie,
 * and builds the specs and templates that tests feed it. LayRecognitionModelFile drives a
 * FileWriter, which keeps the sequential records apart from the DataArea holding the arrays they
 * reference, and joins the two at the end. ValidRecognitionModelSpec supplies a plain model whose
 * records RandomRecognitionModelSpec replaces using one seeded generator. RandomTemplate takes its
 * lengths and code range from the same spec, so that the template fits the model.
 */
#include "testing/recognition_model_writer.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/recognition/models/recognition_model_reader.h"
#include "testing/byte_builder.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace testing {
namespace {

// Collects the data area and hands out offsets into it, each array placed
// as the model description's placement says.
class DataArea {
 public:
  DataArea(uint64_t data_offset, const DataPlacement& placement)
      : data_offset_(data_offset), placement_(placement) {}

  uint32_t Floats(const std::vector<float>& values) {
    const uint32_t at = Start();
    for (float v : values) bytes_.F32(v);
    return at;
  }
  uint32_t Ints(const std::vector<int32_t>& values) {
    const uint32_t at = Start();
    for (int32_t v : values) bytes_.I32(v);
    return at;
  }
  uint32_t Raw(const std::string& bytes) {
    const uint32_t at = Start();
    bytes_.Bytes(bytes);
    return at;
  }
  const std::string& bytes() const { return bytes_.bytes(); }

 private:
  // Pads with zero bytes until the next position in the whole file, not just in this buffer, has
  // the wanted residue. With data_offset_ 101, alignment 4, residue 1 and 5 bytes held, 106 % 4 is
  // 2, so three zeros go in and 8 is returned, an offset within the data area.
  uint32_t Start() {
    // An alignment of 0 counts as 1, which avoids a division by zero and makes the loop end at
    // once.
    const uint32_t alignment = std::max<uint32_t>(1, placement_.alignment);
    while ((data_offset_ + bytes_.size()) % alignment !=
           placement_.residue % alignment) {
      bytes_.U8(0);
    }
    return bytes_.size();
  }

  uint64_t data_offset_;
  DataPlacement placement_;
  ByteBuilder bytes_;
};

class FileWriter {
 public:
  FileWriter(ModelFile* file, uint64_t data_offset,
             const DataPlacement& placement)
      : file_(file), data_(data_offset, placement) {}

  // Must come right before the field is written, because the current length of out_ is recorded as
  // the field's position.
  void Mark(const std::string& field, uint64_t size) {
    file_->layout.Add(field, out_.size(), size);
  }

  // Writes a count and an offset into the record and the values into the data area. An empty array
  // still gets both numbers, with count 0.
  void FloatArray(const std::string& field, const std::vector<float>& values) {
    Mark(field, 8);
    out_.U32(static_cast<uint32_t>(values.size())).U32(data_.Floats(values));
  }
  void IntArray(const std::string& field, const std::vector<int32_t>& values) {
    Mark(field, 8);
    out_.U32(static_cast<uint32_t>(values.size())).U32(data_.Ints(values));
  }

  // Comes to 84 bytes: three 4-byte numbers, six 8-byte references, the 20-byte projection and the
  // 4-byte method. Array lengths are taken from the vectors and not compared with the counts.
  void Half(const std::string& prefix, const RecognitionHalfSpec& h) {
    Mark(prefix + ".ordering_offset", 4);
    out_.U32(h.ordering_offset);
    Mark(prefix + ".ordering_count", 4);
    out_.I32(h.ordering_count);
    Mark(prefix + ".magnitude_count", 4);
    out_.I32(h.magnitude_count);
    FloatArray(prefix + ".means", h.means);
    FloatArray(prefix + ".inverse_deviations", h.inverse_deviations);
    Mark(prefix + ".projection", 20);
    // The bounds are inclusive and the column goes before the row: a 3 x 2 projection from (0, 0)
    // gives 0, 0, 1, 2. No element count is stored, so h.projection must hold rows x columns
    // floats.
    out_.I32(h.projection_first_column)
        .I32(h.projection_first_row)
        .I32(h.projection_first_column + h.projection_columns - 1)
        .I32(h.projection_first_row + h.projection_rows - 1)
        .U32(data_.Floats(h.projection));
    IntArray(prefix + ".feature_indices", h.feature_indices);
    IntArray(prefix + ".scale_indices", h.scale_indices);
    FloatArray(prefix + ".min_float_values", h.min_float_values);
    FloatArray(prefix + ".inverse_intervals", h.inverse_intervals);
    Mark(prefix + ".precode_method", 4);
    out_.U32(h.precode_method);
  }

  // A record takes 18 bytes for the leading fields, 2 x 84 for the halves and 8 for the tree, 194
  // in total. LayRecognitionModelFile reckons with kRecognitionFeatureBytes before a record is
  // written, so a field added here needs that constant changed as well.
  void Feature(const std::string& prefix, const RecognitionFeatureSpec& f) {
    Mark(prefix, kRecognitionFeatureBytes);
    out_.I32(f.reserved0).I32(f.reserved1).U8(f.is_normalized);
    out_.U8(f.reserved_flag).F32(f.leaf_offset).F32(f.leaf_scale);
    Half(prefix + ".h0", f.halves[0]);
    Half(prefix + ".h1", f.halves[1]);
    Mark(prefix + ".tree", 8);
    out_.U32(static_cast<uint32_t>(f.tree.size()))
        .U32(data_.Raw(IntegerTreeBytes(f.tree)));
  }

  ByteBuilder& out() { return out_; }
  const DataArea& data() const { return data_; }

 private:
  ModelFile* file_;
  ByteBuilder out_;
  DataArea data_;
};

std::vector<float> Repeat(size_t n, float value) {
  return std::vector<float>(n, value);
}

void SetRect(proto::Rect* rect, int32_t x, int32_t y, int32_t w, int32_t h) {
  rect->mutable_top_left()->set_x_int(x);
  rect->mutable_top_left()->set_y_int(y);
  rect->mutable_size()->set_width_int(w);
  rect->mutable_size()->set_height_int(h);
}

// A random pairwise tree: categorical tests below `categorical_limit`
// matches on codes a template can hold at that depth, threshold tests only
// after a match (and at most 2 n_m matches), leaves elsewhere.
class RandomTree {
 public:
  // Holds the caller's generator by reference, so building a tree advances the sequence for later
  // draws. The limits are twice the counts because two templates supply codes: ordering_count 2
  // with categorical_limit 8 gives 4.
  RandomTree(std::mt19937* random, const RecognitionHalfSpec& half,
             int32_t categorical_limit, int32_t nodes)
      : random_(*random),
        rows_(half.projection_rows),
        delta_(half.ordering_offset & 0xFFu),
        ordering_limit_(std::min(2 * half.ordering_count, categorical_limit)),
        magnitude_limit_(2 * half.magnitude_count),
        budget_(nodes) {}

  // Builds the subtree depth first and spends one unit of budget_ per node. Once the budget is
  // used up, further calls return leaves, which ends the recursion. It can drop below zero,
  // because a threshold test still needs its second child.
  TreeSpec Node(int32_t depth) {
    --budget_;
    const bool can_test = budget_ > 0;
    // Chance draws a number only when the conditions before it hold, so reordering these checks
    // changes the models that a seed gives.
    if (can_test && depth >= 1 && depth <= magnitude_limit_ &&
        Chance(0.2)) {
      const uint32_t threshold = Uniform(0, 255);
      // Separate statements fix the order of the draws, which would be unspecified for call
      // arguments. The depth stays the same because a threshold test is not a match.
      TreeSpec below = Node(depth);
      TreeSpec above = Node(depth);
      return MagnitudeSpec(0, threshold, below, above);
    }
    if (can_test && depth < ordering_limit_ && Chance(0.85)) {
      const int32_t children = static_cast<int32_t>(Uniform(1, 4));
      std::vector<TreeSpec> list;
      const uint32_t code = Uniform(0, 255);
      // At least one child is made, since can_test means budget_ was still positive. Labels are
      // not compared, so siblings may share one.
      for (int32_t c = 0; c < children && budget_ > 0; ++c) {
        TreeSpec child = Node(depth + 1);
        child.index = Label(depth);
        list.push_back(child);
      }
      return OrdinalSpec(0, code, list);
    }
    return LeafSpec(0, Uniform(0, 255));
  }

 private:
  bool Chance(double p) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p;
  }
  uint32_t Uniform(uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random_);
  }
  // A code the template at this depth can hold: the first template's at
  // even depths, the second's raised by the offset at odd ones; now and
  // then one that never occurs.
  uint32_t Label(int32_t depth) {
    if (Chance(0.1)) return Uniform(0, 63);
    // RandomTemplate draws its ordering codes from this same range, which gives the categorical
    // tests a chance to match.
    uint32_t code = Uniform(1, 3 * rows_);
    // With delta_ 20 a draw of 9 becomes 29. The mask below then keeps six bits, so a raised code
    // of 69 would end as 5.
    if (depth % 2 == 1) code = (code + delta_) & 0xFFu;
    return code & 0x3Fu;
  }

  std::mt19937& random_;
  uint32_t rows_;
  uint32_t delta_;
  int32_t ordering_limit_;
  int32_t magnitude_limit_;
  int32_t budget_;
};

}  // namespace

// The length of the sequential part is computed first, because the header stores data_offset and
// DataArea aligns by absolute file position, both before a record has been written.
ModelFile LayRecognitionModelFile(const RecognitionModelSpec& spec) {
  ModelFile file;
  const std::string meta = spec.meta_data.SerializeAsString();
  // Magic, data_offset and the 8-byte length make 16, the stage count 4. Metadata of 100 bytes
  // without stages gives 120, and one byte of padding puts the data area at 121.
  uint64_t sequential = 16 + meta.size() + 4;
  for (const auto& stage : spec.stages) {
    sequential += kRecognitionStageCountBytes +
                  kRecognitionFeatureBytes * stage.size();
  }
  const uint64_t data_offset = sequential + spec.placement.padding;

  FileWriter writer(&file, data_offset, spec.placement);
  writer.Mark("magic", 4);
  writer.out().U32(kRecognitionModelMagic);
  writer.Mark("data_offset", 4);
  writer.out().U32(static_cast<uint32_t>(data_offset));
  writer.Mark("meta_data_length", 8);
  writer.out().U64(meta.size());
  writer.Mark("meta_data", meta.size());
  writer.out().Bytes(meta);
  writer.Mark("stage_count", 4);
  writer.out().I32(static_cast<int32_t>(spec.stages.size()));
  for (size_t s = 0; s < spec.stages.size(); ++s) {
    const std::string stage = "s" + std::to_string(s);
    writer.Mark(stage + ".count", 4);
    writer.out().I32(static_cast<int32_t>(spec.stages[s].size()));
    for (size_t f = 0; f < spec.stages[s].size(); ++f) {
      writer.Feature(stage + ".f" + std::to_string(f), spec.stages[s][f]);
    }
  }
  file.bytes = writer.out().bytes();
  // Taken before the padding is appended, so it marks the end of the last record and can lie below
  // data_offset.
  file.layout.sequential_end = file.bytes.size();
  file.bytes.append(spec.placement.padding, '\0');
  file.layout.data_offset = data_offset;
  file.layout.Add("data", data_offset, writer.data().bytes().size());
  file.bytes += writer.data().bytes();
  return file;
}

proto::ExtractionMetaData ValidExtractionMetaData() {
  proto::ExtractionMetaData e;
  e.set_color_model(proto::GRAY);
  e.set_wavelet_filter(proto::SYMMETRIC_4_4);
  e.set_num_wavelet_levels(3);
  for (int l = 0; l < 3; ++l) {
    e.add_subband_scaling_factors()->set_low_low_subband(1.0f + 0.5f * l);
  }
  e.set_correction_method(proto::LEAST_SQUARES_CORRECTION);
  SetRect(e.mutable_correction_mask(), 2, 2, 38, 46);
  SetRect(e.mutable_pretransform_classification_window(), 0, 0, 42, 50);
  SetRect(e.mutable_classification_window(), 8, 8, 24, 32);
  proto::ReferenceAlignmentMetaData* a = e.mutable_alignment_ref();
  a->set_input_to_reference_scale(1.0f);
  a->mutable_positional_offset()->set_x_float(0.0f);
  a->mutable_positional_offset()->set_y_float(0.0f);
  const float positions[3][2] = {{30, 41}, {72, 38}, {55, 66}};
  for (const auto& p : positions) {
    proto::LandmarkWeights* w = a->add_landmark_weights();
    w->mutable_position()->set_x_float(p[0]);
    w->mutable_position()->set_y_float(p[1]);
    w->set_centering_weight(1.0f);
    w->set_scaling_weight(1.0f);
    w->set_orientation_weight(1.0f);
  }
  return e;
}

RecognitionFeatureSpec ValidFeatureSpec(int32_t rows, int32_t inputs,
                                        int32_t ordering_count,
                                        int32_t magnitude_count) {
  RecognitionFeatureSpec f;
  for (RecognitionHalfSpec& h : f.halves) {
    h.ordering_count = ordering_count;
    h.magnitude_count = magnitude_count;
    h.projection_rows = rows;
    h.projection_columns = inputs;
    h.means = Repeat(inputs, 0.0f);
    h.inverse_deviations = Repeat(inputs, 1.0f);
    h.projection.clear();
    for (int32_t k = 0; k < rows * inputs; ++k) {
      h.projection.push_back(static_cast<float>((k * 7) % 5) - 2.0f);
    }
    // Feature indices run to inputs - 1, so inputs must stay within the 768 values of an input's
    // feature vector. Scale indices wrap, with k = 24 giving 0 again.
    for (int32_t k = 0; k < inputs; ++k) {
      h.feature_indices.push_back(k);
      h.scale_indices.push_back(k % 24);
    }
    h.min_float_values = Repeat(magnitude_count, 0.0f);
    h.inverse_intervals = Repeat(magnitude_count, 1.0f);
  }
  f.tree = LayOutIntegerTree(LeafSpec(0, 1));
  return f;
}

RecognitionModelSpec ValidRecognitionModelSpec(int32_t stages,
                                               int32_t records) {
  RecognitionModelSpec spec;
  proto::RecognitionModelMetaData& meta = spec.meta_data;
  meta.set_name("test-model");
  meta.set_confidence_scale_factor(1.0f);
  meta.set_confidence_offset(0.0f);
  meta.set_minimum_confidence(-1.0f);
  meta.add_yaw_categories(proto::YAW_CATEGORY_FRONTAL);
  meta.add_yaw_categories(proto::YAW_CATEGORY_FRONTAL);
  meta.add_prereflects(false);
  meta.add_prereflects(false);
  meta.set_is_commutable(false);
  for (int32_t s = 0; s < stages; ++s) {
    proto::RecognitionStageMetaData* stage = meta.add_stages();
    stage->set_stage_id(s);
    stage->set_heuristic_weight(1.0f);
    stage->set_heuristic_threshold(0.0f);
    *stage->add_inputs() = ValidExtractionMetaData();
    *stage->add_inputs() = ValidExtractionMetaData();
    spec.stages.emplace_back(records, ValidFeatureSpec());
  }
  return spec;
}

RandomModelShape SmallRandomModelShape() {
  RandomModelShape shape;
  shape.stages = 2;
  shape.records = 2;
  shape.rows = 3;
  shape.inputs = 2;
  shape.ordering_count = 2;
  shape.magnitude_count = 1;
  shape.tree_nodes = 20;
  return shape;
}

// One generator runs through the metadata, records and trees in turn, so an added or moved draw
// changes what follows it for the same seed.
RecognitionModelSpec RandomRecognitionModelSpec(uint32_t seed,
                                                const RandomModelShape& shape) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  RecognitionModelSpec spec =
      ValidRecognitionModelSpec(shape.stages, shape.records);
  spec.meta_data.set_confidence_scale_factor(0.75f + 0.5f * unit(random));
  spec.meta_data.set_confidence_offset(unit(random));
  for (int32_t s = 0; s < shape.stages; ++s) {
    proto::RecognitionStageMetaData* stage = spec.meta_data.mutable_stages(s);
    stage->set_heuristic_weight(1.0f + 0.25f * unit(random));
    // Ranges from about -10 to -2 in the first stage and from -20 to -4 in the second.
    stage->set_heuristic_threshold(-4.0f * (1.5f + unit(random)) * (s + 1));
    for (int32_t f = 0; f < shape.records; ++f) {
      RecognitionFeatureSpec record =
          ValidFeatureSpec(shape.rows, shape.inputs, shape.ordering_count,
                           shape.magnitude_count);
      const uint32_t delta = std::uniform_int_distribution<uint32_t>(
          0, shape.max_ordering_offset)(random);
      for (RecognitionHalfSpec& h : record.halves) {
        // Both halves share the record's delta; 20 gives 0x1214. RandomTree reads back just the
        // low byte, so max_ordering_offset must not exceed 255 if the delta is to survive intact.
        h.ordering_offset = delta | 0x1200u;
        for (int32_t& index : h.feature_indices) {
          index = std::uniform_int_distribution<int32_t>(0, 767)(random);
        }
      }
      record.leaf_scale = 0.05f * unit(random);
      record.leaf_offset = 0.1f * unit(random);
      // Comes after the loop over the halves, since the constructor copies the low byte of
      // ordering_offset. The node budget starts afresh for each record.
      RandomTree tree(&random, record.halves[0], shape.categorical_depth,
                      shape.tree_nodes);
      record.tree = LayOutIntegerTree(tree.Node(0));
      spec.stages[s][f] = record;
    }
  }
  return spec;
}

// The seed and the shape pin the model, so a change to the generator's draws alters what the fuzz
// seeds are scored against.
RecognitionModelSpec TemplateFuzzModelSpec() {
  return RandomRecognitionModelSpec(7, SmallRandomModelShape());
}

// Counts the first half of each record, to which ValidFeatureSpec gives the same counts as the
// second. Two records of ordering count 2 make 4 bytes; a stage without records gives 0.
std::vector<int32_t> StageOrderingBytes(const RecognitionModelSpec& spec) {
  std::vector<int32_t> bytes;
  for (const auto& stage : spec.stages) {
    int32_t sum = 0;
    for (const RecognitionFeatureSpec& f : stage) {
      sum += f.halves[0].ordering_count;
    }
    bytes.push_back(sum);
  }
  return bytes;
}

std::vector<int32_t> StageMagnitudeBytes(const RecognitionModelSpec& spec) {
  std::vector<int32_t> bytes;
  for (const auto& stage : spec.stages) {
    int32_t sum = 0;
    for (const RecognitionFeatureSpec& f : stage) {
      sum += f.halves[0].magnitude_count;
    }
    bytes.push_back(sum);
  }
  return bytes;
}

RecognitionTemplate RandomTemplate(const RecognitionModelSpec& spec,
                                   uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<uint8_t>> ordering;
  std::vector<std::vector<uint8_t>> magnitude;
  for (const auto& stage : spec.stages) {
    ordering.emplace_back();
    magnitude.emplace_back();
    for (const RecognitionFeatureSpec& f : stage) {
      const RecognitionHalfSpec& h = f.halves[0];
      // projection_rows must be at least 1 for a valid range and at most 85 for the code to fit a
      // byte, as 3 x 85 is 255.
      std::uniform_int_distribution<int> code(1, 3 * h.projection_rows);
      for (int32_t i = 0; i < h.ordering_count; ++i) {
        ordering.back().push_back(static_cast<uint8_t>(code(random)));
      }
      for (int32_t i = 0; i < h.magnitude_count; ++i) {
        magnitude.back().push_back(static_cast<uint8_t>(
            std::uniform_int_distribution<int>(0, 255)(random)));
      }
    }
  }
  return TemplateWithCodes(ordering, magnitude);
}

// The length of `ordering` sets the number of stages, so `magnitude` needs at least as many
// entries. Inner vectors may be empty or differ in length.
RecognitionTemplate TemplateWithCodes(
    const std::vector<std::vector<uint8_t>>& ordering,
    const std::vector<std::vector<uint8_t>>& magnitude) {
  RecognitionTemplate t;
  // The same name that ValidRecognitionModelSpec gives its model; change the two together.
  t.model_name = "test-model";
  t.argument = RecognitionTemplate::ARGUMENT_1;
  t.precodes = SharedArray<IntegerTreePrecode>(ordering.size());
  for (size_t s = 0; s < ordering.size(); ++s) {
    IntegerTreePrecode& p = t.precodes[s];
    p.ordering = SharedArray<uint8_t>(ordering[s].size());
    std::copy(ordering[s].begin(), ordering[s].end(), p.ordering.data());
    p.magnitude = SharedArray<uint8_t>(magnitude[s].size());
    std::copy(magnitude[s].begin(), magnitude[s].end(), p.magnitude.data());
  }
  return t;
}

std::string AddRecognitionModelFile(MemoryModelFileAccess* access,
                                    const std::string& name,
                                    const std::string& bytes) {
  const std::string path = access->ModelPath("recognition", name);
  access->AddFile(path, bytes);
  return path;
}

}  // namespace testing
}  // namespace velmorra
