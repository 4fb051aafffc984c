#include "multi_thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "gene_feature.h"

namespace tessaly {

namespace {

constexpr std::string_view kUnwrapErr = "called `Result::unwrap()` on an `Err` value: ";

// The most workers one call may start. Far above any useful pool on the
// machines this module targets, and low enough that the threads, their
// copies of the sequence and the queue places are always a bounded cost.
constexpr std::uint64_t kMaxWorkerThreads = 4096;

// Memory a started worker costs besides its copy of the sequence: the pages of
// its stack that it touches, the thread's own records and its first buffers.
constexpr std::uint64_t kWorkerOverheadBytes = 256 * 1024;

[[noreturn]] void fail_thread_start(const std::string& description,
                                    std::source_location where = std::source_location::current()) {
    fail(std::string(kUnwrapErr) + description, where);
}

// The bounded first-in first-out queue of jobs, shared by the producer (the
// calling thread) and every worker. It also counts the workers still running,
// so that a producer facing a full queue notices when nobody is left to take.
class JobQueue {
public:
    explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

    // Puts `job` at the back, waiting while the queue is full. Returns false,
    // leaving the job unqueued, once no worker is running.
    bool put(Feature&& job) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return jobs_.size() < capacity_ || live_workers_ == 0; });
        if (live_workers_ == 0) return false;
        jobs_.push_back(std::move(job));
        lock.unlock();
        not_empty_.notify_one();
        return true;
    }

    // Takes the job at the front, waiting while the queue is empty and open.
    // Nothing once it is empty and closed.
    std::optional<Feature> take() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) return std::nullopt;
        Feature job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return job;
    }

    // No more jobs will come: workers end once the queue is empty.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
    }

    // Closes the queue and drops the jobs nobody has taken, so that every
    // worker ends after the job it holds.
    void abandon() noexcept {
        std::deque<Feature> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(jobs_);
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    void worker_started() {
        std::lock_guard lock(mutex_);
        ++live_workers_;
    }

    void worker_ended() noexcept {
        {
            std::lock_guard lock(mutex_);
            --live_workers_;
        }
        not_full_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<Feature> jobs_;
    const std::size_t capacity_;
    std::size_t live_workers_ = 0;
    bool closed_ = false;
};

// What a worker reports for one feature: the chosen orientation and the first
// of its best alignments (none when either sequence is empty).
struct FeatureAlignment {
    std::string name;
    std::uint64_t feature_len = 0;
    bool forward = true;
    std::int64_t max_score = INT64_MIN;
    std::optional<Alignment> first;
};

// One worker as the calling thread sees it. The worker writes `results` and
// `failure`; the calling thread reads them only after joining.
struct WorkerSlot {
    std::thread thread;
    std::vector<FeatureAlignment> results;
    std::exception_ptr failure;
};

// The longest feature of a call.
std::size_t longest_feature(const std::vector<Feature>& features) {
    std::size_t longest = 0;
    for (const Feature& f : features) longest = std::max(longest, f.feature_seq.size());
    return longest;
}

// Aligns one feature and its reverse complement against the worker's
// sequence: both orientations as score passes, then the walk of the better one.
FeatureAlignment align_job(const Letters& seq, Feature job, const ScoringParams& sc) {
    const std::string reverse = reverse_complement(job.feature_seq);

    const Letters fwd_letters = read_letters(job.feature_seq);
    check_letters(seq, fwd_letters);
    const ScorePass fwd = local_first_score(seq, fwd_letters, sc);
    const Letters rev_letters = read_letters(reverse);
    check_letters(seq, rev_letters);
    const ScorePass rev = local_first_score(seq, rev_letters, sc);

    // On a tie the unchanged feature wins.
    const bool forward = fwd.max_score >= rev.max_score;
    const ScorePass& chosen = forward ? fwd : rev;

    FeatureAlignment out;
    out.name = std::move(job.name);
    out.feature_len = job.feature_seq.size();
    out.forward = forward;
    out.max_score = chosen.max_score;
    if (!chosen.ends.empty()) out.first = local_first_alignment(seq, forward ? fwd_letters : rev_letters, sc, chosen);
    return out;
}

std::string worker_name(std::uint64_t index) { return "align_" + std::to_string(index); }

// The body of worker `index`: takes jobs until the queue is empty and closed.
// A failing job ends the worker; the failure waits in the slot for the join.
void feature_worker(std::uint64_t index, std::string seq, ScoringParams sc, JobQueue& queue, WorkerSlot& slot) {
    name_this_thread(worker_name(index));
    try {
        const Letters letters = read_letters(seq);
        while (std::optional<Feature> job = queue.take())
            slot.results.push_back(align_job(letters, std::move(*job), sc));
    } catch (...) {
        slot.failure = std::current_exception();
    }
    queue.worker_ended();
}

// The started workers, joined in start order. Leaving the scope early (a
// failed start, a failed worker met while gathering) abandons the queue and
// joins whoever is left, so no worker outlives the queue or its slot.
class WorkerPool {
public:
    WorkerPool(JobQueue& queue, std::size_t count) : queue_(queue) { slots_.reserve(count); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    ~WorkerPool() {
        queue_.abandon();
        for (auto& slot : slots_) {
            if (!slot->thread.joinable()) continue;
            try {
                slot->thread.join();
            } catch (...) {
                // A join that cannot happen leaves nothing to recover here.
            }
        }
    }

    void start(std::uint64_t index, const std::string& seq, const ScoringParams& sc) {
        auto slot = std::make_unique<WorkerSlot>();
        WorkerSlot& target = *slot;
        slots_.push_back(std::move(slot));
        queue_.worker_started();
        try {
            target.thread = std::thread(feature_worker, index, seq, sc, std::ref(queue_), std::ref(target));
        } catch (const std::system_error& e) {
            queue_.worker_ended();
            fail_thread_start("cannot start worker thread " + worker_name(index) + ": " +
                              e.code().message() + " (errno " + std::to_string(e.code().value()) + ")");
        } catch (const std::bad_alloc&) {
            queue_.worker_ended();
            fail_thread_start("cannot start worker thread " + worker_name(index) + ": out of memory");
        }
    }

    std::size_t size() const noexcept { return slots_.size(); }

    // Waits for worker `k` and hands over what it left.
    WorkerSlot& join(std::size_t k) {
        WorkerSlot& slot = *slots_[k];
        slot.thread.join();
        return slot;
    }

private:
    JobQueue& queue_;
    std::vector<std::unique_ptr<WorkerSlot>> slots_;
};

void check_pool_size(std::uint64_t thread, std::size_t seq_bytes) {
    if (thread > kMaxWorkerThreads) {
        fail_thread_start("cannot start " + std::to_string(thread) + " worker threads: at most " +
                          std::to_string(kMaxWorkerThreads) + " can be started by one call");
    }
    // Each worker holds its copy of the sequence and one byte per letter for
    // the fill.
    const std::uint64_t needed = sat_mul(thread, sat_add(sat_mul(2, seq_bytes), kWorkerOverheadBytes));
    const std::uint64_t usable = usable_memory_bytes();
    if (needed > usable) {
        fail_thread_start("cannot start " + std::to_string(thread) + " worker threads: they need " +
                          std::to_string(needed) + " bytes, but only " + std::to_string(usable) +
                          " bytes of memory are available");
    }
}

// Each busy worker holds what the passes of both orientations keep for the
// walk; in the worst case every busy worker meets the longest feature.
// Checked as a whole before any worker starts, since workers that each check
// their own allocation could still overrun the machine together.
void check_pass_memory(std::uint64_t thread, const std::vector<Feature>& features, std::size_t seq_bytes) {
    if (features.empty()) return;
    const std::uint64_t busy = std::min<std::uint64_t>(thread, features.size());
    const std::uint64_t per_worker = sat_mul(2, local_pass_memory(seq_bytes, longest_feature(features)));
    require_memory(sat_mul(busy, per_worker), "the traceback memory of " + std::to_string(busy) + " workers");
}

}  // namespace

std::vector<FeatureHit> align_features(std::string seq, std::vector<Feature> features,
                                       std::uint64_t thread, const ScoringParams& sc,
                                       float min_similarity) {
    if (thread == 0) {
        // Nobody would ever take a job from the queue.
        if (features.empty()) return {};
        fail("no worker threads were requested (thread = 0), so the " +
             std::to_string(features.size()) + " features cannot be aligned");
    }
    check_pool_size(thread, seq.size());
    check_pass_memory(thread, features, seq.size());

    JobQueue queue(static_cast<std::size_t>(3 * thread));
    WorkerPool pool(queue, static_cast<std::size_t>(thread));
    for (std::uint64_t k = 0; k < thread; ++k) pool.start(k, seq, sc);

    for (Feature& feature : features) {
        // With every worker gone nothing drains the queue; the failures are
        // reported while gathering.
        if (!queue.put(std::move(feature))) break;
    }
    features.clear();
    queue.close();

    std::vector<FeatureHit> hits;
    for (std::size_t k = 0; k < pool.size(); ++k) {
        WorkerSlot& slot = pool.join(k);
        if (slot.failure) {
            try {
                std::rethrow_exception(slot.failure);
            } catch (const InternalFailure&) {
                // The worker already reported its own message with its name.
                fail(std::string(kUnwrapErr) + "Any { .. }");
            }
        }
        for (FeatureAlignment& found : slot.results) {
            if (!found.first) fail("called `Option::unwrap()` on a `None` value");
            float matches = 0.0f;
            for (const AlignmentColumn& column : found.first->align_map)
                if (column.relation == U'|') matches += 1.0f;
            const float similarity = matches / static_cast<float>(found.feature_len);
            if (similarity > min_similarity) {
                hits.push_back(FeatureHit{std::move(found.name), found.feature_len, found.forward,
                                          found.max_score, std::move(found.first->align_map),
                                          std::move(found.first->cigar)});
            }
        }
        slot.results.clear();
        slot.results.shrink_to_fit();
    }
    return hits;
}

}  // namespace tessaly
