// The Gotoh affine-gap engine and its local flavour.
//
// One fill, one best walk and one enumeration serve all three flavours; a
// flavour is a small policy (border row, floor of the diagonal term, end
// cells, stop rule). The fill keeps rolling rows of values and records one
// byte of traceback facts per cell; the walks read only those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils.h"

namespace tessaly {

struct ScoringParams {
    std::int64_t chr_match = 0;
    std::int64_t chr_mismatch = 0;
    std::int64_t gap_open = 0;
    std::int64_t gap_extend = 0;
};

enum class MatrixKind : std::uint8_t { Vertical, Horizontal, Score };
const char* matrix_name(MatrixKind kind) noexcept;

// Traceback facts of one cell. Each bit is an exact equality computed with the
// same wrapping 64-bit additions as the fill.
namespace trace_bit {
inline constexpr std::uint8_t Diagonal = 0x01;        // Score = Score[i-1][j-1] + s (raw)
inline constexpr std::uint8_t ScoreIsVertical = 0x02;  // Score = Vertical
inline constexpr std::uint8_t ScoreIsHorizontal = 0x04;  // Score = Horizontal
inline constexpr std::uint8_t VerticalExtend = 0x08;   // Vertical = Vertical[i-1][j] + extend
inline constexpr std::uint8_t VerticalOpen = 0x10;     // Vertical = Score[i-1][j] + open + extend
inline constexpr std::uint8_t HorizontalExtend = 0x20;  // Horizontal = Horizontal[i][j-1] + extend
inline constexpr std::uint8_t HorizontalOpen = 0x40;   // Horizontal = Score[i][j-1] + open + extend
inline constexpr std::uint8_t ScoreZero = 0x80;        // Score = 0
}  // namespace trace_bit

struct Cell {
    std::size_t row = 0;
    std::size_t col = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Which cells a flavour ends its alignments in.
enum class EndCells : std::uint8_t {
    InteriorMaximum,        // every interior cell holding the maximum, row-major
    LastColumn,             // the last column, top to bottom
    LastColumnThenLastRow,  // the last column, then the last row
};

// What the fill needs to know of a flavour, as plain data (the vector kernels
// take it at run time).
struct FillTraits {
    bool floor_diagonal = true;             // local: the diagonal term is floored at 0
    bool gap_cost_border_row = false;       // Score[0][j] = extend * j + open
    bool vertical_border_reachable = true;  // row 1 may extend the Vertical border of row 0
    EndCells end_cells = EndCells::InteriorMaximum;
    // InteriorMaximum only: keep just the first end cell in row-major order
    // (for callers that walk one alignment and must not hold n x m cells).
    bool first_end_cell_only = false;
};

// The sequences of one call: code points for the output, 4-bit IUPAC sets for
// the fill (only when both sequences are non-empty and every letter is valid).
struct SequencePair {
    std::u32string seq1;
    std::u32string seq2;
    std::vector<std::uint8_t> codes1;
    std::vector<std::uint8_t> codes2;
};

// Decodes both texts and validates their letters in the order the fill would
// compare them; fails with the comparator's message on the first invalid one.
SequencePair prepare_sequences(std::string_view seq1, std::string_view seq2);

namespace detail {
// Gives a traceback table's memory back the way it was obtained.
struct TraceRelease {
    std::size_t size = 0;
    void* mapping = nullptr;  // the whole mapping, when the table was mapped
    std::size_t mapped = 0;
    void operator()(std::uint8_t* p) const noexcept;
};
}  // namespace detail

// A traceback table of one byte per cell, left uninitialised: the fill writes
// every byte. Large tables are mapped straight from the system, aligned to
// and asking for huge pages, so that touching them first costs little.
class TraceTable {
public:
    TraceTable() = default;
    explicit TraceTable(std::size_t bytes);  // throws std::bad_alloc

    std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return bytes_.get_deleter().size; }

private:
    std::unique_ptr<std::uint8_t, detail::TraceRelease> bytes_;
};

// The filled state of one call: the traceback table and the end cells.
struct AlignerState {
    ScoringParams scores;
    SequencePair seqs;
    std::size_t n = 0;  // rows: letters of seq1
    std::size_t m = 0;  // columns: letters of seq2
    TraceTable trace;  // (n + 1) x (m + 1), row-major, when owned
    const std::uint8_t* cells = nullptr;  // the table the walks read
    std::int64_t max_score = INT64_MIN;
    std::vector<Cell> max_cells;

    std::uint8_t at(std::size_t i, std::size_t j) const noexcept { return cells[i * (m + 1) + j]; }
};

// What a fill kernel produces besides the table.
struct FillSummary {
    std::int64_t max_score = INT64_MIN;  // InteriorMaximum only
    std::vector<Cell> max_cells;         // InteriorMaximum only, row-major
    std::vector<std::int64_t> last_col;  // Score[i][m], i = 0..n (other end-cell kinds)
    std::vector<std::int64_t> last_row;  // Score[n][j], j = 0..m (LastColumnThenLastRow)
};

// The plain scalar 64-bit fill: the reference every fast kernel must equal.
// `trace` must hold (n + 1) x (m + 1) bytes.
FillSummary fill_scalar(const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2,
                        std::size_t m, const ScoringParams& sc, const FillTraits& traits,
                        std::uint8_t* trace);

// The fill the aligners use: the fastest kernel this processor runs, equal to
// fill_scalar bit for bit.
FillSummary fill_table(const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2,
                       std::size_t m, const ScoringParams& sc, const FillTraits& traits,
                       std::uint8_t* trace);

// One byte per cell, checked against the memory the machine has.
TraceTable allocate_trace_table(std::size_t n, std::size_t m);

// ---------------------------------------------------------------------------
// Engine entry points, one pair per flavour.

enum class Flavour : std::uint8_t { Local, LocalGlobal, SemiGlobal };

// What the fill of each flavour is told about it.
FillTraits fill_traits(Flavour flavour) noexcept;

AlignResult align_best(Flavour flavour, std::string_view seq1, std::string_view seq2,
                       const ScoringParams& sc);
AlignResult align_all(Flavour flavour, std::string_view seq1, std::string_view seq2,
                      const ScoringParams& sc);
// The reference the fast paths are checked against (tests only): the plain
// scalar 64-bit fill with its whole traceback table, then the same walks.
AlignResult align_best_reference(Flavour flavour, std::string_view seq1, std::string_view seq2,
                                 const ScoringParams& sc);

AlignResult local_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);
AlignResult local_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);

// For the feature workers: the best local score of `seq1` against `seq2`,
// filling `table` (reused between calls) and remembering the first end cell.
struct LocalScore {
    std::int64_t max_score = INT64_MIN;
    bool has_end_cell = false;
    Cell first_end_cell;
};
LocalScore local_best_score(const SequencePair& seqs, const ScoringParams& sc,
                            std::vector<std::uint8_t>& table);
// The best walk from `end` over a table that local_best_score just filled.
Alignment local_first_alignment(const SequencePair& seqs, const ScoringParams& sc,
                                const std::vector<std::uint8_t>& table, Cell end);

}  // namespace tessaly
