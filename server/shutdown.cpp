/*
 * Runs the signal-driven shutdown, all of it on the accepting loop. State waits for SIGTERM and
 * SIGINT. begin closes the acceptor, asks Connection to report when the last connection closes,
 * posts closeIdle to each connection loop and arms Timer for the deadline. cut posts cutAll to
 * each loop and rearms the same Timer for kCutGrace, after which the process exits with kExitCut.
 * allClosed is posted back to the accepting loop once the last connection closes; it cancels the
 * timer and the signal wait, records the exit status and calls stop. The flags Draining, Cutting
 * and Done make each step happen at most once, whatever order the signals and the timer fire in.
 */
#include "shutdown.hpp"

#include "connection.hpp"
#include "log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdlib>
#include <string>

namespace tarnu {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long requests that were cut may take to end (a write to the disk in flight, a chunk of
// an archive being compressed) before the process ends without them.
constexpr std::chrono::seconds kCutGrace{10};

// Formats milliseconds as seconds with trailing zeros dropped: 2500 gives "2.5 s", 30000 gives "30
// s" and 1050 gives "1.05 s".
std::string seconds(std::chrono::milliseconds span) {
    std::string text = std::to_string(span.count() / 1000);
    if (long rest = static_cast<long>(span.count() % 1000); rest != 0) {
        // Adding 1000 keeps the leading zeros: a rest of 50 gives "1050", whose tail "050" loses
        // its final zero and becomes "05".
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

} // namespace

// Everything below runs on the accepting loop.
struct Shutdown::State {
    State(asio::io_context& accepting, tcp::acceptor& acceptor,
          std::vector<asio::io_context*> loops, std::chrono::milliseconds deadline,
          std::function<void()> stop)
        : Accepting(accepting), Acceptor(acceptor), Loops(std::move(loops)), Deadline(deadline),
          Stop(std::move(stop)), Signals(accepting, SIGTERM, SIGINT), Timer(accepting) {}

    void awaitSignal() {
        // The wait is rearmed after each signal, so a SIGINT that follows a SIGTERM is still seen.
        // It ends once Done is set or the wait is cancelled by allClosed.
        Signals.async_wait([this](const boost::system::error_code& ec, int signal) {
            if (ec || Done)
                return;
            onSignal(signal);
            awaitSignal();
        });
    }

    // SIGTERM begins the shutdown (a second one changes nothing); SIGINT begins it if need be
    // and cuts at once.
    void onSignal(int signal) {
        bool interrupt = signal == SIGINT;
        if (!Draining)
            begin(interrupt ? "SIGINT" : "SIGTERM", interrupt);
        if (interrupt)
            cut();
    }

    void begin(const char* name, bool interrupt) {
        Draining = true;
        boost::system::error_code ignored;
        // An error while closing the acceptor is ignored; draining goes on regardless.
        Acceptor.close(ignored);
        logLine(std::string("shutdown: ") + name + ": no longer accepting; " +
                (interrupt || Deadline.count() == 0
                     ? std::string("cutting the requests under way")
                     : "letting the requests under way finish within " + seconds(Deadline)));
        // Called from whichever loop closes the last connection.
        Connection::beginDraining([this] { asio::post(Accepting, [this] { allClosed(); }); });
        for (asio::io_context* loop : Loops)
            asio::post(*loop, [] { Connection::closeIdle(); });
        // SIGINT arms no deadline, since onSignal calls cut right after begin returns.
        if (interrupt)
            return;
        Timer.expires_after(Deadline);
        Timer.async_wait([this](const boost::system::error_code& ec) {
            // A wait that completes with an error was cancelled, either by allClosed or by cut
            // rearming the timer, so it does not cut.
            if (!ec)
                cut();
        });
    }

    void cut() {
        // A SIGINT that arrives after the deadline has fired, or a second SIGINT, cuts only once;
        // after allClosed nothing is cut.
        if (Cutting || Done)
            return;
        Cutting = true;
        for (asio::io_context* loop : Loops)
            asio::post(*loop, [] { Connection::cutAll(); });
        // Rearming the timer cancels the pending deadline wait.
        Timer.expires_after(kCutGrace);
        Timer.async_wait([](const boost::system::error_code& ec) {
            if (ec)
                return;
            logLine("shutdown: requests cut " + std::to_string(kCutGrace.count()) +
                    " s ago are still running (a file system that does not answer?); "
                    "stopping without them");
            // _Exit skips destructors and atexit handlers, so requests still blocked in the file
            // system cannot hold the process up.
            std::_Exit(kExitCut);
        });
    }

    // Every connection has closed; each cut request was counted before its connection closed.
    void allClosed() {
        if (Done)
            return;
        Done = true;
        Timer.cancel();
        Signals.cancel();
        std::size_t cut = Connection::cutCount();
        // Status is read by exitStatus once the loops have stopped.
        Status = cut > 0 ? kExitCut : kExitFinished;
        logLine(cut > 0 ? "shutdown: stopped; " + std::to_string(cut) +
                              (cut == 1 ? " request under way was" : " requests under way were") +
                              " cut"
                        : std::string("shutdown: stopped; every request under way finished"));
        Stop();
    }

    asio::io_context& Accepting;
    tcp::acceptor& Acceptor;
    std::vector<asio::io_context*> Loops;
    std::chrono::milliseconds Deadline;
    std::function<void()> Stop;
    asio::signal_set Signals;
    asio::steady_timer Timer; // the deadline, then the grace after the cut
    bool Draining = false;
    bool Cutting = false;
    bool Done = false;
    int Status = kExitFinished;
};

Shutdown::Shutdown(asio::io_context& accepting, tcp::acceptor& acceptor,
                   std::vector<asio::io_context*> loops, std::chrono::milliseconds deadline,
                   std::function<void()> stop)
    : state_(std::make_unique<State>(accepting, acceptor, std::move(loops), deadline,
                                     std::move(stop))) {
    // The wait begins as soon as the object is built, which is why the header asks for it before
    // listening starts.
    state_->awaitSignal();
}

Shutdown::~Shutdown() = default;

int Shutdown::exitStatus() const {
    return state_->Status;
}

} // namespace tarnu
