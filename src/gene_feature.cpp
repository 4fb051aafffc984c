#include "gene_feature.h"

namespace tessaly {
// placeholder
std::vector<Feature> read_features(const std::string&) { fail("not implemented yet"); }
std::vector<FeatureHit> gene_feature_detector(std::string, std::string, std::uint64_t, const ScoringParams&, float) { fail("not implemented yet"); }
}  // namespace tessaly
