/*
 * Narrows a list of scored grid positions stage by stage and turns what is left into detections.
 * Scores change in place; thresholding first records the best candidate and then packs the
 * survivors to the front of the same storage. Refinement writes new storage and finds duplicates
 * through a scratch table whose cells must be -1 again when it ends. Survivors and the best record
 * go through one conversion to level-0 pixels, and the best may be a candidate that the list has
 * since dropped. Rectangles move between levels on their own path.
 */
#include "core/detection/candidate_list.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/detection/models/detection_model.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

// Mixes a position into 32 bits whose top bits index the table.
uint32_t PositionHash(int32_t x, int32_t y) {
  // Unsigned arithmetic, so that negative coordinates and overflowing products wrap in a defined
  // way.
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^
               static_cast<uint32_t>(y) * 0x7FEB352Du;
  // A product carries bits upwards only, so the high bits are folded down before the next
  // multiplication.
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

// A whole-valued float (from floor or ceil) as a 32-bit number, saturated;
// NaN (from 0 x inf) gives 0.
int32_t WholeToInt32(float value) {
  // Tested first, because clamp passes a NaN through and converting one to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  // The upper limit is 2^31, as a float cannot hold 2^31 - 1; the step through 64 bits then
  // saturates it to 2147483647.
  return SaturateToInt32(
      static_cast<int64_t>(std::clamp(value, -2147483648.0f, 2147483648.0f)));
}

}  // namespace

CandidateList::CandidateList(const SharedArray<Candidate>& candidates,
                             int32_t resolution)
    : candidates_(candidates), resolution_(resolution) {}

// The scratch stays with its list: a copy starts without one.
CandidateList::CandidateList(const CandidateList& other)
    : candidates_(other.candidates_),
      resolution_(other.resolution_),
      best_candidate_(other.best_candidate_),
      best_stage_(other.best_stage_) {}

// The target keeps its own scratch, which still fits: its cells are -1 whatever list it last
// served.
CandidateList& CandidateList::operator=(const CandidateList& other) {
  candidates_ = other.candidates_;
  resolution_ = other.resolution_;
  best_candidate_ = other.best_candidate_;
  best_stage_ = other.best_stage_;
  return *this;
}

void CandidateList::ScaleScores(float factor) {
  Candidate* c = candidates_.data();
  for (uint64_t i = 0; i < candidates_.size(); ++i) c[i].score *= factor;
}

void CandidateList::ThresholdStage(float threshold, int32_t stage) {
  if (candidates_.size() == 0) return;
  const Candidate* c = candidates_.data();
  uint64_t best = 0;
  // The strict comparison keeps the first of equal scores. A NaN at i fails both tests, so it
  // cannot replace anything.
  for (uint64_t i = 1; i < candidates_.size(); ++i) {
    if (c[i].score > c[best].score ||
        (std::isnan(c[best].score) && !std::isnan(c[i].score))) {
      best = i;
    }
  }
  // Must come before KeepAtLeast, which may overwrite c[best] while packing. The best is recorded
  // even when its score is below the threshold.
  set_best(c[best], stage);
  KeepAtLeast(threshold);
}

void CandidateList::KeepAtLeast(float threshold) {
  Candidate* c = candidates_.data();
  uint64_t kept = 0;
  // `kept` cannot pass i, so a write never reaches an element still to be read. With threshold 4,
  // the scores NaN, 2, 6, 4, 6, 1 become 6, 4, 6 at the front.
  for (uint64_t i = 0; i < candidates_.size(); ++i) {
    if (c[i].score >= threshold) c[kept++] = c[i];
  }
  // A shorter view of the same storage, carried by the same holder; nothing is reallocated.
  if (kept != candidates_.size()) {
    candidates_ = SharedArray<Candidate>(kept != 0 ? c : nullptr, kept,
                                         candidates_.holder());
  }
}

// The best record and stage stay those of the earlier candidates until set_best or ThresholdStage
// replaces them.
void CandidateList::set_candidates(const SharedArray<Candidate>& candidates,
                                   int32_t resolution) {
  candidates_ = candidates;
  resolution_ = resolution;
}

void CandidateList::set_best(const Candidate& best, int32_t stage) {
  best_candidate_ = best;
  best_stage_ = stage;
}

