#pragma once
// One answer of the node's HTTP APIs: status, body and its media type.
// Errors carry the APIs' error object {"code", "error", "debug"}.

#include <nlohmann/json.hpp>

#include <string>

namespace Nmos {

struct ApiReply_t {
    int status = 200;
    std::string body;
    std::string type = "application/json";
};

inline ApiReply_t JsonReply(const nlohmann::json& body, int status = 200)
{
    return {status, body.dump(), "application/json"};
}

inline ApiReply_t ErrorReply(int status, const std::string& error)
{
    return JsonReply({{"code", status}, {"error", error}, {"debug", nullptr}}, status);
}

} // namespace Nmos
