// The file-operation calls posted as JSON to prefix + "rpc": create a folder with its parents,
// move an entry, remove an entry with everything below it.
#include "rpc.hpp"

#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "handlers.hpp"
#include "lib/gcc12_bugs.hpp"
#include "lib/text.hpp"
#include "log.hpp"
#include "same_site.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tarnu {

namespace {

// A call body is a few hundred bytes; anything near this is no call from the page.
constexpr std::size_t kMaxCallBody = 1 << 20;

//------------------------------------------------------------------------------ operations

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing entry at `path` that is not a folder blocks folder creation: a file, or a link
// to one, is "not a directory"; a link that leads nowhere "file exists".
[[noreturn]] void throwBlocked(const std::string& path) {
    struct stat st;
    throwSystem("mkdir", path, ::stat(path.c_str(), &st) == 0 ? ENOTDIR : EEXIST);
}

// Creates `path` and every missing folder above it, each 0777 before the umask. Climbs to the
// nearest existing ancestor, then creates downwards; a folder that appears meanwhile (another
// request creating the same tree) is as good as one created here.
void makeFolders(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0)
        return;
    int err = errno;
    if (err == EEXIST) {
        if (!isFolder(path))
            throwBlocked(path);
        return;
    }
    std::size_t slash = path.rfind('/');
    if (err != ENOENT || slash == std::string::npos || slash == 0)
        throwSystem("mkdir", path, err);
    makeFolders(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0777) == 0)
        return;
    err = errno;
    if (err != EEXIST)
        throwSystem("mkdir", path, err);
    if (!isFolder(path))
        throwBlocked(path);
}

// One rename(2). rename would silently replace an empty folder at the destination, so an
// existing folder there is refused with "file exists", unless it is the source itself under a
// name that differs only in letter case (a case-insensitive file system).
void moveEntry(const std::string& from, const std::string& to) {
    struct stat toStat;
    if (::lstat(to.c_str(), &toStat) == 0 && S_ISDIR(toStat.st_mode)) {
        struct stat fromStat;
        if (::lstat(from.c_str(), &fromStat) != 0)
            throwSystem("rename", from, to, errno);
        if (from == to || fromStat.st_dev != toStat.st_dev || fromStat.st_ino != toStat.st_ino)
            throwSystem("rename", from, to, EEXIST);
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
        throwSystem("rename", from, to, errno);
}

// The first failure of a recursive removal; the removal goes on after it.
struct FirstFailure {
    std::string path;
    int err = 0;
    void note(const std::string& p, int e) {
        if (err == 0) {
            path = p;
            err = e;
        }
    }
};

// Removes everything inside the open folder `fd` (taken over and closed here), whose path is
// `folder`. Entries are reached through the folder's descriptor and opened with O_NOFOLLOW,
// so a link is removed as itself and never leads the removal elsewhere.
void removeContents(int fd, const std::string& folder, FirstFailure& failure) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        failure.note(folder, errno);
        ::close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                failure.note(folder, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = folder + "/" + std::string(name);
        if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT)
            continue;
        int err = errno;
        struct stat st;
        if ((err == EISDIR || err == EPERM) &&
            ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                failure.note(child, errno);
            else
                removeContents(sub, child, failure);
            if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                failure.note(child, errno);
            continue;
        }
        failure.note(child, err);
    }
    ::closedir(dir);
}

// Removes `path` and, for a folder, everything below it. A missing entry is success. Removes
// what it can and throws the first failure it met.
void removeTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throwSystem("remove", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throwSystem("remove", path, errno);
        return;
    }
    FirstFailure failure;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        failure.note(path, errno);
    else
        removeContents(fd, path, failure);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        failure.note(path, errno);
    if (failure.err != 0)
        throwSystem("remove", failure.path, failure.err);
}

//------------------------------------------------------------------------------ the call

// The operand at `index` confined below the shared root.
std::string operand(const Exchange& ex, const rpcCall& call, std::size_t index) {
    if (index >= call.Args.size())
        throw Failure(call.Call + ": missing operand " + std::to_string(index + 1));
    // No path this long can be acted on; refused before any work that grows with its length.
    if (call.Args[index].size() >= PATH_MAX)
        throwSystem(call.Call, "operand " + std::to_string(index + 1), ENAMETOOLONG);
    return checkPath(ex.config(), call.Args[index]);
}

