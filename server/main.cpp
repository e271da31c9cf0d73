// Start-up in order: options and template, command line, shared root, routes, banner, listen.
#include "accounts.hpp"
#include "auth_gate.hpp"
#include "config.hpp"
#include "confine.hpp"
#include "handlers.hpp"
#include "lib/path.hpp"
#include "lib/socket_activation.hpp"
#include "listener.hpp"
#include "memory_return.hpp"
#include "options.hpp"
#include "router.hpp"
#include "tls_context.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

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

// An accounts file inside the share can be downloaded by every account, and replaced by one
// that may write, unless it is hidden from requests: the start goes on, with a warning.
void warnIfShared(const Config& config) {
    char* real = ::realpath(config.AuthFile.c_str(), nullptr);
    if (real == nullptr)
        return;
    std::string path(real);
    std::free(real);
    const std::string& root = config.ResolvedRoot.empty() ? config.Root : config.ResolvedRoot;
    if (!isWithin(root, path) || path == root)
        return;
    std::string below = path.substr(root == "/" ? 0 : root.size());
    if (config.SkipHidden && below.find("/.") != std::string::npos)
        return;
    std::cerr << "tarnu: warning: the accounts file " << path
              << " lies in the shared folder, where accounts can read it and those that may "
                 "write can replace it; keep it outside, or hidden (a name starting with \".\")"
              << std::endl;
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
    // HTTPS takes a certificate and its key, both read now, so that a fault in either stops
    // the start with its reason.
    std::unique_ptr<TlsContexts> tls;
    if (config.TlsCert.empty() != config.TlsKey.empty()) {
        std::cerr << "tarnu: -tls-cert and -tls-key go together: give both to serve HTTPS, or "
                     "neither"
                  << std::endl;
        return 2;
    }
    if (!config.TlsCert.empty()) {
        try {
            tls = std::make_unique<TlsContexts>(config.TlsCert, config.TlsKey);
        } catch (const TlsError& e) {
            std::cerr << "tarnu: " << e.what() << std::endl;
            return 2;
        }
    }
    // Opened once: every request is resolved from this descriptor. The resolved form lets an
    // absolute link that names a place inside the root through the root's real path be followed.
    openRoot(config);
    loadMimeDatabases();
    if (gate)
        warnIfShared(config);

    Router router;
    if (!config.ReadOnly) {
        // Only the routes that change the shared folder refuse requests from other sites.
        router.add(config.Prefix + "rpc", rpc, "POST", Origin::SameSite);
        router.add(config.Prefix + "post", upload, "POST", Origin::SameSite);
    }
    router.add(config.Prefix + "zip", zipRPC, "GET, HEAD");
    router.setCatchAll(doContent);

    std::printf("Tarnu starting on directory %s\nListening on %s://%s:%s%s\n", config.Root.c_str(),
                tls ? "https" : "http", config.Host.c_str(), config.Port.c_str(),
                config.Prefix.c_str());
    std::fflush(stdout);

    return runServer(config, router, tls.get());
}
