/*
 * Owns one anonymous private mapping of the requested size, which the destructor unmaps whole. The
 * move constructor leaves the source null.
 */
#include "mapped_buffer.hpp"

#include <new>
#include <sys/mman.h>
#include <utility>

namespace tarnu {

MappedBuffer::MappedBuffer(std::size_t size)
    : data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
      size_(size) {
    if (data_ == MAP_FAILED) {
        data_ = nullptr;
        throw std::bad_alloc();
    }
}

MappedBuffer::~MappedBuffer() {
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Swapping hands the old mapping to other, which unmaps it when destroyed.
MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
}

} // namespace tarnu
