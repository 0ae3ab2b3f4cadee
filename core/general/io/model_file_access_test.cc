/*
 * Runs ModelFileAccess first on bare strings, then on real files in a temporary directory. The
 * file tests build a path, open or parse what is there, and capture the log, because OpenReader
 * and ReadProto report failure only as null or false and the log lines tell the causes apart.
 */
#include "core/general/io/model_file_access.h"

#include <string>

#include "core/general/io/mapped_memory_reader.h"
#include "core/types/geometry/point.pb.h"
#include "core/types/shared_ptr.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::TempDir;

TEST(ModelFileAccessTest, PathsAreFormattedFromTheParts) {
  const ModelFileAccess access("m");
  EXPECT_EQ(access.ModelPath("recognition", "x"), "m/recognition/x.bin");
  EXPECT_EQ(access.ModelPath4("detection", "g", "x"), "m/detection/g/x.bin");
  // Parts are used as they stand.
  EXPECT_EQ(ModelFileAccess("m/").ModelPath("k", "n"), "m//k/n.bin");
  // The default directory applies here. Dots inside a name are kept, and ".bin" follows the whole
  // of "pose-r.8.1".
  EXPECT_EQ(ModelFileAccess().ModelPath4("detection",
                                         "yaw_roll_face_detectors.7.1",
                                         "pose-r.8.1"),
            "system/vendor/velmorra/models/detection/"
            "yaw_roll_face_detectors.7.1/pose-r.8.1.bin");
}

class ModelFileAccessFileTest : public ::testing::Test {
 protected:
  // Must stay declared before access_, which is initialised from its path; members are built in
  // declaration order.
  TempDir dir_;
  ModelFileAccess access_{dir_.path()};
};

TEST_F(ModelFileAccessFileTest, OpenReaderMapsTheModelFile) {
  dir_.WriteFile("recognition/model.bin", "\x4e\xd3\x7f");
  // The deleter destroys the reader through the Reader base, whose virtual destructor leads to the
  // unmapping.
  SharedPtr<Reader> reader(
      access_.OpenReader(access_.ModelPath("recognition", "model")),
      delete_object<Reader>);
  ASSERT_FALSE(reader.is_null());
  char magic[3];
  ASSERT_EQ(reader->Read(magic, 3), kNoError);
  EXPECT_EQ(std::string(magic, 3), "\x4e\xd3\x7f");
  // size() is not reached through Reader here, so the cast relies on OpenReader creating a
  // MappedMemoryReader.
  EXPECT_EQ(static_cast<MappedMemoryReader*>(reader.get())->size(), 3u);
}

TEST_F(ModelFileAccessFileTest, OpenReaderOfMissingOrEmptyFileGivesNull) {
  {
    // The inner scope ends this capture before the next one starts, so each sees only its own
    // lines. A missing file fails at open, before the mapping step that logs.
    LogCapture log;
    EXPECT_EQ(access_.OpenReader(access_.ModelPath("recognition", "none")),
              nullptr);
    EXPECT_THAT(log.texts(), IsEmpty());
  }
  dir_.WriteFile("detection/g/empty.bin", "");
  LogCapture log;
  EXPECT_EQ(access_.OpenReader(access_.ModelPath4("detection", "g", "empty")),
            nullptr);
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(
                  "mapped_memory_reader.cc", "Memory mapping failed"))));
}

TEST_F(ModelFileAccessFileTest, ReadProtoParsesTheWholeFile) {
  proto::Point point;
  point.set_x_int(150);
  point.set_y_float(2.5f);
  const std::string path =
      dir_.WriteFile("detection/g/meta", point.SerializeAsString());
  proto::Point read;
  EXPECT_TRUE(access_.ReadProto(path, &read));
  EXPECT_EQ(read.x_int(), 150);
  EXPECT_EQ(read.y_float(), 2.5f);
  EXPECT_FALSE(read.has_x_float());

  // Bytes that end inside a field do not parse; that is not logged here.
  const std::string broken = dir_.WriteFile("detection/g/broken", "\x08\x96");
  LogCapture log;
  EXPECT_FALSE(access_.ReadProto(broken, &read));
  EXPECT_THAT(log.texts(), IsEmpty());

  EXPECT_FALSE(access_.ReadProto(dir_.Path("missing"), &read));
  // The broken file added nothing to this capture, so both lines come from the missing one.
  EXPECT_EQ(log.texts().size(), 2u);
}

}  // namespace
}  // namespace velmorra
