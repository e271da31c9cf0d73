#include "hangup.hpp"

#include "accounts.hpp"
#include "auth_gate.hpp"
#include "config.hpp"
#include "log.hpp"
#include "tls_context.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <memory>

namespace tarnu {

namespace asio = boost::asio;

namespace {

// One reload at a time: a hangup during a reload asks for one more once it ends.
struct Reloads {
    Reloads(asio::io_context& loop, asio::thread_pool& pool, const Config& config, TlsContexts* tls)
        : Hangups(loop, SIGHUP), Pool(pool), Settings(config), Tls(tls) {}

    asio::signal_set Hangups;
    asio::thread_pool& Pool;
    const Config& Settings;
    TlsContexts* Tls;
    std::atomic<bool> Running{false};
    std::atomic<bool> Again{false};
};

void reloadAll(const Config& config, TlsContexts* tls) {
    if (tls == nullptr && config.Gate == nullptr) {
        logLine("hangup: nothing to reload: the server has no certificate (-tls-cert) and no "
                "accounts file (-auth)");
        return;
    }
    if (tls != nullptr)
        tls->reload();
    if (config.Gate != nullptr)
        reloadAccounts(config);
}

// On the pool: reloads until no hangup came meanwhile.
void runReloads(Reloads* reloads) {
    for (;;) {
        do
            reloadAll(reloads->Settings, reloads->Tls);
        while (reloads->Again.exchange(false));
        reloads->Running.store(false);
        // A hangup between the last look and the store above found a reload running.
        if (!reloads->Again.load() || reloads->Running.exchange(true))
            return;
    }
}

void awaitHangup(Reloads* reloads) {
    reloads->Hangups.async_wait([reloads](const boost::system::error_code& ec, int) {
        if (ec)
            return;
        if (reloads->Running.exchange(true))
            reloads->Again.store(true);
        else
            asio::post(reloads->Pool, [reloads] { runReloads(reloads); });
        awaitHangup(reloads);
    });
}

} // namespace

void reloadOnHangup(asio::io_context& loop, asio::thread_pool& pool, const Config& config,
                    TlsContexts* tls) {
    // Kept for the rest of the process and never destroyed: the wait's handler is dropped with
    // its loop, and a signal set destroyed after its loop (or by its own handler's release)
    // would reach into services that are gone.
    static Reloads* reloads = nullptr;
    reloads = new Reloads(loop, pool, config, tls);
    awaitHangup(reloads);
}

void reloadAccounts(const Config& config) {
    try {
        AccountTable accounts(loadAccounts(config.AuthFile));
        std::size_t count = accounts.accounts().size();
        bool changed = config.Gate->replace(std::move(accounts));
        logLine("auth: accounts reloaded from " + logValue(config.AuthFile) + ": " +
                std::to_string(count) + (count == 1 ? " account" : " accounts") +
                (changed ? "" : ", unchanged"));
    } catch (const AccountsError& e) {
        logLine(std::string("auth: reload failed, the accounts in use stay: ") + e.what());
    }
}

} // namespace tarnu
