#include "nmos/NodeApi.h"

namespace Nmos {

using nlohmann::json;

ApiReply_t NodeApi::Get(const std::string& path, const NodeResources& resources)
{
    if (path.empty())
        return JsonReply({"self/", "sources/", "flows/", "devices/", "senders/", "receivers/"});
    if (path == "self")
        return JsonReply(resources.Node());
    const size_t slash = path.find('/');
    const std::string list = path.substr(0, slash);
    json items;
    if (list == "devices")
        items = resources.Devices();
    else if (list == "sources")
        items = resources.Sources();
    else if (list == "flows")
        items = resources.Flows();
    else if (list == "senders")
        items = resources.SenderList();
    else if (list == "receivers")
        items = resources.ReceiverList();
    else
        return ErrorReply(404, "no such resource");
    if (slash == std::string::npos)
        return JsonReply(items);
    const std::string id = path.substr(slash + 1);
    for (const auto& item : items)
        if (item["id"] == id)
            return JsonReply(item);
    return ErrorReply(404, "no " + list.substr(0, list.size() - 1) + " " + id);
}

} // namespace Nmos
