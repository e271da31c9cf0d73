#include "log.hpp"

#include "lib/escape.hpp"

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

std::string logValue(std::string_view value) {
    std::string_view kept = value.substr(0, kMaxLogValue);
    // Cut before a UTF-8 sequence that the limit would split.
    if (kept.size() < value.size()) {
        std::size_t back = 0;
        while (back < 3 && back < kept.size() &&
               (static_cast<unsigned char>(kept[kept.size() - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < kept.size()) {
            unsigned char lead = static_cast<unsigned char>(kept[kept.size() - 1 - back]);
            std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (back + 1 < length)
                kept.remove_suffix(back + 1);
        }
    }
    std::string out;
    out.reserve(kept.size() + 32);
    appendOneLine(out, kept);
    if (kept.size() < value.size())
        out += "...[" + std::to_string(value.size() - kept.size()) + " more bytes]";
    return out;
}

} // namespace tarnu
