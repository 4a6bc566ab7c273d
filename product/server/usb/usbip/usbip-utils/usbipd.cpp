// The exporting side's daemon: listens on usbip_port and answers import
// requests for the devices bound to usbip-host.

#include "usbip.h"
#include "usbip_common.h"
#include "usbip_network.h"

#include "sys/FixedPort.h"
#include "sys/LinkGate.h"
#include "zq/ServiceBounds.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Null outside the span from usbipd_init to usbipd_uninit; refresh_devices then refuses, which
// keeps recv_request_import from reading a device list through it.
usbip_host_driver* driver = nullptr;

// Brings edev_list up to date. A negative result makes usbipd_recv_attaching drop the request.
int refresh_devices()
{
    if (!driver || !driver->ops.refresh_device_list)
        return -95;
    return driver->ops.refresh_device_list(driver);
}

// Reads the rest of an import request after its header, exports the device and answers. The peer
// gets a reply header for a refused request too, and the device record follows only on ST_OK.
// Returns 0 only when the export worked and both parts were sent.
int recv_request_import(int sockfd, char* busid, size_t busid_len)
{
    op_import_request req{};
    if (usbip_net_recv(sockfd, &req, sizeof req) < 0) {
        usbip_dbg("usbip_net_recv failed: import request");
        return -1;
    }
    // The peer may fill the whole field without a terminator, and the string functions below need
    // one.
    req.busid[SYSFS_BUS_ID_SIZE - 1] = '\0';
    // Copied before the id is checked, so the caller learns which id was asked for even when the
    // result is -1. A length of 0 leaves busid untouched.
    if (busid_len)
        std::snprintf(busid, busid_len, "%s", req.busid);

    usbip_exported_device* found = nullptr;
    int status = ST_OK;
    // A bus id from the network is only compared, and only when it has the form of one.
    if (!usbip_busid_valid(req.busid)) {
        usbip_err("invalid busid in import request");
    } else {
        for (usbip_exported_device* edev = driver->edev_list; edev; edev = edev->next)
            if (std::strncmp(req.busid, edev->udev.busid, SYSFS_BUS_ID_SIZE) == 0) {
                found = edev;
                break;
            }
    }
    if (found) {
        usbip_info("found requested device: %s", req.busid);
        usbip_net_set_nodelay(sockfd);
        // The export runs before the reply because its result becomes the reply's status: a
        // negative result is sent as ST_NA, any other as it is.
        const int rc = usbip_export_device(found, sockfd);
        status = rc < 0 ? ST_NA : rc;
    } else {
        // Tested again to avoid a second message for an id already reported as malformed. The peer
        // gets ST_NODEV in both cases.
        if (usbip_busid_valid(req.busid))
            usbip_info("requested device not found: %s", req.busid);
        status = ST_NODEV;
    }
    if (usbip_net_send_op_common(sockfd, OP_REP_IMPORT, static_cast<uint32_t>(status)) < 0) {
        usbip_dbg("usbip_net_send_op_common failed: %#0x", OP_REP_IMPORT);
        return -1;
    }
    if (status) {
        usbip_dbg("import request busid %s: failed", req.busid);
        return -1;
    }
    // A copy, because packing swaps the fields in place and the list entry must stay in host order
    // for later requests.
    usbip_usb_device pdu_udev = found->udev;
    usbip_net_pack_usb_device(1, &pdu_udev);
    if (usbip_net_send(sockfd, &pdu_udev, sizeof pdu_udev) < 0) {
        usbip_dbg("usbip_net_send failed: devinfo");
        return -1;
    }
    usbip_dbg("import request busid %s: complete", req.busid);
    return 0;
}

} // namespace

// Must succeed before requests are handled. Returns what the driver's open gives, or a negative
// number if it has none.
int usbipd_init(void)
{
    driver = &host_driver;
    if (!driver->ops.open)
        return -95;
    return driver->ops.open(driver);
}

// Harmless without a previous usbipd_init and when called twice, as the pointer is tested first
// and cleared at the end.
void usbipd_uninit(void)
{
    if (driver && driver->ops.close)
        driver->ops.close(driver);
    driver = nullptr;
}

