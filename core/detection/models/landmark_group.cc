/*
 * Turns one landmark group message into a LandmarkGroup that fits a given job. The parsed message
 * is copied into a local record, cut down to the frontal sector for the jobs that need it, and
 * checked after that cut, so a bad count or bound in a dropped sector does not refuse the file.
 * The number of models is measured against the list that DetectorModelNamesForJob gives for the
 * job. The caller's record is assigned in the last step, once the checks have passed.
 */
#include "core/detection/models/landmark_group.h"

#include <cmath>

#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/landmark_group_meta_data.pb.h"
#include "core/general/logging.h"

namespace velmorra {
namespace {

bool IsFrontalOnlyJob(int32_t job) {
  return job == 10 || job == 13 || job == 14 || job == 15;
}

// The number of frontal landmarks a job keeps, or -1 for all of them.
int32_t FrontalLandmarksKept(int32_t job) {
  if (job == 14) return 2;
  if (job == 15) return 3;
  return -1;
}

// The rule an extent breaks, or null.
const char* ExtentFault(const LandmarkSearchExtent& extent) {
  // Width and height need their own test because finite bounds can still overflow when subtracted:
  // min_x -3e38 and max_x 3e38 give an infinite width.
  if (!std::isfinite(extent.x) || !std::isfinite(extent.y) ||
      !std::isfinite(extent.width) || !std::isfinite(extent.height)) {
    return "an extent that is not finite";
  }
  // A scale factor of 0 is well defined: its level saturates at the
  // landmark stage's clamp.
  if (!(extent.min_scale_factor >= 0.0f) ||
      !(extent.max_scale_factor >= 0.0f)) {
    // The comparisons are written as !(a >= 0) because NaN fails any comparison; testing a < 0
    // instead would let NaN through.
    return "a negative or NaN scale factor";
  }
  return nullptr;
}

}  // namespace

Status ReadLandmarkGroupMetaData(LandmarkGroup* landmark_group,
                                 const ModelFileAccess& access,
                                 const std::string& kind,
                                 const std::string& group,
                                 const std::string& name, int32_t job) {
  proto::LandmarkGroupMetaData message;
  if (!access.ReadProto(access.ModelPath4(kind, group, name), &message)) {
    return kReadError;
  }
  auto refuse = [&group](int32_t sector, const char* rule) {
    LOG(ERROR) << "Invalid landmark group " << group << ": yaw sector "
               << sector << ": " << rule;
    return kReadError;
  };
  // This must come before the loop that reads the counts by index. Counts after the fifth are
  // accepted and ignored.
  if (message.num_landmarks_per_yaw_sector_size() < kNumYawSectors) {
    LOG(ERROR) << "Invalid landmark group " << group << ": "
               << message.num_landmarks_per_yaw_sector_size()
               << " landmark counts, fewer than five";
    return kReadError;
  }

  LandmarkGroup read;
  read.job = job;
  read.num_models_per_landmark = message.num_models_per_landmark();
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    read.num_landmarks_per_yaw_sector[s] =
        message.num_landmarks_per_yaw_sector(s);
  }
  for (const proto::LandmarkSearchExtent& extent : message.extents()) {
    const int32_t sector = extent.yaw_sector();
    // The sector indexes a fixed array below, so it is tested first, and for all jobs, even those
    // that drop the other sectors later.
    if (sector < 0 || sector >= kNumYawSectors) {
      return refuse(sector, "an extent outside the five yaw sectors");
    }
    // The upper bounds are inclusive, hence the + 1: min_x 10 and max_x 19 give a width of 10.
    read.extents[sector].push_back(LandmarkSearchExtent{
        extent.min_x(), extent.min_y(), (extent.max_x() + 1.0f) - extent.min_x(),
        (extent.max_y() + 1.0f) - extent.min_y(), extent.min_scale_factor(),
        extent.max_scale_factor()});
  }

  if (IsFrontalOnlyJob(job)) {
    for (int32_t s = 0; s < kNumYawSectors; ++s) {
      if (s == kFrontalYawSector) continue;
      read.num_landmarks_per_yaw_sector[s] = 0;
      read.extents[s].clear();
    }
    const int32_t kept = FrontalLandmarksKept(job);
    if (kept >= 0) {
      std::vector<LandmarkSearchExtent>& frontal =
          read.extents[kFrontalYawSector];
      // The job's number replaces the file's count, so a file with five frontal landmarks gives
      // job 14 a count of 2.
      read.num_landmarks_per_yaw_sector[kFrontalYawSector] = kept;
      // The list is only ever shortened. Growing it would add all-zero extents that pass
      // ExtentFault and hide a shortage from the check below.
      if (frontal.size() > static_cast<size_t>(kept)) frontal.resize(kept);
    }
  }

  // The landmark stage copies one enabled flag per model of every landmark
  // it searches, so the counts must cover the job's models exactly.
  int64_t models = 0;
  for (int32_t s = 0; s < kNumYawSectors; ++s) {
    const int32_t count = read.num_landmarks_per_yaw_sector[s];
    if (count < 0) return refuse(s, "a negative landmark count");
    // A negative count has already been refused, since the cast would turn -1 into a huge number.
    // Extents beyond the count are allowed, stay in the record and are checked too.
    if (read.extents[s].size() < static_cast<uint64_t>(count)) {
      return refuse(s, "fewer extents than landmarks");
    }
    for (const LandmarkSearchExtent& extent : read.extents[s]) {
      if (const char* fault = ExtentFault(extent)) return refuse(s, fault);
    }
    models += int64_t{count} * read.num_models_per_landmark;
  }
  const int64_t job_models =
      static_cast<int64_t>(DetectorModelNamesForJob(job).size());
  if (models != job_models) {
    LOG(ERROR) << "Invalid landmark group " << group << ": " << models
               << " models in its sectors, job " << job << " has "
               << job_models;
    return kReadError;
  }
  *landmark_group = read;
  return kNoError;
}

}  // namespace velmorra
