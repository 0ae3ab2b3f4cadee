/*
 * Maintains one face track from its first node until it is finished. A node is shared between its
 * frame and its track, and both keep the back pointers and each other's lists in step when nodes
 * are removed. The state follows the motion model to decide when a track starts, which level it
 * has and when it ends. For each frame ProcessFrame uses the newest node to collect the best
 * thumbnails and a spread of distributed objects, so the track must have a node by then. Finish
 * decides whether the track is kept, cuts its weak ends and smooths what remains.
 */
#include "core/tracking/lattice/lattice_track.h"

#include <algorithm>
#include <cmath>

#include "core/general/logging.h"
#include "core/tracking/tracked_object.pb.h"
#include "core/types/geometry/polygon.h"
#include "core/types/geometry/rotation.h"

namespace velmorra {

namespace {

// The tests against kMedium below compare these as numbers and so rely on them rising from ZERO to
// HIGH.
constexpr int32_t kZero = proto::TrackedObject::ZERO;
constexpr int32_t kLow = proto::TrackedObject::LOW;
constexpr int32_t kMedium = proto::TrackedObject::MEDIUM;
constexpr int32_t kHigh = proto::TrackedObject::HIGH;

}  // namespace

LatticeNode::~LatticeNode() = default;

// The node must still belong to a frame. Once it has been removed from its frame, or the frame has
// been destroyed, the pointer is null and the check stops the process.
int32_t LatticeNode::frame_number() const {
  CHECK(frame != nullptr);
  return frame->frame_number;
}

// Nodes are shared and may outlive the frame, so their pointer to it is cleared. A node that
// already points to another frame is left alone.
LatticeFrame::~LatticeFrame() {
  for (const SharedPtr<LatticeNode>& node : nodes) {
    if (node->frame == this) node->frame = nullptr;
  }
}

// Removes the first node with this number and does nothing if there is none. The back pointer is
// cleared before the erase, which may release the last reference to the node.
void LatticeFrame::RemoveNode(int32_t node_number) {
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if ((*it)->node_number != node_number) continue;
    if ((*it)->frame == this) (*it)->frame = nullptr;
    nodes.erase(it);
    return;
  }
}

// Works from the newest weight and track confidence in the motion model, so the model has to be
// updated first. Before the start it only collects the two start criteria. They stay set once
// reached, so they may be met in different updates.
void TrackState::UpdateConfidenceLevel(
    const TrackingParameters::Motion& motion) {
  const float latest = motion_model.latest_weight();
  const float confidence = motion_model.track_confidence();
  if (!started) {
    if (latest >= motion.start_confidence) start_confidence_reached = true;
    if (confidence >= motion.start_track_confidence) {
      start_track_confidence_reached = true;
    }
    if (!start_confidence_reached || !start_track_confidence_reached) {
      level = start_confidence_reached || start_track_confidence_reached
                  ? kLow
                  : kZero;
      if (missed_frames > 0) level = kLow;
      return;
    }
    // The update that starts a track does not test the end criteria.
    started = true;
    frames_since_start = 1;
  } else if (latest < motion.end_confidence &&
             confidence < motion.end_track_confidence) {
    // Low confidence ends a track only if both values are below their limits; one good value keeps
    // it going.
    ended = true;
  } else if (missed_frames <= motion.max_missed_frames) {
    // With max_missed_frames at 3, a third missed frame still counts as part of the track and a
    // fourth ends it.
    ++frames_since_start;
  } else {
    ended = true;
  }
  // Remembered for good, so a later drop in weight does not take the track back from kHigh to
  // kMedium.
  if (latest >= motion.high_confidence) high_reached = true;
  if (start_confidence_reached && start_track_confidence_reached) {
    level = high_reached ? kHigh : kMedium;
  } else if (start_confidence_reached || start_track_confidence_reached) {
    level = kLow;
  } else {
    level = kZero;
  }
  // Overrides the level only while frames are being missed. The flags stay untouched, so the level
  // returns to kMedium or kHigh once missed_frames is 0 again.
  if (missed_frames > 0) level = kLow;
}

