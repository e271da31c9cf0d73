/*
 * Decides a request body's framing from its Transfer-Encoding values: appendCodings splits each
 * value into codings, then readTransferCoding checks the combined list step by step and returns
 * the first verdict that applies. The coding names are views into the caller's field values, so
 * they live only as long as those texts do.
 */
#include "transfer_coding.hpp"

#include "text.hpp"

#include <algorithm>

namespace tarnu {

namespace {

struct Coding {
    std::string_view Name;
    bool HasParameters = false;
};

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// The codings of one field value, appended to `out`; false when the value is malformed. The
// parameters are only checked for a name: no coding named here takes any.
bool appendCodings(std::string_view value, std::vector<Coding>& out) {
    // Splits at each comma; an element that trims to nothing, as in "chunked, , ", is skipped
    // rather than refused.
    for (;;) {
        std::size_t comma = value.find(',');
        std::string_view element = trimmed(value.substr(0, comma));
        if (!element.empty()) {
            std::size_t semicolon = element.find(';');
            // The name is what precedes the first ";", trimmed; "chunked ; q=1" gives Name
            // "chunked" and HasParameters true.
            Coding coding{trimmed(element.substr(0, semicolon)),
                          semicolon != std::string_view::npos};
            if (!isToken(coding.Name))
                return false;
            out.push_back(coding);
        }
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}

bool namedChunked(const Coding& coding) {
    return equalsIgnoringCase(coding.Name, "chunked");
}

BodyFraming unknown(std::string reason) {
    return {BodyFraming::Unknown, std::move(reason)};
}

} // namespace

BodyFraming readTransferCoding(const std::vector<std::string_view>& fieldValues,
                               bool hasContentLength, bool http10) {
    if (fieldValues.empty())
        return {};
    if (http10)
        return unknown("Transfer-Encoding in an HTTP/1.0 request");
    if (hasContentLength)
        return unknown("both Content-Length and Transfer-Encoding");
    std::vector<Coding> codings;
    for (std::string_view value : fieldValues)
        if (!appendCodings(value, codings))
            return unknown("malformed Transfer-Encoding");
    if (codings.empty())
        return unknown("Transfer-Encoding names no coding");
    if (!namedChunked(codings.back()))
        return unknown("chunked is not the final transfer coding");
    if (codings.back().HasParameters)
        return unknown("chunked takes no parameters");
    // With the final chunked removed, any chunked left means it came twice, as in "chunked,
    // chunked"; any other leftover, as in "gzip, chunked", gives Unsupported naming the first one,
    // gzip.
    codings.pop_back();
    if (std::any_of(codings.begin(), codings.end(), namedChunked))
        return unknown("chunked is applied more than once");
    if (!codings.empty())
        return {BodyFraming::Unsupported,
                "transfer coding \"" + std::string(codings.front().Name) + "\" is not supported"};
    return {};
}

} // namespace tarnu
