// The job queue and the worker pool of the gene feature detector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gotoh_local.h"

namespace tessaly {

struct Feature;

// One feature that passed the similarity test, with its first best alignment.
struct FeatureHit {
    std::string name;
    std::uint64_t feature_len = 0;
    bool forward = true;
    std::int64_t max_score = 0;
    std::vector<AlignmentColumn> align_map;
    std::string cigar;
};

// Aligns every feature and its reverse complement against `seq` on `thread`
// named workers and keeps the features whose similarity exceeds `min_similarity`.
//
// A call never waits forever and never leaves a worker behind:
// - `thread` = 0 with features fails at once (nobody would take a job); with
//   no features the result is empty.
// - More than 4096 workers, or workers whose copies of `seq` would not fit in
//   memory, fail as a thread that cannot be started does, before any starts.
//   What the busy workers keep for their walks at worst is checked up front
//   too (MemoryShortfall).
// - Once every worker has failed, the producer stops queueing and the failure
//   is reported while gathering.
// - On any failure the jobs not yet taken are dropped and the remaining
//   workers are joined once they finish the job in hand.
std::vector<FeatureHit> align_features(std::string seq, std::vector<Feature> features,
                                       std::uint64_t thread, const ScoringParams& sc,
                                       float min_similarity);

}  // namespace tessaly
