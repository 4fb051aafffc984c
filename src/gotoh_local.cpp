/*
 * Runs the three Gotoh alignment flavours through one engine, each flavour a policy that fixes its
 * fill traits, where walks stop and how a cell without candidates is treated. run_best scores the
 * pair once and walks back from every end cell, bounding the walks' steps when the estimated
 * result would not fit in memory. run_all keeps the whole table, counts the paths and their
 * columns in one forward pass, checks the memory for that exact count, then enumerates every path.
 * The public entry points map a Flavour to a policy, and the local_first functions serve the
 * feature workers with the first end cell only.
 */
#include "gotoh_local.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

// ---------------------------------------------------------------------------
// Flavour policies

struct LocalPolicy {
    // The local flavour ends at interior maxima and stops its walks at a zero score.
    static constexpr FillTraits traits{true, false, true, EndCells::InteriorMaximum};
    static constexpr WalkStop stop = WalkStop::ZeroScore;
    // A cell without candidates contributes no path to the enumeration.
    static constexpr bool enumeration_fails_without_candidates = false;
};

// This flavour's end cells lie in the last column and its walks stop at the first column; a cell
// without candidates is an error here.
struct LocalGlobalPolicy {
    static constexpr FillTraits traits{false, true, false, EndCells::LastColumn};
    static constexpr WalkStop stop = WalkStop::FirstColumn;
    static constexpr bool enumeration_fails_without_candidates = true;
};

// This flavour's end cells are searched in the last column, then the last row, and its walks stop
// on reaching the first row or the first column.
struct SemiGlobalPolicy {
    static constexpr FillTraits traits{false, false, true, EndCells::LastColumnThenLastRow};
    static constexpr WalkStop stop = WalkStop::FirstRowOrColumn;
    static constexpr bool enumeration_fails_without_candidates = true;
};

// ---------------------------------------------------------------------------
// Best alignments

template <class Policy>
AlignResult run_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc, Kernel kernel,
                     const PassShape* shape, WalkStats* stats) {
    const SequencePair seqs = prepare_sequences(seq1, seq2);
    // Without a given shape the pass takes the shape chosen for these sizes.
    const ScorePass pass = score_pass(seqs.seq1, seqs.seq2, sc, Policy::traits, kernel,
                                      shape != nullptr ? *shape : pass_shape(seqs.seq1.size, seqs.seq2.size));
    const std::uint64_t ends = pass.ends.size();
    // A walk has at most n + m steps; only when that bound does not fit are
    // the steps counted, as the walks take them.
    const std::uint64_t large = large_numbers_per_column(seqs.seq1.size, seqs.seq2.size);
    // Each walk can have up to n + m steps, so 2 end cells with n = 10 and m = 5 allow 30 columns.
    // The products saturate rather than wrap.
    const std::uint64_t most_columns = sat_mul(ends, sat_add(seqs.seq1.size, seqs.seq2.size));
    const std::uint64_t bound = estimated_result_bytes({ends, most_columns, sat_mul(most_columns, large)});
    std::optional<StepBudget> budget;
    // A budget is set only when the bound exceeds both 64 MiB and the usable memory, so small
    // results never pay for step counting.
    if (bound > (std::uint64_t{64} << 20) && bound > usable_memory_bytes()) budget.emplace(ends, large);
    const WalkContext ctx{seqs.seq1, seqs.seq2, sc, Policy::traits, Policy::stop, budget ? &*budget : nullptr};
    std::vector<Walk> walks = walk_back(ctx, pass, stats);
    // Of several walks that fail, the first in the order of the end cells is reported.
    for (const Walk& walk : walks)
        if (walk.failed) fail_without_candidates(ctx, walk.at.row, walk.at.col, walk.kind);
    AlignResult result;
    result.max_score = pass.max_score;
    result.alignments.reserve(walks.size());
    for (Walk& walk : walks) {
        result.alignments.push_back(walk_alignment(ctx, walk));
        // Drops each walk's steps once its alignment is built, so converted walks do not keep
        // their steps while later walks are converted.
        walk.steps = {};
    }
    return result;
}

// ---------------------------------------------------------------------------
// All optimal alignments, over the whole table

struct AlignerState {
    SequencePair seqs;
    ScoringParams sc;
    std::size_t n = 0, m = 0;
    ScorePass pass;
    TraceView table;
};

