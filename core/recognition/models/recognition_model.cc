/*
 * Loads a staged model of tree-based records and scores blocks of template pairs with it. Load
 * reads the file, checks each extraction stage and each record, works out where a record's codes
 * lie within a stage's code bytes, and fills the members only once every check has passed. Compare
 * then runs stage by stage and record by record over a matrix of scores, adding one leaf value per
 * pair and dropping pairs that fall below a bound. It walks either the full tree or a smaller one
 * built for the row's template. Templates must match the byte counts that Load worked out, because
 * the walks index by them.
 */
#include "core/recognition/models/recognition_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/image_transformation/wavelets/wavelet_transform.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "core/types/geometry/rect_from_proto.h"
#include "core/types/image.h"

namespace velmorra {
namespace {

// Feature vectors are gathered from three wavelet levels, and the scale
// vector holds 8 values per level.
constexpr int32_t kWaveletLevels = 3;
constexpr int32_t kScaleVectorLength = 8 * kWaveletLevels;
// The upper limit also bounds the ordering codes of a record, since ordering_count may not exceed
// the rows. Compare relies on this: its buffer for raised codes has 16 places and at most 12 are
// filled.
constexpr int32_t kMinProjectionRows = 3;
constexpr int32_t kMaxProjectionRows = 12;
constexpr int64_t kMaxPatchSide = 1024;
// Patch coordinates stay far enough from the 32-bit limits that the frame
// arithmetic of extraction cannot overflow.
constexpr int64_t kMaxPatchCoordinate = int64_t{1} << 30;
// The two values of correction_method that are accepted. They differ in the lighting region: the
// first takes the mask less one pixel on each side, the second takes the mask as it is.
constexpr int32_t kLeastSquaresCorrection = 4;
constexpr int32_t kLocalMeanCorrection = 5;

// Builds the text of one refusal.
class Fault {
 public:
  // Text gathers until the whole object is replaced by a new one. Load uses this to write a prefix
  // first and let a check append its reason.
  template <typename T>
  Fault& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  std::string str() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

std::string RectText(const Rect& r) {
  std::ostringstream text;
  text << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height
       << ")";
  return text.str();
}

// Whether `inner` is a rectangle of non-negative sides that lies inside
// `outer`; an empty one lies anywhere.
bool Inside(const Rect& inner, const Rect& outer) {
  // Negative sides are refused before empty ones are accepted, so a rectangle of width 0 and
  // height -1 is not inside anything.
  if (inner.width < 0 || inner.height < 0) return false;
  if (inner.width == 0 || inner.height == 0) return true;
  // The sums are made in 64 bits because an origin plus a side may pass the 32-bit range.
  return int64_t{inner.x} >= outer.x && int64_t{inner.y} >= outer.y &&
         int64_t{inner.x} + inner.width <= int64_t{outer.x} + outer.width &&
         int64_t{inner.y} + inner.height <= int64_t{outer.y} + outer.height;
}

bool NonEmptyInside(const Rect& inner, const Rect& outer) {
  return inner.width >= 1 && inner.height >= 1 && Inside(inner, outer);
}

int64_t Area(const Rect& r) { return int64_t{r.width} * r.height; }

// Fills `stage` from one input's meta data and gives the length of the
// feature vector it makes; false with the fault described otherwise.
bool BuildExtractionStage(const proto::ExtractionMetaData& e,
                          ExtractionStage* stage, int64_t* vector_length,
                          Fault* fault) {
  // Each check returns at its first failure. The alignment part of the stage is written while
  // later checks are still to come, so after a false return the stage is half filled and has to be
  // discarded.
  if (e.num_wavelet_levels() != kWaveletLevels) {
    *fault << "num_wavelet_levels is " << e.num_wavelet_levels() << ", not 3";
    return false;
  }
  // More than three factors are allowed; only the first three are copied below.
  if (e.subband_scaling_factors_size() < kWaveletLevels) {
    *fault << e.subband_scaling_factors_size()
           << " subband_scaling_factors for 3 levels";
    return false;
  }
  if (e.color_model() != static_cast<int32_t>(Image::GRAY)) {
    *fault << "color_model is " << e.color_model() << ", not GRAY";
    return false;
  }
  if (e.correction_method() != kLeastSquaresCorrection &&
      e.correction_method() != kLocalMeanCorrection) {
    *fault << "correction_method is " << e.correction_method();
    return false;
  }

  const proto::ReferenceAlignmentMetaData& a = e.alignment_ref();
  if (a.landmark_weights_size() != 3) {
    *fault << a.landmark_weights_size() << " landmark_weights, not 3";
    return false;
  }
  ReferenceAlignment& ref = stage->alignment_ref;
  ref = ReferenceAlignment();
  float sums[3] = {0.0f, 0.0f, 0.0f};
  for (const proto::LandmarkWeights& w : a.landmark_weights()) {
    const float values[5] = {w.position().x_float(), w.position().y_float(),
                             w.centering_weight(), w.scaling_weight(),
                             w.orientation_weight()};
    // The position is tested along with the weights, since both enter the spreads computed further
    // down.
    for (float v : values) {
      if (!std::isfinite(v)) {
        *fault << "landmark_weights hold a value that is not finite";
        return false;
      }
    }
    ref.landmarks.PushBack({values[0], values[1]});
    ref.centering_weights.PushBack(values[2]);
    ref.scaling_weights.PushBack(values[3]);
    ref.orientation_weights.PushBack(values[4]);
    sums[0] += values[2];
    sums[1] += values[3];
    sums[2] += values[4];
  }
  static const char* const kWeightNames[3] = {"centering", "scaling",
                                              "orientation"};
  for (int k = 0; k < 3; ++k) {
    // Written as a negated comparison so that NaN is refused too. Finite weights can still give
    // one, when partial sums overflow to infinities of opposite sign.
    if (!(sums[k] > 0.0f)) {
      *fault << kWeightNames[k] << " weights sum to " << sums[k];
      return false;
    }
  }
  // Scale and angle divide by these spreads.
  const float spreads[2] = {WeightedSpread(ref.landmarks, ref.scaling_weights),
                            WeightedSpread(ref.landmarks,
                                           ref.orientation_weights)};
  // Spread k belongs to weight name k + 1, because the centering weights have no spread to test.
  // Landmarks that all coincide would give a spread of 0 and are refused here.
  for (int k = 0; k < 2; ++k) {
    if (!(std::isfinite(spreads[k]) && spreads[k] > 0.0f)) {
      *fault << "reference landmarks have spread " << spreads[k]
             << " under the " << kWeightNames[k + 1] << " weights";
      return false;
    }
  }
  ref.input_to_reference_scale = a.input_to_reference_scale();
  if (!(std::isfinite(ref.input_to_reference_scale) &&
        ref.input_to_reference_scale > 0.0f)) {
    *fault << "input_to_reference_scale is " << ref.input_to_reference_scale;
    return false;
  }
  ref.positional_offset = {a.positional_offset().x_float(),
                           a.positional_offset().y_float()};

  const Rect window = RectFromProto(e.pretransform_classification_window());
  // The patch is the window without a border of one pixel: the origin moves by 1 and each side
  // loses 2. A window (0, 0, 130, 130) gives the patch (1, 1, 128, 128). The arithmetic is in 64
  // bits so that extreme window values reach the range test below without wrapping.
  const int64_t patch_x = int64_t{window.x} + 1;
  const int64_t patch_y = int64_t{window.y} + 1;
  const int64_t patch_w = int64_t{window.width} - 2;
  const int64_t patch_h = int64_t{window.height} - 2;
  if (patch_w < 1 || patch_w > kMaxPatchSide || patch_h < 1 ||
      patch_h > kMaxPatchSide || std::abs(patch_x) > kMaxPatchCoordinate ||
      std::abs(patch_y) > kMaxPatchCoordinate) {
    *fault << "pretransform_classification_window " << RectText(window)
           << " gives no patch with sides 1 to 1024";
    return false;
  }
  // The narrowing casts keep their values only because the range test above has passed.
  const Rect patch{static_cast<int32_t>(patch_x), static_cast<int32_t>(patch_y),
                   static_cast<int32_t>(patch_w),
                   static_cast<int32_t>(patch_h)};

  // The regions gathered from each level must lie in the frames that a
  // three-level critical transform of the patch has.
  const Rect classification = RectFromProto(e.classification_window());
  // These limits come before the level loop so that the rectangle arithmetic there starts from
  // moderate numbers.
  if (classification.width < 0 || classification.height < 0 ||
      std::abs(int64_t{classification.x}) > kMaxPatchCoordinate ||
      std::abs(int64_t{classification.y}) > kMaxPatchCoordinate ||
      classification.width > kMaxPatchCoordinate ||
      classification.height > kMaxPatchCoordinate) {
    *fault << "classification_window " << RectText(classification)
           << " lies outside every patch";
    return false;
  }
  Rect frame = patch;
  Rect region = classification;
  int64_t length = 0;
  // Frame and region shrink together, each level starting from the result of the one before, so a
  // region has to fit at every level and not just at the first.
  for (int level = 0; level < kWaveletLevels; ++level) {
    frame = WaveletTransform::DecimatedLevelRect(frame);
    region = SubbandRect(region, 0, 0);
    if (!Inside(region, frame)) {
      *fault << "classification_window " << RectText(classification)
             << " reaches outside wavelet level " << level + 1 << " "
             << RectText(frame) << " of the patch";
      return false;
    }
    // The first two levels give three subbands each and the last gives four, as it also keeps the
    // low-low band. Regions of 256, 64 and 16 values would make a vector of 3 * 256 + 3 * 64 + 4 *
    // 16 = 1024. Record feature indices are checked against this length, so it has to agree with
    // what extraction gathers.
    length += (level < 2 ? 3 : 4) * Area(region);
  }

  const Rect mask = RectFromProto(e.correction_mask());
  // The inset sides are held at -1 or above so that a very negative mask side still fits 32 bits
  // after 2 is taken off. A negative side is refused below whatever its size.
  const Rect lighting =
      e.correction_method() == kLeastSquaresCorrection
          ? Rect{static_cast<int32_t>(int64_t{mask.x} + 1),
                 static_cast<int32_t>(int64_t{mask.y} + 1),
                 static_cast<int32_t>(std::max<int64_t>(
                     -1, int64_t{mask.width} - 2)),
                 static_cast<int32_t>(std::max<int64_t>(
                     -1, int64_t{mask.height} - 2))}
          : mask;
  // The mask's own origin is tested first. An origin at the 32-bit limit would have wrapped in the
  // cast above, and this test refuses it before the lighting region is looked at.
  if (std::abs(int64_t{mask.x}) > kMaxPatchCoordinate ||
      std::abs(int64_t{mask.y}) > kMaxPatchCoordinate ||
      !NonEmptyInside(lighting, patch)) {
    *fault << "correction_mask " << RectText(mask)
           << " gives no lighting region inside the patch "
           << RectText(patch);
    return false;
  }

  // From here nothing can fail, so the remaining fields and the vector length are written
  // together.
  stage->color_model = e.color_model();
  stage->wavelet_filter = e.wavelet_filter();
  stage->is_normalized = e.is_normalized() ? 1 : 0;
  stage->num_wavelet_levels = e.num_wavelet_levels();
  stage->correction_method = e.correction_method();
  stage->correction_mask = mask;
  stage->filter_variance = e.filter_variance();
  stage->pretransform_classification_window = window;
  stage->classification_window = classification;
  stage->subband_scaling_factors = SharedArray<float>(kWaveletLevels);
  for (int32_t l = 0; l < kWaveletLevels; ++l) {
    stage->subband_scaling_factors[l] =
        e.subband_scaling_factors(l).low_low_subband();
  }
  *vector_length = length;
  return true;
}

// The rules one half of a record must follow for its block's vectors.
bool CheckFeatureHalf(const RecognitionFeatureHalf& half, bool normalized,
                      int64_t vector_length, Fault* fault) {
  const Matrix<float>& p = half.projection;
  const int64_t rows = p.height();
  const int64_t inputs = p.width();
  // Rows and columns must start at 0 because the counts below are taken from height and width and
  // then used as plain index ranges. The test for a negative width also makes the cast to unsigned
  // that follows valid.
  if (p.row_first() != 0 || p.col_first() != 0 || rows < kMinProjectionRows ||
      rows > kMaxProjectionRows || inputs < 0) {
    *fault << "projection rows " << p.row_first() << ".." << p.row_last()
           << " and columns " << p.col_first() << ".." << p.col_last()
           << " are not 0..N-1 (3 <= N <= 12) and 0..n-1";
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(inputs);
  // Arrays may be longer than needed but not shorter. Means and deviations are required only of a
  // normalized record.
  if (half.feature_indices.size() < n || half.scale_indices.size() < n ||
      (normalized &&
       (half.means.size() < n || half.inverse_deviations.size() < n))) {
    *fault << "fewer than " << n << " indices, means or deviations";
    return false;
  }
  // With 10 rows, an ordering count of 10 and a magnitude count of 8 pass, while 11 magnitudes or
  // 11 orderings are refused. This chain is what lets the row limit bound both counts.
  if (half.magnitude_count < 1 || half.magnitude_count > half.ordering_count ||
      half.ordering_count > rows) {
    *fault << "ordering_count " << half.ordering_count << " and magnitude_count "
           << half.magnitude_count << " break 1 <= magnitude <= ordering <= "
           << rows;
    return false;
  }
  const uint64_t magnitudes = static_cast<uint64_t>(half.magnitude_count);
  if (half.min_float_values.size() < magnitudes ||
      half.inverse_intervals.size() < magnitudes) {
    *fault << "fewer than " << magnitudes
           << " min_float_values or inverse_intervals";
    return false;
  }
  for (uint64_t k = 0; k < n; ++k) {
    // The loads assume no alignment of the index arrays, so a plain subscript is not an equal
    // replacement.
    const int32_t feature = LoadUnaligned(half.feature_indices.data(), k);
    const int32_t scale = LoadUnaligned(half.scale_indices.data(), k);
    if (feature < 0 || feature >= vector_length) {
      *fault << "feature index " << feature << " outside the vector of "
             << vector_length;
      return false;
    }
    if (scale < 0 || scale >= kScaleVectorLength) {
      *fault << "scale index " << scale << " outside the vector of 24";
      return false;
    }
  }
  return true;
}

// Builds the tree that a fixed first template leaves (see the header).
class TreeSpecializer {
 public:
  // The source nodes and the code arrays are only pointed to and must outlive the object. The
  // output list must already hold the slot that Fill is first called with.
  TreeSpecializer(const IntegerTreeNode* source, const uint8_t* magnitude,
                  const uint8_t* ordering, ArrayList<IntegerTreeNode>* out)
      : source_(source), magnitude_(magnitude), ordering_(ordering),
        out_(out) {}

  // An ordinal node that carries nothing but its label. It reserves a place in the output so that
  // siblings stay adjacent, and hands the label to the Fill call that later writes the real node
  // there.
  static IntegerTreeNode Placeholder(uint32_t label) {
    return IntegerTreeNode::Encode(label, true, 0, 0, 0);
  }

  // Fills output node `slot` from source node `node` reached after `depth`
  // matches of the pairwise walk. The slot keeps the label its parent gave
  // it.
  void Fill(int32_t slot, uint32_t node, int32_t depth) {
    // Taken as a value first, because every write to the slot replaces the whole node and the
    // label has to be put back each time.
    const uint32_t label = (*out_)[slot].index();
    for (;;) {
      // The parity of depth tells whose ordering code is matched next: the first template's at
      // even depth, the second's at odd. At depth 3 the first template's ordering codes 0 and 1
      // and the second's code 0 have been matched, so magnitude (3 - 1) / 2 = 1 of the first is
      // the one under test.
      if (depth % 2 == 1) {
        // The second template's turn: tests on the first one's magnitudes
        // are decided now.
        while (!source_[node].is_ordinal()) {
          const IntegerTreeNode& test = source_[node];
          const bool upper = magnitude_[(depth - 1) / 2] >= test.code();
          // The two successors of a test are adjacent, the lower branch first. At node 10 with
          // offset 6 and code 100, a magnitude of 99 leads to node 16 and one of 100 to node 17.
          // The test leaves no node in the output.
          node += test.offset() + (upper ? 1 : 0);
        }
        const IntegerTreeNode& category = source_[node];
        const uint32_t children = category.num_children();
        if (children == 0) {
          (*out_)[slot] = IntegerTreeNode::Leaf(label, category.code());
          return;
        }
        // All children are appended before any of them is filled, since a walk finds child c at
        // the first child plus c. Filling appends the deeper nodes behind the whole group. Offsets
        // are relative to the node: slot 2 in a list of 7 nodes gets offset 5.
        const int32_t first_child = out_->size();
        (*out_)[slot] = IntegerTreeNode::Encode(
            label, true, static_cast<uint32_t>(first_child - slot),
            category.code(), children);
        const uint32_t child_node = node + category.offset();
        for (uint32_t c = 0; c < children; ++c) {
          // The child keeps its source label, which is the second template's ordering code that
          // leads to it. These labels are in the raised range, so walks on the result need raised
          // codes.
          out_->PushBack(Placeholder(source_[child_node + c].index()));
        }
        for (uint32_t c = 0; c < children; ++c) {
          Fill(first_child + static_cast<int32_t>(c), child_node + c,
               depth + 1);
        }
        return;
      }
      // The first template's turn.
      const IntegerTreeNode& here = source_[node];
      // A test met here concerns the second template, which is not known yet, so it is kept with a
      // new offset and both branches are built. Depth stays the same because no ordering code was
      // matched. Source nodes reached by several paths are copied once per path, which is why
      // Compare limits tree_paths.
      if (!here.is_ordinal()) {
        const int32_t first_child = out_->size();
        (*out_)[slot] = IntegerTreeNode::Encode(
            label, false, static_cast<uint32_t>(first_child - slot),
            here.code(), 0);
        out_->PushBack(Placeholder(0));
        out_->PushBack(Placeholder(0));
        const uint32_t successor = node + here.offset();
        Fill(first_child, successor, depth);
        Fill(first_child + 1, successor + 1, depth);
        return;
      }
      const uint32_t children = here.num_children();
      // A leaf tests nothing: it may lie beyond the last code.
      if (children == 0) {
        (*out_)[slot] = IntegerTreeNode::Leaf(label, here.code());
        return;
      }
      const uint32_t code = ordering_[depth / 2];
      const uint32_t child_node = node + here.offset();
      // The number of children serves as the mark for no match, as valid positions stop one below
      // it.
      uint32_t match = children;
      for (uint32_t c = 0; c < children; ++c) {
        if (source_[child_node + c].index() == code) {
          match = c;
          break;
        }
      }
      // No child carries the first template's code, so the walk would end at this node for every
      // second template. Its own code becomes the leaf.
      if (match == children) {
        (*out_)[slot] = IntegerTreeNode::Leaf(label, here.code());
        return;
      }
      // The match is absorbed: no output node is written, and the loop goes on to fill the same
      // slot from the matched child, now on the second template's turn.
      node = child_node + match;
      ++depth;
    }
  }

 private:
  const IntegerTreeNode* source_;
  const uint8_t* magnitude_;
  const uint8_t* ordering_;
  // The list grows during recursion and may move its storage, so Fill goes through this pointer
  // and an index each time and holds no reference to an output node across an append.
  ArrayList<IntegerTreeNode>* out_;
};

// Compare picks one per stage from the block's shape and the number of live cells, then may step
// back to a full-tree form for a single record whose tree has too many paths.
enum class Strategy {
  // Every pair walked on the full tree from the templates' own codes.
  kDirect,
  // Column codes packed once per record, pairs walked on the full tree.
  kPackedDirect,
  // Per row a specialised tree, walked per column on raised local codes.
  kSpecialized,
  // Column codes packed (ordering raised) once per record, per row a
  // specialised tree walked on them.
  kPackedSpecialized,
};

// Scratch of one CompareBlock call, reused across rows and records.
struct Scratch {
  // Codes of column c start at (c - c0) times the record's count, so with 10 ordering codes the
  // fourth column fills bytes 30 to 39. The contents hold for one record and the tree for one row.
  std::vector<uint8_t> ordering;
  std::vector<uint8_t> magnitude;
  IntegerTree tree;
};

}  // namespace

// Counts and offset are read from the first half. For the counts either half would do, since Load
// refuses records whose halves differ in them. The code pointers must already point at this
// record's codes within the stage.
float EvaluatePairwise(const RecognitionFeature& feature,
                       const uint8_t* first_ordering,
                       const uint8_t* first_magnitude,
                       const uint8_t* second_ordering,
                       const uint8_t* second_magnitude) {
  const RecognitionFeatureHalf& half = feature.halves[0];
  return feature.tree.Evaluate(half.ordering_count, half.magnitude_count,
                               half.ordering_offset, feature.leaf_scale,
                               feature.leaf_offset, first_ordering,
                               first_magnitude, second_ordering,
                               second_magnitude);
}

// The output must not be the source tree, whose nodes are read while the output's are cleared and
// rebuilt. The placeholder at slot 0 has to exist before Fill starts, because Fill reads its label
// and then writes the root over it.
void SpecializePairwiseTree(IntegerTree* out, const IntegerTree& tree,
                            const uint8_t* first_magnitude,
                            const uint8_t* first_ordering) {
  ArrayList<IntegerTreeNode>& nodes = out->owned_nodes();
  nodes.Clear();
  nodes.PushBack(TreeSpecializer::Placeholder(0));
  TreeSpecializer(tree.nodes(), first_magnitude, first_ordering, &nodes)
      .Fill(0, 0, 0);
  out->UseOwnedNodes();
}

// Adds up, over all nodes, the number of ways to reach each from the root, and stops at the limit.
// Every node of a specialised tree stems from its own path, so the total bounds that tree's size
// for any first template. If the root has two children that both lead to one shared node, the
// paths are 1, 1, 1 and 2: a bound of 5 for 4 source nodes.
uint32_t CountTreePaths(const IntegerTree& tree, uint32_t limit) {
  const uint64_t count = tree.size();
  if (count == 0) return 0;
  const IntegerTreeNode* nodes = tree.nodes();
  // Offsets point forward, so every path into a node is known when the
  // sweep reaches it.
  std::vector<uint32_t> paths(count, 0);
  paths[0] = 1;
  uint64_t total = 0;
  // Adding in 64 bits and cutting at the limit keeps the counts from wrapping where paths multiply
  // from level to level. With a limit of 10, 7 and 6 give 10.
  auto add = [limit](uint32_t* into, uint32_t more) {
    *into = static_cast<uint32_t>(
        std::min<uint64_t>(limit, uint64_t{*into} + more));
  };
  for (uint64_t i = 0; i < count; ++i) {
    // A node that no path reaches adds nothing and passes nothing on.
    if (paths[i] == 0) continue;
    total = std::min<uint64_t>(limit, total + paths[i]);
    const IntegerTreeNode& node = nodes[i];
    const uint64_t first = i + node.offset();
    const uint64_t successors =
        node.is_ordinal() ? node.num_children() : uint64_t{2};
    for (uint64_t c = 0; c < successors && first + c < count; ++c) {
      add(&paths[first + c], paths[i]);
    }
  }
  return static_cast<uint32_t>(total);
}

// The model is reset before reading, so a failed load leaves it empty and not with its former
// contents. Everything is gathered in local variables and checked there before members are
// assigned.
Status RecognitionModel::Load(const ModelFileAccess& access,
                              const std::string& subdirectory,
                              const std::string& model_name) {
  *this = RecognitionModel();
  const std::string path = access.ModelPath(subdirectory, model_name);
  RecognitionModelBody body;
  SharedPtr<Reader> file;
  const Status status = ReadRecognitionModel(&file, access, path, &body);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }

