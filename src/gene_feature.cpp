#include "gene_feature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace tessaly {

namespace {

constexpr std::string_view kUnwrapErr = "called `Result::unwrap()` on an `Err` value: ";
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::string_view kNoSeqColumn =
    "assertion failed: `(left != right)`\n  left: `None`,\n right: `None`";

[[noreturn]] void fail_reader(const std::string& description,
                              std::source_location where = std::source_location::current()) {
    fail(std::string(kUnwrapErr) + description, where);
}

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// An open file descriptor, closed when the owner goes out of scope.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) {
        // The system would read the name only up to a NUL and open whatever
        // that shorter name is; such a name stands for no file at all.
        if (path.find('\0') != std::string::npos)
            fail_reader("cannot open feature file " + quoted_debug(path) + ": the file name contains a NUL character");
        // Opened without waiting, so that a named pipe nobody writes to reads
        // as an empty file instead of blocking the call for good; reads then
        // wait as usual.
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            fail_reader("cannot open feature file " + quoted_debug(path) + ": " + errno_text(errno));
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() { ::close(fd_); }

    // Fills `buf` with up to `size` bytes; 0 at end of file. Fails on a read error.
    std::size_t read_some(char* buf, std::size_t size) {
        for (;;) {
            const ssize_t got = ::read(fd_, buf, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) fail_reader("cannot read feature file: " + errno_text(errno));
        }
    }

private:
    int fd_ = -1;
};

// Offset of the first byte of `text` that does not belong to a well-formed
// UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF are
// rejected), or nothing when the whole text is valid.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t k = 0;
    while (k < n) {
        const unsigned char b = s[k];
        if (b < 0x80) {
            ++k;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return k;
        }
        if (k + 1 >= n || s[k + 1] < lo || s[k + 1] > hi) return k;
        for (std::size_t t = 2; t < len; ++t)
            if (k + t >= n || (s[k + t] & 0xC0) != 0x80) return k;
        k += len;
    }
    return std::nullopt;
}

// One record of the file: its unquoted fields and the line it starts on.
struct Record {
    std::vector<std::string> fields;
    std::size_t count = 0;  // fields in use; the vector keeps its strings for reuse
    std::uint64_t line = 0;

    void start(std::uint64_t at_line) {
        count = 0;
        line = at_line;
        next_field();
    }
    void next_field() {
        if (count == fields.size()) fields.emplace_back();
        fields[count++].clear();
    }
    std::string& field() { return fields[count - 1]; }
};

// Splits the byte stream into records: comma-separated fields, records ended
// by LF, CR or CR LF, blank lines skipped, double-quoted fields with doubled
// quotes standing for one and text after the closing quote appended.
class RecordSplitter {
public:
    // Feeds `bytes`; calls `on_record(const Record&)` for every complete record.
    template <class OnRecord>
    void feed(std::string_view bytes, OnRecord&& on_record) {
        for (const char c : bytes) {
            if (bom_pending_ != 0 && consume_bom(c, on_record)) continue;
            step(c, on_record);
        }
    }

    // Ends the stream; an unterminated last record is still a record.
    template <class OnRecord>
    void finish(OnRecord&& on_record) {
        if (bom_pending_ != 0 && bom_matched_ != 0) {
            // A partial byte-order mark at the very end is data.
            const std::string held(kBom.substr(0, bom_matched_));
            bom_pending_ = 0;
            for (const char c : held) step(c, on_record);
        }
        if (state_ != State::RecordStart) on_record(record_);
        state_ = State::RecordStart;
    }

private:
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";

    enum class State { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted, AfterQuote };

    // Matches the byte-order mark at the start of the file. Returns true when
    // `c` was taken as part of it.
    template <class OnRecord>
    bool consume_bom(char c, OnRecord& on_record) {
        if (c == kBom[bom_matched_]) {
            if (++bom_matched_ == kBom.size()) bom_pending_ = 0;
            return true;
        }
        // Not a mark after all: the bytes held so far are data.
        const std::string held(kBom.substr(0, bom_matched_));
        bom_pending_ = 0;
        for (const char h : held) step(h, on_record);
        return false;
    }

    void count_terminator(char c) {
        // CR LF is one line break.
        if (c == '\n' && last_was_cr_) {
            last_was_cr_ = false;
            return;
        }
        ++line_;
        last_was_cr_ = c == '\r';
    }