void CandidateList::RefineToSampling(int32_t new_sampling) {
  int32_t new_resolution = 0;
  switch (new_sampling) {
    case 1:
      new_resolution = 2;
      break;
    case 2:
      new_resolution = 1;
      break;
    case 3:
      new_resolution = 0;
      break;
    default:
      LOG(FATAL) << ": new_sampling is " << new_sampling;
  }
  // Comes before the step check, which the list's own grid would fail.
  if (new_resolution == resolution_) return;
  CHECK_EQ(new_resolution, resolution_ - 1);

  const int64_t parents = size();
  // The limit lets `count` and the table cells be 32-bit: up to 238609294 parents pass.
  const int64_t children = 9 * parents;
  CHECK_LE(children, int64_t{std::numeric_limits<int32_t>::max()});
  // Room for every child, so that the merge never grows the storage.
  SharedArray<Candidate> storage(static_cast<uint64_t>(children));
  Candidate* merged = storage.data();
  int32_t count = 0;
  const Candidate* const first_parent = candidates_.data();

  // Every child, in order, through `cell_of(x, y)`: the table cell that
  // holds the merged index of position (x, y), or -1 where it is new.
  auto merge = [&](const auto& cell_of) {
    for (int64_t p = 0; p < parents; ++p) {
      const Candidate& parent = first_parent[p];
      // Taken from the parent's own field, not from the list, so the two have to agree beforehand.
      const int32_t child_resolution = parent.resolution - 1;
      const float score = parent.score;
      for (int32_t dy = -1; dy <= 1; ++dy) {
        // Positions wrap as 32-bit numbers would; real grids are far
        // smaller.
        const int32_t y = static_cast<int32_t>(
            static_cast<uint32_t>(parent.y) * 2u + static_cast<uint32_t>(dy));
        for (int32_t dx = -1; dx <= 1; ++dx) {
          const int32_t x = static_cast<int32_t>(
              static_cast<uint32_t>(parent.x) * 2u + static_cast<uint32_t>(dx));
          int32_t* cell = cell_of(x, y);
          // The cell takes the index before `count` advances, so it points at the record written
          // next.
          if (*cell < 0) {
            *cell = count;
            merged[count++] = Candidate{x, y, score, child_resolution, 0.0f};
            continue;
          }
          Candidate& existing = merged[*cell];
          // The larger score; a NaN yields to a number.
          if (std::isnan(existing.score) || score > existing.score) {
            existing.score = score;
          }
          existing.confidence = 0.0f;
        }
      }
    }
  };

  if (parents > 0) {
    int64_t min_x = first_parent[0].x, max_x = min_x;
    int64_t min_y = first_parent[0].y, max_y = min_y;
    for (int64_t p = 1; p < parents; ++p) {
      min_x = std::min<int64_t>(min_x, first_parent[p].x);
      max_x = std::max<int64_t>(max_x, first_parent[p].x);
      min_y = std::min<int64_t>(min_y, first_parent[p].y);
      max_y = std::max<int64_t>(max_y, first_parent[p].y);
    }
    // Children run from 2 min - 1 to 2 max + 1. Parents at x = 5 and 6 have children at 9 ... 13:
    // 2 x 1 + 3 = 5 columns.
    const int64_t width = 2 * (max_x - min_x) + 3;
    const int64_t height = 2 * (max_y - min_y) + 3;
    // A child that wraps would land outside the box and index past the table, so such lists go to
    // the hash, which compares exact positions.
    const bool fits = 2 * min_x - 1 >= std::numeric_limits<int32_t>::min() &&
                      2 * max_x + 1 <= std::numeric_limits<int32_t>::max() &&
                      2 * min_y - 1 >= std::numeric_limits<int32_t>::min() &&
                      2 * max_y + 1 <= std::numeric_limits<int32_t>::max();
    // Divides rather than multiplying width by height, whose product can overflow 64 bits. One
    // parent gives 3 <= 72 / 3 and is dense; two parents 5000000 columns apart give 144 / 10000003
    // = 0 and are hashed.
    if (fits && height <= 8 * children / width) {
      // A dense map over the children's bounding box, at most eight cells
      // per child: the usual case, as the lists come from one level's
      // grid. Neighbouring children are neighbouring cells.
      const size_t cells = static_cast<size_t>(width * height);
      // The table grows but does not shrink, and new cells start at -1 like the old ones. Its
      // address is read afterwards, since growing may move it.
      if (position_table_.size() < cells) position_table_.resize(cells, -1);
      int32_t* table = position_table_.data();
      const int32_t x0 = static_cast<int32_t>(2 * min_x - 1);
      const int32_t y0 = static_cast<int32_t>(2 * min_y - 1);
      auto cell_of = [table, x0, y0, width](int32_t x, int32_t y) {
        // Row by row, with 64-bit differences, as a box may span nearly the whole 32-bit range.
        return table + (int64_t{y} - y0) * width + (int64_t{x} - x0);
      };
      merge(cell_of);
      // Only the cells of the merged positions were written: clearing them
      // costs as much as the merge, however large the box.
      for (int32_t i = 0; i < count; ++i) {
        *cell_of(merged[i].x, merged[i].y) = -1;
      }
    } else {
      // Sparse lists: an open-addressed hash at most half full.
      int bits = 1;
      while ((int64_t{1} << bits) < 2 * children) ++bits;
      // Nine children give 5 bits, 32 slots and a shift of 27; the largest count allowed gives 32
      // bits and a shift of 0. The shift thus stays below 32, as a 32-bit value requires.
      const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
      const int shift = 32 - bits;
      const size_t slots = size_t{1} << bits;
      if (position_table_.size() < slots) position_table_.resize(slots, -1);
      int32_t* table = position_table_.data();
      merge([table, merged, mask, shift](int32_t x, int32_t y) {
        uint32_t slot = PositionHash(x, y) >> shift;
        // Linear probing, wrapping at the end of the table. It ends at the position itself or at a
        // free slot, and at least half of the slots are free.
        while (table[slot] >= 0 &&
               (merged[table[slot]].x != x || merged[table[slot]].y != y)) {
          slot = (slot + 1) & mask;
        }
        return table + slot;
      });
      // Slots emptied one by one would break the probe chains of entries not yet cleared, so the
      // whole range is filled. It has fewer than 4 slots per child, which keeps the cost linear.
      std::fill(table, table + slots, -1);
    }
  }
  // The list now points to the new storage; the old one is not written, so copies that share it
  // are unaffected.
  candidates_ = SharedArray<Candidate>(merged, static_cast<uint64_t>(count),
                                       storage.holder());
  resolution_ = new_resolution;
}

