// Placeholder until content dispatch lands.
#include "handlers.hpp"
#include "guard.hpp"
#include "failure.hpp"

namespace tarnu {
Task<void> doContent(Exchange& ex) {
    co_await exitPath(ex, "get content", ex.path(), []() -> Task<void> { throw Failure("not implemented"); co_return; });
}
void loadMimeDatabases() {}
Task<void> serveFile(Exchange&, const std::string&) {
    throw Failure("not implemented");
    co_return;
}
} // namespace tarnu
