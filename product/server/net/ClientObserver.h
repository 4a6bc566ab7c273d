#pragma once
// One subscriber of a TcpClient. The address filter is kept for the users'
// own bookkeeping; the client hands every event to every observer. An empty
// callback is skipped.

#include "net/PipeRet.h"

#include <cstddef>
#include <functional>
#include <string>

struct client_observer_t {
    std::string addressFilter;
    std::function<void(const char* data, size_t length)> onMessage;
    std::function<void(const pipe_ret_t& reason)> onDisconnected;
};
