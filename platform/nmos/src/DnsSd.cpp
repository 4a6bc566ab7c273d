/*
 * Publishes services by multicast DNS and browses for others through an Avahi server that lives in
 * this process and runs on its own poll thread. Start limits it to the interfaces that hold the
 * configured IPv4 addresses; the calls that advertise or browse do nothing while it is not
 * running. Adverts are stored by key first and published when the server reaches its running
 * state, so they return after a host name collision. A browse hit starts a resolver, whose result
 * goes to the caller's function on the poll thread. The poll lock guards what callers and
 * callbacks share.
 */
#include "nmos/DnsSd.h"

#include "sys/LinkGate.h"

#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Nmos {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.nmos.dnssd");
}

// One service as asked for under a key. It outlives its publishing because the server may need it
// again, after a name collision or on a return to the running state.
struct Advert {
    std::string name;
    std::string type;
    uint16_t port = 0;
    std::map<std::string, std::string> txt;
    AvahiSEntryGroup* group = nullptr;
};

bool ParseIpv4(const std::string& text, in_addr& out)
{
    return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

} // namespace

struct DnsSd::Impl {
    // Avahi holds a raw pointer to this as the userdata of a browser and its resolvers, so its
    // address must not change; the map therefore owns it through a unique_ptr.
    struct BrowseContext {
        Impl* impl = nullptr;
        int handle = 0;
        BrowseFunction function;
        AvahiSServiceBrowser* browser = nullptr;
    };

    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    // The public methods read this without the poll lock, so Start and Stop must not run at the
    // same time as them.
    bool running = false;
    std::map<std::string, Advert> adverts;                   // guarded by the poll lock
    std::map<int, std::unique_ptr<BrowseContext>> browsers; // guarded by the poll lock
    // Counts on across restarts, so a handle from before a Stop matches no later browser; 0 is
    // left to mean failure.
    int nextHandle = 1;

    // For callers outside the poll thread: Avahi runs the callbacks with this lock already held. A
    // browse function must therefore not call Advertise, Withdraw, Browse or StopBrowse.
    void Lock() const { avahi_threaded_poll_lock(poll); }
    void Unlock() const { avahi_threaded_poll_unlock(poll); }

    static void ServerCallback(AvahiServer* s, AvahiServerState state, void* userdata)
    {
        auto* impl = static_cast<Impl*>(userdata);
        if (!impl->server)
            impl->server = s; // the first callback comes from inside avahi_server_new
        // Serves the first start and later returns to this state; adverts stored while the server
        // was still registering are published here.
        if (state == AVAHI_SERVER_RUNNING) {
            for (auto& entry : impl->adverts)
                impl->Publish(entry.second);
        } else if (state == AVAHI_SERVER_COLLISION) {
            // A taken name studio becomes studio-2, then studio-3. Setting it makes the server
            // register again, and the running state that follows publishes the adverts anew.
            char* name = avahi_alternative_host_name(avahi_server_get_host_name(s));
            Log().warnStream() << "DNS-SD host name taken, now " << name;
            avahi_server_set_host_name(s, name);
            avahi_free(name);
        } else if (state == AVAHI_SERVER_REGISTERING) {
            for (auto& entry : impl->adverts)
                if (entry.second.group)
                    avahi_s_entry_group_reset(entry.second.group);
        }
    }

    static void GroupCallback(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* userdata)
    {
        auto* impl = static_cast<Impl*>(userdata);
        if (state != AVAHI_ENTRY_GROUP_COLLISION)
            return;
        // The userdata is the Impl, so the advert is found by its group. Its name changes but its
        // map key does not, so the loop stays valid and Withdraw still finds it.
        for (auto& entry : impl->adverts) {
            if (entry.second.group != group)
                continue;
            char* name = avahi_alternative_service_name(entry.second.name.c_str());
            Log().warnStream() << "DNS-SD service name " << entry.second.name << " taken, now " << name;
            entry.second.name = name;
            avahi_free(name);
            impl->Publish(entry.second);
        }
    }

    // Publishes an advert once the server runs (with the poll lock held).
    void Publish(Advert& advert)
    {
        if (!server || avahi_server_get_state(server) != AVAHI_SERVER_RUNNING)
            return;
        if (!advert.group)
            advert.group = avahi_s_entry_group_new(server, GroupCallback, this);
        if (!advert.group)
            return;
        // Empties the group, so that a changed port or TXT set replaces the old entries instead of
        // being added next to them.
        avahi_s_entry_group_reset(advert.group);
        AvahiStringList* list = nullptr;
        // Each call takes over the list and returns its new head, so the result must be assigned
        // back.
        for (const auto& pair : advert.txt)
            list = avahi_string_list_add_pair(list, pair.first.c_str(), pair.second.c_str());
        const int rc = avahi_server_add_service_strlst(server, advert.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                       AvahiPublishFlags(0), advert.name.c_str(), advert.type.c_str(),
                                                       nullptr, nullptr, advert.port, list);
        avahi_string_list_free(list);
        if (rc < 0 || avahi_s_entry_group_commit(advert.group) < 0)
            Log().errorStream() << "DNS-SD cannot advertise " << advert.name << "." << advert.type << ": "
                                << avahi_strerror(avahi_server_errno(server));
    }

