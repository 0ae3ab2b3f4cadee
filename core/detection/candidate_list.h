// CandidateList: the window positions of one model at one pyramid level
// that survived the stages evaluated so far, with their running scores.
// Stage 1 scores every position of a coarse grid; later stages score only
// the survivors and may need a finer grid, to which the list is refined.
// MakeDetections turns the survivors and the best candidate seen into
// detections at level 0.
//
// Grid: a candidate at resolution r counts its position (x, y) in cells of
// 2^r level pixels, so its window's offset is (x 2^r, y 2^r). Resolutions
// are 2 (the first stage's grid of 4 pixels), 1 and 0; a stage asks for
// its grid as a wavelet sampling 1, 2 or 3.
//
// A list belongs to one search task and is used by one thread; copies
// share the candidate storage (not the refinement scratch). No static or
// lazily filled state: every task gets the same bits.
#ifndef CORE_DETECTION_CANDIDATE_LIST_H_
#define CORE_DETECTION_CANDIDATE_LIST_H_

#include <cstdint>
#include <vector>

#include "core/detection/detected_object.h"
#include "core/detection/pyramid_search_range.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

struct DetectionModel;

// A plain record, copied by value; not initialised by default.
struct Candidate {
  int32_t x;           // column of the window offset, in grid cells
  int32_t y;           // row of the window offset, in grid cells
  float score;         // log likelihood accumulated over the stages so far
  int32_t resolution;  // of the grid; -1 only in the best record of an
                       // empty scan
  float confidence;    // negative log false acceptance, 0 until computed
};

// The best record of a list that has seen no position: no resolution, the
// lowest score, so that any real candidate is preferred to it.
inline constexpr Candidate kNoCandidate = {0, 0, -3.4028235e+38f, -1, 0.0f};

class CandidateList {
 public:
  // No candidates at resolution 2; best record kNoCandidate at stage 1.
  CandidateList() = default;
  // `candidates` (shared) at `resolution`, every candidate's own
  // resolution field agreeing.
  CandidateList(const SharedArray<Candidate>& candidates, int32_t resolution);

  CandidateList(const CandidateList& other);
  CandidateList& operator=(const CandidateList& other);

  // Refines the list in place to the grid of `new_sampling` (1, 2 or 3 for
  // resolutions 2, 1 and 0). The list's own grid changes nothing; otherwise
  // the new grid must be one step finer. Each candidate, in order, stands
  // for its nine children on the finer grid, (2x + dx, 2y + dy) for dy and
  // then dx in -1, 0, +1, with its score and confidence 0. Children at the
  // same position are one candidate, at the place of the first, with the
  // largest of their scores (a NaN yields to a number). The best record
  // stays as it was. A sampling outside 1-3 and a step other than one
  // finer are programming errors (the model reader refuses such models):
  // fatal.
  //
  // Duplicates are found through a map of positions kept in the list's
  // scratch (dense over the children's bounding box when it holds at most
  // eight cells per child, else a hash), so the cost is linear in the
  // number of children; the only allocation is the new candidate storage.
  void RefineToSampling(int32_t new_sampling);

  // The stage cascade's steps. They work in the list's own storage (the
  // kept candidates move to its front), so a copy sharing that storage
  // sees the moved elements.
  //
  // Multiplies every candidate's score by `factor`; the best record stays.
  void ScaleScores(float factor);
  // Copies the first candidate of largest score (a NaN yields to a
  // number) into the best record with stage index `stage`, then keeps, in
  // order, the candidates whose score is at least `threshold`. An empty
  // list keeps its best record and stage.
  void ThresholdStage(float threshold, int32_t stage);
  // Keeps, in order, the candidates whose score is at least `threshold`
  // (a NaN score is dropped).
  void KeepAtLeast(float threshold);

  const SharedArray<Candidate>& candidates() const { return candidates_; }
  // The candidates, whose scores the feature evaluators add to in place.
  SharedArray<Candidate>* mutable_candidates() { return &candidates_; }
  int64_t size() const { return static_cast<int64_t>(candidates_.size()); }
  int32_t resolution() const { return resolution_; }
  const Candidate& best_candidate() const { return best_candidate_; }
  int32_t best_stage() const { return best_stage_; }

  // Replaces the candidates (shared) and the list's resolution.
  void set_candidates(const SharedArray<Candidate>& candidates,
                      int32_t resolution);
  void set_best(const Candidate& best, int32_t stage);

 private:
  // Cells of indices into the refined list (a dense map or a hash), reused
  // by every refinement of this list; every cell is -1 between
  // refinements.
  std::vector<int32_t> position_table_;

  SharedArray<Candidate> candidates_;
  int32_t resolution_ = 2;
  Candidate best_candidate_ = kNoCandidate;
  int32_t best_stage_ = 1;
};

// What one search task (one model at one level) found: its detections in
// candidate order and the detection of the best candidate seen. The search
// also collects a model's results of every level into one.
struct SearchResult {
  // Takes `other`'s best when this best has category 0 or `other`'s has a
  // category and a strictly larger log likelihood (so of equal ones the
  // first accumulated stays), then appends copies of `other`'s detections
  // in order.
  void Accumulate(const SearchResult& other);
  // The best becomes a copy of the first detection of largest log
  // likelihood (a NaN yields to a number); no detections leave it as it
  // is.
  void UpdateBest();

  ArrayList<DetectedObject> detections;
  DetectedObject best;
};

// The candidate as a detection of `model` at level `level` of a pyramid of
// `levels_per_octave` levels per octave, in level-0 pixels: scale s =
// 2^(level / n), centre s ((W - 1) / 2 + offset + k x) for the window W
// and cell size k = 2^resolution (1 for a best record with resolution -1,
// whose position is 0); confidence (score - threshold) x confidence scale;
// named after the model (category too), with its window size and the
// candidate's confidence as negative log false acceptance. The pose is
// left as it is. A resolution outside -1 ... 2 is fatal.
void DetectedObjectFromCandidate(const Candidate& candidate,
                                 const DetectionModel& model, int32_t level,
                                 int32_t levels_per_octave,
                                 DetectedObject* detection);

// Empties the result's detections (keeping their storage) and fills them,
// in candidate order, and the best detection, from `list`. The best is
// made even from an empty list.
void MakeDetections(const CandidateList& list, const DetectionModel& model,
                    int32_t level, int32_t levels_per_octave,
                    SearchResult* result);

// `rect` moved to pyramid level `level`: scaled by 2^((rect.level - level)
// / n), starts and ends rounded inwards (`inner`: the largest whole-pixel
// rectangle inside) or outwards (the smallest one covering it). The
// rectangle's own level returns it unchanged. Bounds beyond 32 bits
// saturate. Fewer than 1 level per octave is fatal.
LevelRect ConvertLevelRect(const LevelRect& rect, int32_t level, bool inner);

}  // namespace velmorra

#endif  // CORE_DETECTION_CANDIDATE_LIST_H_
