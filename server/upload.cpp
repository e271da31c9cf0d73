// Placeholder until the upload receiver lands.
#include "handlers.hpp"
#include "guard.hpp"
#include "failure.hpp"

namespace tarnu {
Task<void> upload(Exchange& ex) {
    co_await exitPath(ex, "upload", "", []() -> Task<void> { throw Failure("not implemented"); co_return; });
}
} // namespace tarnu
