// Allocation of the large working arrays of one segmentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define QOR_SRM_HUGE_PAGES 1
#endif

namespace qor_srm {

// Arrays of megabytes are touched once each from scratch at every segment(); with 4 KiB
// pages the page faults alone cost as much as the sort (in a virtual machine each one can
// take 10 microseconds, forty times the cost per byte of a 2 MiB page), and the heap hands
// out blocks of this size as fresh mappings at every call.  So such blocks are mapped
// directly, on huge-page boundaries, and asked for transparent huge pages: a block that
// started or ended inside a huge page would have that part faulted in 4 KiB at a time.
// Sanitizer builds keep the ordinary heap, whose bounds they check.
template <typename T>
struct WorkingAllocator {
    using value_type = T;

    WorkingAllocator() = default;
    template <typename U>
    WorkingAllocator(const WorkingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (std::size_t(-1) - 2 * huge_page) / sizeof(T)) throw std::bad_alloc();
#ifdef QOR_SRM_HUGE_PAGES
        if (mapped(n)) {
            const std::size_t length = mapped_length(n);
            // One huge page more than needed, then both ends trimmed to the boundaries.
            char* const raw = static_cast<char*>(
                mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (raw == MAP_FAILED) throw std::bad_alloc();
            const std::size_t head = (huge_page - reinterpret_cast<std::uintptr_t>(raw) % huge_page) % huge_page;
            if (head != 0) munmap(raw, head);
            if (head != huge_page) munmap(raw + head + length, huge_page - head);
            madvise(raw + head, length, MADV_HUGEPAGE);
            return reinterpret_cast<T*>(raw + head);
        }
#endif
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* block, std::size_t n) noexcept {
#ifdef QOR_SRM_HUGE_PAGES
        if (mapped(n)) {
            munmap(block, mapped_length(n));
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
    static constexpr std::size_t huge_page = std::size_t{2} << 20;

    static std::size_t mapped_length(std::size_t n) { return (n * sizeof(T) + huge_page - 1) / huge_page * huge_page; }

    // Padding to whole huge pages adds at most 2 MiB, half of a 4 MiB block; below that a
    // block is mapped only where the padding adds at most a quarter (1.6 to 2 MiB, 3.2 to
    // 4 MiB), so that the smaller blocks stay as lean as on the heap.
    static bool mapped(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        return bytes >= 2 * huge_page || (bytes > 0 && mapped_length(n) - bytes <= bytes / 4);
    }
};

template <typename T>
using WorkingArray = std::vector<T, WorkingAllocator<T>>;

}  // namespace qor_srm