  const proto::RecognitionModelMetaData& meta = body.meta_data;
  const uint64_t stage_count = body.stages.size();
  Fault fault;
  // The text is logged before the reset, and the returned code lets a failed check end Load in one
  // statement.
  auto refuse = [&fault, this]() {
    LOG(ERROR) << fault.str();
    *this = RecognitionModel();
    return kReadError;
  };
  // After this test the stage loops may index the meta data and the records with the same s.
  if (static_cast<uint64_t>(meta.stages_size()) != stage_count) {
    fault << "meta data describe " << meta.stages_size() << " stages, the file "
          << stage_count;
    return refuse();
  }
  if (meta.yaw_categories_size() < 2 || meta.prereflects_size() < 2) {
    fault << meta.yaw_categories_size() << " yaw_categories and "
          << meta.prereflects_size() << " prereflects for 2 blocks";
    return refuse();
  }
  for (int b = 0; b < 2; ++b) {
    if (meta.yaw_categories(b) < 0 || meta.yaw_categories(b) > 4) {
      fault << "yaw category " << meta.yaw_categories(b) << " of block " << b;
      return refuse();
    }
  }

  // Extraction stages and the feature-vector length of every stage and
  // block, which the records' indices are checked against.
  std::vector<int64_t> vector_lengths[2];
  // Lengths and inputs are indexed by block first; half b of a record is checked against the
  // lengths of block b.
  PreprocessingInput inputs[2];
  for (int b = 0; b < 2; ++b) {
    inputs[b].yaw = meta.yaw_categories(b);
    inputs[b].prereflect = meta.prereflects(b) ? 1 : 0;
    vector_lengths[b].resize(stage_count);
  }
  for (uint64_t s = 0; s < stage_count; ++s) {
    const proto::RecognitionStageMetaData& stage = meta.stages(s);
    if (stage.inputs_size() < 2) {
      fault << "stage " << s << " has " << stage.inputs_size()
            << " inputs, not 2";
      return refuse();
    }
    for (int b = 0; b < 2; ++b) {
      ExtractionStage extraction;
      // The prefix is written before the check so that a refusal names its place, as in "stage 2
      // input 1: num_wavelet_levels is 2, not 3". It is thrown away once the check passes.
      fault << "stage " << s << " input " << b << ": ";
      if (!BuildExtractionStage(stage.inputs(b), &extraction,
                                &vector_lengths[b][s], &fault)) {
        return refuse();
      }
      fault = Fault();
      inputs[b].stages.PushBack(extraction);
    }
  }