// Clears only pointers that still lead here. Nodes handed to another track, as in a merge, already
// point to their new owner and must keep doing so.
LatticeTrack::~LatticeTrack() {
  for (const SharedPtr<LatticeNode>& node : nodes) {
    if (node->track == this) node->track = nullptr;
  }
}

void LatticeTrack::RemoveNodeAt(size_t index) {
  // This copy keeps the node alive while the frame and the track both let go of it. The index must
  // be below nodes.size().
  const SharedPtr<LatticeNode> node = nodes[index];
  if (node->frame != nullptr) node->frame->RemoveNode(node->node_number);
  if (node->track == this) node->track = nullptr;
  nodes.erase(nodes.begin() + index);
}

// Stops at the first node of at least kMedium, so weak nodes inside the track stay. Levels LOW,
// HIGH, LOW, HIGH become HIGH, LOW, HIGH.
void LatticeTrack::DropLowConfidenceHead() {
  while (!nodes.empty() && nodes.front()->level() < kMedium) RemoveNodeAt(0);
}

void LatticeTrack::DropLowConfidenceTail() {
  while (!nodes.empty() && nodes.back()->level() < kMedium) {
    RemoveNodeAt(nodes.size() - 1);
  }
}

void LatticeTrack::RemoveAllNodes() {
  while (!nodes.empty()) RemoveNodeAt(0);
}

// Gives the oldest node if plain is set, otherwise the oldest of at least kMedium. The pointer is
// null if no node qualifies.
SharedPtr<LatticeNode> LatticeTrack::FirstNode(bool plain) const {
  for (const SharedPtr<LatticeNode>& node : nodes) {
    if (plain || node->level() >= kMedium) return node;
  }
  return SharedPtr<LatticeNode>();
}

SharedPtr<LatticeNode> LatticeTrack::LastNode(bool plain) const {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (plain || (*it)->level() >= kMedium) return *it;
  }
  return SharedPtr<LatticeNode>();
}

// Both ends of a span count, so 98 to 100 and 100 to 101 overlap in frame 100. The numbers are
// compared as unsigned, and both tracks must have nodes.
bool tracks_overlap(const LatticeTrack& a, const LatticeTrack& b) {
  CHECK(!a.nodes.empty());
  CHECK(!b.nodes.empty());
  const uint32_t a1 = static_cast<uint32_t>(a.nodes.front()->frame_number());
  const uint32_t a2 = static_cast<uint32_t>(a.nodes.back()->frame_number());
  const uint32_t b1 = static_cast<uint32_t>(b.nodes.front()->frame_number());
  const uint32_t b2 = static_cast<uint32_t>(b.nodes.back()->frame_number());
  // A span whose last frame number is below its first holds no frame.
  return a1 <= a2 && b1 <= b2 && a1 <= b2 && b1 <= a2;
}

// A limit below 1 switches off the step it belongs to. An error in the thumbnail step returns at
// once, so no distributed object is added for that frame.
Status LatticeTrack::ProcessFrame(
    const SharedPtr<Image>& image, const TrackingParameters& parameters,
    const SharedPtr<TemplateExtractor>& extractor) {
  if (parameters.visual_instances.max_instances >= 1) {
    const Status status = AddVisualInstance(image, parameters);
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
  }
  if (parameters.max_distributed_objects < 1) return kNoError;
  const Status status = AddDistributedObject(image, parameters, extractor);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  return kNoError;
}

