/*
 * Pins the wire format of the sparse vector message in both directions. Messages built through the
 * generated setters must serialize to fixed hex bytes, and fixed hex bytes must parse back to the
 * expected values. The parsing cases cover packed and unpacked dense values as well as malformed
 * lengths, which have to be rejected. Dense turns the repeated field into a plain vector, so one
 * comparison checks both length and order.
 */
#include "core/types/sparse_vector.pb.h"

#include <vector>

#include "core/general/io/parse_proto.h"
#include "gtest/gtest.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using testing::FromHex;
using testing::ReadWireVector;
using testing::SerializedHex;
using testing::ToHex;

std::vector<float> Dense(const proto::SparseVector& vector) {
  return {vector.dense_values().begin(), vector.dense_values().end()};
}

// start 1, end 4, default 0.5, dense 1.0 2.0 3.0, one sparse value (2, 1.0).
constexpr char kSparseVectorHex[] =
    "08 01 10 04 1D 00 00 00 3F 22 0C 00 00 80 3F 00 00 00 40 00 00 40 40 2A "
    "07 08 02 15 00 00 80 3F";

TEST(SparseVectorMessageTest, DenseValuesAreWrittenAsOnePackedRecord) {
  EXPECT_EQ(ToHex(ReadWireVector("sparse_vector")), kSparseVectorHex);
  // The fields are set in reverse on purpose: the bytes must come out in field order whatever the
  // order of the calls.
  proto::SparseVector vector;
  vector.add_sparse_values()->set_offset(2);
  vector.mutable_sparse_values(0)->set_value(1.0f);
  vector.add_dense_values(1.0f);
  vector.add_dense_values(2.0f);
  vector.add_dense_values(3.0f);
  vector.set_default_value(0.5f);
  vector.set_end(4);
  vector.set_start(1);
  EXPECT_EQ(SerializedHex(vector), kSparseVectorHex);

  proto::SparseVector parsed;
  ASSERT_TRUE(ParseProtoFromString(FromHex(kSparseVectorHex), &parsed));
  EXPECT_EQ(Dense(parsed), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  ASSERT_EQ(parsed.sparse_values_size(), 1);
  EXPECT_EQ(parsed.sparse_values(0).offset(), 2);

  // With no dense values the whole record disappears; an empty one, 22 00, must not be written.
  vector.clear_dense_values();
  EXPECT_EQ(SerializedHex(vector),
            "08 01 10 04 1D 00 00 00 3F 2A 07 08 02 15 00 00 80 3F");
}

TEST(SparseVectorMessageTest, DenseValuesAcceptBothEncodings) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<float> values;
  };
  // Tag 0x25 is field 4 as a single 32-bit value (4 * 8 + 5), 0x22 the same field length-delimited
  // (4 * 8 + 2). Records of both kinds append in wire order.
  const Case kCases[] = {
      {"one record each",
       "25 00 00 80 3F 25 00 00 00 40 25 00 00 40 40",
       {1.0f, 2.0f, 3.0f}},
      {"packed, then one record",
       "22 08 00 00 80 3F 00 00 00 40 25 00 00 40 40",
       {1.0f, 2.0f, 3.0f}},
      {"one record, then packed",
       "25 00 00 40 40 22 04 00 00 80 3F",
       {3.0f, 1.0f}},
      {"empty packed record", "22 00", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proto::SparseVector vector;
    ASSERT_TRUE(ParseProtoFromString(FromHex(c.hex), &vector));
    EXPECT_EQ(Dense(vector), c.values);
  }
}

TEST(SparseVectorMessageTest, PackedRecordOfWrongLengthFails) {
  // A packed float record must be a multiple of 4 bytes long, which 6, 5 and 1 are not.
  const char* const kCases[] = {
      "22 06 00 00 80 3F 00 00", "22 05 00 00 80 3F 00", "22 01 00",
      "22 08 00 00 80 3F",  // runs past the end
  };
  for (const char* hex : kCases) {
    SCOPED_TRACE(hex);
    proto::SparseVector vector;
    EXPECT_FALSE(ParseProtoFromString(FromHex(hex), &vector));
  }
}

}  // namespace
}  // namespace velmorra
