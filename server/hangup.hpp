// SIGHUP: what the server read from files at start-up (the certificate and its key, the accounts)
// is read again, and the log says what came of it. The server never ends on it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarnu {

struct Config;
class TlsContexts;

/// On every SIGHUP for as long as `loop` runs, reloads on `pool` the certificate and key of
/// `tls` (when given) and the accounts file of `config` (when it names one), each keeping what
/// is in use when its files cannot serve; with neither, logs that there is nothing to reload.
/// Hangups that arrive while a reload runs make one more reload after it, not one each.
void reloadOnHangup(boost::asio::io_context& loop, boost::asio::thread_pool& pool,
                    const Config& config, TlsContexts* tls);

/// Reads the accounts file of `config` again and puts its accounts in force in config.Gate,
/// logging "auth: accounts reloaded from FILE: N accounts" (", unchanged" added when they are
/// those in force); a file that cannot be read or is
/// malformed leaves the accounts in use, logged as "auth: reload failed, the accounts in use
/// stay: REASON". Reads without waiting (see readWholeFile).
void reloadAccounts(const Config& config);

} // namespace tarnu