// Scores the newest face for use as a thumbnail, where a negative result means it is not eligible.
// A face whose enlarged window is less than 99 percent inside the image keeps a tenth of its
// score: 5.0 with 80 percent inside becomes 0.5.
float LatticeTrack::VisualInstanceQuality(
    const SharedPtr<Image>& image, const TrackingParameters& parameters) const {
  const TrackingParameters::VisualInstances& settings =
      parameters.visual_instances;
  // The outline is the same for every pitch, and the outline code accepts
  // only pitch 0, so an estimated pitch is set aside for it.
  TrackedObject face = nodes.back()->object.tracked_object;
  face.set_pitch(0.0f);
  float quality = face.SelectionScore(
      settings.limit_yaw, settings.max_abs_yaw, settings.min_level,
      settings.size_weight, settings.min_confidence,
      settings.confidence_weight, parameters.motion.confidence_offset);

  // The corners are pixel coordinates, so the last column is width - 1.
  const float w = static_cast<float>(image->width() - 1);
  const float h = static_cast<float>(image->height() - 1);
  const Polygon frame = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
  Polygon outline = face.GetWindowPolygon(-1.0f);
  if (outline.size() < 3) return quality;
  FloatPoint centre{0.0f, 0.0f};
  for (const FloatPoint& p : outline) {
    centre.x += p.x;
    centre.y += p.y;
  }
  const float count = static_cast<float>(outline.size());
  centre.x /= count;
  centre.y /= count;
  for (FloatPoint& p : outline) {
    // Each corner moves away from the centre by the same factor, which turns a 24 x 32 window into
    // one of about 40.4 x 53.8 without changing its angle.
    p.x = centre.x + 1.682f * (p.x - centre.x);
    p.y = centre.y + 1.682f * (p.y - centre.y);
  }
  const float inside = polygon_area(intersect_convex_polygons(frame, outline));
  const float whole = polygon_area(outline);
  // Only a real score is scaled: a tenth of the ineligible -1.0 would read
  // as an eligible face.
  if (inside / whole < 0.99f && quality > 0.0f) quality *= 0.1f;
  return quality;
}

SharedPtr<Image> LatticeTrack::MakeThumbnailImage(
    const SharedPtr<Image>& image) const {
  // Works on a copy, so the pitch stored in the node survives the reset below.
  TrackedObject face = nodes.back()->object.tracked_object;
  face.set_pitch(0.0f);
  const Image::Colorspace colorspace = image->colorspace();
  const BytePlanes thumbnail = face.ExtractFaceImage(
      image->GetBytePlanes(colorspace), true, -1, 64, 0.1f);
  return Image::CreateFromBytePlanes(thumbnail, colorspace);
}

// Fills the list up to the limit, then replaces the worst instance if the new face is strictly
// better. With a limit of 3 and qualities 5, 2, 4, a face of quality 3 replaces the 2 and another
// of quality 2 changes nothing.
Status LatticeTrack::AddVisualInstance(const SharedPtr<Image>& image,
                                       const TrackingParameters& parameters) {
  const int32_t frame_number = nodes.back()->frame_number();
  const float quality = VisualInstanceQuality(image, parameters);
  if (quality < 0.0f) return kNoError;
  if (visual_instances.size() < parameters.visual_instances.max_instances) {
    VisualInstance instance;
    const Status status = instance.SetThumbnail(MakeThumbnailImage(image));
    if (status != kNoError) {
      LOG(ERROR) << ErrorCodeToString(status);
      return status;
    }
    instance.quality = quality;
    instance.frame_num = frame_number;
    // Added only after the thumbnail has been made, so an error leaves no instance without a
    // picture.
    visual_instances.PushBack(instance);
    return kNoError;
  }
  VisualInstance* worst = nullptr;
  for (VisualInstance& instance : visual_instances) {
    if (worst == nullptr || instance.quality < worst->quality) {
      worst = &instance;
    }
  }
  if (worst == nullptr || !(worst->quality < quality)) return kNoError;
  const Status status = worst->SetThumbnail(MakeThumbnailImage(image));
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // Quality and frame number change only once the new thumbnail is set, so after an error the
  // entry still carries its old ones.
  worst->quality = quality;
  worst->frame_num = frame_number;
  return kNoError;
}

Status LatticeTrack::AddDistributedObject(
    const SharedPtr<Image>& image, const TrackingParameters& parameters,
    const SharedPtr<TemplateExtractor>& extractor) {
  // Without an extractor there is nothing to recognise the face with.
  if (extractor.is_null()) return kNoError;
  const int32_t frame_number = nodes.back()->frame_number();
  // The face is tested first because making room can erase an object that is already held. An
  // unusable face must not cost the track one.
  if (!extractor->IsRecognizable(nodes.back()->object) ||
      !MakeRoomForDistributedObject(parameters)) {
    return kNoError;
  }
  const Status status = MakeDistributedObject(image, frame_number, *extractor);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  return kNoError;
}

