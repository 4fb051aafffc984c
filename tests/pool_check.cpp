// Drives the worker pool and the detector with seeded random feature sets and
// thread counts from 1 to 64, and checks every outcome against a model built
// from the single-threaded best local aligner. Built with ThreadSanitizer it
// is the project's race check of the pool; it runs in the other builds too.
//
// Rounds of these kinds, each with a fresh random sequence and feature set:
// - good: every feature aligns; the hits must be the model's (in file order
//   with one worker, as a set with more), through align_features and through
//   gene_feature_detector reading the same features from a file;
// - failing: a few features, or the sequence, hold a letter that fails their
//   jobs; the call must fail with the message of a failed worker;
// - early: the first jobs fail and many follow, so that every worker may be
//   gone while the producer still has jobs to queue;
// - empty: features or the sequence are empty, or no worker is requested.
//
// Failed jobs write their reports to standard error; the program's own lines
// go to standard output, ending with "N passed, M failed". It exits non-zero
// on any difference. `tessaly_pool_check [rounds [seed]]`.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gene_feature.h"
#include "gotoh_local.h"
#include "multi_thread.h"

using namespace tessaly;

namespace {

const std::string kWorkerFailed = "called `Result::unwrap()` on an `Err` value: Any { .. }";
const std::string kNoAlignment = "called `Option::unwrap()` on a `None` value";

struct Round {
    std::string kind;
    std::string seq;
    std::vector<Feature> features;
    std::uint64_t thread = 1;
    ScoringParams sc{1, -1, -2, -1};
    float min_similarity = 0.5f;
};

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_); }
    bool one_in(std::uint64_t n) { return below(n) == 0; }

    std::string letters(std::size_t len) {
        static constexpr std::string_view kLetters = "ACGTACGTACGTacgtNRYSWKMBDHV-.X";
        std::string s;
        for (std::size_t k = 0; k < len; ++k) s += kLetters[below(kLetters.size())];
        return s;
    }

    // A thread count from 1 to 64, the small ones more often.
    std::uint64_t threads() {
        static constexpr std::uint64_t kCommon[] = {1, 2, 3, 4, 8, 16, 64};
        return one_in(2) ? kCommon[below(std::size(kCommon))] : 1 + below(64);
    }

private:
    std::mt19937_64 engine_;
};

// The features of `count` stretches of `seq` (so that most are found), some
// changed a little, some reverse-complemented, some unrelated.
std::vector<Feature> random_features(Random& rng, const std::string& seq, std::size_t count) {
    std::vector<Feature> features;
    for (std::size_t k = 0; k < count; ++k) {
        std::string text;
        const std::size_t len = 1 + rng.below(30);
        if (seq.size() > len && !rng.one_in(4)) {
            text = seq.substr(rng.below(seq.size() - len), len);
            if (rng.one_in(3)) text[rng.below(len)] = 'A';
            if (rng.one_in(3)) text = reverse_complement(text);
        } else {
            text = rng.letters(len);
        }
        features.push_back({std::to_string(k), std::move(text)});
    }
    return features;
}

// What align_features must return, hit for hit, in file order.
std::vector<FeatureHit> model_hits(const Round& r) {
    std::vector<FeatureHit> hits;
    for (const Feature& f : r.features) {
        const AlignResult forward = align_best(Flavour::Local, r.seq, f.feature_seq, r.sc);
        const AlignResult reverse = align_best(Flavour::Local, r.seq, reverse_complement(f.feature_seq), r.sc);
        const bool use_forward = forward.max_score >= reverse.max_score;
        const AlignResult& chosen = use_forward ? forward : reverse;
        const Alignment& first = chosen.alignments.at(0);
        float matches = 0.0f;
        for (const AlignmentColumn& c : first.align_map)
            if (c.relation == U'|') matches += 1.0f;
        if (matches / static_cast<float>(f.feature_seq.size()) > r.min_similarity)
            hits.push_back({f.name, f.feature_seq.size(), use_forward, chosen.max_score, first.align_map, first.cigar});
    }
    return hits;
}

bool same_hit(const FeatureHit& a, const FeatureHit& b) {
    if (std::tie(a.name, a.feature_len, a.forward, a.max_score, a.cigar) !=
        std::tie(b.name, b.feature_len, b.forward, b.max_score, b.cigar))
        return false;
    return std::equal(a.align_map.begin(), a.align_map.end(), b.align_map.begin(), b.align_map.end(),
                      [](const AlignmentColumn& x, const AlignmentColumn& y) {
                          return std::tie(x.row, x.col, x.seq1_char, x.seq2_char, x.relation, x.direction) ==
                                 std::tie(y.row, y.col, y.seq1_char, y.seq2_char, y.relation, y.direction);
                      });
}

// Hits in any order compare by name, which is unique within a round.
bool same_hits(std::vector<FeatureHit> got, std::vector<FeatureHit> want, bool in_order) {
    if (!in_order) {
        auto by_name = [](const FeatureHit& a, const FeatureHit& b) { return std::stoul(a.name) < std::stoul(b.name); };
        std::sort(got.begin(), got.end(), by_name);
        std::sort(want.begin(), want.end(), by_name);
    }
    return std::equal(got.begin(), got.end(), want.begin(), want.end(), same_hit);
}

struct Outcome {
    std::optional<std::vector<FeatureHit>> hits;
    std::string failure;
};

