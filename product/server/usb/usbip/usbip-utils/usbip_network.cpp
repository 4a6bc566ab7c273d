/*
 * Moves USB/IP messages over a TCP socket and prepares the sockets that carry them. Both
 * directions go through one transfer loop that reports either the full length or -1, so the header
 * functions built on it never see half a message. Headers are converted to network order on
 * sending and back on receipt, where version, code and status are checked in turn. The outgoing
 * connection tries each resolved address with its options set before connecting. Apart from the
 * caller's socket no state is kept between calls, and time-outs stay on a socket until they are
 * changed.
 */
#include "usbip_network.h"

#include "usbip_common.h"

#include "sys/LinkGate.h"
#include "zq/ServiceBounds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Converts in place: non-zero pack means host to network order, zero means back. On a
// little-endian machine the value 1 becomes the bytes 00 00 00 01.
void usbip_net_pack_uint32_t(int pack, uint32_t* num) { *num = pack ? htonl(*num) : ntohl(*num); }

void usbip_net_pack_uint16_t(int pack, uint16_t* num) { *num = pack ? htons(*num) : ntohs(*num); }

// Changes the caller's record itself, so pass a copy if the host-order values are still needed.
// Calling it twice with the same pack undoes the conversion on a little-endian machine.
void usbip_net_pack_usb_device(int pack, struct usbip_usb_device* udev)
{
    // By value: the record's fields are not aligned.
    udev->busnum = pack ? htonl(udev->busnum) : ntohl(udev->busnum);
    udev->devnum = pack ? htonl(udev->devnum) : ntohl(udev->devnum);
    udev->speed = pack ? htonl(udev->speed) : ntohl(udev->speed);
    udev->idVendor = pack ? htons(udev->idVendor) : ntohs(udev->idVendor);
    udev->idProduct = pack ? htons(udev->idProduct) : ntohs(udev->idProduct);
    udev->bcdDevice = pack ? htons(udev->bcdDevice) : ntohs(udev->bcdDevice);
}

void usbip_net_pack_usb_interface(int, struct usbip_usb_interface*)
{
    // Single bytes only: nothing to convert.
}

namespace {

// A receive waits for the whole buffer (MSG_WAITALL); it returns a part of
// it only when the socket's time-out ran out first, which is a failure: a
// message that trickles in takes no longer than one time-out.
ssize_t Transfer(int sockfd, void* buff, size_t bufflen, bool sending)
{
    size_t total = 0;
    // Without this an empty transfer would reach the socket call, whose result of 0 is taken as a
    // failure below.
    if (!bufflen)
        return 0;
    char* at = static_cast<char*>(buff);
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t n = sending ? ::send(sockfd, at + total, bufflen - total, MSG_NOSIGNAL)
                                  : ::recv(sockfd, at + total, bufflen - total, MSG_WAITALL);
        // Zero on a receive means that the peer closed the connection before the message was
        // complete.
        if (n <= 0)
            return -1;
        if (!sending && static_cast<size_t>(n) < bufflen - total)
            return -1;
        // Only sends come round again: if 100 of 312 octets were accepted, the next pass sends the
        // remaining 212 from offset 100.
        total += static_cast<size_t>(n);
    } while (total < bufflen);
    return static_cast<ssize_t>(total);
}

// Failure is logged and passed back; whether it matters is left to the caller.
int SetOption(int sockfd, int level, int option, int value, const char* text)
{
    const int ret = ::setsockopt(sockfd, level, option, &value, sizeof value);
    if (ret < 0)
        usbip_dbg("%s", text);
    return ret;
}

int SetTimeouts(int sockfd, long seconds, const char* receiveText, const char* sendText)
{
    // Zero seconds means no time-out to the kernel, so the same function switches time-outs on and
    // off.
    timeval tv{seconds, 0};
    int ret = ::setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (ret < 0) {
        usbip_dbg("%s", receiveText);
        return ret;
    }
    ret = ::setsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (ret < 0)
        usbip_dbg("%s", sendText);
    return ret;
}

} // namespace

ssize_t usbip_net_recv(int sockfd, void* buff, size_t bufflen) { return Transfer(sockfd, buff, bufflen, false); }

ssize_t usbip_net_send(int sockfd, void* buff, size_t bufflen) { return Transfer(sockfd, buff, bufflen, true); }

// The status is sent as given, and a non-zero one still counts as a successful send. An import
// request has code 0x8003 and starts with the octets 01 11 80 03.
int usbip_net_send_op_common(int sockfd, uint32_t code, uint32_t status)
{
    op_common op{};
    op.version = htons(USBIP_VERSION);
    op.code = htons(static_cast<uint16_t>(code));
    op.status = htonl(status);
    if (usbip_net_send(sockfd, &op, sizeof op) < 0) {
        usbip_dbg("usbip_net_send failed: %d", -1);
        return -1;
    }
    return 0;
}

// On entry *code is the expected code, or 0 to accept any; on success it holds the received one.
// Returns -1 for a transfer error, another version, another code or a peer status other than
// ST_OK. *status is written only once the version has matched, and *code stays unchanged on
// failure.
int usbip_net_recv_op_common(int sockfd, uint16_t* code, int* status)
{
    op_common op{};
    if (usbip_net_recv(sockfd, &op, sizeof op) < 0) {
        usbip_dbg("usbip_net_recv failed: %d", -1);
        return -1;
    }
    op.version = ntohs(op.version);
    op.code = ntohs(op.code);
    op.status = ntohl(op.status);
    if (op.version != USBIP_VERSION) {
        usbip_err("USBIP Kernel and tool version mismatch: %d %d:", op.version, USBIP_VERSION);
        return -1;
    }
    if (*code != 0 && op.code != *code) {
        usbip_dbg("unexpected pdu %#0x for %#0x", op.code, *code);
        *status = ST_ERROR;
        return -1;
    }
    *status = static_cast<int>(op.status);
    if (op.status != ST_OK) {
        usbip_dbg("request failed at peer: %d", *status);
        return -1;
    }
    *code = op.code;
    return 0;
}

