#pragma once
// DNS-SD of the NMOS node: advertising its services and browsing for
// others, multicast (".local") and wide-area, with avahi-core running inside
// the process on a thread of its own. It runs only where link actions are
// allowed (Sys::LinkGate) and only on the interfaces that hold one of the
// given IPv4 addresses; otherwise Start refuses, with one log line, and
// nothing is sent. Every found service is resolved and checked before it is
// reported: an IPv4 address and a port from 1 to 65535.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Nmos {

class DnsSd {
public:
    struct Options {
        // The interfaces to use: those holding one of these IPv4 addresses.
        std::vector<std::string> addresses;
        // The host name to announce ("" = this machine's name).
        std::string hostName;
        // Wide-area DNS-SD through these IPv4 name servers (none = off).
        std::vector<std::string> wideAreaServers;
        // Multicast DNS on the interfaces.
        bool multicast = true;
    };

    // A resolved service instance.
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        std::string address; // dotted IPv4
        uint16_t port = 0;
        std::map<std::string, std::string> txt;
    };

    // Called on the DNS-SD thread; must not call back into this object.
    // `present` false: the instance went away (only name, type and domain set).
    using BrowseFunction = std::function<void(const Service& service, bool present)>;

    DnsSd();
    ~DnsSd();
    DnsSd(const DnsSd&) = delete;
    DnsSd& operator=(const DnsSd&) = delete;

    // Starts the stack; false (and not running) when the link gate is closed,
    // no interface holds one of the addresses, or the stack fails.
    bool Start(const Options& options);
    void Stop();
    bool Running() const;

    // Advertises (or re-advertises) one service instance under `key`.
    bool Advertise(const std::string& key, const std::string& name, const std::string& type, uint16_t port,
                   const std::map<std::string, std::string>& txt);
    void Withdraw(const std::string& key);

    // Browses a service type in a domain ("" = "local"); returns a handle
    // for StopBrowse, 0 when not running.
    int Browse(const std::string& type, const std::string& domain, BrowseFunction function);
    void StopBrowse(int handle);

    // The interfaces holding one of the addresses (names, without repeats).
    static std::vector<std::string> InterfacesOf(const std::vector<std::string>& addresses);
    // A TXT "pri" value as a number; -1 when it is not a plain number.
    static int Priority(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

} // namespace Nmos