// Every path into `end`, depth first in candidate order, on an explicit stack
// so that paths of any length work on any thread. The steps on the stack are
// shared by all the paths that pass through them.
template <class Policy>
void enumerate_paths(const AlignerState& st, Cell end, std::vector<Alignment>& out) {
    // One frame per cell on the current path: its candidates and the index of the next one to try.
    struct Frame {
        Candidates candidates;
        std::uint8_t next = 0;
    };
    // An end cell where the walk already stops yields a single empty alignment.
    if (walk_stops(Policy::stop, st.table, end.row, end.col)) {
        out.push_back(Alignment{});
        return;
    }
    auto candidates_of = [&](std::size_t i, std::size_t j, MatrixKind kind) {
        Candidates c = trace_candidates(st.table, st.seqs.seq1, st.seqs.seq2, i, j, kind);
        // Only the flavours that fail without candidates throw here; for the local flavour an
        // empty list simply prunes that branch.
        if (c.empty() && Policy::enumeration_fails_without_candidates)
            fail("Neighboureds is zero: " + std::to_string(i) + ' ' + std::to_string(j) + ' ' + matrix_name(kind));
        return c;
    };
    std::vector<Frame> frames;
    std::vector<TraceStep> path;  // path[k] led into frames[k]'s parent; last step first
    frames.push_back({candidates_of(end.row, end.col, MatrixKind::Score), 0});
    while (!frames.empty()) {
        Frame& top = frames.back();
        // All candidates are tried, so the frame is popped together with the step that led into
        // it. The root frame has no such step, which is why the path may already be empty.
        if (top.next == top.candidates.size) {
            frames.pop_back();
            if (!path.empty()) path.pop_back();
            continue;
        }
        const TraceStep step = top.candidates.steps[top.next++];
        path.push_back(step);
        // Reaching a stopping cell completes a path: it is emitted and the step is undone, with no
        // frame pushed for that cell.
        if (walk_stops(Policy::stop, st.table, step.from_row, step.from_col)) {
            out.push_back(build_alignment(st.seqs.seq1, st.seqs.seq2, path.data(), path.size()));
            path.pop_back();
            continue;
        }
        Candidates next = candidates_of(step.from_row, step.from_col, step.from_matrix);
        // A dead end adds no alignment and no frame; only the local flavour reaches it.
        if (next.empty()) {
            path.pop_back();
            continue;
        }
        frames.push_back({next, 0});
    }
}

