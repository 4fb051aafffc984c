// Fuzz target: the letter validation of the aligners. Two sequences of any
// code points (what a Python str can hand over as UTF-8); the validation must
// fail exactly when both are non-empty and one holds a letter outside the
// IUPAC table, naming the letter that the row-by-row fill meets first: the
// first letter of seq1, then every letter of seq2, then the rest of seq1.
// Sequences that pass must give back every letter as the code point written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_common.h"
#include "gotoh_local_letters.h"

namespace {

using namespace tessaly;
using tessaly::fuzz::finding;

// The IUPAC nucleotide codes, U and the gap-like letters, in both cases.
constexpr std::u32string_view kValid = U"ACGTURYSWKMBDHVN-.Xacgturyswkmbdhvnx";

bool valid(char32_t c) { return kValid.find(c) != std::u32string_view::npos; }

std::u32string random_letters(FuzzedDataProvider& in) {
    const std::size_t len = in.ConsumeIntegralInRange<std::size_t>(0, 32);
    std::u32string s;
    for (std::size_t k = 0; k < len && in.remaining_bytes() > 0; ++k) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: s += static_cast<char32_t>(in.ConsumeIntegralInRange<int>(0, 127)); break;
            case 1: s += static_cast<char32_t>(in.ConsumeIntegralInRange<int>(0, 0xFFFF)); break;
            case 2: s += static_cast<char32_t>(in.ConsumeIntegralInRange<int>(0, 0x10FFFF)); break;
            default: s += kValid[in.ConsumeIntegralInRange<std::size_t>(0, kValid.size() - 1)];
        }
        // A str holds no surrogate that UTF-8 can carry.
        if (s.back() >= 0xD800 && s.back() <= 0xDFFF) s.back() = U'N';
    }
    return s;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s) append_utf8(out, c);
    return out;
}

std::optional<char32_t> first_met_invalid(const std::u32string& seq1, const std::u32string& seq2) {
    if (seq1.empty() || seq2.empty()) return std::nullopt;
    if (!valid(seq1.front())) return seq1.front();
    for (const char32_t c : seq2)
        if (!valid(c)) return c;
    for (const char32_t c : seq1)
        if (!valid(c)) return c;
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::u32string seq1 = random_letters(in);
    const std::u32string seq2 = random_letters(in);
    const std::string text1 = utf8(seq1), text2 = utf8(seq2);  // the letters read them in place
    const auto got = fuzz::outcome_of([&] { return prepare_sequences(text1, text2); });
    const std::optional<char32_t> bad = first_met_invalid(seq1, seq2);
    if (!bad) {
        if (!got.value) finding("valid letters rejected: " + got.failure);
        // Every letter a result can show is the code point written, compared
        // or not (with an empty partner, none is).
        for (const auto& [letters, seq] : {std::pair{&got.value->seq1, &seq1}, std::pair{&got.value->seq2, &seq2}}) {
            if (letters->size != seq->size()) finding("a sequence read with another length");
            for (std::size_t pos = 1; pos <= seq->size(); ++pos)
                if (letters->letter(pos) != (*seq)[pos - 1]) finding("letter " + std::to_string(pos) + " read wrong");
        }
        return 0;
    }
    if (got.value) finding("letter U+" + std::to_string(static_cast<std::uint32_t>(*bad)) + " accepted");
    if (got.failure != invalid_letter_message(*bad))
        finding("rejected with '" + got.failure + "', not '" + invalid_letter_message(*bad) + "'");
    return 0;
}
