#pragma once
// A sender's transport file: the SDP of its active transport parameters,
// one media description per enabled leg (the first leg when none is), the
// two grouped as duplicates when both legs are enabled.

#include "nmos/NodeResources.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Nmos {

std::string SenderTransportFile(const NodeDescription_t& description, const StreamView_t& sender,
                                const std::string& senderId, const nlohmann::json& active);

} // namespace Nmos
