// The Gotoh affine-gap aligners: the local flavour, the engine template that
// serves all three flavours, and their entry points.
//
// A flavour is a small policy (its fill traits, where its walks stop, and
// whether the enumeration fails at a cell without candidates). A best
// alignment is a score pass (gotoh_local_pass.h) and the walks back from its
// end cells (gotoh_local_walks.h); all optimal alignments are enumerated
// over the whole traceback table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gotoh_local_fill.h"
#include "gotoh_local_kernels.h"
#include "gotoh_local_letters.h"
#include "gotoh_local_pass.h"
#include "gotoh_local_walks.h"
#include "utils.h"

namespace tessaly {

enum class Flavour : std::uint8_t { Local, LocalGlobal, SemiGlobal };

// What the fill of each flavour is told about it.
FillTraits fill_traits(Flavour flavour) noexcept;

AlignResult align_best(Flavour flavour, std::string_view seq1, std::string_view seq2,
                       const ScoringParams& sc);
AlignResult align_all(Flavour flavour, std::string_view seq1, std::string_view seq2,
                      const ScoringParams& sc);
// The reference the fast paths are checked against (tests only): the plain
// scalar 64-bit fill with its whole traceback table, then the same walks.
AlignResult align_best_reference(Flavour flavour, std::string_view seq1, std::string_view seq2,
                                 const ScoringParams& sc);

AlignResult local_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);
AlignResult local_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);

// A best alignment of `flavour` with the given kernel and pass shape (the
// kernel test program and the fuzz target).
AlignResult align_best_with(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc,
                            Kernel kernel, const PassShape& shape, WalkStats* stats = nullptr);

// For the feature workers: the best local score of `seq1` against `seq2`
// (letters already checked), remembering the first end cell only.
ScorePass local_first_score(const Letters& seq1, const Letters& seq2, const ScoringParams& sc);
// The best walk from the first end cell of a pass (which must have one).
Alignment local_first_alignment(const Letters& seq1, const Letters& seq2, const ScoringParams& sc,
                                const ScorePass& pass);
// The workers' alignment of `seq2` against `seq1` (one orientation) with the
// given kernel and pass shape: the best local score and the walk from the
// first end cell, if any.
struct FirstAlignment {
    std::int64_t max_score = INT64_MIN;
    std::optional<Alignment> first;
};
FirstAlignment local_first_with(std::string_view seq1, std::string_view seq2, const ScoringParams& sc, Kernel kernel,
                                const PassShape& shape, WalkStats* stats = nullptr);

// Bytes a worker may need at most for one pass of `n` x `m` cells besides
// the sequences: its table or checkpoints and its walk's rows.
std::uint64_t local_pass_memory(std::size_t n, std::size_t m);

}  // namespace tessaly
