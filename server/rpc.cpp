// Placeholder until the file-operation calls land.
#include "handlers.hpp"
#include "guard.hpp"
#include "failure.hpp"

namespace tarnu {
Task<void> rpc(Exchange& ex) {
    co_await exitPath(ex, "rpc", "", []() -> Task<void> { throw Failure("not implemented"); co_return; });
}
} // namespace tarnu
