// Start-up in order: options and template, command line, shared root, routes, banner, listen.
#include "accounts.hpp"
#include "auth_gate.hpp"
#include "client_address.hpp"
#include "config.hpp"
#include "confine.hpp"
#include "content.hpp"
#include "dav_locks.hpp"
#include "delivery.hpp"
#include "lib/path.hpp"
#include "lib/quantity.hpp"
#include "lib/socket_activation.hpp"
#include "listener.hpp"
#include "memory_return.hpp"
#include "options.hpp"
#include "page_renderer.hpp"
#include "resumable.hpp"
#include "router.hpp"
#include "rpc.hpp"
#include "staging.hpp"
#include "staging_name.hpp"
#include "tls_context.hpp"
#include "upload.hpp"
#include "zip.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace tarnu;

namespace {

// The shared root made absolute against the working directory, then cleaned lexically.
bool makeRootAbsolute(Config& config) {
    if (config.Root.empty() || config.Root.front() != '/') {
        std::string cwd(4096, '\0');
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) {
                std::cerr << "getwd: " << std::strerror(errno) << std::endl;
                return false;
            }
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(std::char_traits<char>::length(cwd.c_str()));
        config.Root = cwd + "/" + config.Root;
    }
    config.Root = cleanPath(config.Root);
    return true;
}

// Whether a request for `path` reaches the file whose status is `file`: `path` lies below one
// of the root's names, and confinement, with every rule it has (hidden names, the link rule),
// leads from the root along it to that very file.
bool reaches(const Config& config, const std::string& path, const struct stat& file) {
    for (const std::string* root : {&config.Root, &config.ResolvedRoot}) {
        if (root->empty() || !isWithin(*root, path) || path == *root)
            continue;
        std::string below = path.substr(*root == "/" ? 1 : root->size() + 1);
        try {
            Target target = resolve(config, config.Prefix + below, Reach::Content);
            if (target.File.isOpen() && target.StatusError == 0 &&
                target.Status.st_dev == file.st_dev && target.Status.st_ino == file.st_ino)
                return true;
        } catch (const Failure&) {
            // Refused, or the walk failed: no request gets there either.
        }
    }
    return false;
}

