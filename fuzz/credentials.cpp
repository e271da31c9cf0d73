// Credentials from outside: the Authorization header's Basic value and the base64 under it.
// Decoding agrees with a plain encoder (every encoding of a byte string decodes back to it,
// padded or not), a decoded header splits at its first ":" and holds no NUL, and the accounts
// file parser either names a line it refuses or gives accounts whose names and hashes are
// sound.
#include "accounts.hpp"
#include "check.hpp"
#include "lib/base64.hpp"

#include <string>

using namespace tarnu;
using fuzz::shown;

namespace {

std::string encode(std::string_view bytes, bool pad) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2)
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        if (n > 1)
            out += kAlphabet[v >> 6 & 63];
        else if (pad)
            out += '=';
        if (n > 2)
            out += kAlphabet[v & 63];
        else if (pad)
            out += '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // The bytes as they are: a header value, base64 text and an accounts file.
    if (auto decoded = base64Decode(input)) {
        FUZZ_CHECK(decoded->size() <= input.size() * 3 / 4 + 2, shown(input));
        FUZZ_CHECK(base64Decode(encode(*decoded, true)) == decoded, shown(input));
    }
    if (auto credentials = parseBasic(input)) {
        FUZZ_CHECK(credentials->Name.find(':') == std::string::npos, shown(input));
        FUZZ_CHECK(credentials->Name.find('\0') == std::string::npos &&
                       credentials->Password.find('\0') == std::string::npos,
                   shown(input));
    }
    try {
        for (const Account& account : parseAccounts(input, "f")) {
            FUZZ_CHECK(!account.Name.empty() && account.Name.find(':') == std::string::npos,
                       shown(input));
            FUZZ_CHECK(!hashProblem(account.Hash), shown(input));
        }
    } catch (const AccountsError& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("accounts file f"), e.what());
    }

    // The bytes as a name and password: their encodings, padded and not, give them back.
    for (bool pad : {true, false}) {
        std::string encoded = encode(input, pad);
        FUZZ_CHECK(base64Decode(encoded) == std::string(input),
                   shown(input) + " as " + shown(encoded));
        std::size_t colon = input.find(':');
        auto credentials = parseBasic("Basic " + encoded);
        bool valid = colon != std::string_view::npos && input.find('\0') == std::string_view::npos;
        FUZZ_CHECK(credentials.has_value() == valid, shown(input));
        if (credentials) {
            FUZZ_CHECK(credentials->Name == input.substr(0, colon), shown(input));
            FUZZ_CHECK(credentials->Password == input.substr(colon + 1), shown(input));
        }
    }
    return 0;
}
