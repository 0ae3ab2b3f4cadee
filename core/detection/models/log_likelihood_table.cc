/*
 * Reads one table record and builds a grid of cells that point at their entries in the mapped
 * data, without copying the entries. The header's ranges become sizes, the sizes are held against
 * the bytes left, and then one offset per cell is turned into an address. One template does this
 * for both entry types. The caller's table is emptied at the start and filled at the very end.
 */
#include "core/detection/models/log_likelihood_table.h"

#include <sstream>

#include "core/detection/models/model_file_fields.h"

namespace velmorra {
namespace {

template <typename Entry>
Status ReadTable(LogLikelihoodTable<Entry>* table, Reader* reader,
                 const uint8_t* base, const uint8_t* end, std::string* fault) {
  *table = LogLikelihoodTable<Entry>();
  int32_t x_first = 0;
  int32_t y_first = 0;
  int32_t x_last = 0;
  int32_t y_last = 0;
  int32_t entry_first = 0;
  int32_t entry_last = 0;
  // The || chain fixes the order of the reads and stops at the first failure, so the fault names
  // the first bad field.
  if (ReadModelField(reader, &x_first, "x_first", fault) != kNoError ||
      ReadModelField(reader, &y_first, "y_first", fault) != kNoError ||
      ReadModelField(reader, &x_last, "x_last", fault) != kNoError ||
      ReadModelField(reader, &y_last, "y_last", fault) != kNoError ||
      ReadModelField(reader, &entry_first, "entry_first", fault) !=
          kNoError ||
      ReadModelField(reader, &entry_last, "entry_last", fault) != kNoError) {
    return kReadError;
  }
  // The sides are kept in 64 bits because the product of two of them can exceed 32 bits.
  int64_t width = 0;
  int64_t height = 0;
  int64_t entries = 0;
  if (CheckModelSide(x_first, x_last, "x_first..x_last", fault, &width) !=
          kNoError ||
      CheckModelSide(y_first, y_last, "y_first..y_last", fault, &height) !=
          kNoError ||
      CheckModelSide(entry_first, entry_last, "entry_first..entry_last",
                     fault, &entries) != kNoError) {
    return kReadError;
  }
  const uint64_t cells = static_cast<uint64_t>(width) *
                         static_cast<uint64_t>(height);
  // This has to precede the grid's allocation: a header of 24 bytes can claim billions of cells.
  if (!CountFitsRemaining(reader, cells, sizeof(uint32_t))) {
    std::ostringstream problem;
    problem << width << " x " << height << " cells need more offsets than the "
            << RemainingOrZero(reader) << " bytes left";
    return RefuseModelField(fault, "cell offsets", problem.str());
  }

  Matrix<LogLikelihoodTableCell<Entry>> grid(
      Rect{x_first, y_first, static_cast<int32_t>(width),
           static_cast<int32_t>(height)});
  // A grid without columns still has its rows: walking them would take up to
  // 2^31 steps for nothing.
  for (int32_t y = y_first; cells != 0 && y <= y_last; ++y) {
    for (int32_t x = x_first; x <= x_last; ++x) {
      uint32_t offset = 0;
      const uint8_t* address = nullptr;
      // The inner fault is collected apart so that the cell's row and column can be put in front
      // of it, as in "cell (0, 1): entries: ...".
      std::string cell_fault;
      if (ReadModelField(reader, &offset, "offset", &cell_fault) != kNoError ||
          LocateModelArray(base, end, offset, static_cast<uint64_t>(entries),
                           sizeof(Entry), "entries", &cell_fault,
                           &address) != kNoError) {
        std::ostringstream field;
        field << "cell (" << y << ", " << x << ")";
        return RefuseModelField(fault, field.str(), cell_fault);
      }
      LogLikelihoodTableCell<Entry>& cell = grid(y, x);
      cell.count = entries;
      // The address need not be aligned for Entry. It is only stored here, and nothing is read
      // through it.
      cell.data = reinterpret_cast<const Entry*>(address);
      // An empty holder means that the cell does not keep the mapping alive.
      cell.holder = SharedPtr<void>();
      cell.entry_first = entry_first;
      cell.entry_last = entry_last;
    }
  }
  // A bad offset in the last cell returns before this line, so a partly filled grid never reaches
  // the caller.
  table->cells = grid;
  return kNoError;
}

}  // namespace

Status ReadByteLogLikelihoodTable(ByteLogLikelihoodTable* table,
                                  Reader* reader, const uint8_t* base,
                                  const uint8_t* end, std::string* fault) {
  // Entry follows from the table's type: six codes take 6 bytes per cell here and 24 in the float
  // version.
  return ReadTable(table, reader, base, end, fault);
}

Status ReadFloatLogLikelihoodTable(FloatLogLikelihoodTable* table,
                                   Reader* reader, const uint8_t* base,
                                   const uint8_t* end, std::string* fault) {
  return ReadTable(table, reader, base, end, fault);
}

}  // namespace velmorra
