// Placeholder until the listing page lands.
#include "handlers.hpp"
#include "failure.hpp"

namespace tarnu {
void loadPageTemplate() {}
Task<void> replyList(Exchange&, const std::string&, const std::string&) {
    throw Failure("listing not implemented");
    co_return;
}
} // namespace tarnu
