#pragma once
// One answer of the node's HTTP APIs: status, body, its media type and
// further headers. Errors carry the APIs' error object {"code", "error",
// "debug"}.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace Nmos {

struct ApiReply_t {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};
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
