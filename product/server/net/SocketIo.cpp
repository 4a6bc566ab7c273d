/*
 * Holds the blocking send, keep-alive and receive steps of a socket connection. ReceiveLoop runs
 * on its own thread and StopReceiving ends it from another; the shared connected flag tells a
 * requested stop, which stays silent, from an end that must be reported.
 */
#include "net/SocketIo.h"

#include "net/FdWait.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace SocketIo {

std::string ErrorText(int err)
{
    return std::strerror(err);
}

std::string ErrorText()
{
    return ErrorText(errno);
}

pipe_ret_t SendAll(const FileDescriptor& fd, const char* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE. After a partial send the next call continues behind it: 4096 of 10000 bytes
        // taken leaves 5904 from offset 4096.
        const ssize_t n = send(fd.get(), data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    if (sent == length)
        return pipe_ret_t::success();
    char text[96];
    std::snprintf(text, sizeof(text), "Only %lu bytes out of %lu was sent to client", static_cast<unsigned long>(sent),
                  static_cast<unsigned long>(length));
    return pipe_ret_t::failure(text);
}

pipe_ret_t SetKeepAlive(const FileDescriptor& fd, int idleSeconds, int intervalSeconds, int probeCount)
{
    const struct {
        int level;
        int name;
        int value;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds},
        {IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds},
        {IPPROTO_TCP, TCP_KEEPCNT, probeCount},
    };
    // Stops at the first option refused; those set before it stay in force.
    for (const auto& option : options)
        if (setsockopt(fd.get(), option.level, option.name, &option.value, sizeof(option.value)) != 0)
            return pipe_ret_t::failure(ErrorText());
    return pipe_ret_t::success();
}

void ReceiveLoop(const FileDescriptor& fd, std::atomic<bool>& connected, const char* closedText,
                 const std::function<void(const char* data, size_t length)>& onMessage,
                 const std::function<void(const std::string& reason)>& onEnd)
{
    char buffer[ReceiveSize];
    std::string reason;
    while (connected) {
        // The one-second limit lets the loop notice a cleared flag even when no data arrives and
        // nothing wakes the wait.
        const int ready = fd_wait::waitFor(fd, 1);
        if (ready == fd_wait::Timeout || (ready == fd_wait::Failed && errno == EINTR))
            continue;
        if (ready == fd_wait::Failed) {
            reason = ErrorText();
            break;
        }
        const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            onMessage(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Shut down by StopReceiving: no end to report.
        if (!connected)
            return;
        reason = n == 0 ? closedText : ErrorText();
        break;
    }
    // An empty reason means that the loop condition ended the loop because the flag was cleared,
    // so nothing is reported.
    if (reason.empty())
        return;
    // Cleared before the callback, so a handler that asks already sees the connection as ended.
    connected = false;
    onEnd(reason);
}

void StopReceiving(const FileDescriptor& fd, std::atomic<bool>& connected,
                   std::unique_ptr<std::thread>& receiveThread)
{
    // The flag is cleared before the shutdown: the receive that the shutdown wakes then returns
    // silently instead of reporting that the peer closed.
    connected = false;
    if (receiveThread) {
        if (fd.isOpen())
            shutdown(fd.get(), SHUT_RDWR);
        // Once joined, the thread no longer uses the descriptor, so the caller can close it
        // without the number being reused under a pending receive. The receive thread cannot join
        // itself, so this call belongs on another thread.
        receiveThread->join();
        receiveThread.reset();
    }
}

} // namespace SocketIo
