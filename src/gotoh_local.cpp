#include "gotoh_local.h"

namespace tessaly {
// placeholder: the engine is being written
AlignResult align_best(Flavour, std::string_view, std::string_view, const ScoringParams&) { fail("not implemented yet"); }
AlignResult align_all(Flavour, std::string_view, std::string_view, const ScoringParams&) { fail("not implemented yet"); }
AlignResult local_align_best(std::string_view a, std::string_view b, const ScoringParams& sc) { return align_best(Flavour::Local, a, b, sc); }
AlignResult local_align_all(std::string_view a, std::string_view b, const ScoringParams& sc) { return align_all(Flavour::Local, a, b, sc); }
SequencePair prepare_sequences(std::string_view, std::string_view) { fail("not implemented yet"); }
LocalScore local_best_score(const SequencePair&, const ScoringParams&, std::vector<std::uint8_t>&) { fail("not implemented yet"); }
Alignment local_first_alignment(const SequencePair&, const ScoringParams&, const std::vector<std::uint8_t>&, Cell) { fail("not implemented yet"); }
}  // namespace tessaly
