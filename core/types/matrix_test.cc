/*
 * Checks how a matrix maps absolute row and column numbers onto a flat block of elements, who owns
 * that block, and when it is kept or replaced. The first half makes matrices from rectangles,
 * views, clones or resizes them, and compares addresses, strides and values. The second half
 * builds protobuf messages with MatrixMessage, converts them and reads the result back row by row.
 * Fatal cases run through EXPECT_EXIT in a child process.
 */
#include "core/types/matrix.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/detection/models/pose_model_meta_data.pb.h"
#include "core/types/matrix.pb.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

// Gives each element a value that names its own position, so a wrong offset or stride shows up as
// a wrong number: row 4, column 3 holds 403. Both loop ends are included.
Matrix<float> Numbered(const Rect& rect) {
  Matrix<float> m(rect);
  for (int r = m.row_first(); r <= m.row_last(); ++r) {
    for (int c = m.col_first(); c <= m.col_last(); ++c) m(r, c) = r * 100 + c;
  }
  return m;
}

TEST(MatrixTest, DefaultMatrixIsInvalid) {
  Matrix<float> m;
  EXPECT_EQ(m.width(), -1);
  EXPECT_EQ(m.height(), -1);
  EXPECT_FALSE(m.is_valid());
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(m.rect(), Rect());
}

TEST(MatrixTest, AllocateKeepsAbsoluteNumbersBelowZero) {
  // Both stay constants because the braces of uint64_t{...} below accept an int product only as a
  // constant expression.
  const int w = 7, h = 4;
  // A rectangle lists first column, first row, width, height. This one is 12 wide and 9 high, so
  // rows run from -2 to 6, columns from -2 to 9, and 108 elements are needed.
  Matrix<float> m(Rect{-2, -2, w + 5, h + 5});
  EXPECT_EQ(m.row_first(), -2);
  EXPECT_EQ(m.row_last(), h + 2);
  EXPECT_EQ(m.col_first(), -2);
  EXPECT_EQ(m.col_last(), w + 2);
  EXPECT_EQ(&m(-2, -2), m.data());
  EXPECT_EQ(&m(-1, -2), m.data() + m.stride());
  EXPECT_EQ(m.stride(), w + 5);
  EXPECT_EQ(m.capacity(), uint64_t{(w + 5) * (h + 5)});
  // A row pointer is indexed by absolute column: adding 3 reaches column 3, although the row
  // starts at column -2.
  EXPECT_EQ(m.row(0) + 3, &m(0, 3));
}

TEST(MatrixTest, RegionViewSharesStorageAndNumbering) {
  Matrix<float> source = Numbered(Rect{0, 0, 10, 10});
  Matrix<float> view;
  view.RegionView(source, Rect{3, 4, 2, 2});
  EXPECT_EQ(view.row_first(), 4);
  EXPECT_EQ(view.col_first(), 3);
  EXPECT_EQ(view.width(), 2);
  EXPECT_EQ(view(4, 3), 403);
  view(4, 3) = -1;
  EXPECT_EQ(source(4, 3), -1);
  EXPECT_EQ(view.storage().holder().use_count(), 2u);
}

TEST(MatrixTest, CloneOfAViewIsContiguousAndIndependent) {
  Matrix<float> source = Numbered(Rect{0, 0, 10, 10});
  Matrix<float> view;
  view.RegionView(source, Rect{3, 4, 2, 2});
  Matrix<float> clone = Matrix<float>::Clone(view);
  EXPECT_EQ(clone.row_first(), 4);
  EXPECT_EQ(clone.row_last(), 5);
  EXPECT_EQ(clone.col_first(), 3);
  EXPECT_EQ(clone.col_last(), 4);
  // The copied rows lie 10 elements apart in the source; the clone packs them, so its 2 x 2
  // elements take exactly 4.
  EXPECT_EQ(clone.stride(), 2);
  EXPECT_EQ(clone.capacity(), 4u);
  EXPECT_NE(clone.data(), source.data());
  EXPECT_EQ(clone(5, 4), 504);
  clone(5, 4) = 0;
  EXPECT_EQ(source(5, 4), 504);
}