int usbip_net_set_reuseaddr(int sockfd) { return SetOption(sockfd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt: SO_REUSEADDR"); }

int usbip_net_set_nodelay(int sockfd) { return SetOption(sockfd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt: TCP_NODELAY"); }

// The first probe goes out after 2 idle seconds, then one each second, and 3 unanswered ones end
// the connection: a vanished peer is noticed after about 2 + 3 * 1 = 5 seconds. The first option
// that fails stops the chain.
int usbip_net_set_keepalive(int sockfd)
{
    int ret = SetOption(sockfd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt: SO_KEEPALIVE");
    if (ret >= 0)
        ret = SetOption(sockfd, IPPROTO_TCP, TCP_KEEPIDLE, 2, "setsockopt: TCP_KEEPIDLE");
    if (ret >= 0)
        ret = SetOption(sockfd, IPPROTO_TCP, TCP_KEEPINTVL, 1, "setsockopt: TCP_KEEPINTVL");
    if (ret >= 0)
        ret = SetOption(sockfd, IPPROTO_TCP, TCP_KEEPCNT, 3, "setsockopt: TCP_KEEPCNT");
    return ret;
}

int usbip_net_set_v6only(int sockfd) { return SetOption(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt: IPV6_V6ONLY"); }

int usbip_net_enable_sockopt_timeout(int sockfd)
{
    // Whole seconds only: the division drops the rest, and a bound below 1000 ms would come out as
    // 0, which switches the time-out off.
    return SetTimeouts(sockfd, ZQ::ServiceBounds::USBIP_MESSAGE_MS / 1000, "enable timeout failed. setsockopt: SO_RCVTIMEO",
                       "enable timeout failed. setsockopt: SO_SNDTIMEO");
}

int usbip_net_disable_sockopt_timeout(int sockfd)
{
    return SetTimeouts(sockfd, 0, "disable timeout failed. setsockopt: SO_RCVTIMEO",
                       "disable timeout failed. setsockopt: SO_SNDTIMEO");
}

// A null name or a closed link gate counts as success and leaves routing to the kernel.
int usbip_net_bind_network_interface(int sockfd, const char* ifname)
{
    if (!ifname)
        return 0;
    // Tied to a link only where links may be acted on (not on the simulated
    // board in the machine's own namespace).
    if (!Sys::LinkGate::Allow("bind to device", ifname))
        return 0;
    ifreq ifr{};
    // One octet less than the field: the structure was zeroed, so a long name is cut but still
    // terminated.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    const int ret = ::setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof ifr);
    if (ret < 0)
        usbip_dbg("setsockopt: SO_BINDTODEVICE");
    return ret;
}

// Makes the socket non-blocking for the connect, waits for it to become writable and restores the
// old flags on success. After a failure the flags may still be changed, so the socket is to be
// closed and not reused.
int connect_timeout(int sockfd, const struct sockaddr* addr, socklen_t addrlen, int seconds)
{
    const int flags = ::fcntl(sockfd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (::connect(sockfd, addr, addrlen) < 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return -1;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sockfd, &writable);
        timeval tv{seconds, 0};
        int n;
        do {
            // Linux leaves the remaining time in tv, so repeating after a signal does not restart
            // the full wait.
            n = ::select(sockfd + 1, nullptr, &writable, nullptr, &tv);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return -1;
        int error = 0;
        socklen_t length = sizeof error;
        // A failed connect also makes the socket writable; only SO_ERROR tells the two apart.
        if (::getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0)
            return -1;
    }
    return ::fcntl(sockfd, F_SETFL, flags) < 0 ? -1 : 0;
}

// Returns a connected socket that the caller must close, or a negative resolver code. Each address
// gets up to 2 seconds, so a name with three dead addresses can take about 6 seconds on top of the
// lookup.
int usbip_net_tcp_connect(const char* hostname, const char* service, const char* ifname)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int ret = ::getaddrinfo(hostname, service, &hints, &res);
    if (ret < 0) {
        usbip_dbg("getaddrinfo: %s service %s: %s", hostname, service, gai_strerror(ret));
        return ret;
    }
    int sockfd = -1;
    for (addrinfo* rp = res; rp; rp = rp->ai_next) {
        sockfd = ::socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
        if (sockfd < 0)
            continue;
        // The results of the three option calls are ignored: a connection without one of them is
        // still tried.
        usbip_net_set_nodelay(sockfd);
        usbip_net_set_keepalive(sockfd);
        usbip_net_bind_network_interface(sockfd, ifname);
        if (connect_timeout(sockfd, rp->ai_addr, rp->ai_addrlen, 2) == 0)
            break;
        ::close(sockfd);
        // Marks the attempt as failed, so that running out of addresses is not mistaken for a
        // connection.
        sockfd = -1;
    }
    ::freeaddrinfo(res);
    return sockfd < 0 ? EAI_SYSTEM : sockfd;
}
