#include "descriptor.hpp"

#include <unistd.h>

namespace tarnu {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor::~Descriptor() {
    close();
}

int Descriptor::close() {
    if (fd_ < 0)
        return 0;
    return ::close(release());
}

} // namespace tarnu
