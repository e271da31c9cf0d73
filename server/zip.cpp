// Placeholder until the folder archive lands.
#include "handlers.hpp"
#include "guard.hpp"
#include "failure.hpp"

namespace tarnu {
Task<void> zipRPC(Exchange& ex) {
    co_await exitPath(ex, "zip", "", []() -> Task<void> { throw Failure("not implemented"); co_return; });
}
} // namespace tarnu
