// The call-body decoder: a body that is not one JSON object is refused; a call
// written from chosen values, with keys in any letter case, other keys, any spacing and
// elements of other types, decodes to what the call rules say; the printed form follows.
#include "check.hpp"
#include "lib/utf8.hpp"
#include "log.hpp"
#include "rpc.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace tarnu;
using fuzz::shown;
using Json = nlohmann::ordered_json;

namespace {

bool refused(const std::optional<RpcCall>& c) {
    return !c.has_value();
}

std::string shownCall(const RpcCall& c) {
    std::string out = "call " + shown(c.Call) + " args";
    for (const auto& a : c.Args)
        out += " " + shown(a);
    return out;
}

// A valid UTF-8 text from code points the fuzzer picks: ASCII mostly, some from every plane.
std::string text(FuzzedDataProvider& in) {
    std::string out;
    int n = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < n; ++i) {
        std::uint32_t cp;
        // Cases 3 to 5 give printable ASCII; the other ranges skip 0xD800 to 0xDFFF, the
        // surrogates, which have no UTF-8 form.
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            cp = in.ConsumeIntegralInRange<std::uint32_t>(0, 0x1F);
            break;
        case 1:
            cp = in.ConsumeIntegralInRange<std::uint32_t>(0x80, 0xD7FF);
            break;
        case 2:
            cp = in.ConsumeIntegralInRange<std::uint32_t>(0xE000, 0x10FFFF);
            break;
        default:
            cp = in.ConsumeIntegralInRange<std::uint32_t>(0x20, 0x7E);
        }
        tarnu::appendUtf8(out, cp);
    }
    return out;
}

// Upper-cases each byte on a coin flip by shifting from 'a' to 'A', so it expects a key of
// lower-case ASCII letters, as "call" and "args" are.
std::string anyCase(FuzzedDataProvider& in, std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (in.ConsumeBool())
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A value that is not a string: null, an integer, a boolean, an object or a double; none is an
// array.
Json otherValue(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
        return nullptr;
    case 1:
        return in.ConsumeIntegral<int>();
    case 2:
        return in.ConsumeBool();
    case 3:
        return Json::object({{"x", 1}});
    default:
        return in.ConsumeFloatingPoint<double>();
    }
}

// A key already present in this exact spelling is skipped, but other case spellings of it can be
// added; since ordered_json keeps insertion order and want is overwritten each time, the decoder
// must let the last spelling in the text win.
void checkWritten(FuzzedDataProvider& in) {
    Json doc = Json::object();
    RpcCall want;
    int keys = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < keys; ++i) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: { // the call name, or something that counts as absent
            std::string key = anyCase(in, "call");
            if (doc.contains(key))
                break;
            if (in.ConsumeBool()) {
                std::string name = text(in);
                doc[key] = name;
                want.Call = name;
            } else {
                doc[key] = otherValue(in);
                // A name of any other type counts as absent and leaves the name empty.
                want.Call.clear();
            }
            break;
        }
        case 1: { // the operands, or an array that counts as absent
            std::string key = anyCase(in, "args");
            if (doc.contains(key))
                break;
            Json args = Json::array();
            std::vector<std::string> strings;
            int n = in.ConsumeIntegralInRange(0, 4);
            for (int k = 0; k < n; ++k) {
                strings.push_back(text(in));
                args.push_back(strings.back());
            }
            // One time in four a non-string element is inserted, anywhere from the front to after
            // the last string.
            bool spoiled = in.ConsumeIntegralInRange(0, 3) == 0;
            if (spoiled)
                args.insert(args.begin() + in.ConsumeIntegralInRange<int>(0, n), otherValue(in));
            // One time in six the key gets a non-array value instead; that, or a spoiled array,
            // must decode to no operands.
            doc[key] = in.ConsumeIntegralInRange(0, 5) == 0 ? otherValue(in) : args;
            want.Args = doc[key].is_array() && !spoiled ? strings : std::vector<std::string>{};
            break;
        }
        default: { // another key, ignored
            std::string key = text(in);
            // Folds ASCII case byte by byte, so no ignored key is added that reads as call or args
            // in any case.
            std::string folded = key;
            for (char& c : folded)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (folded == "call" || folded == "args" || doc.contains(key))
                break;
            doc[key] = in.ConsumeBool() ? Json(text(in)) : otherValue(in);
        }
        }
    }
    // Indent 2 gives multi-line output and -1 the compact form; the leading spaces and trailing
    // newline test white space around the object.
    std::string body = doc.dump(in.ConsumeBool() ? 2 : -1);
    std::string padded = std::string(in.ConsumeIntegralInRange(0, 2), ' ') + body + "\n";
    std::optional<RpcCall> decoded = decodeCall(padded);
    FUZZ_CHECK(decoded.has_value(), shown(padded) + " was refused");
    const RpcCall& got = *decoded;
    FUZZ_CHECK(got.Call == want.Call && got.Args == want.Args,
               shown(padded) + " gave " + shownCall(got) + ", want " + shownCall(want));

    // The printed form: the logged name, a space, then the logged operands separated by spaces
    // inside brackets, all within braces.
    std::string printedWant = "{" + logValue(want.Call) + " [";
    for (std::size_t i = 0; i < want.Args.size(); ++i)
        printedWant += (i ? " " : "") + logValue(want.Args[i]);
    printedWant += "]}";
    FUZZ_CHECK(printed(got) == printedWant, shown(printed(got)));

    // Text after the object makes the body invalid as a whole.
    FUZZ_CHECK(refused(decodeCall(body + "x")), shown(body + "x"));
    FUZZ_CHECK(refused(decodeCall(body + body)), shown(body + body));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::optional<RpcCall> call = decodeCall(body);
    // With exceptions off, a failed parse gives a value that is not an object, so the decoder must
    // accept exactly the bodies that parse as one JSON object.
    Json parsed = Json::parse(body, nullptr, false);
    FUZZ_CHECK(parsed.is_object() == call.has_value(),
               shown(body) +
                   (call ? " is no object but gave " + shownCall(*call) : " was refused"));
    // Decoding the same body twice must give the same answer.
    std::optional<RpcCall> again = decodeCall(body);
    FUZZ_CHECK(again.has_value() == call.has_value() &&
                   (!call || (again->Call == call->Call && again->Args == call->Args)),
               shown(body));
    FUZZ_CHECK(printed(RpcCall{}) == "{ []}", printed(RpcCall{}));

    FuzzedDataProvider in(data, size);
    checkWritten(in);
    return 0;
}
