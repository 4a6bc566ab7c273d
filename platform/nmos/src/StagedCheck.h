#pragma once
// The check of a PATCH of a sender's or receiver's staged parameters
// against the Connection API's schemas (RTP transport): the message of the
// first violation, or "" when the body is valid.

#include <nlohmann/json.hpp>

#include <string>

namespace Nmos {

std::string CheckStaged(const nlohmann::json& body, bool sender, size_t legs);

} // namespace Nmos