// Where the share serves the file `file` from, if it does: the file's own place, or the path it
// was given by, when a request for that place reaches it. Empty otherwise.
std::string servedAt(const Config& config, const std::string& file) {
    struct stat status;
    if (::stat(file.c_str(), &status) != 0)
        return "";
    Config absolute; // the given path made absolute and clean, as the root is
    absolute.Root = file;
    std::string given = makeRootAbsolute(absolute) ? absolute.Root : file;
    std::string real;
    if (char* resolved = ::realpath(file.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    for (const std::string& path : {real, given})
        if (!path.empty() && reaches(config, path, status))
            return path;
    return "";
}

// A secret the share could hand out stops the start; one that other users of the machine can
// read is named in a warning. `what` names the file in the messages ("the TLS key (-tls-key)").
bool secretKept(const Config& config, const std::string& what, const std::string& file) {
    std::string served = servedAt(config, file);
    if (!served.empty()) {
        std::cerr << "tarnu: " << what << " " << file << " can be downloaded from the shared folder"
                  << (served == file ? "" : " (as " + served + ")")
                  << ": keep it outside, or hidden (a name starting with \".\")" << std::endl;
        return false;
    }
    struct stat status;
    if (::stat(file.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        std::cerr << "tarnu: warning: " << what << " " << file << " can be read by "
                  << ((status.st_mode & S_IROTH) != 0 ? "every user" : "its group") << " (mode "
                  << mode << "); chmod 600 it" << std::endl;
    }
    return true;
}

// A whole number of at least `least` from an option's text, or nullopt.
std::optional<std::size_t> wholeNumber(const std::string& text, std::size_t least) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::size_t value = std::stoul(text);
    if (value < least)
        return std::nullopt;
    return value;
}

// The options that bound what one client may hold: the proxies to believe, the deadline of a
// request head, the connections per address. False after a line on standard error.
bool parseBounds(Config& config) {
    try {
        config.TrustedProxies = parseTrustedProxies(config.TrustProxy);
    } catch (const std::invalid_argument& e) {
        std::cerr << "tarnu: -trust-proxy: " << e.what() << std::endl;
        return false;
    }
    std::optional<std::size_t> seconds = wholeNumber(config.HeadTimeout, 1);
    if (!seconds) {
        std::cerr << "tarnu: -head-timeout: a whole number of seconds, 1 at least, expected; got \""
                  << config.HeadTimeout << "\"" << std::endl;
        return false;
    }
    config.HeadDeadline = std::chrono::seconds(*seconds);
    if (!config.ConnsPerAddress.empty()) {
        std::optional<std::size_t> cap = wholeNumber(config.ConnsPerAddress, 1);
        if (!cap) {
            std::cerr << "tarnu: -conns-per-address: a whole number, 1 at least, expected; got \""
                      << config.ConnsPerAddress << "\"" << std::endl;
            return false;
        }
        config.ConnectionsPerAddress = *cap;
    }
    return true;
}

// A socket handed over by the service manager replaces -h and -p, and the banner names it.
// Taken before any file is opened, while descriptor 3 can only be what was handed over. False
// (with the reason on standard error) when what was handed over cannot be served.
bool takeHandedOverSocket(Config& config) {
    try {
        config.ListenFd = takePassedSocket();
    } catch (const PassedSocketError& e) {
        std::cerr << "tarnu: " << e.Message << std::endl;
        return false;
    }
    if (config.ListenFd >= 0) {
        BoundAddress bound = boundAddress(config.ListenFd);
        config.Host = bound.Host;
        config.Port = bound.Port;
    }
    return true;
}

// The lifetime of unfinished resumable uploads and the bound on the bytes they hold, or nullopt
// after a message when either option is malformed.
std::optional<std::pair<std::chrono::seconds, std::uint64_t>> uploadLimits(const Config& config) {
    auto expiry = parseDuration(config.UploadExpiry);
    auto staged = parseByteCount(config.UploadStaging);
    if (!expiry || !staged) {
        std::cerr << "tarnu: " << (expiry ? "-upload-staging" : "-upload-expiry")
                  << " takes a whole number and a unit, such as "
                  << (expiry ? "64G or 512M" : "24h, 90m or 30s") << std::endl;
        return std::nullopt;
    }
    return std::pair{*expiry, *staged};
}

// HTTPS takes a certificate and its key, both read now, so that a fault in either stops the
// start with its reason: false once it is said.
bool loadTls(const Config& config, std::unique_ptr<TlsContexts>& tls) {
    if (config.TlsCert.empty() != config.TlsKey.empty()) {
        std::cerr << "tarnu: -tls-cert and -tls-key go together: give both to serve HTTPS, or "
                     "neither"
                  << std::endl;
        return false;
    }
    if (!config.TlsCert.empty()) {
        try {
            tls = std::make_unique<TlsContexts>(config.TlsCert, config.TlsKey);
        } catch (const TlsError& e) {
            std::cerr << "tarnu: " << e.what() << std::endl;
            return false;
        }
    }
    return true;
}

void openShare(Config& config) {
    // Opened once: every request is resolved from this descriptor. The resolved form lets an
    // absolute link that names a place inside the root through the root's real path be followed.
    openRoot(config);
    // WebDAV locks live with the share, where every instance over it finds them; a read-only
    // server reads them and never makes their folder.
    LockTable::shared().open(config.RootFd, config.ReadOnly,
                             (config.Root == "/" ? std::string() : config.Root) + "/" +
                                 std::string(kLockFolder));
}

} // namespace

int main(int argc, char** argv) {
    tuneAllocator();
    Config config;

    // The page template is built into the program; a failure here means a faulty build.
    try {
        loadPageTemplate();
    } catch (const std::exception& e) {
        std::cerr << "tarnu: the built-in page template does not parse: " << e.what() << std::endl;
        return 2;
    }

    std::vector<std::string> positional = applyCommandLine(config, argc, argv);
    if (!takeHandedOverSocket(config))
        return 2;
    if (!positional.empty())
        config.Root = positional.front();
    if (!makeRootAbsolute(config))
        return 2;
    if (config.Prefix.empty() || config.Prefix.front() != '/' || config.Prefix.back() != '/') {
        std::cerr << "tarnu: the url prefix must begin and end with \"/\", got \"" << config.Prefix
                  << "\"" << std::endl;
        return 2;
    }
    if (!parseSeconds(config.Shutdown)) {
        std::cerr << "tarnu: -shutdown-timeout takes a number of seconds (e.g. 30 or 2.5), got \""
                  << config.Shutdown << "\"" << std::endl;
        return 2;
    }
    if (!parseBounds(config))
        return 2;
    // Accounts are read once; a file that is not as expected stops the start before anything
    // is served, rather than serving without the protection asked for.
    std::optional<AuthGate> gate;
    if (!config.AuthFile.empty()) {
        try {
            gate.emplace(AccountTable(loadAccounts(config.AuthFile)), config.Verbose);
        } catch (const AccountsError& e) {
            std::cerr << "tarnu: " << e.what() << std::endl;
            return 2;
        }
        config.Gate = &*gate;
    }
    std::unique_ptr<TlsContexts> tls;
    if (!loadTls(config, tls))
        return 2;
    auto uploads = uploadLimits(config);
    if (!uploads)
        return 2;
    openShare(config);
    if ((gate && !secretKept(config, "the accounts file", config.AuthFile)) ||
        (tls && !secretKept(config, "the TLS key (-tls-key)", config.TlsKey)))
        return 2;
    loadMimeDatabases();

    Router router;
    if (!config.ReadOnly) {
        // Only the routes that change the shared folder refuse requests from other sites.
        router.add(config.Prefix + "rpc", rpc, "POST", Origin::SameSite);
        router.add(config.Prefix + "post", upload, "POST", Origin::SameSite);
        // Resumable uploads at file addresses: their staging survives restarts.
        Staging::instance().start(config, uploads->first, uploads->second);
        router.setClaimed(resumableUpload, claimsResumable);
    }
    router.add(config.Prefix + "zip", zipRPC, "GET, HEAD");
    router.setCatchAll(doContent);

    std::printf("Tarnu starting on directory %s\nListening on %s://%s:%s%s\n", config.Root.c_str(),
                tls ? "https" : "http", config.Host.c_str(), config.Port.c_str(),
                config.Prefix.c_str());
    std::fflush(stdout);

    return runServer(config, router, tls.get());
}
