#include "utils.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__FreeBSD__) || defined(__OpenBSD__)
#include <pthread_np.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace tessaly {

// ---------------------------------------------------------------------------
// Failures

void report_failure(const InternalFailure& failure) {
    std::string report = "tessaly: internal failure";
    if (const std::string name = this_thread_name(); !name.empty()) {
        report += " in thread '";
        report += name;
        report += '\'';
    }
    report += " at ";
    std::string_view file = failure.where().file_name();
    if (const auto pos = file.rfind("src/"); pos != std::string_view::npos) file.remove_prefix(pos);
    report += file;
    report += ':';
    report += std::to_string(failure.where().line());
    report += ":\n";
    report += failure.message();
    report += '\n';
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

void fail(std::string message, std::source_location where) {
    InternalFailure failure(std::move(message), where);
    report_failure(failure);
    throw failure;
}

// ---------------------------------------------------------------------------
// Thread names
//
// Linux (glibc, musl) and macOS have pthread_setname_np, with two arguments
// and with one (the calling thread); FreeBSD and OpenBSD have
// pthread_set_name_np. Elsewhere threads stay unnamed.

namespace {
constexpr std::size_t kThreadNameBytes = 15;  // Linux's limit, the smallest of them
}

void name_this_thread(const std::string& name) {
    const std::string cut = name.substr(0, kThreadNameBytes);
#if defined(__linux__)
    pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#elif defined(__FreeBSD__) || defined(__OpenBSD__)
    pthread_set_name_np(pthread_self(), cut.c_str());
#else
    (void)cut;
#endif
}

std::string this_thread_name() {
    char name[64] = {};
#if defined(__linux__) || defined(__APPLE__)
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
#elif defined(__FreeBSD__) || defined(__OpenBSD__)
    pthread_get_name_np(pthread_self(), name, sizeof name);
#endif
    return std::string(name);
}

// ---------------------------------------------------------------------------
// Memory

namespace {

// Memory the system could give the process now. Linux reports it as
// MemAvailable (free memory and what the page cache can give back); other
// systems are taken at their physical memory, and what is really there is
// left to the allocation check that turns a failed allocation into
// MemoryError.
std::uint64_t system_available() {
#if defined(__linux__)
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return sat_mul(value, 1024);
    }
#endif
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return sat_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
#endif
    return UINT64_MAX;
}

// What the process already holds of the two figures its limits apply to:
// the address space (VmSize, counted against RLIMIT_AS) and the private
// writable mappings (VmData, counted against RLIMIT_DATA). Zero for a figure
// the system does not report (everywhere but Linux): the whole limit is then
// taken as free, and the allocation check catches what does not fit.
struct ProcessUse {
    std::uint64_t address_space = 0;
    std::uint64_t data = 0;
};

ProcessUse process_use() {
    ProcessUse use;
#if defined(__linux__)
    std::ifstream in("/proc/self/status");
    std::string key;
    std::uint64_t value = 0;
    std::string rest;
    while (in >> key) {
        if (key == "VmSize:" || key == "VmData:") {
            if (!(in >> value)) break;
            (key == "VmSize:" ? use.address_space : use.data) = sat_mul(value, 1024);
        }
        std::getline(in, rest);
    }
#endif
    return use;
}

// What is left under the soft limit `resource` once `used` bytes are taken;
// nothing is known to be in the way when the process has no such limit.
std::uint64_t left_under_limit(int resource, std::uint64_t used) {
    rlimit rl{};
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return rl.rlim_cur > used ? rl.rlim_cur - used : 0;
}

}  // namespace

std::uint64_t usable_memory_bytes() {
    const ProcessUse use = process_use();
    std::uint64_t usable = std::min(system_available(), left_under_limit(RLIMIT_DATA, use.data));
#if defined(RLIMIT_AS)  // not on every BSD
    usable = std::min(usable, left_under_limit(RLIMIT_AS, use.address_space));
#endif
    return usable;
}

void require_memory(std::uint64_t bytes, std::string_view what) {
    // Small requests are not worth a look at the system's figures.
    constexpr std::uint64_t kAlwaysGranted = std::uint64_t{64} << 20;
    if (bytes <= kAlwaysGranted) return;
    const std::uint64_t usable = usable_memory_bytes();
    if (bytes <= usable) return;
    std::string message = "cannot allocate ";
    message += what;
    message += ": it needs ";
    message += bytes == UINT64_MAX ? std::string("more than 2^64") : std::to_string(bytes);
    message += " bytes, but only ";
    message += std::to_string(usable);
    message += " bytes of memory are available";
    throw MemoryShortfall(std::move(message));
}

// ---------------------------------------------------------------------------
// Letters and text

namespace {

// The description of a letter that has no IUPAC set.
std::string not_iupac_text(char32_t letter) {
    std::string text = "Base ";
    append_utf8(text, letter);
    text += " is not a IUPAC nucleotide code.";
    return text;
}

}  // namespace

IupacLookup iupac_set(char32_t letter) {
    const std::uint8_t code = iupac_code(letter);
    if (code != kNoIupacSet) return {code, std::nullopt};
    return {0, not_iupac_text(letter)};
}

std::string invalid_letter_message(char32_t letter) {
    return "called `Result::unwrap()` on an `Err` value: " + quoted_debug(not_iupac_text(letter));
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[k]);
        char32_t cp;
        std::size_t len;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
        } else {
            cp = b0 & 0x07;
            len = 4;
        }
        for (std::size_t t = 1; t < len && k + t < text.size(); ++t)
            cp = (cp << 6) | (static_cast<unsigned char>(text[k + t]) & 0x3F);
        out += cp;
        k += len;
    }
    return out;
}

