// Allocation of the large working arrays of one segmentation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define QOR_SRM_HUGE_PAGES 1
#endif

namespace qor_srm {

#ifdef QOR_SRM_HUGE_PAGES
// The mapped blocks that the process's last segmentations freed, kept for the next one: a
// fresh mapping costs a page fault and the kernel's zeroing of every page, a third of the
// time of a photo's segmentation, and faults of several threads queue on the process's
// memory map.  One pool serves every thread, because the labels handed to NumPy are freed
// by whichever thread drops them: in a thread pool that is the caller, and a pool of its
// own would keep them there while the workers mapped fresh ones at every call.  Kept blocks
// are marked free with MADV_FREE, so the kernel takes their pages back whenever it runs
// short, and a block is reused only by an array of the same length, as the next call on an
// image of the same size makes.  At most `limit` bytes in `slots` blocks are kept; the
// oldest go first.  The pool has no destructor: blocks freed while the process exits, after
// static objects are gone, still find it, and the kernel unmaps what it holds then.
class KeptBlocks {
public:
    static constexpr std::size_t limit = std::size_t{512} << 20;
    static constexpr std::size_t slots = 64;

    void* take(std::size_t length) noexcept {
        const std::lock_guard<std::mutex> held(mutex_);
        for (std::size_t i = count_; i-- > 0;) {
            if (blocks_[i].length == length) {
                void* const at = blocks_[i].at;
                remove(i);
                return at;
            }
        }
        return nullptr;
    }

    // Keeps the block, or returns false when it is too large to keep.
    bool keep(void* at, std::size_t length) noexcept {
        if (length > limit) return false;
        madvise(at, length, MADV_FREE);
        std::array<Block, slots> oldest;
        std::size_t dropped = 0;
        {
            const std::lock_guard<std::mutex> held(mutex_);
            while (count_ > 0 && (bytes_ + length > limit || count_ == slots)) {
                oldest[dropped++] = blocks_[0];
                remove(0);
            }
            blocks_[count_++] = {at, length};
            bytes_ += length;
        }
        for (std::size_t i = 0; i < dropped; ++i) munmap(oldest[i].at, oldest[i].length);
        return true;
    }

    void release() noexcept {
        std::array<Block, slots> all;
        std::size_t n = 0;
        {
            const std::lock_guard<std::mutex> held(mutex_);
            n = count_;
            std::copy_n(blocks_.begin(), n, all.begin());
            count_ = 0;
            bytes_ = 0;
        }
        for (std::size_t i = 0; i < n; ++i) munmap(all[i].at, all[i].length);
    }

private:
    struct Block {
        void* at;
        std::size_t length;
    };

    // Called with the mutex held.
    void remove(std::size_t i) noexcept {
        bytes_ -= blocks_[i].length;
        std::copy(blocks_.begin() + i + 1, blocks_.begin() + count_, blocks_.begin() + i);
        --count_;
    }

    std::mutex mutex_;
    std::array<Block, slots> blocks_{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

inline KeptBlocks kept_blocks;
#endif

// Unmaps the blocks kept for the next segmentations.
inline void release_working_memory() noexcept {
#ifdef QOR_SRM_HUGE_PAGES
    kept_blocks.release();
#endif
}

// Arrays of megabytes are touched once each from scratch at every segment(); with 4 KiB
// pages the page faults alone cost as much as the sort (in a virtual machine each one can
// take 10 microseconds, forty times the cost per byte of a 2 MiB page), and the heap hands
// out blocks of this size as fresh mappings at every call.  So such blocks are mapped
// directly, on huge-page boundaries, and asked for transparent huge pages: a block that
// started or ended inside a huge page would have that part faulted in 4 KiB at a time.
// Freed, they are kept for the next call (KeptBlocks).  Sanitizer builds keep the
// ordinary heap, whose bounds they check.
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
            if (void* const kept = kept_blocks.take(length)) return static_cast<T*>(kept);
            char* raw = map(length + huge_page);
            if (raw == nullptr) {
                // Kept blocks are the first thing to give up for memory.
                kept_blocks.release();
                raw = map(length + huge_page);
                if (raw == nullptr) throw std::bad_alloc();
            }
            // One huge page more than needed, then both ends trimmed to the boundaries.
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
            if (!kept_blocks.keep(block, mapped_length(n))) munmap(block, mapped_length(n));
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

#ifdef QOR_SRM_HUGE_PAGES
    static char* map(std::size_t length) {
        void* const at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
    }
#endif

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
