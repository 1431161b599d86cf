// A way for the caller to abandon a long segmentation.
#pragma once

#include <cstdint>
#include <functional>

namespace qor_srm {

// Called now and then while segment() runs, about every poll_interval pixels or pairs: it
// may throw, and the segmentation then ends as if memory had run out.  A few million
// keep the calls to a few per second, far too rare to cost anything measurable.
using Poll = std::function<void()>;
constexpr std::int64_t poll_interval = std::int64_t{1} << 22;

}  // namespace qor_srm
