// Allocation of the large working arrays of one segmentation.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define QOR_SRM_HUGE_PAGES 1
#endif

namespace qor_srm {

// Arrays of many megabytes are touched once each from scratch at every segment(); with
// 4 KiB pages the page faults alone cost as much as the sort.  Large blocks are mapped
// directly and asked for transparent huge pages.  Sanitizer builds keep the ordinary heap,
// whose bounds they check.
template <typename T>
struct WorkingAllocator {
    using value_type = T;

    WorkingAllocator() = default;
    template <typename U>
    WorkingAllocator(const WorkingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
#ifdef QOR_SRM_HUGE_PAGES
        if (n * sizeof(T) >= mapped_from) {
            void* block = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) throw std::bad_alloc();
            madvise(block, n * sizeof(T), MADV_HUGEPAGE);
            return static_cast<T*>(block);
        }
#endif
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* block, std::size_t n) noexcept {
#ifdef QOR_SRM_HUGE_PAGES
        if (n * sizeof(T) >= mapped_from) {
            munmap(block, n * sizeof(T));
            return;
        }
#endif
        ::operator delete(block);
        static_cast<void>(n);
    }

    // Elements added without a value are left as they are, not zeroed: every working
    // array is written in full before it is read, and zeroing would cost a pass over it.
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const WorkingAllocator<U>&) const noexcept { return true; }

private:
    static constexpr std::size_t mapped_from = std::size_t{4} << 20;
};

template <typename T>
using WorkingArray = std::vector<T, WorkingAllocator<T>>;

}  // namespace qor_srm
