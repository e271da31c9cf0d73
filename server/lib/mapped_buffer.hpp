// A buffer mapped from the system on its own and unmapped whole.
#pragma once

#include <cstddef>

namespace tarnu {

/// A buffer mapped from the system on its own and unmapped whole: large buffers that come and
/// go with one piece of work go back to the system when it ends, instead of staying behind in
/// the heap as fragments. Its bytes start as zeros.
class MappedBuffer {
public:
    MappedBuffer() = default;
    /// A buffer of `size` bytes; throws std::bad_alloc when the system has no room.
    explicit MappedBuffer(std::size_t size);
    ~MappedBuffer();
    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;

    char* get() const { return static_cast<char*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace tarnu
