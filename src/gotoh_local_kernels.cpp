// Fill kernels: the choice of kernel at first use, the choice of lane width
// per call, the border rows, and the end cells the vector kernels report.
//
// A vector kernel fills rows below the border rows (row 0, and row 1 where
// that row may not extend the Vertical border) in 16-bit lanes first. Lane
// values are exact while they stay inside a range the lane type holds (the
// kernel checks every value it keeps); when one leaves it, the fill runs
// again in 32-bit lanes, and then with the scalar 64-bit fill, which also
// takes any call whose scores or border values do not fit the lanes at all
// (huge scores that wrap in 64 bits included). Every result equals
// fill_scalar's.
#include "gotoh_local_kernels.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "gotoh_local_kernels_simd.h"
#include "gotoh_local_rows.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSALY_X86_DISPATCH 1
#endif

namespace tessaly {

namespace {

// Below this many cells the set-up of a vector fill costs more than it saves.
constexpr std::uint64_t kVectorMinCells = 4096;

// The cells that hold the running maximum, as the kernels report them: in a
// stripe the kernel meets cells diagonal by diagonal, so each stripe's cells
// are put in row-major order before they join the list. A larger maximum met
// in a stripe drops the earlier cells only when the stripe completes, so that
// a stripe given up for wider lanes leaves the list as it was.
class EndCellList final : public simd::MaxCellSink {
public:
    EndCellList(std::vector<Cell>& cells, bool first_only) : cells_(cells), first_only_(first_only) {}

    void raise() override {
        stripe_.clear();
        raised_ = true;
    }
    void add(std::size_t row, std::size_t col) override {
        if (first_only_ && !stripe_.empty()) {
            // Only the row-major first cell of the stripe can survive.
            const Cell& kept = stripe_.front();
            if (row < kept.row || (row == kept.row && col < kept.col)) stripe_.front() = {row, col};
            return;
        }
        make_room(stripe_, 1);
        stripe_.push_back({row, col});
    }
    void end_stripe() override {
        if (raised_) cells_.clear();
        raised_ = false;
        // Within a row the cells already come in column order.
        std::stable_sort(stripe_.begin(), stripe_.end(), [](const Cell& a, const Cell& b) { return a.row < b.row; });
        if (first_only_ && !cells_.empty()) stripe_.clear();
        make_room(cells_, stripe_.size());
        cells_.insert(cells_.end(), stripe_.begin(), stripe_.end());
        stripe_.clear();
    }
    void drop_stripe() noexcept {
        stripe_.clear();
        raised_ = false;
    }

private:
    static void make_room(std::vector<Cell>& cells, std::size_t more) {
        if (cells.capacity() - cells.size() >= more) return;
        const std::uint64_t wanted = std::max<std::uint64_t>(sat_add(cells.size(), more), sat_mul(2, cells.capacity()));
        require_memory(sat_mul(wanted, sizeof(Cell)), "the list of end cells");
        cells.reserve(wanted);
    }