Status LatticeTrack::MakeDistributedObject(const SharedPtr<Image>& image,
                                           int32_t frame_number,
                                           const TemplateExtractor& extractor) {
  PreExtractionData data;
  const Status status =
      extractor.ComputePreExtractionData(image, nodes.back()->object, data);
  if (status != kNoError) {
    LOG(ERROR) << ErrorCodeToString(status);
    return status;
  }
  // The number is used up only on success, so a failed extraction leaves no hole in the numbering
  // that MakeRoomForDistributedObject thins by.
  distributed_objects_.emplace_back(data, next_object_number, frame_number);
  ++next_object_number;
  return kNoError;
}

// Returns whether one more object may be added, erasing one if the list is full. It takes the
// newest object whose number is not a multiple of a power of two, and that power grows with the
// count, so the objects kept stay spread over the track. With a limit of 5 and 0 to 4 held, ceil(5
// / 4) = 2 gives the power 2, and number 3 goes.
bool LatticeTrack::MakeRoomForDistributedObject(
    const TrackingParameters& parameters) {
  const int64_t held = static_cast<int64_t>(distributed_objects_.size());
  const int32_t limit = parameters.max_distributed_objects;
  if (held < limit) return true;
  // With a limit of 1 the first object stays for good. This also keeps the division below from
  // having a divisor of zero.
  if (limit == 1) return false;
  const float step = std::ceil(static_cast<float>(next_object_number) /
                               static_cast<float>(int64_t{limit} - 1));
  int64_t power = 1;
  while (static_cast<float>(power) < step) power *= 2;
  for (auto it = distributed_objects_.end();
       it != distributed_objects_.begin();) {
    --it;
    // Number 0 is a multiple of every power and so is not erased here. With a limit of 2 the list
    // ends up as object 0 and the newest one.
    if (it->object_number % power != 0) {
      distributed_objects_.erase(it);
      return true;
    }
  }
  return false;
}

// Takes over only the extraction data and gives it this track's next number, so objects from
// another track continue the sequence. If no room can be made, the object is dropped silently.
void LatticeTrack::AppendDistributedObject(
    const DistributedObject& object, int32_t frame_number,
    const TrackingParameters& parameters) {
  if (!MakeRoomForDistributedObject(parameters)) return;
  distributed_objects_.emplace_back(object.pre_extraction_data,
                                    next_object_number, frame_number);
  ++next_object_number;
}

void LatticeTrack::TrimHistory(int32_t max_track_history) {
  // Here -1 means unlimited. Any other value must be at least 1, so the newest node always
  // survives the trimming.
  if (max_track_history == -1) return;
  CHECK_GT(max_track_history, 0);
  while (nodes.size() > static_cast<size_t>(max_track_history)) {
    RemoveNodeAt(0);
  }
}

// Returns true if the track is to be discarded, in which case all its nodes have been removed. A
// confirmed track is kept if it is long enough or unconfirmed tracks are kept; an unconfirmed one
// needs both. The length is taken before the weak ends are cut, so a kept track may end up shorter
// than the minimum.
bool LatticeTrack::Finish(const TrackingParameters& parameters) {
  const bool long_enough =
      static_cast<int64_t>(nodes.size()) >=
      parameters.configuration.min_track_length;
  const bool confirmed = state.start_confidence_reached &&
                         state.start_track_confidence_reached &&
                         state.high_reached;
  const bool keep_unconfirmed = parameters.configuration.keep_unconfirmed_tracks;
  bool discard;
  if (confirmed) {
    discard = !long_enough && !keep_unconfirmed;
    if (!discard) {
      // The ends are cut before smoothing so that weak nodes about to go do not pull on their
      // neighbours.
      if (!parameters.motion.keep_low_confidence_tail) DropLowConfidenceTail();
      if (!parameters.motion.keep_low_confidence_head) DropLowConfidenceHead();
      if (!parameters.smoothing.disabled) Smooth(parameters.smoothing);
    }
  } else {
    discard = !(keep_unconfirmed && long_enough);
  }
  if (discard) {
    RemoveAllNodes();
    return true;
  }
  SortVisualInstances();
  return false;
}