std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    for (const char32_t c : decode_utf8(text)) {
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------------------
// Alignment records

const char* direction_text(StepDirection d) noexcept {
    switch (d) {
        case StepDirection::Up: return "up";
        case StepDirection::Left: return "left";
        case StepDirection::Diagonal: return "diagonal";
    }
    return "diagonal";
}

char32_t relation_of(EditOp op) noexcept {
    switch (op) {
        case EditOp::Match: return U'|';
        case EditOp::Mismatch: return U'*';
        default: return U' ';
    }
}

char cigar_letter(EditOp op) noexcept {
    switch (op) {
        case EditOp::Match: return '=';
        case EditOp::Mismatch: return 'X';
        case EditOp::Insertion: return 'I';
        case EditOp::Deletion: return 'D';
    }
    return '=';
}

void CigarBuilder::flush() {
    if (count_ == 0) return;
    text_ += std::to_string(count_);
    text_ += cigar_letter(op_);
    count_ = 0;
}

// What an alignment, a column and a large number take, in bytes, as the
// allocators hand them out (CPython's object allocator in 16-byte steps): the
// pair (align_map, cigar), its list and its slot in the result's list; the
// 6-tuple of a column and its list slot; an int.
namespace {
constexpr std::uint64_t kAlignmentObjectBytes = 64 + 64 + 8;
constexpr std::uint64_t kColumnObjectBytes = 96 + 8;
constexpr std::uint64_t kIntObjectBytes = 32;
}  // namespace

std::uint64_t large_numbers_per_column(std::uint64_t n, std::uint64_t m) noexcept {
    return (n > 256 ? 1 : 0) + (m > 256 ? 1 : 0);
}

std::uint64_t estimated_result_bytes(const ResultSize& size) noexcept {
    return sat_add(sat_add(sat_mul(size.alignments, sizeof(Alignment)), sat_mul(size.columns, sizeof(AlignmentColumn))),
                   result_object_bytes(size));
}

std::uint64_t result_object_bytes(const ResultSize& size) noexcept {
    return sat_add(sat_add(sat_mul(size.alignments, kAlignmentObjectBytes), sat_mul(size.columns, kColumnObjectBytes)),
                   sat_mul(size.large_numbers, kIntObjectBytes));
}

// ---------------------------------------------------------------------------
// Reverse complement

std::string reverse_complement(std::string_view feature) {
    static constexpr auto table = [] {
        struct T {
            char c[128];
        } t{};
        const char* from = "ABCDGHKMNRSTVWXY-.";
        const char* to = "TVGHCDMKNYSABWXR-.";
        for (int k = 0; from[k] != '\0'; ++k) {
            t.c[static_cast<unsigned char>(from[k])] = to[k];
            if (from[k] >= 'A' && from[k] <= 'Z')
                t.c[static_cast<unsigned char>(from[k] - 'A' + 'a')] = static_cast<char>(to[k] - 'A' + 'a');
        }
        return t;
    }();
    std::string out(feature.size(), '\0');
    std::size_t k = feature.size();
    for (std::size_t pos = 0; pos < feature.size();) {
        const auto b = static_cast<unsigned char>(feature[pos]);
        const char comp = b < 128 ? table.c[b] : '\0';
        if (comp == '\0') {
            const std::u32string rest = decode_utf8(feature.substr(pos, 4));
            std::string message = not_iupac_text(rest.empty() ? char32_t(b) : rest[0]);
            message += " in ";
            message += feature;
            fail(std::move(message));
        }
        out[--k] = comp;
        ++pos;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Alignment map printer

namespace {

std::string left_aligned(std::uint64_t v) {
    std::string s = std::to_string(v);
    if (s.size() < 5) s.append(5 - s.size(), ' ');
    return s;
}

std::string right_aligned(std::uint64_t v) {
    std::string s = std::to_string(v);
    if (s.size() < 5) s.insert(0, 5 - s.size(), ' ');
    return s;
}

std::mutex stdout_lock;

}  // namespace

std::string format_align_map(std::int64_t max_score, const std::vector<PrintColumn>& align_map) {
    if (align_map.empty()) fail("called `Option::unwrap()` on a `None` value");
    const std::uint64_t seq1_start = align_map.front().row;
    const std::uint64_t seq1_end = align_map.back().row;
    if (seq1_start > seq1_end) fail("assertion failed: seq1_start <= seq1_end");
    const std::uint64_t seq2_start = align_map.front().col;
    const std::uint64_t seq2_end = align_map.back().col;
    if (seq2_start > seq2_end) fail("assertion failed: (seq2_start <= seq2_end)");

    std::string line1, relation, line3;
    for (const PrintColumn& c : align_map) {
        append_utf8(line1, c.seq1_char);
        append_utf8(relation, c.relation);
        append_utf8(line3, c.seq2_char);
    }
    std::string block;
    block.reserve(3 * (line1.size() + 32));
    block += left_aligned(seq1_start) + ' ' + line1 + ' ' + right_aligned(seq1_end);
    block += "\tScore:" + std::to_string(max_score) + '\n';
    block += "      " + relation + "      \n";
    block += left_aligned(seq2_start) + ' ' + line3 + ' ' + right_aligned(seq2_end) + '\n';
    return block;
}

void print_align_map(std::int64_t max_score, const std::vector<PrintColumn>& align_map) {
    const std::string block = format_align_map(max_score, align_map);
    std::lock_guard<std::mutex> guard(stdout_lock);
    const char* p = block.data();
    std::size_t left = block.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, p, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(std::string("failed printing to stdout: ") + std::strerror(errno));
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace tessaly
