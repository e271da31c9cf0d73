/*
 * Reads the accounts file and checks each line's crypt(3) hash, then checks "Authorization"
 * headers against the accounts. The file path runs loadAccounts, then parseAccounts, which splits
 * each line and runs hashProblem, which matches a method prefix, the characters and libcrypt's
 * crypt_checksalt. The request path runs AccountTable::check, then parseBasic, find and
 * passwordMatches, which hashes through crypt_r into a work area owned by the calling thread. Each
 * copy of a password that these functions make is wiped with OPENSSL_cleanse once it has been
 * used.
 */
#include "accounts.hpp"

#include "failure.hpp"
#include "lib/base64.hpp"
#include "lib/descriptor.hpp"
#include "lib/text.hpp"
#include "log.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace tarnu {

namespace {

// The methods accepted, by the prefix of their strings, with the length of the last field
// (the hash itself, or for bcrypt salt and hash together) in crypt's base64 alphabet.
struct Method {
    std::string_view Prefix;
    std::size_t HashLength;
};
// No prefix here begins another, so at most one method matches a hash.
constexpr Method kMethods[] = {
    {"$y$", 43},  // yescrypt, what mkpasswd and Debian's passwd write by default
    {"$gy$", 43}, // gost-yescrypt
    {"$7$", 43},  // scrypt
    {"$6$", 86},  // SHA-512
    {"$5$", 43},  // SHA-256 (libcrypt calls it outdated; refused below where it does)
    {"$2b$", 53}, // bcrypt, as htpasswd -B writes it
    {"$2y$", 53},
};

// The letters of crypt's base64 alphabet.
bool isCryptLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

// Bytes 0x80 and above pass, so UTF-8 names are allowed.
bool hasControlByte(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

/// More than any accounts file of people needs.
constexpr std::size_t kMaxAccountsBytes = 16 << 20;
// Appended to each refusal that a fresh yescrypt hash would cure.
constexpr std::string_view kMakeOne = "; make one with: mkpasswd -m yescrypt";

// Splits at every ":", so "a:b:" gives three fields, the last empty, and a line without ":" gives
// one.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        line.remove_prefix(colon + 1);
    }
}

// Runs crypt(3) with a work area of this thread's own: crypt_r's is 32 KiB, too large for a
// coroutine's or a pool thread's stack to spare on every call.
std::string_view cryptInto(const char* phrase, const char* setting) {
    // Allocated on the heap once per thread and reused; the stack holds only the pointer.
    thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
    // Zeroing `initialized` tells crypt_r to set the area up afresh instead of relying on what an
    // earlier call left in it.
    data->initialized = 0;
    const char* out = crypt_r(phrase, setting, data.get());
    // A failure is NULL or a string starting with "*", which never equals a valid hash.
    return out == nullptr ? std::string_view() : std::string_view(out);
}

} // namespace

std::optional<std::string> hashProblem(std::string_view hash) {
    if (hash.empty())
        return "no hash after the name" + std::string(kMakeOne);
    const Method* method = nullptr;
    for (const Method& m : kMethods)
        if (hash.starts_with(m.Prefix))
            method = &m;
    if (method == nullptr)
        return "not a crypt(3) hash of yescrypt (\"$y$...\"), SHA-512 (\"$6$...\") or bcrypt" +
               std::string(kMakeOne);
    // "$" separates fields, and "=" is also allowed among the letters.
    for (char c : hash)
        if (!isCryptLetter(c) && c != '$' && c != '=')
            return "the hash holds a character that crypt(3) never writes";

    // A NUL-terminated copy, since the view may not end in one.
    std::string setting(hash);
    switch (crypt_checksalt(setting.c_str())) {
    case CRYPT_SALT_OK:
        break;
    case CRYPT_SALT_METHOD_LEGACY:
        return "the hash's method is outdated" + std::string(kMakeOne);
    case CRYPT_SALT_METHOD_DISABLED:
        return "the hash's method is disabled in this system's libcrypt" + std::string(kMakeOne);
    case CRYPT_SALT_TOO_CHEAP:
        return "the hash's cost is too low to resist guessing" + std::string(kMakeOne);
    default:
        return "the hash's settings are malformed" + std::string(kMakeOne);
    }

    // Every accepted prefix holds "$", so rfind always finds one; "$6$salt$" must be followed by
    // 86 characters.
    std::string_view last = hash.substr(hash.rfind('$') + 1);
    if (last.size() != method->HashLength)
        return "the hash is incomplete: " + std::to_string(method->HashLength) +
               " characters expected after its last \"$\", found " + std::to_string(last.size());
    return std::nullopt;
}