// Counts the optimal alignments of all end cells and their columns, in one
// forward pass over the table with saturating counts: paths(cell, matrix) is
// 1 where a walk stops, otherwise the sum over the cell's candidates.
template <class Policy>
std::pair<std::uint64_t, std::uint64_t> count_result(const AlignerState& st) {
    struct Tally {
        std::uint64_t paths = 0, columns = 0;
    };
    const std::size_t width = st.m + 1;
    // The end cells are sorted row-major so they can be matched in the same order the scan visits
    // cells.
    std::vector<Cell> ends = st.pass.ends;
    std::sort(ends.begin(), ends.end(),
              [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    // rows[r][j * 3 + kind]
    std::array<std::vector<Tally>, 2> rows{std::vector<Tally>(3 * width), std::vector<Tally>(3 * width)};
    std::uint64_t paths = 0, columns = 0;
    std::size_t next_end = 0;
    for (std::size_t i = 0; i <= st.n; ++i) {
        // Two rolling rows are enough. A candidate is read from the current row when it stays on
        // row i, and from the previous row otherwise.
        std::vector<Tally>& cur = rows[i & 1];
        const std::vector<Tally>& prev = rows[(i + 1) & 1];
        for (std::size_t j = 0; j <= st.m; ++j) {
            for (int k = 0; k < 3; ++k) {
                Tally t;
                if (walk_stops(Policy::stop, st.table, i, j)) {
                    t.paths = 1;
                } else {
                    const Candidates c =
                        trace_candidates(st.table, st.seqs.seq1, st.seqs.seq2, i, j, static_cast<MatrixKind>(k));
                    for (std::size_t q = 0; q < c.size; ++q) {
                        const TraceStep& s = c.steps[q];
                        const Tally& from = (s.from_row == i ? cur : prev)[s.from_col * 3 + static_cast<int>(s.from_matrix)];
                        t.paths = sat_add(t.paths, from.paths);
                        // Each path through a step gains one column, so a source with 2 paths and
                        // 5 columns in all contributes 2 paths and 7 columns.
                        t.columns = sat_add(t.columns, sat_add(from.columns, from.paths));
                    }
                }
                cur[j * 3 + k] = t;
            }
            // A loop rather than an if, so an end cell listed twice is counted twice, just as the
            // enumeration visits it twice.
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

template <class Policy>
AlignResult run_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    AlignerState st;
    st.seqs = prepare_sequences(seq1, seq2);
    st.sc = sc;
    st.n = st.seqs.seq1.size;
    st.m = st.seqs.seq2.size;
    // The enumeration reads the table anywhere: it is kept whole.
    st.pass = score_pass(st.seqs.seq1, st.seqs.seq2, sc, Policy::traits, fastest_kernel(), PassShape{});
    // A view of the full table, starting at row 0, with a row width of m + 1.
    st.table = {st.pass.table.data(), 0, st.m + 1};
    // Counting first lets the memory check use the exact result size before any alignment is
    // built.
    const auto [alignments, columns] = count_result<Policy>(st);
    const std::uint64_t large = sat_mul(columns, large_numbers_per_column(st.n, st.m));
    require_memory(estimated_result_bytes({alignments, columns, large}),
                   "the result of " + count_text(alignments) + " optimal alignments");
    AlignResult result;
    result.max_score = st.pass.max_score;
    result.alignments.reserve(alignments);
    for (const Cell& end : st.pass.ends) enumerate_paths<Policy>(st, end, result.alignments);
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
    // Reached only for a value outside the enum, which falls back to the local traits.
    return LocalPolicy::traits;
}

namespace {

template <class... Args>
AlignResult best_of(Flavour flavour, Args&&... args) {
    // Picks the policy at run time and forwards the remaining arguments unchanged to run_best.
    switch (flavour) {
        case Flavour::Local: return run_best<LocalPolicy>(std::forward<Args>(args)...);
        case Flavour::LocalGlobal: return run_best<LocalGlobalPolicy>(std::forward<Args>(args)...);
        case Flavour::SemiGlobal: return run_best<SemiGlobalPolicy>(std::forward<Args>(args)...);
    }
    fail("unknown alignment flavour");
}

}  // namespace

AlignResult align_best(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    // Passing a null shape lets run_best choose the shape from the sizes; no walk statistics are
    // gathered.
    return best_of(flavour, seq1, seq2, sc, fastest_kernel(), nullptr, nullptr);
}

AlignResult align_best_reference(Flavour flavour, std::string_view seq1, std::string_view seq2,
                                 const ScoringParams& sc) {
    const PassShape whole;
    // A default-constructed shape and the scalar kernel give the reference path.
    return best_of(flavour, seq1, seq2, sc, Kernel::Scalar, &whole, nullptr);
}

AlignResult align_best_with(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc,
                            Kernel kernel, const PassShape& shape, WalkStats* stats) {
    return best_of(flavour, seq1, seq2, sc, kernel, &shape, stats);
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

namespace {

// The local traits with first_end_cell_only set. The pass and the walk context both take them from
// here, so the two always agree.
FillTraits first_end_cell_traits() {
    FillTraits traits = LocalPolicy::traits;
    traits.first_end_cell_only = true;
    return traits;
}

}  // namespace

ScorePass local_first_score(const Letters& seq1, const Letters& seq2, const ScoringParams& sc) {
    return score_pass(seq1, seq2, sc, first_end_cell_traits(), fastest_kernel(), pass_shape(seq1.size, seq2.size));
}

namespace {

// The walk from the first end cell of a local pass, for the workers.
Alignment first_walk(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const ScorePass& pass,
                     WalkStats* stats) {
    const WalkContext ctx{seq1, seq2, sc, first_end_cell_traits(), LocalPolicy::stop};
    const std::vector<Walk> walks = walk_back(ctx, pass, stats);
    // front() needs at least one walk, which is why the pass must have an end cell.
    const Walk& walk = walks.front();
    if (walk.failed) fail_without_candidates(ctx, walk.at.row, walk.at.col, walk.kind);
    return walk_alignment(ctx, walk);
}

}  // namespace

Alignment local_first_alignment(const Letters& seq1, const Letters& seq2, const ScoringParams& sc,
                                const ScorePass& pass) {
    return first_walk(seq1, seq2, sc, pass, nullptr);
}

FirstAlignment local_first_with(std::string_view seq1, std::string_view seq2, const ScoringParams& sc, Kernel kernel,
                                const PassShape& shape, WalkStats* stats) {
    const SequencePair seqs = prepare_sequences(seq1, seq2);
    const ScorePass pass = score_pass(seqs.seq1, seqs.seq2, sc, first_end_cell_traits(), kernel, shape);
    FirstAlignment out;
    out.max_score = pass.max_score;
    // The walk runs only when the pass found an end cell; otherwise first stays empty and only the
    // pass's max_score is returned.
    if (!pass.ends.empty()) out.first = first_walk(seqs.seq1, seqs.seq2, sc, pass, stats);
    return out;
}

// The total of pass_memory for the shape that local_first_score would use for these sizes.
std::uint64_t local_pass_memory(std::size_t n, std::size_t m) { return pass_memory(n, m, pass_shape(n, m)).total(); }

}  // namespace tessaly
