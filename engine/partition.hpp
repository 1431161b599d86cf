// What an instance keeps between calls: which region every pixel belongs to, and each
// region's mean (one per channel).  The sweep in srm.hpp rebuilds it at every segment().
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#include "working_memory.hpp"

namespace qor_srm {

// Labels are 32-bit while every pixel index fits them, else 64-bit.
inline bool wide_labels(std::int64_t pixels) { return pixels > std::numeric_limits<std::int32_t>::max(); }

template <typename T>
class Partition {
public:
    enum class State { unsegmented, segmented, failed };

    // Reserves the labels of all pixels at once, so that a grid too large for its state is
    // refused when it is made rather than at its first segment().
    explicit Partition(std::int64_t pixels, std::int64_t channels = 1)
        : pixels_(pixels), channels_(channels), wide_(wide_labels(pixels)) {
        if (wide_) {
            reserve(labels64_);
        } else {
            reserve(labels32_);
        }
    }

    std::int64_t regions() const {
        if (state_ == State::segmented) return static_cast<std::int64_t>(means_.size()) / channels_;
        return state_ == State::failed ? pixels_ : 0;
    }

    // The labels array, handed to the sweep to serve as its union-find links; the partition
    // counts as failed until finish() gives the labels back.  The sweep may index pixels
    // more widely than the labels need, and then hands back labels of its own width.
    template <typename Label>
    WorkingArray<Label> take_labels() {
        state_ = State::failed;
        WorkingArray<double>().swap(means_);
        WorkingArray<T>().swap(failed_values_);
        WorkingArray<Label> out;
        out.swap(labels<Label>());
        WorkingArray<std::int32_t>().swap(labels32_);
        WorkingArray<std::int64_t>().swap(labels64_);
        return out;
    }

    // Turns the sweep's links into labels and its per-pixel means into one mean per region.
    // link[i] < 0 marks a root (a region's smallest pixel) and otherwise points to a smaller
    // pixel of the region, so an ascending pass meets every root before the pixels below
    // it, and numbers the regions by their first pixel.  Given `inside` (a byte a pixel), the
    // pixels whose byte is 0, each a region of its own that no other pixel points to, get
    // label 0 and no region.
    template <typename Label>
    void finish(WorkingArray<Label>& link, WorkingArray<double>& mean, const std::uint8_t* inside = nullptr) {
        const auto c = static_cast<std::size_t>(channels_);
        Label count = 0;
        for (std::size_t i = 0; i < link.size(); ++i) {
            const Label up = link[i];
            if (inside != nullptr && !inside[i]) {
                link[i] = 0;
            } else if (up < 0) {
                // count <= i: the means moved down have been read already.
                std::copy_n(mean.begin() + i * c, c, mean.begin() + static_cast<std::size_t>(count) * c);
                link[i] = ++count;
            } else {
                link[i] = link[static_cast<std::size_t>(up)];
            }
        }
        WorkingArray<double> means(mean.begin(), mean.begin() + static_cast<std::size_t>(count) * c);
        WorkingArray<double>().swap(mean);
        means_.swap(means);
        labels<Label>().swap(link);
        wide_ = std::is_same_v<Label, std::int64_t>;
        state_ = State::segmented;
    }

    // The labels of a finished segmentation, handed over whole rather than copied (of the
    // width wide_labels() gives); the partition is left as before its first segment().
    template <typename Label>
    WorkingArray<Label> release_labels() {
        WorkingArray<Label> out;
        if (state_ != State::segmented || wide_ != std::is_same_v<Label, std::int64_t>) return out;
        out.swap(labels<Label>());
        WorkingArray<double>().swap(means_);
        state_ = State::unsegmented;
        return out;
    }

    // After a segment() that did not finish, every pixel is its own region; its value is
    // kept as the pixels were then, or, without memory for that, read from `pixels` later.
    void keep_failed(const T* pixels) noexcept {
        state_ = State::failed;
        WorkingArray<double>().swap(means_);
        try {
            failed_values_.assign(pixels, pixels + pixels_ * channels_);
        } catch (const std::bad_alloc&) {
            WorkingArray<T>().swap(failed_values_);
        }
    }

    // Every pixel's region mean as a pixel value, truncated toward zero (N pixels of its
    // channels side by side, C order); 0 for a pixel of label 0, outside every region.
    void write_means(T* out, const T* pixels) const {
        const std::int64_t values = pixels_ * channels_;
        switch (state_) {
            case State::unsegmented:
                std::fill(out, out + values, T{0});
                return;
            case State::failed: {
                const T* const kept = failed_values_.empty() ? pixels : failed_values_.data();
                std::copy(kept, kept + values, out);
                return;
            }
            case State::segmented:
                with_labels([&](const auto& labels) {
                    const auto c = static_cast<std::size_t>(channels_);
                    for (std::size_t i = 0; i < labels.size(); ++i) {
                        if (labels[i] == 0) {
                            std::fill_n(out + i * c, c, T{0});
                            continue;
                        }
                        const double* const mean = &means_[static_cast<std::size_t>(labels[i] - 1) * c];
                        for (std::size_t k = 0; k < c; ++k) out[i * c + k] = to_pixel(mean[k]);
                    }
                });
                return;
        }
    }

    // The mean of each region, channels side by side (regions() times channels values):
    // the engine's own doubles, before any truncation.
    const WorkingArray<double>& region_means() const { return means_; }

    // Every pixel's label: 0 before any segment(), 1..N after a failed one.
    template <typename Label>
    void write_labels(Label* out) const {
        switch (state_) {
            case State::unsegmented:
                std::fill(out, out + pixels_, Label{0});
                return;
            case State::failed:
                for (std::int64_t i = 0; i < pixels_; ++i) out[i] = static_cast<Label>(i + 1);
                return;
            case State::segmented:
                with_labels([&](const auto& labels) { std::copy(labels.begin(), labels.end(), out); });
                return;
        }
    }

private:
    const std::int64_t pixels_;
    const std::int64_t channels_;
    bool wide_;  // which of the two labels arrays is in use
    State state_ = State::unsegmented;
    WorkingArray<std::int32_t> labels32_;
    WorkingArray<std::int64_t> labels64_;
    WorkingArray<double> means_;           // means_[(label - 1) * channels + channel]
    WorkingArray<T> failed_values_;

    template <typename Label>
    WorkingArray<Label>& labels() {
        static_assert(std::is_same_v<Label, std::int32_t> || std::is_same_v<Label, std::int64_t>);
        if constexpr (std::is_same_v<Label, std::int32_t>) {
            return labels32_;
        } else {
            return labels64_;
        }
    }

    template <typename Visit>
    void with_labels(Visit&& visit) const {
        if (wide_) {
            visit(labels64_);
        } else {
            visit(labels32_);
        }
    }

    template <typename Label>
    void reserve(WorkingArray<Label>& labels) {
        // Beyond max_size a vector throws length_error; to Python this is simply too large.
        if (static_cast<std::uint64_t>(pixels_) > labels.max_size()) throw std::bad_alloc();
        labels.assign(static_cast<std::size_t>(pixels_), Label{0});
    }

    // A region mean as a pixel value: truncated toward zero through an integer wide enough
    // that 32-bit means from 2^31 upward survive.
    static T to_pixel(double m) {
        if constexpr (sizeof(T) < 4) {
            return static_cast<T>(static_cast<std::int32_t>(m));
        } else {
            return static_cast<T>(static_cast<std::int64_t>(m));
        }
    }
};

}  // namespace qor_srm