void LatticeTrack::SortVisualInstances() {
  // A stable sort keeps instances of equal quality in their existing order.
  std::stable_sort(visual_instances.begin(), visual_instances.end(),
                   [](const VisualInstance& a, const VisualInstance& b) {
                     return a.quality > b.quality;
                   });
}

namespace {

std::vector<float> KernelOf(const TrackingParameters::SmoothingKernel& k) {
  return make_smoothing_kernel(k.radius, k.edge_weight, k.center_weight,
                               k.shape);
}

}  // namespace

void LatticeTrack::Smooth(const TrackingParameters::Smoothing& smoothing) {
  if (!smoothing.orientation_kernel.disabled) {
    SmoothOrientation(smoothing.orientation_kernel);
  }
  if (!smoothing.scale_kernel.disabled) {
    std::vector<float> scales;
    scales.reserve(nodes.size());
    for (const SharedPtr<LatticeNode>& node : nodes) {
      // Sizes are averaged on the log scale, so ratios count and not differences. Scales 1 and 4
      // become 0 and 8, and their mean of 4 turns back into 2^(4 * 0.25) = 2.
      scales.push_back(LogScale(node->object.tracked_object.scale_factor));
    }
    smooth_sequence(&scales, KernelOf(smoothing.scale_kernel));
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->object.tracked_object.scale_factor =
          std::pow(2.0f, scales[i] * 0.25f);
    }
  }
  if (!smoothing.position_kernel.disabled) {
    std::vector<float> xs;
    std::vector<float> ys;
    for (const SharedPtr<LatticeNode>& node : nodes) {
      xs.push_back(node->object.tracked_object.x);
      ys.push_back(node->object.tracked_object.y);
    }
    const std::vector<float> kernel = KernelOf(smoothing.position_kernel);
    smooth_sequence(&xs, kernel);
    smooth_sequence(&ys, kernel);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->object.tracked_object.x = xs[i];
      nodes[i]->object.tracked_object.y = ys[i];
    }
  }
}

// Smooths the four quaternion components separately and turns the result back into angles. Pitch
// takes part in the quaternion, but it is written back as 0.
void LatticeTrack::SmoothOrientation(
    const TrackingParameters::SmoothingKernel& kernel) {
  std::vector<float> components[4];
  for (const SharedPtr<LatticeNode>& node : nodes) {
    const TrackedObject& face = node->object.tracked_object;
    Quaternion q;
    q.SetFromAngles(face.yaw(), face.pitch(), face.roll());
    components[0].push_back(q.w);
    components[1].push_back(q.x);
    components[2].push_back(q.y);
    components[3].push_back(q.z);
  }
  const std::vector<float> weights = KernelOf(kernel);
  for (std::vector<float>& component : components) {
    smooth_sequence(&component, weights);
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Quaternion q(components[0][i], components[1][i], components[2][i],
                       components[3][i]);
    const std::array<float, 3> angles = q.ToAngles();
    nodes[i]->object.tracked_object.set_pose(angles[0], 0.0f, angles[2]);
  }
}

Object LatticeTrack::GetLatestObject() const { return nodes.back()->object; }

