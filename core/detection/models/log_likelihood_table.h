// The log-likelihood table of a detection feature: a grid of cells, each a
// run of entries indexed by code, one unsigned byte (byte models) or one
// 32-bit float (float models) per code.
//
// File record: i32 x_first, y_first, x_last, y_last (the grid's columns and
// rows, inclusive), i32 entry_first, entry_last (the codes every cell
// covers, inclusive), then one u32 offset from the data base per cell, rows
// y_first..y_last in order and columns x_first..x_last within a row. A cell's
// entries lie at data base + offset, in code order.
//
// The grid's cell storage belongs to the table (copies share it); the
// entries are used where they lie in the model file's mapping and are valid
// only while the model's reader lives. Entries may lie at any address: read
// them through LogLikelihoodTableCell::at, never through the data pointer.
#ifndef CORE_DETECTION_MODELS_LOG_LIKELIHOOD_TABLE_H_
#define CORE_DETECTION_MODELS_LOG_LIKELIHOOD_TABLE_H_

#include <cstdint>
#include <string>

#include "core/general/io/reader.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/status.h"
#include "core/types/matrix.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

// One cell: `count` entries from `data` for the codes entry_first ..
// entry_last. The entry of code c is number c - entry_first: the origin that
// code c indexes directly is kept as that offset from `data`, never as a
// pointer, since it may lie outside the mapping. A new cell is empty with
// codes 0..-1.
template <typename Entry>
struct LogLikelihoodTableCell {
  int64_t count = 0;
  const Entry* data = nullptr;
  SharedPtr<void> holder;  // empty for cells of a model file
  int32_t entry_first = 0;
  int32_t entry_last = -1;

  // -entry_first: the origin of code 0, in entries from `data`.
  int64_t origin_offset() const { return -int64_t{entry_first}; }
  bool covers(int64_t code) const {
    return code >= entry_first && code <= entry_last;
  }
  // The entry of `code`, which the cell must cover.
  Entry at(int64_t code) const {
    return LoadUnaligned<Entry>(data,
                                static_cast<uint64_t>(code + origin_offset()));
  }
};

using ByteLogLikelihoodCell = LogLikelihoodTableCell<uint8_t>;
using FloatLogLikelihoodCell = LogLikelihoodTableCell<float>;

// The grid: cell (y, x) for rows y_first..y_last and columns x_first..x_last,
// absolute numbers. A new table has no cells and the ranges 0..-2. A grid
// read without cells keeps the file's ranges, one of which may be up to
// 2^31 - 1 long: code that walks the cells tests cells.empty() first.
template <typename Entry>
struct LogLikelihoodTable {
  Matrix<LogLikelihoodTableCell<Entry>> cells;
};

// Calls visit(y, x, code, entry) for every entry of every cell, rows in
// order, columns within a row, codes within a cell. A grid without cells
// calls nothing, however long its one side.
template <typename Entry, typename Visit>
void ForEachTableEntry(const LogLikelihoodTable<Entry>& table, Visit visit) {
  if (table.cells.empty()) return;
  for (int32_t y = table.cells.row_first(); y <= table.cells.row_last(); ++y) {
    for (int32_t x = table.cells.col_first(); x <= table.cells.col_last();
         ++x) {
      const LogLikelihoodTableCell<Entry>& cell = table.cells(y, x);
      for (int64_t code = cell.entry_first; code <= cell.entry_last; ++code) {
        visit(y, x, code, cell.at(code));
      }
    }
  }
}

using ByteLogLikelihoodTable = LogLikelihoodTable<uint8_t>;
using FloatLogLikelihoodTable = LogLikelihoodTable<float>;

// Reads one table record from `reader`; cell entries must lie in
// [base, end) (base = the data base, end = the mapping's end). 0, or 4 at the
// first bad field (a short file, a negative side or code range, more cells
// than the bytes left could hold offsets for, a cell outside the data
// region); the fault is described into *fault when given, else logged as one
// line. On failure the table is left empty. Cell storage is taken only once
// the cell count is known to fit in the file.
Status ReadByteLogLikelihoodTable(ByteLogLikelihoodTable* table,
                                  Reader* reader, const uint8_t* base,
                                  const uint8_t* end,
                                  std::string* fault = nullptr);
Status ReadFloatLogLikelihoodTable(FloatLogLikelihoodTable* table,
                                   Reader* reader, const uint8_t* base,
                                   const uint8_t* end,
                                   std::string* fault = nullptr);

}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_LOG_LIKELIHOOD_TABLE_H_
