#include "gotoh_local.h"

#include <algorithm>
#include <array>

#include "char_compare.h"
#include "gotoh_local_rows.h"

namespace tessaly {

const char* matrix_name(MatrixKind kind) noexcept {
    switch (kind) {
        case MatrixKind::Vertical: return "Vertical";
        case MatrixKind::Horizontal: return "Horizontal";
        case MatrixKind::Score: return "Score";
    }
    return "Score";
}

// ---------------------------------------------------------------------------
// Letters

SequencePair prepare_sequences(std::string_view seq1, std::string_view seq2) {
    SequencePair p;
    p.seq1 = decode_utf8(seq1);
    p.seq2 = decode_utf8(seq2);
    if (p.seq1.empty() || p.seq2.empty()) return p;  // nothing is ever compared

    // Report the letter the row-by-row fill would meet first: the first seq1
    // letter, then every seq2 letter, then the remaining seq1 letters.
    auto first_invalid = [](const std::u32string& s) -> const char32_t* {
        for (const char32_t& c : s)
            if (iupac_code(c) == kNoIupacSet) return &c;
        return nullptr;
    };
    if (iupac_code(p.seq1.front()) == kNoIupacSet) fail(invalid_letter_message(p.seq1.front()));
    if (const char32_t* bad = first_invalid(p.seq2)) fail(invalid_letter_message(*bad));
    if (const char32_t* bad = first_invalid(p.seq1)) fail(invalid_letter_message(*bad));

    p.codes1.resize(p.seq1.size());
    p.codes2.resize(p.seq2.size());
    std::transform(p.seq1.begin(), p.seq1.end(), p.codes1.begin(), [](char32_t c) { return iupac_code(c); });
    std::transform(p.seq2.begin(), p.seq2.end(), p.codes2.begin(), [](char32_t c) { return iupac_code(c); });
    return p;
}

// ---------------------------------------------------------------------------
// The scalar fill

FillSummary fill_scalar(const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2,
                        std::size_t m, const ScoringParams& sc, const FillTraits& traits,
                        std::uint8_t* trace) {
    FillSummary out;
    ScalarRows rows(codes1, n, codes2, m, sc, traits);
    const std::size_t width = m + 1;
    const bool interior = traits.end_cells == EndCells::InteriorMaximum;
    rows.first_row(trace);
    if (!interior) out.last_col.push_back(rows.score()[m]);

    std::int64_t best = INT64_MIN;
    std::vector<Cell>& cells = out.max_cells;
    for (std::size_t i = 1; i <= n; ++i) {
        if (interior) {
            rows.next_row(trace + i * width, [&](std::size_t j, std::int64_t score) {
                if (score < best) return;
                if (score > best) {
                    best = score;
                    cells.clear();
                }
                if (traits.first_end_cell_only && !cells.empty()) return;
                if (cells.size() == cells.capacity())
                    require_memory(sat_mul(2 * cells.capacity() + 1, sizeof(Cell)), "the list of end cells");
                cells.push_back({i, j});
            });
        } else {
            rows.next_row(trace + i * width, [](std::size_t, std::int64_t) {});
            out.last_col.push_back(rows.score()[m]);
        }
    }
    out.max_score = best;
    if (traits.end_cells == EndCells::LastColumnThenLastRow) out.last_row = rows.score();
    return out;
}

TraceTable allocate_trace_table(std::size_t n, std::size_t m) {
    const std::uint64_t cells = sat_mul(sat_add(n, 1), sat_add(m, 1));
    require_memory(cells, "the traceback table");
    return TraceTable(static_cast<std::size_t>(cells));
}

// ---------------------------------------------------------------------------
// Flavour policies

namespace {

struct LocalPolicy {
    static constexpr FillTraits traits{true, false, true, EndCells::InteriorMaximum};
    // A walk ends at (0, 0) or at a cell whose Score is 0, whatever matrix it is in.
    static bool stop(const AlignerState& st, std::size_t i, std::size_t j) noexcept {
        return (i == 0 && j == 0) || (st.at(i, j) & trace_bit::ScoreZero);
    }
    // A cell without candidates contributes no path to the enumeration.
    static constexpr bool enumeration_fails_without_candidates = false;
};

struct LocalGlobalPolicy {
    static constexpr FillTraits traits{false, true, false, EndCells::LastColumn};
    static bool stop(const AlignerState&, std::size_t, std::size_t j) noexcept { return j == 0; }
    static constexpr bool enumeration_fails_without_candidates = true;
};

struct SemiGlobalPolicy {
    static constexpr FillTraits traits{false, false, true, EndCells::LastColumnThenLastRow};
    static bool stop(const AlignerState&, std::size_t i, std::size_t j) noexcept { return i == 0 || j == 0; }
    static constexpr bool enumeration_fails_without_candidates = true;
};

// One move of a walk, from a predecessor cell into (row, col).
struct TraceStep {
    std::size_t from_row, from_col, row, col;
    MatrixKind from_matrix;
    StepDirection direction;
    EditOp op;
};

struct Candidates {
    std::array<TraceStep, 5> steps;
    std::uint8_t size = 0;
    void push(const TraceStep& s) noexcept { steps[size++] = s; }
    bool empty() const noexcept { return size == 0; }
};

void vertical_candidates(std::uint8_t bits, std::size_t i, std::size_t j, Candidates& out) {
    if (bits & trace_bit::VerticalExtend)
        out.push({i - 1, j, i, j, MatrixKind::Vertical, StepDirection::Up, EditOp::Deletion});
    if (bits & trace_bit::VerticalOpen)
        out.push({i - 1, j, i, j, MatrixKind::Score, StepDirection::Up, EditOp::Deletion});
}

void horizontal_candidates(std::uint8_t bits, std::size_t i, std::size_t j, Candidates& out) {
    if (bits & trace_bit::HorizontalExtend)
        out.push({i, j - 1, i, j, MatrixKind::Horizontal, StepDirection::Left, EditOp::Insertion});
    if (bits & trace_bit::HorizontalOpen)
        out.push({i, j - 1, i, j, MatrixKind::Score, StepDirection::Left, EditOp::Insertion});
}

// The steps that lead into (i, j) in `kind`, in the fixed order: diagonal, then
// Vertical extension and opening, then Horizontal extension and opening. The
// bits are only ever set where their predecessor exists.
Candidates trace_candidates(const AlignerState& st, std::size_t i, std::size_t j, MatrixKind kind) {
    Candidates out;
    const std::uint8_t bits = st.at(i, j);
    switch (kind) {
        case MatrixKind::Vertical: vertical_candidates(bits, i, j, out); break;
        case MatrixKind::Horizontal: horizontal_candidates(bits, i, j, out); break;
        case MatrixKind::Score:
            if (bits & trace_bit::Diagonal) {
                const bool match = sets_match(st.seqs.codes1[i - 1], st.seqs.codes2[j - 1]);
                out.push({i - 1, j - 1, i, j, MatrixKind::Score, StepDirection::Diagonal,
                          match ? EditOp::Match : EditOp::Mismatch});
            }
            if (bits & trace_bit::ScoreIsVertical) vertical_candidates(bits, i, j, out);
            if (bits & trace_bit::ScoreIsHorizontal) horizontal_candidates(bits, i, j, out);
            break;
    }
    return out;
}

std::string letter_option(const std::u32string& seq, std::size_t pos) {
    if (pos == 0 || pos > seq.size()) return "None";
    std::string s = "Some('";
    append_utf8(s, seq[pos - 1]);
    return s + "')";
}

// The message for a cell that has no predecessor in the best walk. The values
// are not kept after the fill, so the rows around the cell are computed again.
[[noreturn]] void fail_without_candidates(const AlignerState& st, const FillTraits& traits,
                                          std::size_t i, std::size_t j, MatrixKind kind) {
    std::array<std::string, 6> values;
    values.fill("None");
    if (!st.seqs.codes1.empty() || i == 0) {
        ScalarRows rows(st.seqs.codes1.data(), st.n, st.seqs.codes2.data(), st.m, st.scores, traits);
        rows.first_row(nullptr);
        std::vector<std::int64_t> prev_s = rows.score(), prev_v = rows.vertical();
        while (rows.row() < i) {
            prev_s = rows.score();
            prev_v = rows.vertical();
            rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
        }
        const auto& s = rows.score();
        const auto& h = rows.horizontal();
        auto text = [](std::int64_t v) { return std::to_string(v); };
        values[0] = text(s[j]);
        if (i >= 1) values[1] = text(prev_s[j]);
        if (j >= 1) values[2] = text(s[j - 1]);
        if (i >= 1 && j >= 1) values[3] = text(prev_s[j - 1]);
        if (i >= 1) values[4] = text(prev_v[j]);
        if (j >= 1) values[5] = text(h[j - 1]);
    }
    std::string message = "Can't get neighboured i:" + std::to_string(i) + ' ' + std::to_string(j) + ' ' +
                          matrix_name(kind) + ' ' + letter_option(st.seqs.seq1, i) + ' ' +
                          letter_option(st.seqs.seq2, j);
    for (const std::string& v : values) message += ' ' + v;
    fail(std::move(message));
}

// Builds the alignment of a path held last step first.
Alignment build_alignment(const AlignerState& st, const TraceStep* last_first, std::size_t count) {
    Alignment out;
    out.align_map.reserve(count);
    CigarBuilder cigar;
    for (std::size_t k = count; k-- > 0;) {
        const TraceStep& step = last_first[k];
        cigar.push(step.op);
        AlignmentColumn c;
        c.direction = step.direction;
        c.row = step.row;
        c.col = step.col;
        c.seq1_char = step.direction == StepDirection::Left ? U'-' : st.seqs.seq1[step.row - 1];
        c.seq2_char = step.direction == StepDirection::Up ? U'-' : st.seqs.seq2[step.col - 1];
        c.relation = relation_of(step.op);
        out.align_map.push_back(c);
    }
    out.cigar = cigar.finish();
    return out;
}

// The best walk from `end`: the first candidate at every cell.
template <class Policy>
Alignment trace_best(const AlignerState& st, Cell end, std::vector<TraceStep>& path) {
    path.clear();
    std::size_t i = end.row, j = end.col;
    MatrixKind kind = MatrixKind::Score;
    while (!Policy::stop(st, i, j)) {
        const Candidates c = trace_candidates(st, i, j, kind);
        if (c.empty()) fail_without_candidates(st, Policy::traits, i, j, kind);
        const TraceStep& step = c.steps[0];
        path.push_back(step);
        i = step.from_row;
        j = step.from_col;
        kind = step.from_matrix;
    }
    return build_alignment(st, path.data(), path.size());
}

// Every path into `end`, depth first in candidate order, on an explicit stack
// so that paths of any length work on any thread. The steps on the stack are
// shared by all the paths that pass through them.
template <class Policy>
void enumerate_paths(const AlignerState& st, Cell end, std::vector<Alignment>& out) {
    struct Frame {
        Candidates candidates;
        std::uint8_t next = 0;
    };
    if (Policy::stop(st, end.row, end.col)) {
        out.push_back(Alignment{});
        return;
    }
    auto candidates_of = [&](std::size_t i, std::size_t j, MatrixKind kind) {
        Candidates c = trace_candidates(st, i, j, kind);
        if (c.empty() && Policy::enumeration_fails_without_candidates)
            fail("Neighboureds is zero: " + std::to_string(i) + ' ' + std::to_string(j) + ' ' + matrix_name(kind));
        return c;
    };
    std::vector<Frame> frames;
    std::vector<TraceStep> path;  // path[k] led into frames[k]'s parent; last step first
    frames.push_back({candidates_of(end.row, end.col, MatrixKind::Score), 0});
    while (!frames.empty()) {
        Frame& top = frames.back();
        if (top.next == top.candidates.size) {
            frames.pop_back();
            if (!path.empty()) path.pop_back();
            continue;
        }
        const TraceStep step = top.candidates.steps[top.next++];
        path.push_back(step);
        if (Policy::stop(st, step.from_row, step.from_col)) {
            out.push_back(build_alignment(st, path.data(), path.size()));
            path.pop_back();
            continue;
        }
        Candidates next = candidates_of(step.from_row, step.from_col, step.from_matrix);
        if (next.empty()) {
            path.pop_back();
            continue;
        }
        frames.push_back({next, 0});
    }
}

enum class Walk : std::uint8_t { Best, All };

// Counts the alignments that the walks from the end cells will produce and
// their columns, in one forward pass over the table with saturating counts:
// paths(cell, matrix) is 1 where a walk stops, otherwise the sum over the
// cell's candidates (only the first one for the best walk).
template <class Policy>
std::pair<std::uint64_t, std::uint64_t> count_result(const AlignerState& st, Walk walk) {
    struct Tally {
        std::uint64_t paths = 0, columns = 0;
    };
    const std::size_t width = st.m + 1;
    std::vector<Cell> ends = st.max_cells;
    std::sort(ends.begin(), ends.end(),
              [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    // rows[r][j * 3 + kind]
    std::array<std::vector<Tally>, 2> rows{std::vector<Tally>(3 * width), std::vector<Tally>(3 * width)};
    std::uint64_t paths = 0, columns = 0;
    std::size_t next_end = 0;
    for (std::size_t i = 0; i <= st.n; ++i) {
        std::vector<Tally>& cur = rows[i & 1];
        const std::vector<Tally>& prev = rows[(i + 1) & 1];
        for (std::size_t j = 0; j <= st.m; ++j) {
            for (int k = 0; k < 3; ++k) {
                Tally t;
                if (Policy::stop(st, i, j)) {
                    t.paths = 1;
                } else {
                    const Candidates c = trace_candidates(st, i, j, static_cast<MatrixKind>(k));
                    const std::size_t take = walk == Walk::Best ? std::min<std::size_t>(c.size, 1) : c.size;
                    for (std::size_t q = 0; q < take; ++q) {
                        const TraceStep& s = c.steps[q];
                        const Tally& from = (s.from_row == i ? cur : prev)[s.from_col * 3 + static_cast<int>(s.from_matrix)];
                        t.paths = sat_add(t.paths, from.paths);
                        t.columns = sat_add(t.columns, sat_add(from.columns, from.paths));
                    }
                }
                cur[j * 3 + k] = t;
            }
            while (next_end < ends.size() && ends[next_end].row == i && ends[next_end].col == j) {
                const Tally& t = cur[j * 3 + static_cast<int>(MatrixKind::Score)];
                paths = sat_add(paths, t.paths);
                columns = sat_add(columns, t.columns);
                ++next_end;
            }
        }
    }
    return {paths, columns};
}

// Which fill builds the table: the fastest kernel, or the plain scalar one.
enum class FillChoice : std::uint8_t { Fastest, Scalar };

template <class Policy>
AlignerState fill_state(std::string_view seq1, std::string_view seq2, const ScoringParams& sc,
                        FillChoice choice = FillChoice::Fastest) {
    AlignerState st;
    st.scores = sc;
    st.seqs = prepare_sequences(seq1, seq2);
    st.n = st.seqs.seq1.size();
    st.m = st.seqs.seq2.size();
    st.trace = allocate_trace_table(st.n, st.m);
    st.cells = st.trace.data();
    const bool compared = st.n != 0 && st.m != 0;
    FillSummary sum = compared && choice == FillChoice::Fastest
                          ? fill_table(st.seqs.codes1.data(), st.n, st.seqs.codes2.data(), st.m, sc,
                                       Policy::traits, st.trace.data())
                          : fill_scalar(st.seqs.codes1.data(), st.n, st.seqs.codes2.data(), st.m, sc,
                                        Policy::traits, st.trace.data());

    // End cells.
    auto visit = [&](std::int64_t v, Cell c) {
        if (v > st.max_score) {
            st.max_score = v;
            st.max_cells.clear();
        }
        if (v == st.max_score) st.max_cells.push_back(c);
    };
    switch (Policy::traits.end_cells) {
        case EndCells::InteriorMaximum:
            st.max_score = sum.max_score;
            st.max_cells = std::move(sum.max_cells);
            break;
        case EndCells::LastColumnThenLastRow:
        case EndCells::LastColumn:
            for (std::size_t i = 0; i <= st.n; ++i) visit(sum.last_col[i], {i, st.m});
            if (Policy::traits.end_cells == EndCells::LastColumnThenLastRow)
                for (std::size_t j = 0; j <= st.m; ++j) visit(sum.last_row[j], {st.n, j});
            break;
    }
    return st;
}

std::string count_text(std::uint64_t count) {
    return count == UINT64_MAX ? std::string("more than 2^64") : std::to_string(count);
}

template <class Policy>
AlignResult run_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc,
                     FillChoice choice = FillChoice::Fastest) {
    AlignerState st = fill_state<Policy>(seq1, seq2, sc, choice);
    const std::uint64_t ends = st.max_cells.size();
    // A walk has at most n + m steps; count exactly only when that bound does not fit.
    const std::uint64_t bound = estimated_result_bytes(ends, sat_mul(ends, sat_add(st.n, st.m)));
    if (bound > (std::uint64_t{64} << 20) && bound > usable_memory_bytes()) {
        const auto [alignments, columns] = count_result<Policy>(st, Walk::Best);
        require_memory(estimated_result_bytes(alignments, columns),
                       "the result of " + count_text(alignments) + " alignments");
    }
    AlignResult result;
    result.max_score = st.max_score;
    result.alignments.reserve(st.max_cells.size());
    std::vector<TraceStep> path;
    path.reserve(std::max(st.n, st.m));
    for (const Cell& end : st.max_cells) result.alignments.push_back(trace_best<Policy>(st, end, path));
    return result;
}

template <class Policy>
AlignResult run_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    AlignerState st = fill_state<Policy>(seq1, seq2, sc);
    const auto [alignments, columns] = count_result<Policy>(st, Walk::All);
    require_memory(estimated_result_bytes(alignments, columns),
                   "the result of " + count_text(alignments) + " optimal alignments");
    AlignResult result;
    result.max_score = st.max_score;
    result.alignments.reserve(alignments);
    for (const Cell& end : st.max_cells) enumerate_paths<Policy>(st, end, result.alignments);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

FillTraits fill_traits(Flavour flavour) noexcept {
    switch (flavour) {
        case Flavour::Local: return LocalPolicy::traits;
        case Flavour::LocalGlobal: return LocalGlobalPolicy::traits;
        case Flavour::SemiGlobal: return SemiGlobalPolicy::traits;
    }
    return LocalPolicy::traits;
}

AlignResult align_best(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    switch (flavour) {
        case Flavour::Local: return run_best<LocalPolicy>(seq1, seq2, sc);
        case Flavour::LocalGlobal: return run_best<LocalGlobalPolicy>(seq1, seq2, sc);
        case Flavour::SemiGlobal: return run_best<SemiGlobalPolicy>(seq1, seq2, sc);
    }
    fail("unknown alignment flavour");
}

AlignResult align_best_reference(Flavour flavour, std::string_view seq1, std::string_view seq2,
                                 const ScoringParams& sc) {
    switch (flavour) {
        case Flavour::Local: return run_best<LocalPolicy>(seq1, seq2, sc, FillChoice::Scalar);
        case Flavour::LocalGlobal: return run_best<LocalGlobalPolicy>(seq1, seq2, sc, FillChoice::Scalar);
        case Flavour::SemiGlobal: return run_best<SemiGlobalPolicy>(seq1, seq2, sc, FillChoice::Scalar);
    }
    fail("unknown alignment flavour");
}

AlignResult align_all(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    switch (flavour) {
        case Flavour::Local: return run_all<LocalPolicy>(seq1, seq2, sc);
        case Flavour::LocalGlobal: return run_all<LocalGlobalPolicy>(seq1, seq2, sc);
        case Flavour::SemiGlobal: return run_all<SemiGlobalPolicy>(seq1, seq2, sc);
    }
    fail("unknown alignment flavour");
}

AlignResult local_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_best(Flavour::Local, seq1, seq2, sc);
}

AlignResult local_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_all(Flavour::Local, seq1, seq2, sc);
}

LocalScore local_best_score(const SequencePair& seqs, const ScoringParams& sc, std::vector<std::uint8_t>& table) {
    const std::size_t n = seqs.seq1.size(), m = seqs.seq2.size();
    if (n == 0 || m == 0) return {};
    const std::uint64_t cells = sat_mul(n + 1, m + 1);
    if (table.size() < cells) {
        require_memory(cells, "the traceback table");
        table.resize(cells);
    }
    FillTraits traits = LocalPolicy::traits;
    traits.first_end_cell_only = true;
    FillSummary sum = fill_table(seqs.codes1.data(), n, seqs.codes2.data(), m, sc, traits, table.data());
    LocalScore out;
    out.max_score = sum.max_score;
    out.has_end_cell = !sum.max_cells.empty();
    if (out.has_end_cell) out.first_end_cell = sum.max_cells.front();
    return out;
}

Alignment local_first_alignment(const SequencePair& seqs, const ScoringParams& sc,
                                const std::vector<std::uint8_t>& table, Cell end) {
    // The walk reads the worker's table in place.
    AlignerState st;
    st.scores = sc;
    st.seqs = seqs;
    st.n = seqs.seq1.size();
    st.m = seqs.seq2.size();
    st.cells = table.data();
    std::vector<TraceStep> path;
    path.reserve(std::max(st.n, st.m));
    return trace_best<LocalPolicy>(st, end, path);
}

}  // namespace tessaly
