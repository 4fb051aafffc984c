// Shared plain-value types and helpers of the alignment engine: the failure
// types, the IUPAC letter table, alignment records and their CIGAR text, the
// reverse complement and the alignment-map printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// The one exception type for a violated internal invariant. It carries its
// message and the place where it arose; what() returns the message alone.
class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message,
                             std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Writes the standard-error report of a failure (thread name, message,
// source file and line) and throws it. Every internal failure goes through here.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Writes the report of `failure` to standard error without throwing.
void report_failure(const InternalFailure& failure);

// The name of the calling thread as the system shows it (in reports, in
// debuggers and process listings), cut to what the system keeps (15 bytes on
// Linux). Where the system has no thread names, nothing happens.
void name_this_thread(const std::string& name);

// The calling thread's name, or an empty string where the system keeps none.
std::string this_thread_name();

// A request for working memory that this machine cannot satisfy. Not an
// internal failure: the call layer turns it into Python's MemoryError.
class MemoryShortfall : public std::exception {
public:
    explicit MemoryShortfall(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Bytes of memory a single call may reasonably claim: what the system reports
// as available, capped by what the process's address-space and data limits
// leave beside what it already uses.
std::uint64_t usable_memory_bytes();

// Throws MemoryShortfall when `bytes` (saturated, so "more than 2^64" can be
// said) exceeds usable_memory_bytes(). `what` names the purpose in the message.
void require_memory(std::uint64_t bytes, std::string_view what);

// Saturating helpers for size arithmetic.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

// ---------------------------------------------------------------------------
// IUPAC letters
//
// A set of bases in four bits: A = 1, G = 2, C = 4, T = 8; 0 is the gap-like
// set of "-", "." and "X". Letters outside the table have no set.
using IupacSet = std::uint8_t;

inline constexpr std::uint8_t kNoIupacSet = 0xFF;

namespace detail {
struct IupacTable {
    std::uint8_t set[128];
    constexpr IupacTable() : set{} {
        for (auto& s : set) s = kNoIupacSet;
        const char* letters = "-.XAGRCMSVTWKDYHBN";
        const std::uint8_t values[] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int k = 0; letters[k] != '\0'; ++k) {
            const char c = letters[k];
            set[static_cast<unsigned char>(c)] = values[k];
            if (c >= 'A' && c <= 'Z') set[static_cast<unsigned char>(c - 'A' + 'a')] = values[k];
        }
        set[static_cast<unsigned char>('U')] = 8;
        set[static_cast<unsigned char>('u')] = 8;
    }
};
inline constexpr IupacTable kIupacTable{};
}  // namespace detail

// The set of `letter`, or kNoIupacSet when the letter is not an IUPAC code.
constexpr std::uint8_t iupac_code(char32_t letter) noexcept {
    return letter < 128 ? detail::kIupacTable.set[letter] : kNoIupacSet;
}

// The set of `letter`, or the error message that names it.
struct IupacLookup {
    IupacSet set = 0;
    std::optional<std::string> error;
};
IupacLookup iupac_set(char32_t letter);

// The failure message for an invalid letter, as the comparator reports it.
std::string invalid_letter_message(char32_t letter);

// ---------------------------------------------------------------------------
// UTF-8

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Decodes valid UTF-8 (as handed over by the interpreter) into code points.
std::u32string decode_utf8(std::string_view text);

// Writes a Python-style debug string: quoted, with quote, backslash and
// control characters escaped.
std::string quoted_debug(std::string_view text);

// ---------------------------------------------------------------------------
// Alignment records

enum class StepDirection : std::uint8_t { Up, Left, Diagonal };
enum class EditOp : std::uint8_t { Match, Mismatch, Insertion, Deletion };

const char* direction_text(StepDirection d) noexcept;

// One column of an alignment map.
struct AlignmentColumn {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    char32_t seq1_char = U'-';
    char32_t seq2_char = U'-';
    char32_t relation = U' ';
    StepDirection direction = StepDirection::Diagonal;
};

struct Alignment {
    std::vector<AlignmentColumn> align_map;
    std::string cigar;
};

struct AlignResult {
    std::int64_t max_score = INT64_MIN;
    std::vector<Alignment> alignments;
};

char32_t relation_of(EditOp op) noexcept;
char cigar_letter(EditOp op) noexcept;

// Incremental CIGAR builder: feed the ops in path order, then take the text.
class CigarBuilder {
public:
    void push(EditOp op) {
        if (count_ != 0 && op == op_) {
            ++count_;
            return;
        }
        flush();
        op_ = op;
        count_ = 1;
    }
    std::string finish() {
        flush();
        return std::move(text_);
    }

private:
    void flush();
    std::string text_;
    EditOp op_ = EditOp::Match;
    std::uint64_t count_ = 0;
};

// The size of a result: its alignments, their columns in all, and how many
// of the columns' row and column numbers are above 256 (the interpreter
// shares the ints up to 256; a larger one is an object of its own).
struct ResultSize {
    std::uint64_t alignments = 0;
    std::uint64_t columns = 0;
    std::uint64_t large_numbers = 0;
};

// How many large numbers a column of an alignment of `n` by `m` letters may
// hold: its row when `n` is above 256, its column when `m` is.
std::uint64_t large_numbers_per_column(std::uint64_t n, std::uint64_t m) noexcept;

// The bytes a result takes at its largest, on both sides of the call boundary
// (engine records and the Python objects made from them). It is what such a
// result takes at least (CIGAR texts are left out), so that no result that
// fits is refused for it.
std::uint64_t estimated_result_bytes(const ResultSize& size) noexcept;

// Of those, the Python objects alone: what converting a result still takes
// once its engine records exist.
std::uint64_t result_object_bytes(const ResultSize& size) noexcept;

// ---------------------------------------------------------------------------
// Reverse complement of a feature (ASCII IUPAC letters, case kept).
// Fails with the message that names the character and the feature.
std::string reverse_complement(std::string_view feature);

// ---------------------------------------------------------------------------
// Alignment map printer

// One column as given to the printer (the direction text is not printed).
struct PrintColumn {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    char32_t seq1_char = U'-';
    char32_t seq2_char = U'-';
    char32_t relation = U' ';
};

// The three-line block for `align_map`, or a failure for an empty map or
// positions out of order.
std::string format_align_map(std::int64_t max_score, const std::vector<PrintColumn>& align_map);

// Writes the block to file descriptor 1 as one write.
void print_align_map(std::int64_t max_score, const std::vector<PrintColumn>& align_map);

}  // namespace tessaly
