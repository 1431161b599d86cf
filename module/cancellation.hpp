// A flag that ends the segmentations of other threads, which cannot see Ctrl-C: only the
// main thread receives signals.  A thread enters a Cancellation (a `with` block); every
// segmentation it starts inside polls the flag, and cancel(), from any thread, makes each
// of them raise KeyboardInterrupt at its next poll.  The poll reads an atomic, with no need
// of the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <vector>

namespace qor_srm {

namespace py = pybind11;

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

namespace detail {
// The Cancellations this thread is inside, innermost last.
inline thread_local std::vector<CancelFlag> entered;
}  // namespace detail

// The flag of the innermost Cancellation the calling thread is inside, or none.
inline CancelFlag current_cancellation() { return detail::entered.empty() ? nullptr : detail::entered.back(); }

class Cancellation {
public:
    void cancel() { flag_->store(true, std::memory_order_release); }
    void enter() { detail::entered.push_back(flag_); }
    // Leaving the innermost block, as `with` does; a flag shared by threads is held by each.
    void exit() {
        if (!detail::entered.empty() && detail::entered.back() == flag_) detail::entered.pop_back();
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Throws KeyboardInterrupt when the flag is set; called without the interpreter lock.
inline void throw_if_cancelled(const CancelFlag& flag) {
    if (!flag || !flag->load(std::memory_order_acquire)) return;
    const py::gil_scoped_acquire locked;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

inline void bind_cancellation(py::module_& m) {
    py::class_<Cancellation>(m, "_Cancellation",
                             "Within `with cancellation:`, segmentations started on this thread end with "
                             "KeyboardInterrupt at their next poll once cancel() is called, from any thread.")
        .def(py::init<>())
        .def("cancel", &Cancellation::cancel)
        .def("__enter__", [](Cancellation& self) -> Cancellation& {
            self.enter();
            return self;
        }, py::return_value_policy::reference)
        .def("__exit__", [](Cancellation& self, const py::object&, const py::object&, const py::object&) {
            self.exit();
        }, py::arg("exc_type"), py::arg("exc"), py::arg("traceback"));
}

}  // namespace qor_srm
