/*
 * Answers reads of the node's resources from the NodeResources passed with each request, and turns
 * down writes to a receiver's target; it keeps no state of its own.
 */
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
    // Without a slash substr gets npos and yields the whole path. "senders/abc" gives the list
    // "senders" and the id "abc".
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
    // The id is all that follows the first slash, so "senders/abc/x" looks for "abc/x".
    const std::string id = path.substr(slash + 1);
    for (const auto& item : items)
        if (item["id"] == id)
            return JsonReply(item);
    // Dropping the last letter makes the singular: "devices" becomes "no device ...".
    return ErrorReply(404, "no " + list.substr(0, list.size() - 1) + " " + id);
}

ApiReply_t NodeApi::Put(const std::string& path, const NodeResources& resources)
{
    const std::string prefix = "receivers/", suffix = "/target";
    // Prefix and suffix take 10 + 7 characters, so a path needs at least 18: "receivers//target",
    // with 17, has no id and gets 405.
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return ErrorReply(405, "only a receiver's target takes PUT requests");
    const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // A known receiver answers 501 and an unknown one 404.
    for (const auto& item : resources.ReceiverList())
        if (item["id"] == id)
            return ErrorReply(501, "receivers are connected through the Connection API");
    return ErrorReply(404, "no receiver " + id);
}

} // namespace Nmos
