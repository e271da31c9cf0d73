/*
 * Most members forward to the connection's current request or response, so the request fields,
 * headers and response state all live in the Connection and not here. Exchange's own logic is
 * small: it runs pool work alongside a body read, caps whole-body reads, records the guard's
 * operation context, and shapes redirects. The context vector belongs to the connection and is
 * reused from one request to the next.
 */
#include "exchange.hpp"

#include "accounts.hpp"
#include "connection.hpp"
#include "failure.hpp"
#include "log.hpp"
#include "pool_work.hpp"
#include "router.hpp"
#include "same_site.hpp"

#include <array>
#include <exception>

namespace tarnu {

//------------------------------------------------------------------------------ request

std::string_view Exchange::method() const {
    return conn_.request().Method;
}
const std::string& Exchange::path() const {
    return conn_.request().Path;
}
std::string_view Exchange::rawQuery() const {
    return conn_.request().Query;
}
bool Exchange::hasQuery() const {
    return conn_.request().HasQuery;
}
const Config& Exchange::config() const {
    return conn_.config();
}
bool Exchange::readOnly() const {
    return conn_.request().ReadOnly;
}
std::string_view Exchange::account() const {
    const Account* who = conn_.request().SignedIn;
    // A request without a signed-in account yields an empty view, not an error.
    return who ? std::string_view(who->Name) : std::string_view();
}

bool Exchange::changesShare() const {
    const Route* route = conn_.request().Served;
    // A request with no matched route counts as not changing the share.
    return route && route->From == Origin::SameSite;
}

std::optional<std::string_view> Exchange::header(std::string_view name) const {
    return conn_.header(name);
}

Task<std::size_t> Exchange::readBody(char* buf, std::size_t size) {
    co_return co_await conn_.readBody(buf, size);
}

Task<std::size_t> Exchange::readBodyWhile(char* buf, std::size_t size,
                                          std::function<void()>& work) {
    // An empty `work` takes the plain read path, so no pool slot is taken.
    if (!work)
        co_return co_await readBody(buf, size);
    PoolWork pool(*this);
    std::exception_ptr workFailure; // set on the pool, read here once its note has run
    pool.start([&pool, &work, &workFailure] {
        // The catch keeps the work's exception from escaping on the pool thread. It also
        // guarantees the note below is reached either way, which is what lets pool.wait resume.
        try {
            work();
        } catch (...) {
            workFailure = std::current_exception();
        }
        pool.note([] {});
    });
    std::size_t got = 0;
    std::exception_ptr readFailure;
    // The read's failure is held rather than thrown, so the wait below is always reached before
    // this frame, and the buffers the work may use, go away.
    try {
        got = co_await readBody(buf, size);
    } catch (...) {
        readFailure = std::current_exception();
    }
    // The work uses the caller's memory: it ends before anything is thrown. Its failure (a
    // full disk) says more than the read's.
    co_await pool.wait();
    if (workFailure)
        std::rethrow_exception(workFailure);
    if (readFailure)
        std::rethrow_exception(readFailure);
    co_return got;
}

Task<std::string> Exchange::readWholeBody(std::size_t limit) {
    std::string body;
    std::array<char, 16 * 1024> piece;
    for (;;) {
        std::size_t n = co_await conn_.readBody(piece.data(), piece.size());
        if (n == 0)
            break;
        // The check comes before the append, so the body never exceeds `limit`. For example, with
        // limit 100, 90 bytes held and a 16-byte piece, 106 > 100 throws. The rest of the body
        // stays unread on the connection, so the connection is closed rather than reused.
        if (body.size() + n > limit) {
            conn_.response().closeConnection();
            throw Failure("request body larger than " + std::to_string(limit) + " bytes",
                          Fault::TooLarge);
        }
        body.append(piece.data(), n);
    }
    co_return body;
}

Task<void> Exchange::offload(std::function<void()> work) {
    co_await conn_.offload(std::move(work));
}
Task<void> Exchange::offloadListing(std::function<void()> work, bool pastBounds) {
    co_await conn_.offloadListing(std::move(work), pastBounds);
}

Task<void> Exchange::offloadToEnd(std::function<void()> work) {
    co_await conn_.offloadToEnd(std::move(work));
}

std::string Exchange::clientKey() const {
    return conn_.clientKey();
}

std::function<bool()> Exchange::stillThere() const {
    return conn_.stillThere();
}

//------------------------------------------------------------------------------ guard

void Exchange::arm(std::string operation, std::string operand) {
    // A text from the request goes into the log escaped and cut short.
    armPrinted(std::move(operation), logValue(operand));
}

void Exchange::armPrinted(std::string operation, std::string printedOperand) {
    // The vector is cleared so that it holds exactly two entries, the operation and then the
    // operand. setOperand relies on that count.
    context_.clear();
    context_.push_back(std::move(operation));
    context_.push_back(std::move(printedOperand));
    armed_ = true;
    // The context and armed_ are set before the cross-site check, so a refusal thrown here already
    // finds this operation recorded.
    const Route* route = conn_.request().Served;
    if (route && route->From == Origin::SameSite)
        refuseCrossSite(*this);
}

void Exchange::setOperand(std::string operand) {
    // Only an armed context, which has two entries, has an operand to replace. Before arming, the
    // call does nothing.
    if (context_.size() == 2)
        context_[1] = std::move(operand);
}

bool Exchange::armed() const {
    return armed_;
}
const std::vector<std::string>& Exchange::context() const {
    return context_;
}

//------------------------------------------------------------------------------ response

void Exchange::setStatus(int code) {
    conn_.response().setStatus(code);
}
void Exchange::setHeader(std::string_view name, std::string_view value) {
    conn_.response().setHeader(name, value);
}
void Exchange::addHeader(std::string_view name, std::string_view value) {
    conn_.response().addHeader(name, value);
}
bool Exchange::headerOnly() const {
    return conn_.response().headerOnly();
}
void Exchange::commitHeader() {
    conn_.response().commit();
}
bool Exchange::started() const {
    return conn_.response().started();
}
bool Exchange::chunked() const {
    return conn_.response().chunked();
}
void Exchange::abandon() {
    conn_.response().abandon();
}

Task<void> Exchange::write(std::string_view data) {
    co_await conn_.response().write(data);
}
Task<void> Exchange::reply(int code, std::string_view body) {
    co_await conn_.response().reply(code, body);
}
Task<void> Exchange::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    co_await conn_.response().sendFile(fd, offset, length);
}
Task<void> Exchange::finish() {
    co_await conn_.response().finish();
}
Task<void> Exchange::interim(int code,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
    co_await conn_.response().interim(code, headers);
}

Task<void> Exchange::redirect(int code, std::string location, RedirectForm form) {
    std::string_view method = conn_.request().Method;
    // A page body is only offered for the Page form to GET and HEAD. Any other method, and the
    // SameQuery form, get an empty body.
    bool withPage = form == RedirectForm::Page && (method == "GET" || method == "HEAD");
    // hasQuery, not a non-empty rawQuery, decides this, so a target ending in a bare "?" keeps it.
    // For example, location "../a" with query "x=1" becomes "../a?x=1".
    if (form == RedirectForm::SameQuery && hasQuery()) {
        location += '?';
        location += rawQuery();
    }
    co_await conn_.response().redirect(code, location, withPage);
}

} // namespace tarnu
