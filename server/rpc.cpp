// The file-operation calls posted as JSON to prefix + "rpc": create a folder with its parents,
// move an entry, remove an entry with everything below it.
#include "rpc.hpp"

#include "config.hpp"
#include "confine.hpp"
#include "dav.hpp"
#include "failure.hpp"
#include "lib/descriptor.hpp"
#include "lib/directory.hpp"
#include "lib/gcc12_bugs.hpp"
#include "lib/text.hpp"
#include "log.hpp"

#include <nlohmann/json.hpp>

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

// Creates the folder and every missing folder above it, each 0777 before the umask: the walk
// makes each missing folder as it meets it, and one made meanwhile by another request is as
// good as one made here.
void makeFolders(const Config& config, const std::string& operand) {
    Target target = resolve(config, operand, Reach::Folders);
    if (target.Missing != 0)
        throwSystem("mkdir", target.Shown, target.Missing);
}

[[noreturn]] void refuseRoot(std::string_view op, const Target& target) {
    throw Failure(std::string(op) + " " + target.Shown + ": the shared folder itself cannot be " +
                      (op == "remove" ? "removed" : "moved"),
                  Fault::Refused);
}

// One renameat(2) between the two targets' folders. renameat would silently replace an empty
// folder at the destination, so an existing folder there is refused with "file exists", unless
// it is the source itself under a name that differs only in letter case (a case-insensitive
// file system).
void moveEntry(const Target& from, const Target& to) {
    if (from.IsRoot)
        refuseRoot("rename", from);
    if (to.IsRoot)
        refuseRoot("rename", to);
    if (from.Missing != 0)
        throwSystem("rename", from.Shown, to.Shown, from.Missing);
    if (to.Missing != 0)
        throwSystem("rename", from.Shown, to.Shown, to.Missing);
    struct stat toStat;
    if (::fstatat(to.Folder.get(), to.Name.c_str(), &toStat, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(toStat.st_mode)) {
        struct stat fromStat;
        if (::fstatat(from.Folder.get(), from.Name.c_str(), &fromStat, AT_SYMLINK_NOFOLLOW) != 0)
            throwSystem("rename", from.Shown, to.Shown, errno);
        if (from.Shown == to.Shown || fromStat.st_dev != toStat.st_dev ||
            fromStat.st_ino != toStat.st_ino)
            throwSystem("rename", from.Shown, to.Shown, EEXIST);
    }
    if (::renameat(from.Folder.get(), from.Name.c_str(), to.Folder.get(), to.Name.c_str()) != 0)
        throwSystem("rename", from.Shown, to.Shown, errno);
}

// The first failure of a recursive removal; the removal goes on after it.
struct FirstFailure {
    std::string Path;
    int Err = 0;
    void note(const std::string& p, int e) {
        if (Err == 0) {
            Path = p;
            Err = e;
        }
    }
};

void removeContents(Descriptor folder, const std::string& shown, FirstFailure& failure);

// Removes the folder `name` of the open folder `parent`, whose path is `shown`, with everything
// in it.
void removeFolder(int parent, const char* name, const std::string& shown, FirstFailure& failure) {
    Descriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen())
        failure.note(shown, errno);
    else
        removeContents(std::move(folder), shown, failure);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        failure.note(shown, errno);
}

// Removes everything inside the open folder `folder` (taken over and closed here), whose path
// is `shown`. Entries are reached through the folder's descriptor and opened with O_NOFOLLOW,
// so a link is removed as itself and never leads the removal elsewhere.
void removeContents(Descriptor folder, const std::string& shown, FirstFailure& failure) {
    DirectoryReader reader(std::move(folder));
    if (!reader.isOpen()) {
        failure.note(shown, reader.error());
        return;
    }
    int fd = reader.fd();
    while (std::optional<std::string_view> entry = reader.next()) {
        const char* name = entry->data();
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT)
            continue;
        int err = errno;
        std::string child = shown + "/" + std::string(*entry);
        struct stat st;
        if ((err == EISDIR || err == EPERM) && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            removeFolder(fd, name, child, failure);
            continue;
        }
        failure.note(child, err);
    }
    if (reader.error() != 0)
        failure.note(shown, reader.error());
}

