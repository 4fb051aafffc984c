#include "gotoh_local_fill.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <new>

// Large blocks (traceback tables, a pass's checkpoints) are mapped on their
// own, huge-page aligned, with the hint that asks Linux to back them with huge
// pages (transparent huge pages); elsewhere they are plain allocations.
#if defined(__linux__)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TESSALY_HUGE_PAGE_BLOCK 1
#endif
#endif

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
// Checkpoint rows

namespace {

// The lanes of a 64-bit word in reverse order (little-endian lanes of T).
template <class T>
std::uint64_t reverse_lanes(std::uint64_t word) noexcept {
    if constexpr (sizeof(T) == 1) {
        return __builtin_bswap64(word);
    } else if constexpr (sizeof(T) == 2) {
        word = (word >> 32) | (word << 32);
        return ((word >> 16) & 0x0000FFFF0000FFFFull) | ((word & 0x0000FFFF0000FFFFull) << 16);
    } else if constexpr (sizeof(T) == 4) {
        return (word >> 32) | (word << 32);
    } else {
        return word;
    }
}

// out[c] = from[-c], c = 0 .. count - 1: a row the vector kernels hold back
// to front, copied a 64-bit word at a time.
template <class T>
void copy_reversed(T* out, const T* from, std::size_t count) noexcept {
    constexpr std::size_t per_word = sizeof(std::uint64_t) / sizeof(T);
    std::size_t c = 0;
    if constexpr (std::endian::native == std::endian::little && per_word > 1) {
        for (; c + per_word <= count; c += per_word) {
            std::uint64_t word;
            std::memcpy(&word, from - static_cast<std::ptrdiff_t>(c + per_word - 1), sizeof word);
            word = reverse_lanes<T>(word);
            std::memcpy(out + c, &word, sizeof word);
        }
    }
    for (; c < count; ++c) out[c] = from[-static_cast<std::ptrdiff_t>(c)];
}

// The `count` values of a row that starts at `from` and runs by `step` (1,
// or -1 for a row held back to front), as one ascending range.
template <class T>
std::pair<const T*, const T*> row_span(const T* from, std::ptrdiff_t step, std::size_t count) noexcept {
    if (step == -1) return {from - static_cast<std::ptrdiff_t>(count) + 1, from + 1};
    return {from, from + count};
}

// Whether every value of the row fits a U.
template <class U, class T>
bool row_fits(const T* from, std::ptrdiff_t step, std::size_t count) noexcept {
    const auto [first, last] = row_span(from, step, count);
    T low = 0, high = 0;
    for (const T* p = first; p != last; ++p) {
        low = std::min(low, *p);
        high = std::max(high, *p);
    }
    return low >= std::numeric_limits<U>::min() && high <= std::numeric_limits<U>::max();
}

// out[c] = from[c * step], c = 0 .. count - 1, as U.
template <class U, class T>
void copy_row(U* out, const T* from, std::ptrdiff_t step, std::size_t count) noexcept {
    if constexpr (std::is_same_v<U, T>) {
        if (step == -1) {
            copy_reversed(out, from, count);
            return;
        }
    }
    if (step == -1) {
        for (std::size_t c = 0; c < count; ++c) out[c] = static_cast<U>(from[-static_cast<std::ptrdiff_t>(c)]);
    } else {
        for (std::size_t c = 0; c < count; ++c) out[c] = static_cast<U>(from[static_cast<std::ptrdiff_t>(c) * step]);
    }
}

}  // namespace