    std::vector<Cell>& cells_;
    std::vector<Cell> stripe_;
    bool raised_ = false;
    bool first_only_ = false;
};

struct FillRequest {
    const std::uint8_t* codes1;
    std::size_t n;
    const std::uint8_t* codes2;
    std::size_t m;
    ScoringParams sc;
    FillTraits traits;
    std::uint8_t* trace;
};

// A letter's set for the kernels: the gap-like set 0 becomes bit 4, so two
// letters match exactly when their sets share a bit (as sets_match says).
constexpr std::uint8_t lane_set(std::uint8_t code) noexcept { return code == 0 ? 16 : code; }

template <class T>
simd::StripeOutcome run_kernel(Kernel kernel, [[maybe_unused]] simd::StripeJob<T>& job) {
    switch (kernel) {
#if defined(TESSALY_HAVE_AVX2_KERNEL)
        case Kernel::Avx2: return simd::fill_stripes_avx2(job);
#endif
#if defined(TESSALY_HAVE_AVX512_KERNEL)
        case Kernel::Avx512: return simd::fill_stripes_avx512(job);
#endif
        default: break;
    }
    fail(std::string("the ") + kernel_name(kernel) + " fill kernel is not part of this build");
}

// A row from which a vector fill goes on: every row above it is final, and
// its Score and Vertical values (columns 0..m) are known.
struct StartRow {
    std::size_t row = 0;
    std::vector<std::int64_t> score;
    std::vector<std::int64_t> vertical;
};

// The rows below `start`, in lanes of type T whose exact range is the open
// interval (low, high), into `out` (last_col already sized n + 1 and last_row
// m + 1 where the flavour has them). Exact, or OutOfRange with `start`, `out`
// and `sink` moved to where wider lanes can go on: unchanged when a score or a
// value of the start row does not fit at all, at the stripe that left the
// range otherwise.
template <class T>
simd::StripeOutcome fill_lanes(Kernel kernel, const FillRequest& rq, StartRow& start, FillSummary& out,
                               EndCellList& sink, std::int64_t low, std::int64_t high) {
    auto fits = [&](std::int64_t x) { return low < x && x < high; };
    const ScoringParams& sc = rq.sc;
    const std::size_t n = rq.n, m = rq.m;
    const std::int64_t open_extend = wadd(sc.gap_open, sc.gap_extend);
    const std::int64_t column_border = wadd(wmul(sc.gap_extend, m), sc.gap_open);
    const bool interior = rq.traits.end_cells == EndCells::InteriorMaximum;
    if (!(fits(sc.chr_match) && fits(sc.chr_mismatch) && fits(sc.gap_extend) && fits(open_extend) &&
          fits(column_border)))
        return simd::StripeOutcome::OutOfRange;
    for (std::size_t c = 0; c <= m; ++c)
        if (!fits(start.score[c]) || !fits(start.vertical[c])) return simd::StripeOutcome::OutOfRange;
    if (interior && out.max_score != INT64_MIN && !fits(out.max_score)) return simd::StripeOutcome::OutOfRange;

    constexpr std::size_t P = simd::kPadLanes;
    std::vector<T> row_sets(n + P, 0), col_sets_rev(m + 2 * P, 0);
    for (std::size_t i = 0; i < n; ++i) row_sets[i] = lane_set(rq.codes1[i]);
    for (std::size_t x = 0; x < m; ++x) col_sets_rev[m + P - 1 - x] = lane_set(rq.codes2[x]);
    // Row buffers: column c at [-c] from m + 2P on.
    std::vector<T> rows(4 * (m + 3 * P), 0);
    auto row_buffer = [&](int k) { return rows.data() + k * (m + 3 * P) + m + 2 * P; };
    for (std::size_t c = 0; c <= m; ++c) {
        row_buffer(0)[-static_cast<std::ptrdiff_t>(c)] = static_cast<T>(start.score[c]);
        row_buffer(1)[-static_cast<std::ptrdiff_t>(c)] = static_cast<T>(start.vertical[c]);
    }

    simd::StripeJob<T> job;
    job.row_sets = row_sets.data();
    job.col_sets_rev = col_sets_rev.data();
    job.n = n;
    job.m = m;
    job.first_row = start.row;
    job.match = static_cast<T>(sc.chr_match);
    job.mismatch = static_cast<T>(sc.chr_mismatch);
    job.extend = static_cast<T>(sc.gap_extend);
    job.open_extend = static_cast<T>(open_extend);
    job.column_border = static_cast<T>(column_border);
    job.floor_diagonal = rq.traits.floor_diagonal;
    job.score_row = row_buffer(0);
    job.vertical_row = row_buffer(1);
    job.score_spare = row_buffer(2);
    job.vertical_spare = row_buffer(3);
    job.trace = rq.trace;
    job.last_col = out.last_col.empty() ? nullptr : out.last_col.data();
    job.last_row = out.last_row.empty() ? nullptr : out.last_row.data();
    job.sink = &sink;
    job.best = interior ? out.max_score : INT64_MIN;

    const simd::StripeOutcome outcome = run_kernel(kernel, job);
    if (interior) out.max_score = job.best;
    if (outcome == simd::StripeOutcome::OutOfRange) {
        sink.drop_stripe();
        start.row = job.first_row;
        for (std::size_t c = 0; c <= m; ++c) {
            start.score[c] = job.score_row[-static_cast<std::ptrdiff_t>(c)];
            start.vertical[c] = job.vertical_row[-static_cast<std::ptrdiff_t>(c)];
        }
    }
    return outcome;
}

// The flavour shapes the vector kernels take. Their lane-range checks rest on
// lower bounds that hold for these shapes (the kernels watch only the largest
// Score while they run):
//  - floored diagonal with a zero border row (local): Score >= 0, so
//    Vertical and Horizontal >= open + extend;
//  - zero border row, unfloored (semi-global): by the gap paths from the
//    border, Vertical >= min(open + extend, Vertical border) and Horizontal
//    >= min(open + extend, Horizontal border);
//  - gap-cost border row with row 1 unable to extend the Vertical border
//    (local-global): Vertical[i][j] >= Vertical[1][j], a row the scalar fill
//    computes and the dispatcher checks, and Horizontal as above.
// Everything on the right-hand sides is checked before a vector fill starts.
bool vector_traits(const FillTraits& traits) {
    const bool interior = traits.end_cells == EndCells::InteriorMaximum;
    if (traits.floor_diagonal != interior) return false;  // the kernels tie the two together
    if (traits.floor_diagonal && traits.gap_cost_border_row) return false;
    if (traits.gap_cost_border_row && traits.vertical_border_reachable) return false;
    if (interior && !traits.vertical_border_reachable) return false;
    return true;
}

bool kernel_supported(Kernel kernel) {
    const std::vector<Kernel> all = supported_kernels();
    return std::find(all.begin(), all.end(), kernel) != all.end();
}

}  // namespace

const char* kernel_name(Kernel kernel) noexcept {
    switch (kernel) {
        case Kernel::Scalar: return "scalar";
        case Kernel::Avx2: return "avx2";
        case Kernel::Avx512: return "avx512bw";
    }
    return "scalar";
}

std::vector<Kernel> supported_kernels() {
    std::vector<Kernel> out{Kernel::Scalar};
#if defined(TESSALY_X86_DISPATCH) && (defined(TESSALY_HAVE_AVX2_KERNEL) || defined(TESSALY_HAVE_AVX512_KERNEL))
    __builtin_cpu_init();
    const bool base = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#if defined(TESSALY_HAVE_AVX2_KERNEL)
    if (base) out.push_back(Kernel::Avx2);
#endif
#if defined(TESSALY_HAVE_AVX512_KERNEL)
    if (base && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        out.push_back(Kernel::Avx512);
#endif
#endif
    return out;
}

KernelRun fill_with(Kernel kernel, const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2,
                    std::size_t m, const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace) {
    if (kernel == Kernel::Scalar || n == 0 || m == 0 || !vector_traits(traits))
        return {fill_scalar(codes1, n, codes2, m, sc, traits, trace), 64};
    if (!kernel_supported(kernel))
        fail(std::string("the ") + kernel_name(kernel) + " fill kernel does not run on this processor");

    // The border rows, as the scalar fill computes them.
    const bool interior = traits.end_cells == EndCells::InteriorMaximum;
    ScalarRows top(codes1, n, codes2, m, sc, traits);
    FillSummary out;
    top.first_row(trace);
    if (!interior) out.last_col.push_back(top.score()[m]);
    if (!traits.vertical_border_reachable) {
        top.next_row(trace + (m + 1), [](std::size_t, std::int64_t) {});
        out.last_col.push_back(top.score()[m]);
    }
    if (top.row() >= n) return {fill_scalar(codes1, n, codes2, m, sc, traits, trace), 64};
    if (!interior) out.last_col.resize(n + 1);
    if (traits.end_cells == EndCells::LastColumnThenLastRow) out.last_row.assign(m + 1, 0);  // Score[n][0] is 0

    // 16-bit lanes, then 32-bit lanes from the stripe where the values left
    // the 16-bit range, then the scalar fill from the start.
    const FillRequest rq{codes1, n, codes2, m, sc, traits, trace};
    StartRow start{top.row(), top.score(), top.vertical()};
    EndCellList sink(out.max_cells, traits.first_end_cell_only);
    unsigned lane_bits = 16;
    if (fill_lanes<std::int16_t>(kernel, rq, start, out, sink, simd::kLow16, simd::kHigh16) ==
        simd::StripeOutcome::OutOfRange) {
        lane_bits = 32;
        if (fill_lanes<std::int32_t>(kernel, rq, start, out, sink, simd::kLow32, simd::kHigh32) ==
            simd::StripeOutcome::OutOfRange)
            return {fill_scalar(codes1, n, codes2, m, sc, traits, trace), 64};
    }

    // Column 0 below the border rows: Score and Vertical are 0 there, so the
    // byte depends on the gap scores alone.
    std::uint8_t column0 = trace_bit::ScoreIsVertical | trace_bit::ScoreZero;
    if (sc.gap_extend == 0) column0 |= trace_bit::VerticalExtend;
    if (wadd(sc.gap_open, sc.gap_extend) == 0) column0 |= trace_bit::VerticalOpen;
    for (std::size_t i = top.row() + 1; i <= n; ++i) trace[i * (m + 1)] = column0;
    return {std::move(out), lane_bits};
}

// ---------------------------------------------------------------------------
// The table's memory

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

TraceTable::TraceTable(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= kHugePage) {
        // One spare huge page of address space lets the table start on a
        // huge-page boundary; it is never touched, so it costs no memory.
        const std::size_t length = bytes + kHugePage;
        void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(map);
        auto* start = reinterpret_cast<std::uint8_t*>((base + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
        madvise(start, bytes, MADV_HUGEPAGE);  // a hint: without it the table still works
        bytes_ = std::unique_ptr<std::uint8_t, detail::TraceRelease>(start, detail::TraceRelease{bytes, map, length});
        return;
    }
#endif
    bytes_ = std::unique_ptr<std::uint8_t, detail::TraceRelease>(new std::uint8_t[bytes], detail::TraceRelease{bytes, nullptr, 0});
}

void detail::TraceRelease::operator()(std::uint8_t* p) const noexcept {
#if defined(__linux__)
    if (mapping != nullptr) {
        munmap(mapping, mapped);
        return;
    }
#endif
    delete[] p;
}

FillSummary fill_table(const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2, std::size_t m,
                       const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace) {
    static const Kernel fastest = supported_kernels().back();
    if (fastest == Kernel::Scalar || sat_mul(n, m) < kVectorMinCells)
        return fill_scalar(codes1, n, codes2, m, sc, traits, trace);
    return fill_with(fastest, codes1, n, codes2, m, sc, traits, trace).summary;
}

}  // namespace tessaly