    // Reports one resolved service and frees the resolver whatever the event, so a browse hit is
    // resolved once and later changes of its address or TXT data are not followed.
    static void ResolveCallback(AvahiSServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char* name, const char* type, const char* domain, const char*,
                                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags, void* userdata)
    {
        auto* context = static_cast<BrowseContext*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND) {
            if (!address || address->proto != AVAHI_PROTO_INET || port == 0) {
                Log().warnStream() << "DNS-SD ignores " << name << "." << type << ": not an IPv4 address and port";
            } else {
                Service service;
                service.name = name;
                service.type = type;
                service.domain = domain;
                char text[AVAHI_ADDRESS_STR_MAX];
                avahi_address_snprint(text, sizeof text, address);
                service.address = text;
                service.port = port;
                for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                    char* key = nullptr;
                    char* value = nullptr;
                    if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
                        service.txt[key] = value ? value : "";
                        avahi_free(key);
                        avahi_free(value);
                    }
                }
                context->function(service, true);
            }
        }
        avahi_s_service_resolver_free(resolver);
    }

    // A new service is reported only after ResolveCallback has its address. A removal is reported
    // at once with just name, type and domain, so the receiver must match it by these.
    static void BrowseCallback(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                               AvahiLookupResultFlags, void* userdata)
    {
        auto* context = static_cast<BrowseContext*>(userdata);
        if (event == AVAHI_BROWSER_NEW) {
            if (!avahi_s_service_resolver_new(context->impl->server, iface, protocol, name, type, domain,
                                              AVAHI_PROTO_INET, AvahiLookupFlags(0), ResolveCallback, context))
                Log().warnStream() << "DNS-SD cannot resolve " << name << "." << type;
        } else if (event == AVAHI_BROWSER_REMOVE) {
            Service gone;
            gone.name = name;
            gone.type = type;
            gone.domain = domain;
            context->function(gone, false);
        }
    }
};

DnsSd::DnsSd() : m_Impl(new Impl) {}

DnsSd::~DnsSd()
{
    Stop();
}

// Gives the interfaces that hold one of the addresses, each name once even if it holds several. A
// text that is not IPv4 and the all-zero address match nothing; if getifaddrs fails the list is
// empty, which Start takes as a reason not to start.
std::vector<std::string> DnsSd::InterfacesOf(const std::vector<std::string>& addresses)
{
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return names;
    for (const std::string& text : addresses) {
        in_addr wanted {};
        if (!ParseIpv4(text, wanted) || wanted.s_addr == 0)
            continue;
        for (ifaddrs* item = list; item; item = item->ifa_next) {
            if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET)
                continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
            if (in->sin_addr.s_addr == wanted.s_addr &&
                std::find(names.begin(), names.end(), item->ifa_name) == names.end())
                names.push_back(item->ifa_name);
        }
    }
    freeifaddrs(list);
    return names;
}

// Reads one to nine decimal digits, or gives -1. Nine digits reach at most 999999999, which fits
// an int, so stoi cannot throw; 007 gives 7, while -5, an empty text and ten digits give -1.
int DnsSd::Priority(const std::string& text)
{
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoi(text);
}