TEST(MatrixTest, CloneWorksForEveryElementType) {
  struct Cell {
    int32_t count;
    double cost;
  };
  Matrix<Cell> cells(Rect{-1, 2, 3, 2});
  cells(3, 1) = Cell{7, 0.5};
  EXPECT_EQ(Matrix<Cell>::Clone(cells)(3, 1).count, 7);
  Matrix<uint8_t> bytes(Rect{0, 0, 2, 2});
  bytes(1, 1) = 255;
  EXPECT_EQ(Matrix<uint8_t>::Clone(bytes)(1, 1), 255);
  Matrix<int32_t> ints(Rect{5, 5, 1, 1});
  ints(5, 5) = -9;
  EXPECT_EQ(Matrix<int32_t>::Clone(ints)(5, 5), -9);
  Matrix<double> doubles(Rect{0, 0, 0, 3});
  EXPECT_TRUE(Matrix<double>::Clone(doubles).is_valid());
}

TEST(MatrixTest, EmptyAndDefaultRectangles) {
  Matrix<float> empty(Rect{4, 4, 0, 5});
  EXPECT_TRUE(empty.is_valid());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.storage().holder().is_null());

  // The default rectangle's product is 1: one element, invalid ranges.
  Matrix<float> from_default(Rect{});
  EXPECT_EQ(from_default.capacity(), 1u);
  EXPECT_NE(from_default.data(), nullptr);
  EXPECT_FALSE(from_default.is_valid());
}

TEST(MatrixTest, AllocateDetachesOnlyThisMatrix) {
  Matrix<float> a = Numbered(Rect{0, 0, 2, 2});
  Matrix<float> b = a;
  // Even the same rectangle brings new storage. Until this call b shares a's elements, and the
  // write below would change both.
  b.Allocate(Rect{0, 0, 2, 2});
  b(0, 0) = 42;
  EXPECT_EQ(a(0, 0), 0);
}

TEST(MatrixTest, ResizeReusesStorageThatIsLargeEnough) {
  Matrix<float> m = Numbered(Rect{5, 5, 3, 3});
  const float* storage = m.data();
  // Width 3 and height 2 need 6 of the 9 elements, so the block stays. Numbering restarts at 0 and
  // the contents are not cleared, which leaves the old (5, 5) value 505 at (0, 0).
  m.Resize(3, 2);
  EXPECT_EQ(m.data(), storage);
  EXPECT_EQ(m.row_first(), 0);
  EXPECT_EQ(m.row_last(), 1);
  EXPECT_EQ(m.col_last(), 2);
  EXPECT_EQ(m.stride(), 3);
  EXPECT_EQ(&m(0, 0), storage);
  EXPECT_EQ(m(0, 0), 505);
  m.Resize(4, 3);
  EXPECT_NE(m.data(), storage);
  EXPECT_EQ(m.capacity(), 12u);
  EXPECT_EQ(m.width(), 4);
  EXPECT_EQ(m.height(), 3);
}

TEST(MatrixTest, ReallocateKeepsStorageThatHoldsTheRectangle) {
  Matrix<float> m(Rect{0, 0, 4, 4});
  // Shows below that reallocating in place does not detach other copies. It also keeps the first
  // block alive, so the later new storage cannot land on the same address.
  const Matrix<float> copy = m;
  float* const data = m.data();
  // 5 x 3 needs 15 of the 16 elements, so only stride and numbering change. Element (7, 1) is then
  // at (7 - 5) * 5 + (1 + 3) = 14, and (6, 0) at 5 + 3 = 8.
  m.Reallocate(Rect{-3, 5, 5, 3});
  EXPECT_EQ(m.data(), data);
  EXPECT_EQ(m.capacity(), 16u);
  EXPECT_EQ(m.rect(), (Rect{-3, 5, 5, 3}));
  EXPECT_EQ(m.stride(), 5);
  EXPECT_EQ(&m(5, -3), data);
  EXPECT_EQ(&m(7, 1), data + 14);
  m(6, 0) = 42;
  EXPECT_EQ(copy.data()[8], 42);

  m.Reallocate(Rect{0, 0, 0, 7});
  EXPECT_EQ(m.data(), data);
  EXPECT_TRUE(m.empty());

  m.Reallocate(Rect{1, 1, 6, 3});
  EXPECT_NE(m.data(), data);
  EXPECT_EQ(m.capacity(), 18u);
  EXPECT_EQ(&m(1, 1), m.data());
}