// Derives the quaternion from the rotation matrix. The four values tw to tz are the squares of the
// components and add up to 1, so the largest is at least 0.25. Dividing by its root is then well
// defined, even for a half turn, where w is 0.
void Quaternion::SetFromAngles(float a1, float a2, float a3) {
  const Matrix<float> r = RotationMatrixFromAngles({a1, a2, a3});
  const float r00 = r(0, 0), r01 = r(0, 1), r02 = r(0, 2);
  const float r10 = r(1, 0), r11 = r(1, 1), r12 = r(1, 2);
  const float r20 = r(2, 0), r21 = r(2, 1), r22 = r(2, 2);
  const float tw = (1.0f + r00 + r11 + r22) / 4.0f;
  const float tx = (1.0f + r00 - r11 - r22) / 4.0f;
  const float ty = (1.0f - r00 + r11 - r22) / 4.0f;
  const float tz = (1.0f - r00 - r11 + r22) / 4.0f;
  if (tw >= tx && tw >= ty && tw >= tz) {
    w = std::sqrt(tw);
    x = (r21 - r12) / (4.0f * w);
    y = (r02 - r20) / (4.0f * w);
    z = (r10 - r01) / (4.0f * w);
  } else if (tx >= ty && tx >= tz) {
    x = std::sqrt(tx);
    w = (r21 - r12) / (4.0f * x);
    y = (r10 + r01) / (4.0f * x);
    z = (r20 + r02) / (4.0f * x);
  } else if (ty >= tz) {
    y = std::sqrt(ty);
    w = (r02 - r20) / (4.0f * y);
    x = (r10 + r01) / (4.0f * y);
    z = (r21 + r12) / (4.0f * y);
  } else {
    z = std::sqrt(tz);
    w = (r10 - r01) / (4.0f * z);
    x = (r20 + r02) / (4.0f * z);
    y = (r21 + r12) / (4.0f * z);
  }
  // A quaternion and its negative describe the same rotation. Choosing w >= 0 gives each pose one
  // sign, so that nearly equal poses with w well above 0 do not cancel out when averaged.
  if (w < 0.0f) {
    w = -w;
    x = -x;
    y = -y;
    z = -z;
  }
  const float norm = std::sqrt(w * w + x * x + y * y + z * z);
  w /= norm;
  x /= norm;
  y /= norm;
  z /= norm;
}

std::array<float, 3> Quaternion::ToAngles() const {
  Matrix<float> r(Rect{0, 0, 3, 3});
  // The signs must match SetFromAngles: there r21 - r12 yields 4wx, and here the two elements
  // differ by just that.
  r(0, 0) = 1.0f - 2.0f * (y * y + z * z);
  r(0, 1) = 2.0f * (x * y - w * z);
  r(0, 2) = 2.0f * (x * z + w * y);
  r(1, 0) = 2.0f * (x * y + w * z);
  r(1, 1) = 1.0f - 2.0f * (x * x + z * z);
  r(1, 2) = 2.0f * (y * z - w * x);
  r(2, 0) = 2.0f * (x * z - w * y);
  r(2, 1) = 2.0f * (y * z + w * x);
  r(2, 2) = 1.0f - 2.0f * (x * x + y * y);
  return RotationMatrixToAngles(r);
}

std::vector<float> make_smoothing_kernel(int32_t radius, float edge_weight,
                                         float center_weight, float shape) {
  CHECK_GE(radius, 0);
  // Returned early, since the distance below divides by the radius.
  if (radius == 0) return {1.0f};
  std::vector<float> weights;
  weights.reserve(2 * static_cast<size_t>(radius) + 1);
  const float r = static_cast<float>(radius);
  for (int32_t k = -radius; k <= radius; ++k) {
    const float distance = std::fabs(static_cast<float>(k) / r);
    weights.push_back(center_weight + (edge_weight - center_weight) *
                                          std::pow(distance, 1.0f / shape));
  }
  return weights;
}

// Replaces each value with the weighted mean of its neighbours. At the ends the window is cut off
// and divided by the weights actually used, so 1, 2, 6 with three equal weights becomes 1.5, 3, 4.
// The kernel needs an odd length and weights that do not sum to zero.
void smooth_sequence(std::vector<float>* values,
                     const std::vector<float>& kernel) {
  const int64_t n = static_cast<int64_t>(values->size());
  const int64_t radius = static_cast<int64_t>(kernel.size() / 2);
  // Results go to a separate vector because later means still need the original values.
  std::vector<float> out(values->size());
  for (int64_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    float weight_sum = 0.0f;
    for (int64_t j = std::max<int64_t>(0, i - radius);
         j <= std::min<int64_t>(n - 1, i + radius); ++j) {
      const float weight = kernel[static_cast<size_t>(j - i + radius)];
      sum += weight * (*values)[static_cast<size_t>(j)];
      weight_sum += weight;
    }
    out[static_cast<size_t>(i)] = sum / weight_sum;
  }
  *values = out;
}

}  // namespace velmorra
