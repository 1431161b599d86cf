// The statistical test that decides whether two regions merge.
//
// Every merge decision depends on these operations bit for bit: which steps are single and
// which double precision, their order, and logf/log from the C maths library.  The build
// forbids contraction into fused multiply-adds for the same reason.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qor_srm {

// The number of values a pixel can take: 2^bits for a pixel type, or fewer for data known to
// use part of their type's range (at most 2^32).
struct Levels {
    std::uint64_t count;
};

class MergeTest {
public:
    // levels: number of values of the pixel type (2^bits); pixels: N.  max_bound_size, when
    // greater than 0, is the size beyond which a region's bound stops shrinking: a larger
    // region's term is that of a region of max_bound_size pixels.
    MergeTest(double Q, int bits, std::int64_t pixels, std::int64_t max_bound_size = 0)
        : MergeTest(Q, Levels{std::uint64_t{1} << bits}, pixels, max_bound_size) {}

    // counted, when greater than 0, caps the levels the count term of a region counts:
    // min(counted, n) in place of min(levels, n), while the range stays `values`.  Data of
    // 4096 levels counted as 256 then merge as their 8-bit version does, every value kept.
    MergeTest(double Q, Levels values, std::int64_t pixels, std::int64_t max_bound_size = 0,
              Levels counted = Levels{0})
        : levels(values.count),
          counted_levels(counted.count > 0 ? counted.count : values.count),
          // levels^2 as the product of two doubles: exact for every power of two up to 2^32
          // (the square of 2^bits), rounded once for other counts; never an integer product
          // that could wrap.
          scale(static_cast<double>(levels) * static_cast<double>(levels) / (Q + Q)),
          log_delta(delta_of(pixels)),
          factor(scale * static_cast<double>(0.1f)),
          cap(max_bound_size > 0 ? max_bound_size : std::numeric_limits<std::int64_t>::max()) {}

    const std::uint64_t levels;
    const std::uint64_t counted_levels;
    const double scale;
    const float log_delta;

    // The per-region term of the bound, for a region of `size` pixels (size >= 1).  Beyond
    // the cap every factor is the capped size's, so the term is constant there.
    double term(std::int64_t size) const {
        const std::int64_t n = std::min(size, cap);
        const float x = static_cast<float>(n) + 1.0f;
        const float l = logf(x);
        const float c = static_cast<float>(std::min<std::uint64_t>(counted_levels, static_cast<std::uint64_t>(n)));
        const float y = l * c;
        return (static_cast<double>(y) + static_cast<double>(log_delta)) / static_cast<double>(n);
    }

    // Merge when the squared difference of the means is strictly below the bound; a NaN
    // bound (from a NaN Q) never merges.
    bool passes(double mean_a, double mean_b, double term_a, double term_b) const {
        const double dm = mean_a - mean_b;
        return dm * dm < (term_b + term_a) * factor;
    }

    // Whether two regions of the same mean always merge, in a grid of `pixels` pixels: the
    // squared difference is 0, so they do exactly when no bound can be 0 (or NaN).  Every
    // term is at least log_delta / pixels, so the smallest bound is at least this one; a
    // capped term is that of a region no larger, so it is at least as large.
    bool equal_means_merge(std::int64_t pixels) const {
        const double least_term = static_cast<double>(log_delta) / static_cast<double>(pixels);
        return (least_term + least_term) * factor > 0.0;
    }

private:
    const double factor;  // scale times the float nearest 0.1, applied before anything else
    const std::int64_t cap;  // the largest size a term is computed for

    static float delta_of(std::int64_t pixels) {
        // In double, where 6N cannot overflow; it is exact below 2^50 pixels, far beyond memory.
        const double l = std::log(6.0 * static_cast<double>(pixels));
        return static_cast<float>(l + l);
    }
};

// term(n) for the sizes most regions have, so that most tests cost two loads instead of
// two logarithms.  Regions grow by merging, so the table is filled as far as the largest
// region met so far: an image pays only for the sizes its regions reach.  Sizes beyond the
// table belong to the few large regions, which are tested again and again at one size
// between merges: a small cache keyed by the size keeps their recent terms.  The table
// stops at 2^14 sizes (128 KiB), small enough for the heap to hand the same pages back at
// every call instead of mapping fresh ones, whose page faults cost more than the cache.
class TermTable {
public:
    TermTable(const MergeTest& test, std::int64_t pixels)
        : test_(test), limit_(std::clamp<std::int64_t>(pixels / 8, 4096, std::int64_t{1} << 14)), terms_(1, 0.0) {}

    double operator()(std::int64_t n) {
        if (n < filled_) [[likely]] return terms_[static_cast<std::size_t>(n)];
        return beyond(n);
    }

private:
    struct Recent {
        std::int64_t size = 0;  // no region has size 0
        double term = 0.0;
    };

    [[gnu::noinline]] double beyond(std::int64_t n) {
        if (n > limit_) {
            Recent& slot = recent_[static_cast<std::size_t>(n) % recent_.size()];
            if (slot.size != n) slot = {n, test_.term(n)};
            return slot.term;
        }
        for (std::int64_t m = filled_; m <= n; ++m) terms_.push_back(test_.term(m));
        filled_ = static_cast<std::int64_t>(terms_.size());
        return terms_[static_cast<std::size_t>(n)];
    }

    const MergeTest& test_;
    const std::int64_t limit_;
    std::vector<double> terms_;
    std::int64_t filled_ = 1;
    std::array<Recent, 256> recent_{};
};

}  // namespace qor_srm