bool DnsSd::Start(const Options& options)
{
    // A second Start is a restart: the earlier adverts and browsers are dropped and the caller
    // must set them up again.
    Stop();
    if (!Sys::LinkGate::IsOpen()) {
        Log().infoStream() << "DNS-SD not started: no link actions outside a test network namespace";
        return false;
    }
    const std::vector<std::string> interfaces = InterfacesOf(options.addresses);
    if (interfaces.empty()) {
        Log().infoStream() << "DNS-SD not started: no interface holds a configured address";
        return false;
    }

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    config.use_iff_running = 0;
    config.disallow_other_stacks = 0;
    config.enable_reflector = 0;
    config.use_ipv4 = 1;
    // Without multicast DNS nothing is published on the link; wide-area
    // browsing still works.
    config.publish_addresses = options.multicast ? 1 : 0;
    config.disable_publishing = options.multicast ? 0 : 1;
    if (!options.hostName.empty()) {
        avahi_free(config.host_name);
        config.host_name = avahi_strdup(options.hostName.c_str());
    }
    for (const std::string& name : interfaces)
        config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    config.enable_wide_area = options.wideAreaServers.empty() ? 0 : 1;
    config.n_wide_area_servers = 0;
    for (const std::string& server : options.wideAreaServers) {
        if (config.n_wide_area_servers >= AVAHI_WIDE_AREA_SERVERS_MAX)
            break;
        // A text that does not parse takes no slot: with the second of three invalid, slots 0 and
        // 1 are filled and the count is 2.
        AvahiAddress address {};
        if (!avahi_address_parse(server.c_str(), AVAHI_PROTO_INET, &address))
            continue;
        config.wide_area_servers[config.n_wide_area_servers++] = address;
    }

    Impl& impl = *m_Impl;
    // The server is made before the poll thread starts, so the first ServerCallback can run on
    // this thread without the lock; no adverts exist at that point.
    impl.poll = avahi_threaded_poll_new();
    int error = 0;
    if (impl.poll) {
        impl.server = avahi_server_new(avahi_threaded_poll_get(impl.poll), &config, Impl::ServerCallback, &impl, &error);
    }
    avahi_server_config_free(&config);
    // Stop does nothing while running is false, so a half-made start is undone here, the server
    // before the poll it is attached to.
    if (!impl.server || avahi_threaded_poll_start(impl.poll) < 0) {
        Log().errorStream() << "DNS-SD not started: " << avahi_strerror(error);
        if (impl.server)
            avahi_server_free(impl.server);
        if (impl.poll)
            avahi_threaded_poll_free(impl.poll);
        impl.server = nullptr;
        impl.poll = nullptr;
        return false;
    }
    impl.running = true;
    std::string joined;
    for (const std::string& name : interfaces)
        joined += (joined.empty() ? "" : ",") + name;
    Log().infoStream() << "DNS-SD started on " << joined;
    return true;
}

void DnsSd::Stop()
{
    Impl& impl = *m_Impl;
    if (!impl.running)
        return;
    // With the thread stopped no callback can run, so the rest needs no lock. The contexts are
    // cleared after the server because its browsers point to them.
    avahi_threaded_poll_stop(impl.poll);
    // Freeing the server frees its entry groups, browsers and resolvers.
    avahi_server_free(impl.server);
    avahi_threaded_poll_free(impl.poll);
    impl.browsers.clear();
    impl.adverts.clear();
    impl.server = nullptr;
    impl.poll = nullptr;
    impl.running = false;
}

bool DnsSd::Running() const
{
    return m_Impl->running;
}

// Stores or replaces the advert under key. True means stored, not announced: the server may not be
// ready yet, or Publish may log an error. A repeated call puts the requested name back, even if a
// collision had changed it.
bool DnsSd::Advertise(const std::string& key, const std::string& name, const std::string& type, uint16_t port,
                      const std::map<std::string, std::string>& txt)
{
    Impl& impl = *m_Impl;
    if (!impl.running || port == 0)
        return false;
    impl.Lock();
    Advert& advert = impl.adverts[key];
    advert.name = name;
    advert.type = type;
    advert.port = port;
    advert.txt = txt;
    impl.Publish(advert);
    impl.Unlock();
    return true;
}

void DnsSd::Withdraw(const std::string& key)
{
    Impl& impl = *m_Impl;
    if (!impl.running)
        return;
    impl.Lock();
    auto it = impl.adverts.find(key);
    if (it != impl.adverts.end()) {
        if (it->second.group)
            avahi_s_entry_group_free(it->second.group); // sends the goodbye
        impl.adverts.erase(it);
    }
    impl.Unlock();
}

// Gives a handle for StopBrowse, or 0 when not running or when Avahi makes no browser. An empty
// domain leaves the choice to the server's default.
int DnsSd::Browse(const std::string& type, const std::string& domain, BrowseFunction function)
{
    Impl& impl = *m_Impl;
    if (!impl.running)
        return 0;
    auto context = std::make_unique<Impl::BrowseContext>();
    context->impl = &impl;
    context->function = std::move(function);
    // Held until the context is in the map, so that no browse event is handled before that.
    impl.Lock();
    context->handle = impl.nextHandle++;
    context->browser = avahi_s_service_browser_new(impl.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                                   domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0),
                                                   Impl::BrowseCallback, context.get());
    int handle = 0;
    if (context->browser) {
        handle = context->handle;
        impl.browsers[handle] = std::move(context);
    } else {
        Log().errorStream() << "DNS-SD cannot browse " << type << ": " << avahi_strerror(avahi_server_errno(impl.server));
    }
    impl.Unlock();
    return handle;
}

void DnsSd::StopBrowse(int handle)
{
    Impl& impl = *m_Impl;
    if (!impl.running)
        return;
    impl.Lock();
    auto it = impl.browsers.find(handle);
    if (it != impl.browsers.end()) {
        // The browser points to the context, so it goes first. An unknown handle changes nothing.
        avahi_s_service_browser_free(it->second->browser);
        impl.browsers.erase(it);
    }
    impl.Unlock();
}

} // namespace Nmos
