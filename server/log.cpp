#include "log.hpp"

#include <cerrno>
#include <ctime>
#include <string>
#include <unistd.h>

namespace tarnu {

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(stamp, n).append(message).push_back('\n');
    // One write per line; O_APPEND-free stderr still gets whole lines from one write call as
    // long as it is not split, so retry only on a partial write or an interrupt.
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
}

} // namespace tarnu
