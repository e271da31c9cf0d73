// Accounts: the accounts file (one "name:hash" or "name:hash:ro" per line, crypt(3) hashes),
// the credentials of an HTTP Basic "Authorization" header, and password verification.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

struct Account {
    std::string Name;
    std::string Hash;      ///< crypt(3) string: yescrypt "$y$...", SHA-512 "$6$...", bcrypt
    bool ReadOnly = false; ///< ":ro": may browse and download, never change the share
};

/// A malformed or unreadable accounts file; the text names the file, and the line when one
/// is at fault.
class AccountsError : public std::runtime_error {
public:
    explicit AccountsError(const std::string& text) : std::runtime_error(text) {}
};

/// Why `hash` cannot be an account's hash, or nullopt when it can: it must be a complete
/// crypt(3) string of a method libcrypt still recommends (yescrypt, gost-yescrypt, scrypt,
/// SHA-512, bcrypt); DES, MD5 and SHA-256 are refused as outdated.
std::optional<std::string> hashProblem(std::string_view hash);

/// The accounts of a file's text. A UTF-8 byte order mark at its start is dropped; lines
/// starting with "#" and blank lines are skipped; a trailing carriage return is dropped. Throws
/// AccountsError "accounts file FILE, line N: reason" on a line that is not "name:hash" or
/// "name:hash:ro", an empty name or one holding a control byte, a hash that hashProblem refuses, a
/// name given twice; and "accounts file FILE: reason" when the file names no account at all.
std::vector<Account> parseAccounts(std::string_view text, std::string_view fileName);

/// Reads and parses the accounts file at `path`, without waiting (a FIFO there is refused as
/// no regular file); throws AccountsError when it cannot be read (naming the file and the
/// system's reason) or is malformed.
std::vector<Account> loadAccounts(const std::string& path);

/// The name and password of an HTTP Basic "Authorization" header value.
struct Credentials {
    std::string Name;
    std::string Password;
};

/// The credentials of `headerValue` ("Basic" in any case, spaces, base64 of "name:password"
/// split at the first ":"); nullopt for another scheme, bad base64, no ":" or a NUL byte.
std::optional<Credentials> parseBasic(std::string_view headerValue);

/// True when `password` hashes to `hash` under crypt(3) (compared in constant time). Costs
/// what the hash's method costs, tens of milliseconds for yescrypt: never call it on a loop
/// that serves connections.
bool passwordMatches(std::string_view password, const std::string& hash);

/// The accounts of a server, fixed at start-up.
class AccountTable {
public:
    explicit AccountTable(std::vector<Account> accounts);

    const std::vector<Account>& accounts() const { return accounts_; }
    /// The account named `name`, or nullptr.
    const Account* find(std::string_view name) const;

    /// The outcome of checking an "Authorization" header value.
    enum class Verdict { Malformed, UnknownName, WrongPassword, Granted };
    struct Check {
        Verdict Result = Verdict::Malformed;
        const Account* Who = nullptr; ///< the account named (WrongPassword, Granted)
    };
    /// Checks a header value against the table. A name without account costs a hash as well,
    /// so that the time taken does not tell which names exist. Blocking: see passwordMatches.
    Check check(std::string_view headerValue) const;

private:
    std::vector<Account> accounts_;
};

} // namespace tarnu