template <class T>
void CheckpointRows::keep(std::size_t row, std::size_t first_col, const T* score, const T* vertical,
                          std::ptrdiff_t step, std::size_t cols, unsigned lane_bits, unsigned bits_after) {
    const std::size_t count = cols - first_col + 1;
    // Rows of 32- or 64-bit lanes (the unfloored flavours' rows are mostly
    // far below 0, but within a few points of each other) are stored in 16
    // bits where every value fits: half the memory to write, and to be
    // handed zeroed pages for.
    unsigned stored = 8 * sizeof(T);
    if constexpr (sizeof(T) >= 4)
        if (row_fits<std::int16_t>(score, step, count) && row_fits<std::int16_t>(vertical, step, count)) stored = 16;
    std::uint64_t size = row_bytes(cols - first_col, stored);
    Kept kept{row, lane_bits, bits_after == 0 ? lane_bits : bits_after, stored, first_col, cols, nullptr, nullptr};
    if (room_ != nullptr) {
        // Every row starts 8-byte aligned, the next one after it.
        size = (size + 7) & ~std::uint64_t{7};
        if (size > room_bytes_ - bytes_) fail("the checkpoint rows outgrew the room made for them");
        kept.values = room_ + bytes_;
    } else {
        require_memory(sat_add(bytes_, size), "the checkpoint rows");
        kept.owned = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(size));
        kept.values = kept.owned.get();
    }
    auto store = [&](auto zero) {
        using U = decltype(zero);
        U* const out = reinterpret_cast<U*>(kept.values);
        copy_row(out, score, step, count);
        copy_row(out + count, vertical, step, count);
    };
    if (stored == 16)
        store(std::int16_t{});
    else
        store(T{});
    kept_.push_back(std::move(kept));
    bytes_ += size;
    next_ = row + interval_;
}

template void CheckpointRows::keep<std::int8_t>(std::size_t, std::size_t, const std::int8_t*, const std::int8_t*,
                                                std::ptrdiff_t, std::size_t, unsigned, unsigned);
template void CheckpointRows::keep<std::int16_t>(std::size_t, std::size_t, const std::int16_t*, const std::int16_t*,
                                                 std::ptrdiff_t, std::size_t, unsigned, unsigned);
template void CheckpointRows::keep<std::int32_t>(std::size_t, std::size_t, const std::int32_t*, const std::int32_t*,
                                                 std::ptrdiff_t, std::size_t, unsigned, unsigned);
template void CheckpointRows::keep<std::int64_t>(std::size_t, std::size_t, const std::int64_t*, const std::int64_t*,
                                                 std::ptrdiff_t, std::size_t, unsigned, unsigned);

void CheckpointRows::widen_after(std::size_t row, unsigned lane_bits) noexcept {
    // The fill moves down, so the rows after `row` start below the last row kept.
    if (kept_.empty() || kept_.back().row > row) {
        top_bits_after_ = std::max(top_bits_after_, lane_bits);
        return;
    }
    kept_.back().bits_after = std::max(kept_.back().bits_after, lane_bits);
}

