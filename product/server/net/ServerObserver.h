#pragma once
// One subscriber of a TcpServer: it hears about the clients whose peer
// address equals its filter (every client when the filter is empty). An
// empty callback is skipped.

#include <cstdint>
#include <functional>
#include <string>

struct server_observer_t {
    std::string addressFilter;
    std::function<void(const std::string& address, uint16_t port, const std::string& msg)> onMessage;
    std::function<void(const std::string& address, uint16_t port, const std::string& reason)> onDisconnected;
};
