// A partition for 8-bit grids that keeps nothing and records which label width is asked of
// it, so that grids of 2^31 pixels and more can be made and their label width observed
// without the gigabytes their state would take.  Included before the engine, it takes the
// place of Partition<std::uint8_t> wherever the engine names it.
#pragma once

#include <cstdint>

#include "../../engine/partition.hpp"

namespace qor_srm {

// The size in bytes of the labels last asked for: by the sweep when it takes them as its
// links, or by whoever writes them out.
inline int asked_label_bytes = 0;

// Ends a segment() where the sweep takes the labels, before it would touch any pixel.
struct LabelsTaken {};

template <>
class Partition<std::uint8_t> {
public:
    explicit Partition(std::int64_t pixels, std::int64_t = 1) : pixels_(pixels) {}

    std::int64_t regions() const { return pixels_; }

    template <typename Label>
    WorkingArray<Label> take_labels() {
        asked_label_bytes = sizeof(Label);
        throw LabelsTaken{};
    }

    template <typename Label>
    void finish(WorkingArray<Label>&, WorkingArray<double>&, const std::uint8_t* = nullptr) {}

    void keep_failed(const std::uint8_t*) noexcept {}

    void write_means(std::uint8_t*, const std::uint8_t*) const {}

    const WorkingArray<double>& region_means() const { return means_; }

    template <typename Label>
    WorkingArray<Label> release_labels() {
        asked_label_bytes = sizeof(Label);
        return {};
    }

    template <typename Label>
    void write_labels(Label*) const {
        asked_label_bytes = sizeof(Label);
    }

private:
    std::int64_t pixels_;
    WorkingArray<double> means_;
};

}  // namespace qor_srm