TEST(MatrixTest, ResizeNeverGrowsIntoMemoryItDoesNotOwn) {
  float mapped[6] = {1, 2, 3, 4, 5, 6};
  // After the pointer come first column, first row, last column and last row, ends included:
  // columns -1 to 1 and rows 2 to 3 give 6 elements.
  Matrix<float> view = Matrix<float>::UnownedView(mapped, -1, 2, 1, 3);
  EXPECT_EQ(view(2, -1), 1);
  EXPECT_EQ(view(3, 1), 6);
  EXPECT_EQ(view.width(), 3);
  EXPECT_EQ(view.height(), 2);
  EXPECT_TRUE(view.storage().holder().is_null());
  // Four elements would fit into the mapped six, but the view has no holder, so the resize takes
  // storage of its own.
  view.Resize(2, 2);
  EXPECT_NE(view.data(), mapped);
}

TEST(MatrixTest, MatrixOverExistingStorage) {
  SharedArray<float> nine(9);
  for (int i = 0; i < 9; ++i) nine[i] = i;
  Matrix<float> m(nine, 3, 3);
  EXPECT_EQ(m(1, 2), 5);
  EXPECT_EQ(m.stride(), 3);
  EXPECT_EQ(m.capacity(), 9u);
  m(2, 2) = -1;
  EXPECT_EQ(nine[8], -1);
}

TEST(MatrixDeathTest, NegativeCountsAreFatal) {
  Matrix<float> m;
  // Allocate and Reallocate check the product, here -3 * 4 = -12, while Resize checks width and
  // height separately. Two negative sides give a positive product, which is how the default
  // rectangle passes.
  EXPECT_EXIT(m.Allocate(Rect{0, 0, -3, 4}), ::testing::ExitedWithCode(1),
              "matrix\\.h:[0-9]+\\] Check failed: count>=int64_t\\{0\\} "
              "-12>=0");
  EXPECT_EXIT(m.Reallocate(Rect{0, 0, 2, -1}), ::testing::ExitedWithCode(1),
              "Check failed: count>=int64_t\\{0\\} -2>=0");
  EXPECT_EXIT(m.Resize(-1, 2), ::testing::ExitedWithCode(1),
              "Check failed: width>=0 -1>=0");
  EXPECT_EXIT(m.Resize(2, -1), ::testing::ExitedWithCode(1),
              "Check failed: height>=0 -1>=0");
}

TEST(RectTest, UnionIsTheSmallestRectangleHoldingBoth) {
  struct Case {
    Rect a, b, expected;
  };
  // In the first case columns 0 to 10 and 5 to 15 span 15, and rows 0 to 10 and -5 to 5 span 15
  // from -5.
  const Case kCases[] = {
      {{0, 0, 10, 10}, {5, -5, 10, 10}, {0, -5, 15, 15}},
      {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {{-4, 2, 2, 2}, {3, 3, 1, 1}, {-4, 2, 8, 2}},
      // Empty rectangles take part like any other.
      {{0, 0, 0, 0}, {5, 5, 1, 1}, {0, 0, 6, 6}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(rect_union(c.a, c.b), c.expected);
    EXPECT_EQ(rect_union(c.b, c.a), c.expected);
  }
}

}  // namespace
}  // namespace velmorra