RowState CheckpointRows::restore(std::size_t k, std::size_t first_col, std::size_t cols) const {
    const Kept& kept = kept_[k];
    const std::size_t width = cols - first_col + 1;
    RowState out{kept.row, std::vector<std::int64_t>(width), std::vector<std::int64_t>(width), first_col};
    auto read = [&](auto zero) {
        using T = decltype(zero);
        const T* const values = reinterpret_cast<const T*>(kept.values) + (first_col - kept.first_col);
        const std::size_t count = kept.cols - kept.first_col + 1;
        for (std::size_t c = 0; c < width; ++c) out.score[c] = values[c];
        for (std::size_t c = 0; c < width; ++c) out.vertical[c] = values[count + c];
    };
    switch (kept.stored) {
        case 8: read(std::int8_t{}); break;
        case 16: read(std::int16_t{}); break;
        case 32: read(std::int32_t{}); break;
        default: read(std::int64_t{}); break;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Checkpoint columns

CheckpointColumns::CheckpointColumns(std::size_t n, std::size_t m, std::size_t spacing)
    : spacing_(spacing), count_(count_for(m, spacing)), rows_(n + 1) {
    if (count_ == 0) return;
    require_memory(bytes_for(n, m, spacing), "the checkpoint columns");
    owned_ = std::make_unique_for_overwrite<std::int32_t[]>(2 * count_ * rows_);
    values_ = owned_.get();
    usable_.assign(count_, true);
}

CheckpointColumns::CheckpointColumns(std::size_t n, std::size_t m, std::size_t spacing, std::int32_t* room) noexcept
    : spacing_(spacing), count_(count_for(m, spacing)), rows_(n + 1) {
    if (count_ == 0) return;
    values_ = room;
    usable_.assign(count_, true);
}

LeftColumn CheckpointColumns::left_of(std::size_t col) const noexcept {
    if (count_ == 0 || col <= spacing_) return {};
    for (std::size_t k = std::min(count_, (col - 1) / spacing_); k-- > 0;)
        if (usable_[k]) return {column(k), values_ + 2 * k * rows_, values_ + (2 * k + 1) * rows_};
    return {};
}

// ---------------------------------------------------------------------------
// Blocks of memory

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Above ByteBlock::kKeptBlockBytes a block is mapped: one huge page costs
// about as much to touch as 64 small ones (measured), and the heap would
// fault a block this large in small pages on every call (it maps such
// blocks on their own, or gives them back when it trims).
constexpr std::size_t kMappedBlock = ByteBlock::kKeptBlockBytes + 1;

// The heap blocks a thread keeps between calls: at most two, of at most
// ByteBlock::kKeptBlockBytes together. Plain data, so that it is still
// there for a block let go while the thread's objects are destroyed; the
// thread's BlockShelfRelease gives the blocks back when the thread ends.
struct BlockShelf {
    std::byte* block[2];
    std::size_t capacity[2];
    bool closed;
};
thread_local BlockShelf shelf{};

struct BlockShelfRelease {
    ~BlockShelfRelease() {
        for (int k = 0; k < 2; ++k) {
            delete[] shelf.block[k];
            shelf.block[k] = nullptr;
            shelf.capacity[k] = 0;
        }
        shelf.closed = true;
    }
};

// The smallest kept block of at least `bytes`, taken off the shelf, or null.
std::byte* take_kept(std::size_t bytes, std::size_t& capacity) noexcept {
    int best = -1;
    for (int k = 0; k < 2; ++k)
        if (shelf.block[k] != nullptr && shelf.capacity[k] >= bytes &&
            (best < 0 || shelf.capacity[k] < shelf.capacity[best]))
            best = k;
    if (best < 0) return nullptr;
    std::byte* p = shelf.block[best];
    capacity = shelf.capacity[best];
    shelf.block[best] = nullptr;
    shelf.capacity[best] = 0;
    return p;
}

// Puts a block let go on the shelf, in place of a smaller one if need be;
// false when it is not kept.
bool keep(std::byte* p, std::size_t capacity) noexcept {
    if (shelf.closed || capacity > ByteBlock::kKeptBlockBytes) return false;
    static thread_local BlockShelfRelease release;
    const int small = shelf.capacity[0] <= shelf.capacity[1] ? 0 : 1;
    const std::size_t other = shelf.capacity[1 - small];
    if (other + capacity > ByteBlock::kKeptBlockBytes || shelf.capacity[small] >= capacity) return false;
    delete[] shelf.block[small];
    shelf.block[small] = p;
    shelf.capacity[small] = capacity;
    return true;
}
}  // namespace

ByteBlock::ByteBlock(std::size_t bytes) {
#if defined(TESSALY_HUGE_PAGE_BLOCK)
    if (bytes >= kMappedBlock) {
        // Whole huge pages, and one spare huge page of address space that
        // lets the block start on a huge-page boundary. What is never
        // touched costs no memory.
        const std::size_t pages = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        const std::size_t length = pages + kHugePage;
        void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(map);
        auto* start = reinterpret_cast<std::byte*>((base + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
        madvise(start, pages, MADV_HUGEPAGE);  // a hint: without it the block still works
        bytes_ = std::unique_ptr<std::byte, detail::BlockRelease>(start, detail::BlockRelease{bytes, 0, map, length});
        return;
    }
#endif
    std::size_t capacity = bytes;
    std::byte* p = bytes <= kKeptBlockBytes ? take_kept(bytes, capacity) : nullptr;
    if (p == nullptr) p = new std::byte[bytes];
    bytes_ = std::unique_ptr<std::byte, detail::BlockRelease>(p, detail::BlockRelease{bytes, capacity, nullptr, 0});
}

void detail::BlockRelease::operator()(std::byte* p) const noexcept {
#if defined(TESSALY_HUGE_PAGE_BLOCK)
    if (mapping != nullptr) {
        munmap(mapping, mapped);
        return;
    }
#endif
    if (!keep(p, capacity)) delete[] p;
}

TraceTable allocate_trace_table(std::size_t n, std::size_t m) {
    const std::uint64_t cells = TraceTable::bytes_for(n, m);
    require_memory(cells, "the traceback table");
    return TraceTable(static_cast<std::size_t>(cells));
}

}  // namespace tessaly
