// The `self` of a method call, refused unless __init__ has built its grid object, and the
// __init__ that builds it at most once.
//
// pybind11 hands a method a reference to the instance's value storage even when no
// constructor ever ran there (an instance made by cls.__new__(cls), or one whose __init__
// failed); calling into it would run on uninitialised memory.  This caster loads `self`
// only from an instance whose holder is constructed, so such a call ends in TypeError,
// and it keeps the Python instance at hand for the per-instance critical section.
#pragma once

#include <pybind11/critical_section.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace qor_srm {

template <typename G>
struct ConstructedSelf {
    G* grid = nullptr;
    pybind11::handle instance;
};

// __init__(image, Q).  pybind11 ignores an __init__ on an instance that one has already
// built, but checks that before converting the arguments, and converting an image can run
// Python code (its __array__, a copy) and so let another __init__ on the same instance
// start meanwhile: each would store its object, and the instance would keep one while its
// holder owned the other.  So the object is built first, then stored, with its holder made
// at once, under the instance's critical section, and only if no other was stored meanwhile.
template <typename G, typename Image>
void init_once(pybind11::detail::value_and_holder& v_h, Image image, double Q) {
    auto grid = std::make_unique<G>(std::move(image), Q);
    const pybind11::scoped_critical_section guard(pybind11::handle(reinterpret_cast<PyObject*>(v_h.inst)));
    if (v_h.value_ptr() != nullptr) return;
    v_h.value_ptr() = grid.release();
    v_h.type->init_instance(v_h.inst, nullptr);
}

}  // namespace qor_srm

namespace pybind11::detail {

template <typename G>
struct type_caster<qor_srm::ConstructedSelf<G>> {
    PYBIND11_TYPE_CASTER(qor_srm::ConstructedSelf<G>, make_caster<G>::name);

    bool load(handle src, bool) {
        const type_info* info = get_type_info(typeid(G));
        if (info == nullptr || !isinstance(src, handle(reinterpret_cast<PyObject*>(info->type)))) return false;
        const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
        if (!v_h || !v_h.holder_constructed()) return false;
        value = {v_h.template value_ptr<G>(), src};
        return true;
    }
};

}  // namespace pybind11::detail