namespace velmorra {
namespace {

constexpr std::optional<int> kAbsent;

// A matrix message; each row lists its float values, and a value of NaN
// stands for an element that carries only int_value 7.
proto::Matrix MatrixMessage(std::optional<int> width,
                            std::optional<int> height,
                            const std::vector<std::vector<float>>& rows) {
  proto::Matrix message;
  if (width) message.set_width(*width);
  if (height) message.set_height(*height);
  for (const std::vector<float>& values : rows) {
    proto::MatrixRow* row = message.add_row();
    for (float value : values) {
      proto::MatrixValue* element = row->add_value();
      // NaN is the one float value unequal to itself, so this picks out the int_value elements.
      if (value == value) {
        element->set_float_value(value);
      } else {
        element->set_int_value(7);
      }
    }
  }
  return message;
}

TEST(ConvertProtoToMatrixTest, TakesFloatValuesRowByRow) {
  const float kIntOnly = __builtin_nanf("");
  struct Case {
    const char* name;
    proto::Matrix message;
    int width, height;
    std::vector<float> expected;  // row-major
  };
  // The declared sizes decide what is read: in the second case 1 and 2 are taken and the 9s beyond
  // them are left out. An element without a float value gives 0, not its int_value 7.
  const Case kCases[] = {
      {"plain 3x2", MatrixMessage(3, 2, {{1, 2, 3}, {4, 5, 6}}), 3, 2,
       {1, 2, 3, 4, 5, 6}},
      {"extra values and rows are ignored",
       MatrixMessage(2, 1, {{1, 2, 9}, {9, 9, 9}}), 2, 1, {1, 2}},
      {"int_value only reads 0.0",
       MatrixMessage(2, 2, {{kIntOnly, kIntOnly}, {kIntOnly, kIntOnly}}), 2,
       2, {0, 0, 0, 0}},
      {"height 0", MatrixMessage(3, 0, {}), 3, 0, {}},
      {"width 0 needs no rows", MatrixMessage(0, 4, {}), 0, 4, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Matrix<float> result;
    ConvertProtoToMatrix(c.message, &result);
    ASSERT_EQ(result.width(), c.width);
    ASSERT_EQ(result.height(), c.height);
    EXPECT_EQ(result.row_first(), 0);
    EXPECT_EQ(result.col_first(), 0);
    std::vector<float> elements;
    for (int r = 0; r < result.height(); ++r) {
      for (int col = 0; col < result.width(); ++col) {
        elements.push_back(result(r, col));
      }
    }
    EXPECT_EQ(elements, c.expected);
  }
}

TEST(ConvertProtoToMatrixTest, ReusesStorageThatIsLargeEnough) {
  // Nine elements numbered from -1. The 2 x 2 message fits and renumbers from 0 with stride 2; the
  // 4 x 3 message needs 12 and moves to new storage.
  Matrix<float> result(Rect{-1, -1, 3, 3});
  float* const storage = result.data();
  ConvertProtoToMatrix(MatrixMessage(2, 2, {{1, 2}, {3, 4}}), &result);
  EXPECT_EQ(result.data(), storage);
  EXPECT_EQ(result.stride(), 2);
  EXPECT_EQ(result(1, 0), 3.0f);
  ConvertProtoToMatrix(MatrixMessage(4, 3, {{0, 0, 0, 0}, {0, 0, 0, 0},
                                            {0, 0, 0, 5}}),
                       &result);
  EXPECT_NE(result.data(), storage);
  EXPECT_EQ(result(2, 3), 5.0f);
}

// The closing newline pins the end of the message, so a longer last operand does not match.
std::string FatalLine(const std::string& text) {
  return testing::LogLinePattern("matrix.h", text) + "\n";
}

TEST(ConvertProtoToMatrixDeathTest, MalformedMessagesAreFatal) {
  struct Case {
    const char* name;
    proto::Matrix message;
    std::string text;
  };
  // With neither size set, width is reported first, and a negative size is caught before the
  // absent rows are. A short row fails at its first absent index, giving 2<2, and an absent row
  // counts as one without values, giving 0<0.
  const Case kCases[] = {
      {"neither width nor height", proto::Matrix(),
       "Check failed: matrix.has_width()"},
      {"a matrix field absent from a pose model",
       proto::PoseModelMetaData::default_instance().scale_offsets(),
       "Check failed: matrix.has_width()"},
      {"no height", MatrixMessage(2, kAbsent, {{1, 2}}),
       "Check failed: matrix.has_height()"},
      {"negative width", MatrixMessage(-1, 2, {}),
       "Check failed: matrix.width()>=0 -1>=0"},
      {"negative height", MatrixMessage(2, -3, {}),
       "Check failed: matrix.height()>=0 -3>=0"},
      {"second row short", MatrixMessage(3, 2, {{1, 2, 3}, {4, 5}}),
       "Check failed: index<row.value_size() 2<2"},
      {"missing row", MatrixMessage(2, 3, {{1, 2}, {3, 4}}),
       "Check failed: index<row.value_size() 0<0"},
      // Would take 8 GiB if the target were sized before the rows were
      // checked.
      {"huge height, one row",
       MatrixMessage(1 << 15, 1 << 16, {std::vector<float>(1 << 15, 1.0f)}),
       "Check failed: index<row.value_size() 0<0"},
      {"huge width", MatrixMessage(2147483647, 1, {{1}}),
       "Check failed: index<row.value_size() 1<1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Matrix<float> result;
    EXPECT_EXIT(ConvertProtoToMatrix(c.message, &result),
                ::testing::ExitedWithCode(1), FatalLine(c.text));
  }
}

}  // namespace
}  // namespace velmorra
