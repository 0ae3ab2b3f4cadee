#include "core/detection/models/pose_model.h"

#include <algorithm>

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
  if (matrix.width() == 0) return nullptr;
  if (matrix.row_size() < matrix.height()) return "fewer rows than its height";
  for (int32_t r = 0; r < matrix.height(); ++r) {
    if (matrix.row(r).value_size() < matrix.width()) {
      return "a row shorter than its width";
    }
  }
  return nullptr;
}

template <typename Element, typename Repeated>
SharedArray<Element> CopyRepeated(const Repeated& values) {
  SharedArray<Element> array(static_cast<uint64_t>(values.size()));
  std::copy(values.begin(), values.end(), array.data());
  return array;
}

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

}  // namespace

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
  if (y.width() < x.width() || y.height() < x.height()) {
    LOG(ERROR) << "Invalid pose model " << name
               << ": positional_offsets_y: smaller than positional_offsets_x";
    return kReadError;
  }

  PoseModel read;
  read.name = name;
  for (const proto::DetectorName& detector : message.detector_names()) {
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
  *model = read;
  return kNoError;
}

}  // namespace velmorra
