#pragma once
// The IS-04 v1.3 Node API: the node itself and the lists and items of its
// devices, sources, flows, senders and receivers, and the receivers'
// target.

#include "nmos/ApiReply.h"
#include "nmos/NodeResources.h"

#include <string>

namespace Nmos {

class NodeApi {
public:
    // path: below "/x-nmos/node/v1.3/", without the slashes around it.
    static ApiReply_t Get(const std::string& path, const NodeResources& resources);
    // A receiver's "target": the node connects receivers through the
    // Connection API only, so a known receiver answers 501.
    static ApiReply_t Put(const std::string& path, const NodeResources& resources);
};

} // namespace Nmos
