// Fill kernels. Until the vector kernels are in, the scalar fill serves.
#include "gotoh_local.h"

namespace tessaly {

FillSummary fill_table(const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2,
                       std::size_t m, const ScoringParams& sc, const FillTraits& traits,
                       std::uint8_t* trace) {
    return fill_scalar(codes1, n, codes2, m, sc, traits, trace);
}

}  // namespace tessaly
