#include "gotoh_local_letters.h"

#include <algorithm>
#include <array>
#include <string>

#include "char_compare.h"

namespace tessaly {

namespace {

// The fill set of every byte: 0 for a byte that is no IUPAC letter on its
// own (an invalid ASCII letter, or any byte of a character outside ASCII).
constexpr std::array<std::uint8_t, 256> kByteSets = [] {
    std::array<std::uint8_t, 256> sets{};
    for (char32_t c = 0; c < 128; ++c)
        if (const std::uint8_t set = iupac_code(c); set != kNoIupacSet) sets[c] = fill_set(set);
    return sets;
}();

// The letters of a text with an invalid letter or a character outside
// ASCII, one code point at a time.
void read_letters_slowly(Letters& out) {
    const std::string_view text = out.text;
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Text with other characters holds an invalid letter anyway, but its
    // letters still show in a result when the other sequence is empty.
    if (!ascii) out.wide = decode_utf8(text);
    out.size = ascii ? text.size() : out.wide.size();
    out.first_invalid = out.size;
    out.sets.assign(out.size + kSetPad, 0);
    for (std::size_t k = 0; k < out.size; ++k) {
        const char32_t c = out.letter(k + 1);
        const std::uint8_t set = iupac_code(c);
        if (set == kNoIupacSet) {
            if (out.first_invalid == out.size) {
                out.first_invalid = k;
                out.invalid_letter = c;
            }
            continue;
        }
        out.sets[k] = fill_set(set);
    }
}

}  // namespace

Letters read_letters(std::string_view text) {
    Letters out;
    out.text = text;
    // Most texts are valid ASCII letters: one pass through the byte table
    // reads them, and anything else is read again letter by letter.
    out.sets.resize(text.size() + kSetPad);
    // set - 1 wraps above 255 for a letter without a set (0) only, so the
    // bits above the low byte of them all tell whether any is missing.
    std::uint8_t* sets = out.sets.data();
    const char* const letters = text.data();
    unsigned missing = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const std::uint8_t set = kByteSets[static_cast<unsigned char>(letters[k])];
        sets[k] = set;
        missing |= set - 1u;
    }
    if (missing > 0xFF) {
        read_letters_slowly(out);
        return out;
    }
    out.size = text.size();
    out.first_invalid = out.size;
    return out;
}

void check_letters(const Letters& seq1, const Letters& seq2) {
    if (seq1.size == 0 || seq2.size == 0) return;  // nothing is ever compared
    if (seq1.first_invalid == 0) fail(invalid_letter_message(seq1.invalid_letter));
    if (!seq2.valid()) fail(invalid_letter_message(seq2.invalid_letter));
    if (!seq1.valid()) fail(invalid_letter_message(seq1.invalid_letter));
}

SequencePair prepare_sequences(std::string_view seq1, std::string_view seq2) {
    SequencePair p{read_letters(seq1), read_letters(seq2)};
    check_letters(p.seq1, p.seq2);
    return p;
}

}  // namespace tessaly
