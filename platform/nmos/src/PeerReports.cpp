/*
 * Reads the five lists of a peer's Node API and appends them to the caller's map by list name,
 * merging only once the whole set has been read, so a failure leaves that map as it was.
 */
#include "nmos/PeerReports.h"

#include "HttpCall.h"

#include <log4cpp/Category.hh>

namespace Nmos {

using nlohmann::json;

bool ReadNodeApi(const std::string& address, uint16_t port, std::map<std::string, json>& lists)
{
    const std::string base = "http://" + address + ":" + std::to_string(port) + "/x-nmos/node/v1.3/";
    const std::pair<const char*, const char*> paths[] = {
        {"nodes", "self"}, {"devices", "devices/"}, {"flows", "flows/"}, {"senders", "senders/"}, {"receivers", "receivers/"}};
    std::map<std::string, json> read;
    for (const auto& p : paths) {
        const HttpAnswer_t a = HttpCall("GET", base + p.second, "");
        // Parsing without exceptions turns malformed text into a discarded value, which fails the
        // array test below just as the null of another status does.
        json value = a.status == 200 ? json::parse(a.body, nullptr, false) : json();
        // "self" answers with one object, so it is wrapped to merge like a list.
        if (p.first == std::string("nodes") && value.is_object())
            value = json::array({value});
        if (!value.is_array()) {
            log4cpp::Category::getInstance("qrl.nmos.dnssd").infoStream()
                << "node API at " << address << ":" << port << ": " << p.second << " not read";
            return false;
        }
        read[p.first] = std::move(value);
    }
    for (auto& entry : read) {
        json& list = lists[entry.first];
        if (!list.is_array())
            list = json::array();
        for (json& item : entry.second)
            list.push_back(std::move(item));
    }
    return true;
}

} // namespace Nmos