// Returns a listening IPv4 socket that the caller owns, or -1. It uses the port text set by
// usbip_setup_port_number, so a port change must come before this call.
int usbipd_listen(void)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Every address where links may be acted on; the simulated board in the
    // machine's own namespace offers the port on loopback only.
    const bool everyAddress = Sys::LinkGate::IsOpen();
    // AI_PASSIVE with a null host yields the wildcard address; AI_NUMERICHOST takes the loopback
    // address as written, without a name lookup.
    hints.ai_flags = everyAddress ? AI_PASSIVE : AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(everyAddress ? nullptr : "127.0.0.1", usbip_port_string, &hints, &res);
    if (rc) {
        usbip_err("failed to get a network address %s: %s", usbip_port_string, gai_strerror(rc));
        return -1;
    }
    if (!res)
        return -1;
    // Room for both parts, the colon and the terminator. The text serves the log messages only.
    char host[NI_MAXHOST], service[NI_MAXSERV], address[NI_MAXHOST + NI_MAXSERV + 2];
    if (::getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        std::snprintf(address, sizeof address, "%s:%s", host, service);
    } else {
        std::snprintf(address, sizeof address, "?:%s", usbip_port_string);
    }
    usbip_dbg("opening %s", address);
    const int sock = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (sock < 0) {
        usbip_err("socket: %s: %d (%s)", address, errno, std::strerror(errno));
        ::freeaddrinfo(res);
        return -1;
    }
    // Must precede bind to have an effect: it lets a restarted daemon take the port while old
    // connections are still in TIME_WAIT.
    usbip_net_set_reuseaddr(sock);
    usbip_net_set_nodelay(sock);
    int ret = ::bind(sock, res->ai_addr, res->ai_addrlen);
    // Kept at once, since the calls below may change errno before the message is built.
    const int bindError = errno;
    // A port another unit of this machine holds is said once and tried again quietly.
    if (ret < 0 && !(bindError == EADDRINUSE && Sys::FixedPort::Taken(usbip_port, "USB/IP daemon")))
        usbip_err("bind: %s: %d (%s)", address, bindError, std::strerror(bindError));
    else if (ret == 0 && (ret = ::listen(sock, ZQ::ServiceBounds::USBIP_BACKLOG)) < 0)
        usbip_err("listen: %s: %d (%s)", address, errno, std::strerror(errno));
    ::freeaddrinfo(res);
    if (ret < 0) {
        const int error = errno;
        ::close(sock);
        errno = error;
        return -1;
    }
    usbip_info("listening on %s", address);
    return sock;
}

// Waits for a connection and returns its socket, which the caller must close, or -1. The time-outs
// set here bound every later receive and send on it, so a silent peer cannot hold up
// usbipd_recv_attaching for good.
int usbipd_accept(int listenfd)
{
    sockaddr_storage ss{};
    // Goes in as the room for the address and comes back as its real length, which getnameinfo
    // needs.
    socklen_t len = 128;
    const int connfd = ::accept4(listenfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (connfd < 0) {
        usbip_err("failed to accept connection");
        return -1;
    }
    usbip_net_set_keepalive(connfd);
    usbip_net_enable_sockopt_timeout(connfd);
    char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                                 NI_NUMERICHOST | NI_NUMERICSERV);
    // Only the log line suffers from a failed conversion; the connection is still handed on.
    if (rc)
        usbip_err("getnameinfo: %s", gai_strerror(rc));
    usbip_info("connection from %s:%s", host, port);
    return connfd;
}

// Serves one request on an accepted connection: header, fresh device list, then the body. Leaves
// connfd open in every case, so closing it is up to the caller. Returns 0 only for a completed
// import.
int usbipd_recv_attaching(int connfd, char* busid, size_t busid_len)
{
    // Zero tells usbip_net_recv_op_common to accept any code, so an unknown one is reported here
    // by its number.
    uint16_t code = 0;
    int status = 0;
    if (usbip_net_recv_op_common(connfd, &code, &status) < 0) {
        usbip_dbg("could not receive opcode: %#0x", code);
        return -1;
    }
    // Done before the body is read, so that the search sees devices bound or removed since the
    // last request.
    const int rc = refresh_devices();
    if (rc < 0) {
        usbip_dbg("could not refresh device list: %d", rc);
        return -1;
    }
    usbip_info("received request: %#0x(%d)", code, connfd);
    int ret = -1;
    if (code == OP_REQ_IMPORT)
        ret = recv_request_import(connfd, busid, busid_len);
    else
        usbip_err("received an unknown opcode: %#0x", code);
    if (ret == 0)
        usbip_info("request %#0x(%d): complete", code, connfd);
    else
        usbip_info("request %#0x(%d): failed", code, connfd);
    return ret;
}