std::vector<Account> parseAccounts(std::string_view text, std::string_view fileName) {
    std::vector<Account> accounts;
    std::vector<std::size_t> lineOf; // the line of each account, for a name given twice
    std::size_t lineNumber = 0;
    // Some editors begin a UTF-8 file with a byte order mark; it is no part of the first name.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without "\n" consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Only a "#" in the first byte starts a comment; a line of spaces and tabs counts as
        // blank.
        if (line.starts_with('#') || line.find_first_not_of(" \t") == std::string_view::npos)
            continue;

        // Throws, so nothing after a failing check runs for that line.
        auto fail = [&](const std::string& reason) {
            throw AccountsError("accounts file " + std::string(fileName) + ", line " +
                                std::to_string(lineNumber) + ": " + reason);
        };
        std::vector<std::string_view> fields = splitFields(line);
        if (fields.size() < 2)
            fail("expected name:hash or name:hash:ro, found no \":\"");
        if (fields.size() > 3)
            fail("expected name:hash or name:hash:ro, found " + std::to_string(fields.size()) +
                 " fields");
        Account account;
        account.Name = fields[0];
        account.Hash = fields[1];
        if (account.Name.empty())
            fail("the name is empty");
        if (hasControlByte(account.Name))
            fail("the name holds a control character");
        // Spaces inside a name are allowed; a ":" cannot occur since it splits fields.
        if (account.Name.front() == ' ' || account.Name.back() == ' ')
            fail("the name \"" + account.Name + "\" begins or ends with a space");
        if (fields.size() == 3) {
            if (fields[2] != "ro")
                fail("unknown flag \"" + logValue(fields[2]) + "\" (the one flag is \"ro\")");
            account.ReadOnly = true;
        }
        if (auto problem = hashProblem(account.Hash))
            fail("account \"" + account.Name + "\": " + *problem);
        // Linear scan over the accounts so far; lineOf runs parallel to accounts and names the
        // earlier line.
        for (std::size_t i = 0; i < accounts.size(); ++i)
            if (accounts[i].Name == account.Name)
                fail("account \"" + account.Name + "\" is given twice (first on line " +
                     std::to_string(lineOf[i]) + ")");
        accounts.push_back(std::move(account));
        lineOf.push_back(lineNumber);
    }
    if (accounts.empty())
        throw AccountsError("accounts file " + std::string(fileName) +
                            ": no account in it (one name:hash line at least)");
    return accounts;
}

std::vector<Account> loadAccounts(const std::string& path) {
    WholeFile file = readWholeFile(path, kMaxAccountsBytes);
    if (file.NotRegular)
        throw AccountsError("accounts file " + path + ": not a regular file");
    if (file.Error != 0)
        throw AccountsError("accounts file " + path + ": " + errorReason(file.Error));
    return parseAccounts(file.Text, path);
}

std::optional<Credentials> parseBasic(std::string_view headerValue) {
    std::size_t space = headerValue.find(' ');
    if (space == std::string_view::npos ||
        !equalsIgnoringCase(headerValue.substr(0, space), "Basic"))
        return std::nullopt;
    // Starts at the separating space, then skips every space before the base64. "basic   Ym9iOnB3"
    // decodes to "bob:pw".
    std::string_view encoded = headerValue.substr(space);
    std::size_t first = encoded.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    encoded.remove_prefix(first);
    std::optional<std::string> decoded = base64Decode(encoded);
    // A NUL would cut the password short once it is passed to crypt as a C string.
    if (!decoded || decoded->find('\0') != std::string::npos)
        return std::nullopt;
    // The split is at the first ":", so a password may itself hold ":".
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    Credentials credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
    // Wipes the decoded text; the name and password copies live on in `credentials`.
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return credentials;
}

bool passwordMatches(std::string_view password, const std::string& hash) {
    // crypt reads a C string, so "pw\0x" would hash as "pw"; such a password never matches.
    if (password.find('\0') != std::string_view::npos)
        return false;
    std::string phrase(password);
    // The stored hash is passed as the setting, so crypt reuses its method, cost and salt.
    std::string_view out = cryptInto(phrase.c_str(), hash.c_str());
    OPENSSL_cleanse(phrase.data(), phrase.size());
    // The size check comes first, so a failed crypt (an empty view) never matches; CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    return out.size() == hash.size() && CRYPTO_memcmp(out.data(), hash.data(), hash.size()) == 0;
}

AccountTable::AccountTable(std::vector<Account> accounts) : accounts_(std::move(accounts)) {}

// Linear scan; names are unique, as parseAccounts refuses duplicates.
const Account* AccountTable::find(std::string_view name) const {
    for (const Account& account : accounts_)
        if (account.Name == name)
            return &account;
    return nullptr;
}

AccountTable::Check AccountTable::check(std::string_view headerValue) const {
    std::optional<Credentials> credentials = parseBasic(headerValue);
    if (!credentials)
        return {Verdict::Malformed, nullptr};
    Check result;
    const Account* account = find(credentials->Name);
    if (account == nullptr) {
        // Spend what a real check spends, against a hash of the same kind.
        if (!accounts_.empty())
            passwordMatches(credentials->Password, accounts_.front().Hash);
        result = {Verdict::UnknownName, nullptr};
    } else {
        bool matches = passwordMatches(credentials->Password, account->Hash);
        result = {matches ? Verdict::Granted : Verdict::WrongPassword, account};
    }
    // Wipes the password copy whatever the verdict.
    OPENSSL_cleanse(credentials->Password.data(), credentials->Password.size());
    return result;
}

} // namespace tarnu
