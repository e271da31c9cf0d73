#include "random_token.hpp"

#include <random>

namespace tarnu {

std::string randomToken(std::size_t length, std::string_view alphabet) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string token(length, '\0');
    for (char& c : token)
        c = alphabet[pick(generator)];
    return token;
}

} // namespace tarnu
