/*
 * Produces reordered or joined copies of detections and objects. A sort first works on positions
 * alone: SortedOrder reads one float key per element and returns the input positions in output
 * order, and ListInOrder or ArrayInOrder then copies the elements into new storage in that order.
 * The public sorts differ only in the key they read and the direction they ask for. The remaining
 * functions copy or join lists without reordering and create object arrays.
 */
#include "core/detection/detection_sorting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velmorra {
namespace {

enum class Direction { kSmallestFirst, kLargestFirst };

// Pairs a key with the position it came from, so sorting moves these small records and not the
// detections or objects themselves.
struct KeyedIndex {
  float key;
  int64_t index;
};

// The input positions in sorted order: stable, NaN keys last. Treating
// NaN as larger than everything keeps the comparison a strict weak
// ordering, which std::stable_sort needs.
template <typename KeyOf>
std::vector<int64_t> SortedOrder(int64_t count, Direction direction,
                                 const KeyOf& key_of) {
  std::vector<KeyedIndex> keyed(static_cast<size_t>(count));
  // Each key is computed once, before sorting. A costly key such as the selection score is
  // therefore not recomputed for every comparison.
  for (int64_t i = 0; i < count; ++i) keyed[i] = KeyedIndex{key_of(i), i};
  std::stable_sort(keyed.begin(), keyed.end(),
                   [direction](const KeyedIndex& a, const KeyedIndex& b) {
                     // A NaN on the left is never less, so two NaN keys count as equal and stay in
                     // input order. These two tests come before the direction is looked at, which
                     // keeps NaN last for largest first too. Keys 2, NaN, 3 give positions 2, 0, 1
                     // for largest first and 0, 2, 1 for smallest first.
                     if (std::isnan(a.key)) return false;
                     if (std::isnan(b.key)) return true;
                     return direction == Direction::kLargestFirst
                                ? a.key > b.key
                                : a.key < b.key;
                   });
  std::vector<int64_t> order(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].index;
  return order;
}

template <typename T>
ArrayList<T> ListInOrder(const ArrayList<T>& list,
                         const std::vector<int64_t>& order) {
  // The size given here only reserves room; the list starts empty and PushBack fills it. The
  // positions in `order` came from this list's own size, so narrowing them to int32_t loses
  // nothing.
  ArrayList<T> sorted(list.size());
  for (const int64_t i : order) sorted.PushBack(list[static_cast<int32_t>(i)]);
  return sorted;
}

SharedArray<Object> ArrayInOrder(const SharedArray<Object>& objects,
                                 const std::vector<int64_t>& order) {
  SharedArray<Object> sorted =
      MakeObjectArray(static_cast<int64_t>(order.size()));
  for (size_t i = 0; i < order.size(); ++i) {
    sorted[i] = objects[static_cast<uint64_t>(order[i])];
  }
  return sorted;
}

template <typename T>
ArrayList<T> CopyList(const ArrayList<T>& list) {
  ArrayList<T> copy(list.size());
  for (const T& element : list) copy.PushBack(element);
  return copy;
}

}  // namespace

ArrayList<DetectedObject> SortDetectionsByScale(
    const ArrayList<DetectedObject>& detections) {
  return ListInOrder(
      detections,
      SortedOrder(detections.size(), Direction::kSmallestFirst,
                  [&detections](int64_t i) {
                    return detections[static_cast<int32_t>(i)].scale_factor;
                  }));
}

ArrayList<DetectedObject> SortDetectionsByConfidence(
    const ArrayList<DetectedObject>& detections) {
  return ListInOrder(
      detections,
      SortedOrder(detections.size(), Direction::kLargestFirst,
                  [&detections](int64_t i) {
                    return detections[static_cast<int32_t>(i)].confidence;
                  }));
}

ArrayList<Object> SortObjectsByScale(const ArrayList<Object>& objects) {
  return ListInOrder(
      objects,
      SortedOrder(
          objects.size(), Direction::kLargestFirst, [&objects](int64_t i) {
            return objects[static_cast<int32_t>(i)].detection.scale_factor;
          }));
}

SharedArray<Object> SortObjectsByConfidence(const SharedArray<Object>& objects,
                                            SharedArray<int32_t>* permutation) {
  // Kept in a variable because both the permutation and the sorted array are built from it, so
  // entry i of one always describes element i of the other. Confidences 0.2, 0.9, 0.5 give the
  // order 1, 2, 0.
  const std::vector<int64_t> order = SortedOrder(
      static_cast<int64_t>(objects.size()), Direction::kLargestFirst,
      [&objects](int64_t i) {
        return objects[static_cast<uint64_t>(i)].detection.confidence;
      });
  *permutation = SharedArray<int32_t>(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    (*permutation)[i] = static_cast<int32_t>(order[i]);
  }
  return ArrayInOrder(objects, order);
}

SharedArray<Object> RankObjectsForSelection(const SharedArray<Object>& objects,
                                            float max_abs_yaw) {
  const std::vector<int64_t> order = SortedOrder(
      static_cast<int64_t>(objects.size()), Direction::kLargestFirst,
      [&objects, max_abs_yaw](int64_t i) {
        const Object& object = objects[static_cast<uint64_t>(i)];
        // The box is chosen separately for each object, so tracked and untracked objects compete
        // in one ranking. A track_id of -1 marks an object without a track.
        const DetectedObject& box = object.tracked_object.track_id != -1
                                        ? object.tracked_object
                                        : object.detection;
        return box.SelectionScore(true, max_abs_yaw, 2.0f, 0.8f, 1.0f, 0.2f,
                                  0.0f);
      });
  return ArrayInOrder(objects, order);
}

ArrayList<DetectedObject> ConcatenateDetectionLists(
    const SharedArray<ArrayList<DetectedObject>>& lists) {
  // Summed in 64 bits so that adding many int32_t sizes cannot overflow, and limited before the
  // cast below. The total serves only to reserve room, not to decide how many elements are copied.
  int64_t total = 0;
  for (const ArrayList<DetectedObject>& list : lists) total += list.size();
  ArrayList<DetectedObject> all(
      static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)));
  for (const ArrayList<DetectedObject>& list : lists) {
    for (const DetectedObject& detection : list) all.PushBack(detection);
  }
  return all;
}

ArrayList<DetectedObject> CopyDetectionList(
    const ArrayList<DetectedObject>& detections) {
  return CopyList(detections);
}

ArrayList<Object> CopyObjectList(const ArrayList<Object>& objects) {
  return CopyList(objects);
}

SharedArray<Object> MakeObjectArray(int64_t count) {
  // Checked before the cast to unsigned, where a negative count would turn into a huge one.
  if (count < 1) return SharedArray<Object>();
  return SharedArray<Object>(static_cast<uint64_t>(count));
}

}  // namespace velmorra
