#pragma once
// The steps the client and the server side of the TCP library share: the
// system's error text, sending a whole buffer, TCP keep-alive and the
// receive loop of a connection's receive thread.

#include "net/FileDescriptor.h"
#include "net/PipeRet.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace SocketIo {

// The size of one receive: what one receive returns is one message.
constexpr size_t ReceiveSize = 4096;

// strerror of err (errno by default).
std::string ErrorText(int err);
std::string ErrorText();

// Sends the whole buffer (without SIGPIPE; a reset peer gives a failure):
// success, or failure "Only N bytes out of M was sent to client" with the
// bytes that went out before the error.
pipe_ret_t SendAll(const FileDescriptor& fd, const char* data, size_t length);

// SO_KEEPALIVE 1, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT in this order;
// the first that fails ends it with the system's error text.
pipe_ret_t SetKeepAlive(const FileDescriptor& fd, int idleSeconds, int intervalSeconds, int probeCount);

// The body of a receive thread. While `connected` holds it waits up to a
// second for data and hands each receive (at most ReceiveSize bytes) to
// onMessage. When the peer closes (closedText), a receive or the wait fails
// (the system's error text), it clears `connected`, calls onEnd once with the
// reason and returns. Once `connected` is found cleared it returns silently.
void ReceiveLoop(const FileDescriptor& fd, std::atomic<bool>& connected, const char* closedText,
                 const std::function<void(const char* data, size_t length)>& onMessage,
                 const std::function<void(const std::string& reason)>& onEnd);

// Clears `connected`, shuts the connection down (which ends the receive
// thread's wait at once) and joins the receive thread, if there is one.
void StopReceiving(const FileDescriptor& fd, std::atomic<bool>& connected,
                   std::unique_ptr<std::thread>& receiveThread);

} // namespace SocketIo