void DetectedObjectFromCandidate(const Candidate& candidate,
                                 const DetectionModel& model, int32_t level,
                                 int32_t levels_per_octave,
                                 DetectedObject* detection) {
  // The level divides as a float: level 5 at 4 levels per octave is
  // 2^1.25, not 2^1.
  const float s = std::pow(
      2.0f, static_cast<float>(level) / static_cast<float>(levels_per_octave));
  detection->scale_factor = s;
  // These bounds keep the shift below between 0 and 2.
  CHECK_GE(candidate.resolution, -1);
  CHECK_LE(candidate.resolution, 2);
  // The best record of an empty scan has no grid (resolution -1) and
  // position 0: its cell size does not matter, and 1 avoids a negative
  // shift.
  const int32_t k =
      candidate.resolution < 0 ? 1 : int32_t{1} << candidate.resolution;
  // Multiplied in 64 bits, as 4 x can exceed 32.
  const int32_t kx = static_cast<int32_t>(int64_t{k} * candidate.x);
  const int32_t ky = static_cast<int32_t>(int64_t{k} * candidate.y);
  const int32_t width = model.window_width;
  const int32_t height = model.window_height;
  // (W - 1) / 2 is the centre of pixels 0 ... W - 1: 11.5 for a window 24 wide.
  detection->x = s * (static_cast<float>(width - 1) * 0.5f +
                      (model.positional_offset_x + static_cast<float>(kx)));
  detection->y = s * (static_cast<float>(height - 1) * 0.5f +
                      (model.positional_offset_y + static_cast<float>(ky)));
  detection->log_likelihood = candidate.score;
  detection->confidence = (candidate.score - model.log_likelihood_threshold) *
                          model.confidence_scale_factor;
  detection->set_model_name(model.name);
  // Stores the model's address, so the model has to outlive the detection.
  detection->detection_model = &model;
  detection->classification_window_width = width;
  detection->classification_window_height = height;
  detection->negative_log_false_acceptance_rate = candidate.confidence;
}

void MakeDetections(const CandidateList& list, const DetectionModel& model,
                    int32_t level, int32_t levels_per_octave,
                    SearchResult* result) {
  result->detections.Clear();
  for (const Candidate& candidate : list.candidates()) {
    DetectedObject detection;
    DetectedObjectFromCandidate(candidate, model, level, levels_per_octave,
                                &detection);
    result->detections.PushBack(detection);
  }
  // A fresh object, so that no pose or other field of the result's former best survives.
  DetectedObject best;
  DetectedObjectFromCandidate(list.best_candidate(), model, level,
                              levels_per_octave, &best);
  result->best = best;
}

LevelRect ConvertLevelRect(const LevelRect& rect, int32_t level, bool inner) {
  CHECK_GE(rect.levels_per_octave, 1);
  // Returned before any float arithmetic, which could round large coordinates.
  if (rect.level == level) return rect;
  const float s = std::pow(
      2.0f, (static_cast<float>(rect.level) - static_cast<float>(level)) /
                static_cast<float>(rect.levels_per_octave));
  const float first_column = static_cast<float>(rect.rect.x) * s;
  // The last column itself, not the one past it. Columns 10 ... 29 at s = 2 become 20 ... 58,
  // which is 39 columns, not 40.
  const float last_column =
      static_cast<float>(int64_t{rect.rect.x} + rect.rect.width - 1) * s;
  const float first_row = static_cast<float>(rect.rect.y) * s;
  const float last_row =
      static_cast<float>(int64_t{rect.rect.y} + rect.rect.height - 1) * s;
  auto start = [inner](float v) {
    return WholeToInt32(inner ? std::ceil(v) : std::floor(v));
  };
  auto end = [inner](float v) {
    return WholeToInt32(inner ? std::floor(v) : std::ceil(v));
  };
  const int32_t x = start(first_column);
  const int32_t y = start(first_row);
  LevelRect converted;
  // The differences are taken in 64 bits, since both bounds may be saturated. Rounded inwards, a
  // rectangle can vanish: column 1 alone at s = 0.5 starts at 1 and ends at 0, so its width is 0.
  converted.rect =
      Rect{x, y, SaturateToInt32(int64_t{end(last_column)} - x + 1),
           SaturateToInt32(int64_t{end(last_row)} - y + 1)};
  converted.level = level;
  converted.levels_per_octave = rect.levels_per_octave;
  return converted;
}

}  // namespace velmorra