Task<void> runCall(Exchange& ex, const rpcCall& call) {
    if (call.Call == "mkdirp") {
        makeFolders(operand(ex, call, 0));
    } else if (call.Call == "mv") {
        std::string from = operand(ex, call, 0);
        std::string to = operand(ex, call, 1);
        moveEntry(from, to);
    } else if (call.Call == "rm") {
        std::string target = operand(ex, call, 0);
        // A tree can be large: remove it on the blocking pool.
        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        std::function<void()> work = [&target] { removeTree(target); };
        co_await ex.offload(std::move(work));
    } else {
        throw Failure("unknown call");
    }
}

} // namespace

//------------------------------------------------------------------------------ record

TARNU_GCC12_STRING_BUGS_BEGIN
std::string printed(const rpcCall& call) {
    std::string out = "{" + logValue(call.Call) + " [";
    for (std::size_t i = 0; i < call.Args.size(); ++i) {
        if (out.size() >= kMaxLogValue) {
            out += "...[" + std::to_string(call.Args.size() - i) + " more operands]";
            break;
        }
        if (i > 0)
            out.push_back(' ');
        out += logValue(call.Args[i]);
    }
    return out + "]}";
}
TARNU_GCC12_STRING_BUGS_END

namespace {

// Reads a call body as a stream of JSON events and keeps only the values of "call" and "args"
// (any letter case); everything else is parsed and dropped at once, so decoding costs one pass
// over the body whatever it holds.
class CallReader : public nlohmann::json_sax<nlohmann::json> {
public:
    rpcCall call;
    bool sawObject = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (depth_ == 1 && key_ == Key::Call) {
            call.Call = std::move(value);
        } else if (depth_ == 1 && key_ == Key::Args) {
            call.Args.clear();
        } else if (collecting_ && depth_ == 2) {
            call.Args.push_back(std::move(value));
        }
        return true;
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0)
            sawObject = true;
        else
            nested();
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }

    bool start_array(std::size_t) override {
        if (depth_ == 0)
            return false; // the body is no object
        if (depth_ == 1 && key_ == Key::Args) {
            call.Args.clear();
            collecting_ = true;
            spoiled_ = false;
        } else {
            nested();
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1 && collecting_) {
            collecting_ = false;
            if (spoiled_)
                call.Args.clear();
        }
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ == 1)
            key_ = equalsIgnoringCase(name, "call")   ? Key::Call
                   : equalsIgnoringCase(name, "args") ? Key::Args
                                                      : Key::Other;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Key { Other, Call, Args };

    // A value other than a string where "call" or "args" wants one makes it absent; inside the
    // operands' array it spoils the whole array.
    bool scalar() {
        if (depth_ == 0)
            return false; // the body is no object
        nested();
        return true;
    }
    void nested() {
        if (depth_ == 1 && key_ == Key::Call)
            call.Call.clear();
        else if (depth_ == 1 && key_ == Key::Args)
            call.Args.clear();
        else if (collecting_ && depth_ == 2)
            spoiled_ = true;
    }

    std::size_t depth_ = 0;
    Key key_ = Key::Other;
    bool collecting_ = false; // inside the array of "args"
    bool spoiled_ = false;    // that array holds something other than a string
};

} // namespace

std::optional<rpcCall> decodeCall(std::string_view body) {
    CallReader reader;
    bool whole = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json,
                                           /*strict=*/true);
    if (!whole || !reader.sawObject)
        return std::nullopt;
    return std::move(reader.call);
}

//------------------------------------------------------------------------------ handler

Task<void> rpc(Exchange& ex) {
    rpcCall call; // printed by the guard as decoded, or empty if the handler ends before
    co_await exitPath(ex, "rpc", &call, [&]() -> Task<void> {
        // Refused before the body is read, so a page of another site costs nothing.
        refuseCrossSite(ex);
        // A body that breaks off or cannot be decoded is a failure: nothing is changed.
        std::string body = co_await ex.readWholeBody(kMaxCallBody);
        std::optional<rpcCall> decoded = decodeCall(body);
        if (!decoded)
            throw Failure("call body is not a JSON object");
        call = std::move(*decoded);
        co_await runCall(ex, call);
        try {
            co_await ex.reply(200, "ok");
        } catch (const PeerGone&) {
        }
    });
}

} // namespace tarnu
