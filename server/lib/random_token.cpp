/*
 * Makes two kinds of tokens. randomToken draws characters from a per-thread Mersenne Twister that
 * is seeded once. secretToken reads the kernel's getrandom and writes the bytes as hex.
 */
#include "random_token.hpp"

#include <cerrno>
#include <random>
#include <sys/random.h>
#include <system_error>
#include <vector>

namespace tarnu {

std::string randomToken(std::size_t length, std::string_view alphabet) {
    // Each thread seeds its own generator on its first call, so threads share no state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string token(length, '\0');
    for (char& c : token)
        c = alphabet[pick(generator)];
    return token;
}

std::string secretToken(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop keeps reading until the buffer
    // is full. A call cut short by a signal (EINTR) is retried.
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    token.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // The high nibble is written first, so the byte 0xa7 becomes "a7".
        token.push_back(kHexDigits[b >> 4]);
        token.push_back(kHexDigits[b & 0xf]);
    }
    return token;
}

} // namespace tarnu
