// Fuzz target: the feature file reader. The input is the file; the reader
// takes it once in the pieces a file gives (8192 bytes at a time) and once in
// small pieces of varying size, and both must come to the same features or
// the same failure. A plain model of the format, reading the whole file at
// once, must agree on the features, or on the kind of failure.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "gene_feature.h"

namespace {

using namespace tessaly;
using tessaly::fuzz::finding;

// The reader, fed `file` in pieces of at most `piece` bytes; with `vary`,
// each piece is shorter by a varying amount.
fuzz::Outcome<std::vector<Feature>> read_in_pieces(std::string_view file, std::size_t piece, bool vary) {
    std::size_t at = 0;
    std::size_t turn = 0;
    auto read_some = [&](char* buffer, std::size_t size) {
        std::size_t n = std::min({size, piece, file.size() - at});
        if (vary && n > 1) n -= (turn++ * 5) % n;
        file.copy(buffer, n, at);
        at += n;
        return n;
    };
    return fuzz::outcome_of([&] { return parse_features(read_some); });
}

// ---------------------------------------------------------------------------
// The model

enum class Verdict { Features, NoSeqColumn, ReaderError };

bool valid_utf8(std::string_view s) {
    std::size_t k = 0;
    while (k < s.size()) {
        const auto b = static_cast<unsigned char>(s[k]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || k + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t t = 1; t < len; ++t) {
            const auto c = static_cast<unsigned char>(s[k + t]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        k += len;
    }
    return true;
}

// The records of the whole file: fields split at commas outside quotes,
// records at LF, CR or CR LF, blank lines skipped.
std::vector<std::vector<std::string>> model_records(std::string_view file) {
    if (file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
    std::vector<std::vector<std::string>> records;
    std::size_t k = 0;
    auto at_end_of_record = [&] { return k == file.size() || file[k] == '\n' || file[k] == '\r'; };
    while (k < file.size()) {
        if (file[k] == '\n' || file[k] == '\r') {
            ++k;
            continue;
        }
        std::vector<std::string> fields;
        for (;;) {
            std::string field;
            if (file[k] == '"') {
                // Quoted: up to the closing quote, a doubled quote standing for one.
                for (++k; k < file.size(); ++k) {
                    if (file[k] != '"') {
                        field += file[k];
                    } else if (k + 1 < file.size() && file[k + 1] == '"') {
                        field += '"';
                        ++k;
                    } else {
                        ++k;
                        break;
                    }
                }
            }
            while (!at_end_of_record() && file[k] != ',') field += file[k++];
            fields.push_back(std::move(field));
            if (k < file.size() && file[k] == ',') {
                ++k;
                if (k == file.size()) fields.emplace_back();
                if (k < file.size()) continue;
            }
            break;
        }
        records.push_back(std::move(fields));
    }
    return records;
}

Verdict model(std::string_view file, std::vector<std::string>& seqs) {
    const auto records = model_records(file);
    if (records.empty()) return Verdict::NoSeqColumn;
    const auto& header = records.front();
    for (const auto& f : header)
        if (!valid_utf8(f)) return Verdict::ReaderError;
    std::size_t seq = 0;
    while (seq < header.size() && header[seq] != "seq") ++seq;
    if (seq == header.size()) return Verdict::NoSeqColumn;
    for (std::size_t r = 1; r < records.size(); ++r) {
        if (records[r].size() != header.size()) return Verdict::ReaderError;
        for (const auto& f : records[r])
            if (!valid_utf8(f)) return Verdict::ReaderError;
        seqs.push_back(records[r][seq]);
    }
    return Verdict::Features;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const auto whole = read_in_pieces(file, 8192, false);
    const auto pieces = read_in_pieces(file, 1 + size % 13, true);
    if (whole.failure != pieces.failure) finding("failures differ: '" + whole.failure + "' and '" + pieces.failure + "'");

    std::vector<std::string> seqs;
    const Verdict verdict = model(file, seqs);
    const Verdict got = whole.value                                   ? Verdict::Features
                        : whole.failure.starts_with("assertion failed") ? Verdict::NoSeqColumn
                                                                        : Verdict::ReaderError;
    if (got != verdict) finding("the reader and the model disagree; the reader says: " + whole.failure);
    if (!whole.value) return 0;

    const std::vector<Feature>& features = *whole.value;
    const std::vector<Feature>& other = *pieces.value;
    fuzz::expect(features.size() == seqs.size() && other.size() == seqs.size(), "number of features differs");
    for (std::size_t k = 0; k < seqs.size(); ++k) {
        fuzz::expect(features[k].name == std::to_string(k) && other[k].name == features[k].name, "feature name");
        fuzz::expect(features[k].feature_seq == seqs[k] && other[k].feature_seq == seqs[k], "feature sequence");
    }
    return 0;
}
