// Splits a fuzzer input into fields at line feeds, so seed files stay readable text: the first
// line is the first field, and so on; the last field takes the rest, line feeds included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string_view> fields(const std::uint8_t* data, std::size_t size,
                                            std::size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos)
            break;
        out.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    out.push_back(rest);
    while (out.size() < count)
        out.emplace_back();
    return out;
}

} // namespace fuzz
