#pragma once
// The check of a PATCH of a sender's or receiver's staged parameters
// against the Connection API's schemas (RTP transport): the message of the
// first violation, or "" when the body is valid. Names and texts are
// checked by plain scans with length bounds, never by regular expressions.

#include <nlohmann/json.hpp>

#include <string>

namespace Nmos {

std::string CheckStaged(const nlohmann::json& body, bool sender, size_t legs);

// A UUID as the schemas write it (lower-case hex, version 1-5, RFC variant).
bool IsUuid(const std::string& text);

} // namespace Nmos