// Removes the target and, for a folder, everything below it, through descriptors alone. A
// missing entry is success. Removes what it can and throws the first failure it met.
void removeTree(const Target& target) {
    if (target.IsRoot)
        refuseRoot("remove", target);
    if (target.Missing == ENOENT)
        return;
    if (target.Missing != 0)
        throwSystem("remove", target.Shown, target.Missing);
    int folder = target.Folder.get();
    const char* name = target.Name.c_str();
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throwSystem("remove", target.Shown, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
            throwSystem("remove", target.Shown, errno);
        return;
    }
    FirstFailure failure;
    removeFolder(folder, name, target.Shown, failure);
    if (failure.Err != 0)
        throwSystem("remove", failure.Path, failure.Err);
}

//------------------------------------------------------------------------------ the call

// The operand at `index`.
const std::string& operand(const RpcCall& call, std::size_t index) {
    if (index >= call.Args.size())
        throw Failure(call.Call + ": missing operand " + std::to_string(index + 1), Fault::Request);
    // No path this long can be acted on; refused before any work that grows with its length.
    if (call.Args[index].size() >= PATH_MAX)
        throwSystem(call.Call, "operand " + std::to_string(index + 1), ENAMETOOLONG);
    return call.Args[index];
}

Task<void> runCall(Exchange& ex, const RpcCall& call) {
    const Config& config = ex.config();
    if (call.Call == "mkdirp") {
        co_await refuseLockedChangeAside(ex, operand(call, 0), false);
        makeFolders(config, operand(call, 0));
    } else if (call.Call == "mv") {
        // A third operand would be a second source or a target folder: neither is what one
        // rename does, so the call is refused rather than half done.
        if (call.Args.size() > 2)
            throw Failure("mv: extra operand 3 (mv takes a source and a destination)",
                          Fault::Request);
        // A WebDAV client's lock holds against the page too.
        co_await refuseLockedChangeAside(ex, operand(call, 0), true);
        co_await refuseLockedChangeAside(ex, operand(call, 1), true);
        Target from = resolve(config, operand(call, 0), Reach::Entry);
        Target to = resolve(config, operand(call, 1), Reach::Entry);
        moveEntry(from, to);
    } else if (call.Call == "rm") {
        co_await refuseLockedChangeAside(ex, operand(call, 0), true);
        Target target = resolve(config, operand(call, 0), Reach::Entry);
        // A tree can be large: remove it on the blocking pool, acting on the descriptors the
        // walk gave, whatever happens to the names meanwhile.
        // GCC12: co_await-temporary
        std::function<void()> work = [&target] { removeTree(target); };
        co_await ex.offload(std::move(work));
    } else {
        throw Failure("unknown call", Fault::Request);
    }
}

} // namespace

//------------------------------------------------------------------------------ record

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
std::string printed(const RpcCall& call) {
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
    RpcCall Call;
    bool SawObject = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (depth_ == 1 && key_ == Key::Call) {
            Call.Call = std::move(value);
        } else if (depth_ == 1 && key_ == Key::Args) {
            Call.Args.clear();
        } else if (collecting_ && depth_ == 2) {
            Call.Args.push_back(std::move(value));
        }
        return true;
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0)
            SawObject = true;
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
            Call.Args.clear();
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
                Call.Args.clear();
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
            Call.Call.clear();
        else if (depth_ == 1 && key_ == Key::Args)
            Call.Args.clear();
        else if (collecting_ && depth_ == 2)
            spoiled_ = true;
    }

    std::size_t depth_ = 0;
    Key key_ = Key::Other;
    bool collecting_ = false; // inside the array of "args"
    bool spoiled_ = false;    // that array holds something other than a string
};

} // namespace

std::optional<RpcCall> decodeCall(std::string_view body) {
    CallReader reader;
    bool whole = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json,
                                           /*strict=*/true);
    if (!whole || !reader.SawObject)
        return std::nullopt;
    return std::move(reader.Call);
}

//------------------------------------------------------------------------------ handler

Task<void> rpc(Exchange& ex) {
    // Armed with the empty record; the operand becomes the record once it is decoded. The
    // route refuses a page of another site here, before the body is read.
    ex.armPrinted("rpc", printed(RpcCall()));
    // A body that breaks off or cannot be decoded is a failure: nothing is changed.
    std::string body = co_await ex.readWholeBody(kMaxCallBody);
    std::optional<RpcCall> decoded = decodeCall(body);
    if (!decoded)
        throw Failure("call body is not a JSON object", Fault::Request);
    ex.setOperand(printed(*decoded));
    co_await runCall(ex, *decoded);
    co_await ex.reply(200, "ok");
}

} // namespace tarnu