template <typename Call>
Outcome outcome_of(Call call) {
    try {
        return {call(), {}};
    } catch (const InternalFailure& failure) {
        return {std::nullopt, failure.message()};
    }
}

// The features as a file for the detector, with an extra column before "seq".
std::string write_feature_file(const std::vector<Feature>& features, const std::string& dir, std::size_t round) {
    const std::string path = dir + "/features-" + std::to_string(round) + ".csv";
    std::ofstream out(path, std::ios::binary);
    out << "id,seq\r\n";
    for (const Feature& f : features) out << "f" << f.name << ',' << f.feature_seq << '\n';
    return path;
}

class Checker {
public:
    void check(bool holds, const Round& r, const std::string& what) {
        if (holds) {
            ++passed_;
            return;
        }
        ++failed_;
        std::printf("FAILED: %s round (thread=%llu, %zu features, seq of %zu letters): %s\n", r.kind.c_str(),
                    static_cast<unsigned long long>(r.thread), r.features.size(), r.seq.size(), what.c_str());
    }
    int finish() const {
        std::printf("%d passed, %d failed\n", passed_, failed_);
        return failed_ == 0 ? 0 : 1;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
};

void expect_failure(Checker& check, const Round& r, const Outcome& got, const std::vector<std::string>& allowed) {
    const bool known = std::find(allowed.begin(), allowed.end(), got.failure) != allowed.end();
    check.check(!got.hits && known, r, got.hits ? "the call succeeded" : "unexpected failure: " + got.failure);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 160;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20240609;
    // The feature files go to a folder of their own in the system's
    // temporary folder ($TMPDIR, or /tmp).
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessaly-pool-check.XXXXXX";
    const char* dir = mkdtemp(dir_template.data());
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }

    Random rng(seed);
    Checker check;
    for (std::size_t k = 0; k < rounds; ++k) {
        Round r;
        r.thread = rng.threads();
        r.seq = rng.letters(1 + rng.below(200));
        r.sc = {1 + static_cast<std::int64_t>(rng.below(3)), -1 - static_cast<std::int64_t>(rng.below(3)),
                -static_cast<std::int64_t>(rng.below(4)), -1 - static_cast<std::int64_t>(rng.below(2))};
        r.min_similarity = static_cast<float>(rng.below(12)) / 10.0f - 0.1f;
        switch (k % 4) {
            case 0:
            case 1: {
                r.kind = "good";
                r.features = random_features(rng, r.seq, rng.below(40));
                const std::vector<FeatureHit> want = model_hits(r);
                const std::string path = write_feature_file(r.features, dir, k);
                const Outcome pool = outcome_of([&] { return align_features(r.seq, r.features, r.thread, r.sc, r.min_similarity); });
                const Outcome detector =
                    outcome_of([&] { return gene_feature_detector(r.seq, path, r.thread, r.sc, r.min_similarity); });
                std::remove(path.c_str());
                check.check(pool.hits && same_hits(*pool.hits, want, r.thread == 1), r,
                            pool.hits ? "align_features: hits differ from the model" : "align_features failed: " + pool.failure);
                check.check(detector.hits && same_hits(*detector.hits, want, r.thread == 1), r,
                            detector.hits ? "detector: hits differ from the model" : "detector failed: " + detector.failure);
                break;
            }
            case 2: {
                r.kind = rng.one_in(2) ? "failing" : "early";
                r.features = random_features(rng, r.seq, r.kind == "early" ? 100 + rng.below(300) : 1 + rng.below(40));
                const std::size_t bad = r.kind == "early" ? std::min<std::size_t>(r.features.size(), r.thread + rng.below(4))
                                                          : 1 + rng.below(3);
                for (std::size_t b = 0; b < bad; ++b) {
                    Feature& f = r.kind == "early" ? r.features[b] : r.features[rng.below(r.features.size())];
                    // The reverse complement rejects U, and E too.
                    f.feature_seq[rng.below(f.feature_seq.size())] = rng.one_in(2) ? 'U' : 'E';
                }
                // A letter of the sequence that only the aligner's letter test rejects.
                if (rng.one_in(3)) r.seq[rng.below(r.seq.size())] = 'E';
                const Outcome got = outcome_of([&] { return align_features(r.seq, r.features, r.thread, r.sc, r.min_similarity); });
                expect_failure(check, r, got, {kWorkerFailed});
                break;
            }
            default: {
                r.kind = "empty";
                r.features = random_features(rng, r.seq, 1 + rng.below(20));
                const std::uint64_t variant = rng.below(3);
                if (variant == 0) r.seq.clear();
                if (variant == 1) r.features[rng.below(r.features.size())].feature_seq.clear();
                if (variant == 2) r.thread = 0;
                const Outcome got = outcome_of([&] { return align_features(r.seq, r.features, r.thread, r.sc, r.min_similarity); });
                if (variant == 2)
                    check.check(!got.hits, r, "no worker was requested, yet the call succeeded");
                else
                    expect_failure(check, r, got, {kNoAlignment});
                const Outcome none = outcome_of([&] { return align_features(r.seq, {}, r.thread, r.sc, r.min_similarity); });
                check.check(none.hits && none.hits->empty(), r, "no features must give no hits");
            }
        }
    }
    rmdir(dir);
    return check.finish();
}