  SharedArray<SharedArray<FeatureCodeLayout>> layouts(stage_count);
  SharedArray<int32_t> ordering_bytes(stage_count);
  SharedArray<int32_t> magnitude_bytes(stage_count);
  for (uint64_t s = 0; s < stage_count; ++s) {
    const SharedArray<RecognitionFeature>& records = body.stages[s];
    SharedArray<FeatureCodeLayout> stage_layout(records.size());
    // The codes of a stage's records lie one after another, orderings and magnitudes counted
    // apart. Records with 10 and 8 ordering codes start at 0 and 10, and the stage needs 18 bytes.
    // The starts advance only after a record's layout is stored.
    int32_t ordering_start = 0;
    int32_t magnitude_start = 0;
    for (uint64_t f = 0; f < records.size(); ++f) {
      const RecognitionFeature& record = records[f];
      fault << "stage " << s << " feature " << f << ": ";
      const RecognitionFeatureHalf& h0 = record.halves[0];
      const RecognitionFeatureHalf& h1 = record.halves[1];
      // One layout serves both halves, and templates are indexed by it whichever block made them,
      // so the counts have to agree.
      if (h0.ordering_count != h1.ordering_count ||
          h0.magnitude_count != h1.magnitude_count) {
        fault << "halves disagree in their counts (" << h0.ordering_count
              << ", " << h0.magnitude_count << ") and (" << h1.ordering_count
              << ", " << h1.magnitude_count << ")";
        return refuse();
      }
      for (int b = 0; b < 2; ++b) {
        // A separate text lets the number of the half be written ahead of the reason that the
        // check gives.
        Fault half_fault;
        if (!CheckFeatureHalf(record.halves[b], record.is_normalized != 0,
                              vector_lengths[b][s], &half_fault)) {
          fault << "half " << b << ": " << half_fault.str();
          return refuse();
        }
      }
      // The limits are doubled because a walk takes codes from two templates in turn. The
      // specialiser follows offsets and indexes codes without tests of its own, so it depends on
      // this check having been made.
      if (!ValidateIntegerTree(record.tree, 2 * int64_t{h0.ordering_count},
                               2 * int64_t{h0.magnitude_count}, nullptr)) {
        fault << "tree of " << record.tree.size()
              << " nodes leaves its nodes or its codes";
        return refuse();
      }
      fault = Fault();
      FeatureCodeLayout& layout = stage_layout[f];
      layout.ordering_start = ordering_start;
      layout.magnitude_start = magnitude_start;
      layout.ordering_count = h0.ordering_count;
      layout.magnitude_count = h0.magnitude_count;
      // The limit is one above the largest size allowed, so that a count cut off there still
      // compares as too large in Compare.
      layout.tree_paths = CountTreePaths(record.tree, kMaxSpecializedNodes + 1);
      // At most 12 codes per record; a stage of more than 2^27 records
      // cannot fit in a file that a 32-bit offset addresses anyway.
      ordering_start += h0.ordering_count;
      magnitude_start += h0.magnitude_count;
    }
    layouts[s] = stage_layout;
    ordering_bytes[s] = ordering_start;
    magnitude_bytes[s] = magnitude_start;
  }

