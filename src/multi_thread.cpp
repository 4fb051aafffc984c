#include "multi_thread.h"
#include "gene_feature.h"

namespace tessaly {
// placeholder
std::vector<FeatureHit> align_features(std::string, std::vector<Feature>, std::uint64_t, const ScoringParams&, float) { fail("not implemented yet"); }
}  // namespace tessaly
