// The rpc route, URL prefix + "rpc": the record of one file-operation call and its decoding
// from a request body.
#pragma once

#include "exchange.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// One file-operation call (the rpc route's rpcCall record): the operation name and its
/// operands, each a request-style path, as the "call" and "args" of the posted JSON.
struct RpcCall {
    std::string Call;
    std::vector<std::string> Args;
};

/// The log form of a call: "{" name " [" operands separated by spaces "]}", e.g.
/// "{mv [/a /b]}"; the empty record prints as "{ []}". Name and operands are made safe by
/// logValue, and operands stop, marked, once the form passes kMaxLogValue bytes.
std::string printed(const RpcCall& call);

/// Decodes a call body: a JSON object whose keys "call" (a string) and "args" (an array of
/// strings) are matched without regard to letter case, the last matching key counting. A value
/// of another type, or an array holding anything but strings, counts as absent; other keys are
/// dropped as they are read. nullopt when the body is not valid JSON (text after the value
/// included) or its value is not an object. Linear in the body's length.
std::optional<RpcCall> decodeCall(std::string_view body);

/// Serves POST to URL prefix + "rpc" (the route table's `rpc`): one file-operation call
/// ("mkdirp", "mv", "rm") posted as JSON.
Task<void> rpc(Exchange& ex);

} // namespace tarnu