    template <class OnRecord>
    void end_record(OnRecord& on_record) {
        on_record(record_);
        state_ = State::RecordStart;
    }

    template <class OnRecord>
    void step(char c, OnRecord& on_record) {
        const bool terminator = c == '\n' || c == '\r';
        if (terminator) {
            count_terminator(c);
        } else {
            last_was_cr_ = false;
        }
        switch (state_) {
            case State::RecordStart:
                if (terminator) return;  // a blank line is not a record
                record_.start(line_);
                [[fallthrough]];
            case State::FieldStart:
                if (c == '"') {
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Unquoted;
                break;
            case State::Unquoted:
            case State::AfterQuote:
                break;
            case State::Quoted:
                if (c == '"')
                    state_ = State::QuoteInQuoted;
                else
                    record_.field() += c;
                return;
            case State::QuoteInQuoted:
                if (c == '"') {
                    record_.field() += '"';
                    state_ = State::Quoted;
                    return;
                }
                // The quote closed the field; what follows is appended up to
                // the next comma or line end.
                state_ = State::AfterQuote;
                break;
        }
        // Outside quotes: a comma ends the field, a line break the record.
        if (c == ',') {
            record_.next_field();
            state_ = State::FieldStart;
        } else if (terminator) {
            end_record(on_record);
        } else {
            record_.field() += c;
        }
    }

    State state_ = State::RecordStart;
    Record record_;
    std::uint64_t line_ = 1;
    bool last_was_cr_ = false;
    int bom_pending_ = 1;
    std::size_t bom_matched_ = 0;
};

// The description of the first field of `record` that is not valid UTF-8.
std::optional<std::string> utf8_fault(const Record& record, std::string_view which) {
    for (std::size_t f = 0; f < record.count; ++f) {
        if (const auto at = invalid_utf8_at(record.fields[f])) {
            return "invalid UTF-8 in " + std::string(which) + " (line " + std::to_string(record.line) +
                   "), field " + std::to_string(f + 1) + " at byte " + std::to_string(*at);
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<Feature> read_features(const std::string& path) {
    ReadOnlyFile file(path);
    return parse_features([&file](char* buffer, std::size_t size) { return file.read_some(buffer, size); });
}

std::vector<Feature> parse_features(const ReadSome& read_some) {
    std::vector<Feature> features;
    bool have_header = false;
    std::size_t header_fields = 0;
    std::size_t seq_column = 0;

    auto on_record = [&](const Record& record) {
        if (!have_header) {
            if (auto fault = utf8_fault(record, "the header row")) fail_reader(*fault);
            have_header = true;
            header_fields = record.count;
            std::optional<std::size_t> found;
            for (std::size_t f = 0; f < record.count && !found; ++f)
                if (record.fields[f] == "seq") found = f;
            if (!found)
                fail(std::string(kNoSeqColumn));
            seq_column = *found;
            return;
        }
        const std::string row = "data row " + std::to_string(features.size());
        if (auto fault = utf8_fault(record, row)) fail_reader(*fault);
        if (record.count != header_fields) {
            fail_reader("CSV error: " + row + " (line " + std::to_string(record.line) + ") has " +
                        std::to_string(record.count) + " fields, but the header row has " +
                        std::to_string(header_fields));
        }
        features.push_back(Feature{std::to_string(features.size()), record.fields[seq_column]});
    };

    RecordSplitter splitter;
    std::string buffer(kReadBufferBytes, '\0');
    for (;;) {
        const std::size_t got = read_some(buffer.data(), buffer.size());
        if (got == 0) break;
        splitter.feed(std::string_view(buffer.data(), got), on_record);
    }
    splitter.finish(on_record);

    // An empty file (or one of blank lines only) has no header, so no "seq".
    if (!have_header) fail(std::string(kNoSeqColumn));
    return features;
}

std::vector<FeatureHit> gene_feature_detector(std::string seq, std::string feature_file,
                                              std::uint64_t thread, const ScoringParams& sc,
                                              float min_similarity) {
    std::vector<Feature> features = read_features(feature_file);
    feature_file.clear();
    feature_file.shrink_to_fit();
    return align_features(std::move(seq), std::move(features), thread, sc, min_similarity);
}

}  // namespace tessaly
