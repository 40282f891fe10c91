// A byte buffer for input whose size is not known ahead. It grows with realloc, which
// moves the pages of a large block instead of copying them, so that growing it never
// holds the old and the new storage at once; and it is not zero-filled, since whoever
// grows it overwrites the new room at once.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace stationeers {

class GrowBuffer {
public:
    GrowBuffer() = default;
    explicit GrowBuffer(std::size_t cap) { grow_to(cap); }
    GrowBuffer(GrowBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
    GrowBuffer& operator=(GrowBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer() { std::free(data_); }

    char* data() const { return data_; }
    std::size_t capacity() const { return cap_; }

    // Room for at least `n` bytes, keeping those held; throws std::bad_alloc.
    void grow_to(std::size_t n) {
        if (n <= cap_) return;
        void* p = std::realloc(data_, n);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        cap_ = n;
    }

private:
    char* data_ = nullptr;
    std::size_t cap_ = 0;
};

}  // namespace stationeers