  reader = file;
  name = model_name;
  preprocessing_inputs[0] = inputs[0];
  preprocessing_inputs[1] = inputs[1];
  is_commutable = meta.is_commutable() ? 1 : 0;
  stage_features = body.stages;
  SharedArray<float>::Resize(&heuristic_weight,
                             static_cast<int64_t>(stage_count));
  SharedArray<float>::Resize(&heuristic_threshold,
                             static_cast<int64_t>(stage_count));
  for (uint64_t s = 0; s < stage_count; ++s) {
    heuristic_weight[s] = meta.stages(s).heuristic_weight();
    heuristic_threshold[s] = meta.stages(s).heuristic_threshold();
  }
  confidence_scaling_factor = meta.confidence_scale_factor();
  confidence_offset = meta.confidence_offset();
  minimum_confidence = meta.minimum_confidence();
  invalid_confidence = kInvalidConfidence;
  feature_layouts = layouts;
  stage_ordering_bytes = ordering_bytes;
  stage_magnitude_bytes = magnitude_bytes;
  return kNoError;
}

// Requires exactly the model's stages and exactly its byte count in each; longer arrays are
// refused as well as shorter ones. Compare demands this of each template in its range before it
// reads codes by layout offsets.
bool RecognitionModel::AcceptsTemplate(
    const RecognitionTemplate& recognition_template) const {
  const SharedArray<IntegerTreePrecode>& precodes =
      recognition_template.precodes;
  if (precodes.size() != stage_features.size() ||
      stage_ordering_bytes.size() != stage_features.size() ||
      stage_magnitude_bytes.size() != stage_features.size()) {
    return false;
  }
  for (uint64_t s = 0; s < precodes.size(); ++s) {
    if (precodes[s].ordering.size() !=
            static_cast<uint64_t>(stage_ordering_bytes[s]) ||
        precodes[s].magnitude.size() !=
            static_cast<uint64_t>(stage_magnitude_bytes[s])) {
      return false;
    }
  }
  return true;
}

void RecognitionModel::CompareBlock(
    const SharedArray<RecognitionTemplate>& first,
    const SharedArray<RecognitionTemplate>& second, uint8_t upper_triangle,
    uint8_t prune, Matrix<float>* block) const {
  Compare(first, second, upper_triangle != 0, prune != 0, block,
          Evaluation::kChosen);
}

// Walks the full tree for every pair whatever the size of the block, with the same pruning and
// final scaling as CompareBlock.
void RecognitionModel::CompareBlockDirect(
    const SharedArray<RecognitionTemplate>& first,
    const SharedArray<RecognitionTemplate>& second, uint8_t upper_triangle,
    uint8_t prune, Matrix<float>* block) const {
  Compare(first, second, upper_triangle != 0, prune != 0, block,
          Evaluation::kDirect);
}

// The block's own row and column ranges name the templates to compare: cell (r, c) pairs first[r]
// with second[c]. Cells serve as running sums from one record to the next, and a dropped pair is
// marked in its cell by the invalid value, so no separate list of live pairs is kept.
void RecognitionModel::Compare(const SharedArray<RecognitionTemplate>& first,
                               const SharedArray<RecognitionTemplate>& second,
                               bool upper_triangle, bool prune,
                               Matrix<float>* block,
                               Evaluation evaluation) const {
  const int32_t r0 = block->row_first();
  const int32_t r1 = block->row_last();
  const int32_t c0 = block->col_first();
  const int32_t c1 = block->col_last();
  if (r0 > r1) return;
  // The whole block is cleared, including cells that upper_triangle leaves out; those are not
  // touched again and stay 0.
  for (int32_t r = r0; r <= r1; ++r) {
    float* row = block->row(r);
    for (int32_t c = c0; c <= c1; ++c) row[c] = 0.0f;
  }
  if (c0 > c1) return;
  CHECK_GE(r0, 0);
  CHECK_LT(static_cast<uint64_t>(r1), first.size());
  CHECK_GE(c0, 0);
  CHECK_LT(static_cast<uint64_t>(c1), second.size());
  // Tested once for all templates in range, so that the inner loops can index codes without tests.
  for (int32_t r = r0; r <= r1; ++r) CHECK(AcceptsTemplate(first[r]));
  for (int32_t c = c0; c <= c1; ++c) CHECK(AcceptsTemplate(second[c]));

  // The first working column of row r: with upper_triangle only c > r.
  auto column_start = [upper_triangle, c0](int32_t r) {
    // With c0 = 0, row 4 starts at column 5; with c0 = 10 it starts at 10. The start may lie past
    // c1, which leaves the row without work.
    return upper_triangle ? std::max(c0, r + 1) : c0;
  };
  const float invalid = invalid_confidence;
  // The mark is recognised with a margin of 1 and not by equality. Real sums must therefore stay
  // more than 1 away from the invalid value, or they would be taken for dropped pairs.
  auto live = [invalid](float cell) { return std::fabs(cell - invalid) > 1.0f; };
  const int64_t rows = int64_t{r1} - r0 + 1;
  const int64_t columns = int64_t{c1} - c0 + 1;
  const uint64_t stage_count = stage_features.size();
  Scratch scratch;

  // The first stage is bounded by its own unweighted threshold, applied to cells that still hold
  // 0. A positive threshold here would drop every pair before the first record.
  float bound = stage_count >= 1 ? heuristic_threshold[0] : 0.0f;
  for (uint64_t s = 0; s < stage_count; ++s) {
    // No finite sum is below this value, so the tests in the record loops never drop a cell.
    if (!prune) bound = -FLT_MAX;

    Strategy strategy = Strategy::kDirect;
    // Blocks of at most 29 rows and 99 columns are walked directly without counting. For others
    // the count stops at 100, as the choice needs no more than that.
    if (evaluation == Evaluation::kChosen && !(rows <= 29 && columns <= 99)) {
      int32_t live_cells = 0;
      for (int32_t r = r0; r <= r1 && live_cells < 100; ++r) {
        const float* row = block->row(r);
        for (int32_t c = column_start(r); c <= c1 && live_cells < 100; ++c) {
          if (live(row[c])) ++live_cells;
        }
      }
      if (live_cells >= 100) {
        // Given 100 live cells, 30 rows by 100 columns pack and specialise, 20 by 200 only
        // specialise, and 50 by 60 only pack. A tree built per row has to be shared by many
        // columns to pay off, and packed columns by many rows.
        if (rows >= 30 && columns >= 100) {
          strategy = Strategy::kPackedSpecialized;
        } else if (rows <= 29) {
          strategy = Strategy::kSpecialized;
        } else {
          strategy = Strategy::kPackedDirect;
        }
      }
    }

    const SharedArray<RecognitionFeature>& records = stage_features[s];
    const SharedArray<FeatureCodeLayout>& layouts = feature_layouts[s];
    for (uint64_t f = 0; f < records.size(); ++f) {
      const RecognitionFeature& record = records[f];
      const FeatureCodeLayout& layout = layouts[f];
      const int32_t o = layout.ordering_start;
      const int32_t m = layout.magnitude_start;
      const int32_t n_o = layout.ordering_count;
      const int32_t n_m = layout.magnitude_count;
      // What is added to the second template's ordering codes, modulo 256, to reach the labels
      // that the tree keeps for it. With an offset of 20, code 7 becomes 27.
      const uint8_t delta =
          static_cast<uint8_t>(record.halves[0].ordering_offset & 0xFFu);
      Strategy here = strategy;
      // Only the specialising step is given up, and only for this record; packing stays if it was
      // chosen.
      if (layout.tree_paths > kMaxSpecializedNodes) {
        if (here == Strategy::kPackedSpecialized) here = Strategy::kPackedDirect;
        if (here == Strategy::kSpecialized) here = Strategy::kDirect;
      }

      if (here == Strategy::kPackedDirect ||
          here == Strategy::kPackedSpecialized) {
        // Column after column, so that a row's walks read one run.
        const uint8_t raise = here == Strategy::kPackedSpecialized ? delta : 0;
        scratch.ordering.resize(static_cast<size_t>(columns * n_o));
        scratch.magnitude.resize(static_cast<size_t>(columns * n_m));
        for (int32_t c = c0; c <= c1; ++c) {
          const IntegerTreePrecode& q = second[c].precodes[s];
          uint8_t* ordering = &scratch.ordering[size_t(c - c0) * n_o];
          uint8_t* magnitude = &scratch.magnitude[size_t(c - c0) * n_m];
          for (int32_t i = 0; i < n_o; ++i) {
            ordering[i] = static_cast<uint8_t>(q.ordering[o + i] + raise);
          }
          for (int32_t i = 0; i < n_m; ++i) magnitude[i] = q.magnitude[m + i];
        }
      }

      for (int32_t r = r0; r <= r1; ++r) {
        float* row = block->row(r);
        const int32_t start = column_start(r);
        if (start > c1) continue;
        const IntegerTreePrecode& p = first[r].precodes[s];
        const uint8_t* p_ordering = p.ordering.data() + o;
        const uint8_t* p_magnitude = p.magnitude.data() + m;
        switch (here) {
          case Strategy::kDirect:
            for (int32_t c = start; c <= c1; ++c) {
              // The test is made before every record and not just once per stage, so a pair can
              // drop out in the middle of a stage and skips this record's walk.
              if (bound > row[c]) {
                row[c] = invalid;
                continue;
              }
              const IntegerTreePrecode& q = second[c].precodes[s];
              row[c] += EvaluatePairwise(record, p_ordering, p_magnitude,
                                         q.ordering.data() + o,
                                         q.magnitude.data() + m);
            }
            break;
          case Strategy::kPackedDirect:
            for (int32_t c = start; c <= c1; ++c) {
              if (bound > row[c]) {
                row[c] = invalid;
                continue;
              }
              row[c] += EvaluatePairwise(
                  record, p_ordering, p_magnitude,
                  &scratch.ordering[size_t(c - c0) * n_o],
                  &scratch.magnitude[size_t(c - c0) * n_m]);
            }
            break;
          case Strategy::kSpecialized:
          case Strategy::kPackedSpecialized: {
            // A row whose cells are all pruned needs no tree.
            bool any = false;
            for (int32_t c = start; c <= c1; ++c) {
              if (bound > row[c]) {
                row[c] = invalid;
              } else {
                any = true;
              }
            }
            if (!any) break;
            SpecializePairwiseTree(&scratch.tree, record.tree, p_magnitude,
                                   p_ordering);
            const bool packed = here == Strategy::kPackedSpecialized;
            // Holds one record's ordering codes, at most 12 by the checks in Load.
            uint8_t raised[16];
            for (int32_t c = start; c <= c1; ++c) {
              if (bound > row[c]) {
                row[c] = invalid;
                continue;
              }
              const uint8_t* ordering;
              const uint8_t* magnitude;
              if (packed) {
                ordering = &scratch.ordering[size_t(c - c0) * n_o];
                magnitude = &scratch.magnitude[size_t(c - c0) * n_m];
              } else {
                const IntegerTreePrecode& q = second[c].precodes[s];
                // Without packing, the codes are raised again for every pair, as the template's
                // own bytes must stay unchanged.
                for (int32_t i = 0; i < n_o; ++i) {
                  raised[i] = static_cast<uint8_t>(q.ordering[o + i] + delta);
                }
                ordering = raised;
                magnitude = q.magnitude.data() + m;
              }
              // The first template is already built into the tree, so only the second one's codes
              // are passed. The leaf's byte is then mapped to a score: code 100 with scale 0.01
              // and offset -0.5 adds about 0.5.
              const uint8_t code = scratch.tree.Walk(ordering, magnitude);
              row[c] += std::fmaf(static_cast<float>(code), record.leaf_scale,
                                  record.leaf_offset);
            }
            break;
          }
        }
      }
    }

    const float weight = heuristic_weight[s];
    // The sums are about to be multiplied by the weight, so the bound for the next stage is scaled
    // alike. With threshold -2 and weight 0.5, a sum of -2.4 becomes -1.2, falls below the bound
    // of -1 and is dropped at the next stage's first record.
    bound = heuristic_threshold[s] * weight;
    for (int32_t r = r0; r <= r1; ++r) {
      float* row = block->row(r);
      for (int32_t c = column_start(r); c <= c1; ++c) {
        // Marked cells are left unscaled, since a multiplied mark would no longer be recognised.
        if (live(row[c])) row[c] *= weight;
      }
    }
  }

  for (int32_t r = r0; r <= r1; ++r) {
    float* row = block->row(r);
    for (int32_t c = column_start(r); c <= c1; ++c) {
      // Dropped pairs get the minimum confidence as it stands, without scaling. Without pruning
      // nothing was marked, so every working cell is scaled.
      if (prune && !live(row[c])) {
        row[c] = minimum_confidence;
      } else {
        // The offset is subtracted here, unlike the leaf offset, which is added. A sum of 2 with
        // factor 1.5 and offset 0.25 gives 2.75.
        row[c] = std::fmaf(row[c], confidence_scaling_factor,
                           -confidence_offset);
      }
    }
  }
}

}  // namespace velmorra
