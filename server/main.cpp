// Start-up in order: options and template, command line, shared root, routes, banner, listen.
#include "config.hpp"
#include "handlers.hpp"
#include "http_server.hpp"
#include "lib/path.hpp"

// TEMPORARY: until the option parser and confinement land, a stand-in parser.
#if __has_include("options.hpp") && __has_include("confine.hpp")
#include "confine.hpp"
#include "options.hpp"
#else
#include <climits>
#include <cstdlib>
namespace tarnu {
inline std::vector<std::string> applyCommandLine(Config& c, int argc, char** argv) {
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!pos.empty() || a.empty() || a[0] != '-') { pos.push_back(a); continue; }
        while (!a.empty() && a[0] == '-') a.erase(0, 1);
        auto eq = a.find('=');
        std::string name = a.substr(0, eq);
        auto value = [&]() -> std::string { return eq != std::string::npos ? a.substr(eq + 1) : (i + 1 < argc ? argv[++i] : ""); };
        auto flag = [&]() { return eq == std::string::npos || a.substr(eq + 1) == "true" || a.substr(eq + 1) == "1"; };
        if (name == "h") c.Host = value();
        else if (name == "p") c.Port = value();
        else if (name == "prefix") c.Prefix = value();
        else if (name == "symlinks") c.FollowLinks = flag();
        else if (name == "verb") c.Verbose = flag();
        else if (name == "k") c.SkipHidden = flag();
        else if (name == "ro") c.ReadOnly = flag();
    }
    return pos;
}
inline std::string resolveLinks(std::string_view p) {
    char buf[PATH_MAX];
    return ::realpath(std::string(p).c_str(), buf) ? std::string(buf) : std::string(p);
}
} // namespace tarnu
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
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

} // namespace

int main(int argc, char** argv) {
    Config config;

    // The page template is built into the program; a failure here means a faulty build.
    try {
        loadPageTemplate();
    } catch (const std::exception& e) {
        std::cerr << "tarnu: the built-in page template does not parse: " << e.what() << std::endl;
        return 2;
    }

    std::vector<std::string> positional = applyCommandLine(config, argc, argv);
    if (!positional.empty())
        config.Root = positional.front();
    if (!makeRootAbsolute(config))
        return 2;
    if (config.Prefix.empty() || config.Prefix.front() != '/' || config.Prefix.back() != '/') {
        std::cerr << "tarnu: the url prefix must begin and end with \"/\", got \"" << config.Prefix
                  << "\"" << std::endl;
        return 2;
    }
    // Resolved once, so a root that is or lies below a link can be served with links off.
    config.ResolvedRoot = resolveLinks(config.Root);
    loadMimeDatabases();

    Router router;
    if (!config.ReadOnly) {
        router.add(config.Prefix + "rpc", rpc);
        router.add(config.Prefix + "post", upload);
    }
    router.add(config.Prefix + "zip", zipRPC);
    router.setCatchAll(doContent);

    std::printf("Tarnu starting on directory %s\nListening on http://%s:%s%s\n", config.Root.c_str(),
                config.Host.c_str(), config.Port.c_str(), config.Prefix.c_str());
    std::fflush(stdout);

    return runServer(config, router);
}
