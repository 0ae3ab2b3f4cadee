/*
 * Loads a pose model from its protobuf message and judges whether it suits a face job.
 * ReadPoseModel checks the four tables before converting them, fills a local model, checks the
 * regressions and only then assigns the result. FaceJobPoseModelFault works on a loaded model: it
 * derives yaw sectors from the detector names through SectorsOfPoseModel, then tests names, model
 * kind and offset tables in an order in which earlier tests guard the later lookups. Both rely on
 * detector order: the index of a name is also its row and column in the offset tables.
 */
#include "core/detection/models/pose_model.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/detection/models/pose_model_meta_data.pb.h"
#include "core/general/drovane_support/fileutils.h"
#include "core/general/logging.h"
#include "core/types/matrix.pb.h"

namespace velmorra {
namespace {

// The rule a table message breaks, or null. ConvertProtoToMatrix ends the
// process on most of these; a model file must give a status instead.
const char* MatrixMessageFault(bool present, const proto::Matrix& matrix) {
  if (!present) return "absent";
  if (!matrix.has_width()) return "no width";
  if (!matrix.has_height()) return "no height";
  if (matrix.width() < 0) return "negative width";
  if (matrix.height() < 0) return "negative height";
  // A table of width 0 holds no values, so its rows may be missing whatever its height.
  if (matrix.width() == 0) return nullptr;
  // Surplus rows and values are accepted: for height 2 and width 3, rows of 3 and 4 values pass,
  // rows of 3 and 2 do not.
  if (matrix.row_size() < matrix.height()) return "fewer rows than its height";
  for (int32_t r = 0; r < matrix.height(); ++r) {
    if (matrix.row(r).value_size() < matrix.width()) {
      return "a row shorter than its width";
    }
  }
  return nullptr;
}

// The copy gives the array storage of its own, since the message is destroyed when ReadPoseModel
// returns.
template <typename Element, typename Repeated>
SharedArray<Element> CopyRepeated(const Repeated& values) {
  SharedArray<Element> array(static_cast<uint64_t>(values.size()));
  std::copy(values.begin(), values.end(), array.data());
  return array;
}

// An unset message is read as protobuf's default instance, so its index lists come out empty and
// pass RegressionFault.
PoseRegression RegressionFromMessage(
    const proto::PoseRegressionMetaData& message) {
  PoseRegression regression;
  regression.constant_indices =
      CopyRepeated<int32_t>(message.constant_indices());
  regression.default_value = message.default_value();
  regression.denominator_constant = message.denominator_constant();
  regression.denominator_indices =
      CopyRepeated<int32_t>(message.denominator_indices());
  regression.max_value = message.max_value();
  regression.min_value = message.min_value();
  regression.numerator_indices =
      CopyRepeated<int32_t>(message.numerator_indices());
  regression.parameters = CopyRepeated<float>(message.parameters());
  return regression;
}

// Whether `name` holds `tag` at `position`; a name too short holds none.
bool HasTagAt(const std::string& name, size_t position, const char* tag) {
  const size_t length = std::char_traits<char>::length(tag);
  // The length test comes first because compare throws when position lies beyond the end of the
  // name.
  return name.size() >= position + length &&
         name.compare(position, length, tag) == 0;
}

// The rule a regression breaks over an input vector of `count` floats, or
// null.
const char* RegressionFault(const PoseRegression& regression, int64_t count) {
  for (const SharedArray<int32_t>* indices :
       {&regression.numerator_indices, &regression.denominator_indices,
        &regression.constant_indices}) {
    for (const int32_t index : *indices) {
      if (index < 0 || index >= count) return "an index outside its input";
    }
  }
  // Three numerator and two denominator indices need at least 5 parameters; constant_indices are
  // not counted, and extra parameters pass.
  if (regression.parameters.size() < regression.numerator_indices.size() +
                                         regression.denominator_indices.size()) {
    return "fewer parameters than numerator and denominator indices";
  }
  return nullptr;
}

// Indices 0 to count - 1 must lie inside both ranges, so 3 detectors need rows and columns that
// start at 0 or below and end at 2 or above.
bool Covers(int32_t row_first, int32_t row_last, int32_t col_first,
            int32_t col_last, int64_t count) {
  return row_first <= 0 && col_first <= 0 && row_last >= count - 1 &&
         col_last >= count - 1;
}

}  // namespace

// The five characters before the tag are not checked, so "face-y0" also gives 2. No tag is the
// beginning of another, so the order of the tests has no effect.
int32_t DetectorNameYawSector(const std::string& name) {
  if (HasTagAt(name, 5, "yp90")) return 4;
  if (HasTagAt(name, 5, "yp45")) return 3;
  if (HasTagAt(name, 5, "yn90")) return 0;
  if (HasTagAt(name, 5, "yn45")) return 1;
  if (HasTagAt(name, 5, "y0")) return 2;
  return -1;
}

// In "head-y0-yi45-p0-pi45-r0-ri30", 5 characters, the 2 of the yaw tag and 14 more put the roll
// tag at 21; with "yn45" the sum is 5 + 4 + 14 = 23.
bool DetectorNameIsUpright(const std::string& name, int32_t sector) {
  return HasTagAt(name, sector == 2 ? 21 : 23, "r0");
}

PoseModelSectors SectorsOfPoseModel(const PoseModel& model) {
  PoseModelSectors sectors;
  for (size_t i = 0; i < model.detector_names.size(); ++i) {
    const std::string& name = model.detector_names[i];
    const int32_t sector = DetectorNameYawSector(name);
    sectors.detector_yaw_sector.push_back(sector);
    // A sector of -1 must not index the array below. Detectors with another roll keep their sector
    // in detector_yaw_sector but do not become its upright one.
    if (sector < 0 || !DetectorNameIsUpright(name, sector)) continue;
    sectors.yaw_sector_to_index[sector] = static_cast<int32_t>(i);
    if (sector == 2) {
      sectors.frontal_upright_index = static_cast<int32_t>(i);
    }
  }
  return sectors;
}

// Whole names are compared, so "pose-r.8" is kUnknown, which FaceJobPoseModelFault refuses.
PoseModelKind PoseModelKindOf(const std::string& name) {
  if (name == "pose-r.1" || name == "pose-r.7" || name == "pose-r.8.1") {
    return PoseModelKind::kRoll;
  }
  if (name == "pose-y-r.5" || name == "pose-y-r.7" || name == "pose-y.7" ||
      name == "pose-y-r.8.1") {
    return PoseModelKind::kYaw;
  }
  return PoseModelKind::kUnknown;
}

std::string FaceJobPoseModelFault(
    const PoseModel& model, const std::vector<std::string>& job_model_names) {
  std::ostringstream text;
  text << "pose model " << model.name << ": ";
  const std::vector<std::string>& names = model.detector_names;
  const PoseModelSectors sectors = SectorsOfPoseModel(model);
  for (size_t i = 0; i < names.size(); ++i) {
    const int32_t sector = sectors.detector_yaw_sector[i];
    // Has to come before the next test, which uses the sector as an array index.
    if (sector < 0) {
      text << "detector " << names[i] << " without a yaw tag";
      return text.str();
    }
    if (sectors.yaw_sector_to_index[sector] < 0) {
      text << "detector " << names[i] << " in sector " << sector
           << " without an upright detector";
      return text.str();
    }
  }
  // A model without detector names skips the loop above and is refused here.
  if (sectors.frontal_upright_index < 0) {
    text << "no frontal upright detector";
    return text.str();
  }
  switch (PoseModelKindOf(model.name)) {
    case PoseModelKind::kRoll:
      // The first loop found an upright detector for every sector in use, so a sector without one
      // here has no detectors at all.
      for (int32_t s : {0, 1, 3, 4}) {
        if (sectors.yaw_sector_to_index[s] != -1) {
          text << "upright detector in sector " << s << " of a roll model";
          return text.str();
        }
      }
      break;
    case PoseModelKind::kYaw:
      for (int32_t s = 0; s < 5; ++s) {
        if (sectors.yaw_sector_to_index[s] == -1) {
          text << "no upright detector in sector " << s << " of a yaw model";
          return text.str();
        }
      }
      break;
    case PoseModelKind::kUnknown:
      text << "neither a roll nor a yaw model";
      return text.str();
  }
  // The detector hands over list k of model k, taken as detector k's.
  if (names != job_model_names) {
    text << "detector names other than the job's model names";
    return text.str();
  }
  const int64_t count = static_cast<int64_t>(names.size());
  const Matrix<PositionalOffset>& offsets = model.positional_offsets;
  const Matrix<float>& scales = model.scale_offsets;
  // Must precede the loop below, which reads the tables at detector rows and target columns with
  // no range test of its own.
  if (!Covers(offsets.row_first(), offsets.row_last(), offsets.col_first(),
              offsets.col_last(), count) ||
      !Covers(scales.row_first(), scales.row_last(), scales.col_first(),
              scales.col_last(), count)) {
    text << "offset tables smaller than " << count << " x " << count;
    return text.str();
  }
  for (int32_t i = 0; i < count; ++i) {
    // With upright detectors 0 to 4 in sectors 0 to 4, detector 3 is tested at columns 2 and 3.
    // For a frontal detector both targets are the same column.
    const int32_t targets[2] = {
        sectors.frontal_upright_index,
        sectors.yaw_sector_to_index[sectors.detector_yaw_sector[i]]};
    for (const int32_t j : targets) {
      const PositionalOffset& offset = offsets(i, j);
      const float scale = scales(i, j);
      if (!std::isfinite(offset.x) || !std::isfinite(offset.y)) {
        text << "positional offset (" << i << ", " << j << ") not finite";
        return text.str();
      }
      // Its logarithm is taken.
      if (!std::isfinite(scale) || !(scale > 0.0f)) {
        text << "scale offset (" << i << ", " << j
             << ") not finite and above 0";
        return text.str();
      }
    }
  }
  return std::string();
}

// The first match wins here, whereas SectorsOfPoseModel keeps the last upright detector of a
// sector, so repeated names can give different indices.
int32_t PoseModel::DetectorIndex(const std::string& detector_name) const {
  for (size_t i = 0; i < detector_names.size(); ++i) {
    if (detector_names[i] == detector_name) return static_cast<int32_t>(i);
  }
  return -1;
}

Status ReadPoseModel(PoseModel* model, const ModelFileAccess& access,
                     const std::string& kind, const std::string& group,
                     const std::string& name) {
  proto::PoseModelMetaData message;
  if (!access.ReadProto(access.ModelPath4(kind, group, name), &message)) {
    return kReadError;
  }

  struct Table {
    const char* field;
    // Kept beside the reference because protobuf's accessor returns a default instance for an
    // unset field, which would otherwise be reported as a missing width.
    bool present;
    const proto::Matrix& matrix;
  };
  const Table tables[] = {
      {"average_overlap_ratio", message.has_average_overlap_ratio(),
       message.average_overlap_ratio()},
      {"positional_offsets_x", message.has_positional_offsets_x(),
       message.positional_offsets_x()},
      {"positional_offsets_y", message.has_positional_offsets_y(),
       message.positional_offsets_y()},
      {"scale_offsets", message.has_scale_offsets(), message.scale_offsets()},
  };
  for (const Table& table : tables) {
    if (const char* fault = MatrixMessageFault(table.present, table.matrix)) {
      LOG(ERROR) << "Invalid pose model " << name << ": " << table.field
                 << ": " << fault;
      return kReadError;
    }
  }
  const proto::Matrix& x = message.positional_offsets_x();
  const proto::Matrix& y = message.positional_offsets_y();
  // The combined table takes its extent from x and reads y at the same indices. With x of 3 x 3, a
  // y of 4 x 3 loads and its surplus is ignored, while 2 x 3 is refused.
  if (y.width() < x.width() || y.height() < x.height()) {
    LOG(ERROR) << "Invalid pose model " << name
               << ": positional_offsets_y: smaller than positional_offsets_x";
    return kReadError;
  }

  PoseModel read;
  read.name = name;
  for (const proto::DetectorName& detector : message.detector_names()) {
    // Name "head-y0-yi45-p0-pi45-r0-ri30" with suffix "4a" becomes
    // "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd", the form later compared with the job's model names.
    read.detector_names.push_back(StringPrintf(
        "%s.%s-wmd", detector.name().c_str(), detector.suffix().c_str()));
  }
  ConvertProtoToMatrix(message.average_overlap_ratio(),
                       &read.average_overlap_ratio);
  read.face_roll_regression =
      RegressionFromMessage(message.face_roll_regression());
  read.face_yaw_regression =
      RegressionFromMessage(message.face_yaw_regression());
  read.landmark_yaw_regression =
      RegressionFromMessage(message.landmark_yaw_regression());

  Matrix<float> offsets_x;
  Matrix<float> offsets_y;
  ConvertProtoToMatrix(x, &offsets_x);
  ConvertProtoToMatrix(y, &offsets_y);
  read.positional_offsets.Allocate(offsets_x.rect());
  for (int32_t r = offsets_x.row_first(); r <= offsets_x.row_last(); ++r) {
    for (int32_t c = offsets_x.col_first(); c <= offsets_x.col_last(); ++c) {
      read.positional_offsets(r, c) = PositionalOffset{offsets_x(r, c),
                                                       offsets_y(r, c)};
    }
  }
  ConvertProtoToMatrix(message.scale_offsets(), &read.scale_offsets);

  read.face_negative_log_false_acceptance_threshold =
      message.face_negative_log_false_acceptance_threshold();
  read.landmark_negative_log_false_acceptance_threshold =
      message.landmark_negative_log_false_acceptance_threshold();
  read.use_negative_log_false_acceptance =
      message.use_negative_log_false_acceptance();

  // Counted after detector_names is filled, because it bounds the indices of both face
  // regressions; with no detectors, those may hold no index.
  const int64_t num_detectors = static_cast<int64_t>(read.detector_names.size());
  struct Regression {
    const char* field;
    const PoseRegression& regression;
    int64_t inputs;
  };
  // Face yaw and roll come from one confidence per detector, the landmark
  // yaw from one feature per yaw sector.
  const Regression regressions[] = {
      {"face_yaw_regression", read.face_yaw_regression, num_detectors},
      {"face_roll_regression", read.face_roll_regression, num_detectors},
      {"landmark_yaw_regression", read.landmark_yaw_regression, 5},
  };
  for (const Regression& r : regressions) {
    if (const char* fault = RegressionFault(r.regression, r.inputs)) {
      LOG(ERROR) << "Invalid pose model " << name << ": " << r.field << ": "
                 << fault;
      return kReadError;
    }
  }
  *model = read;
  return kNoError;
}

}  // namespace velmorra
