// The attaching side: import a device over TCP into a port of the virtual
// host controller, record the port, detach it again, read its record.

#include "usbip.h"
#include "usbip_common.h"
#include "usbip_network.h"

#include "sys/Root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Held from driver open to driver close.
class VhciLock {
public:
    // Without a mutex the guard does nothing. The destructor tests the pointer again, so it must
    // not change while a guard is alive.
    VhciLock()
    {
        if (vchi_driver_mutex)
            vchi_driver_mutex->lock();
    }
    ~VhciLock()
    {
        if (vchi_driver_mutex)
            vchi_driver_mutex->unlock();
    }
    // A copy would unlock the mutex a second time.
    VhciLock(const VhciLock&) = delete;
    VhciLock& operator=(const VhciLock&) = delete;
};

// One record per port: port 3 gives the state directory plus "/port3", mapped through Sys::Path.
std::string RecordPath(int port)
{
    char path[64];
    std::snprintf(path, sizeof path, USBIP_VHCI_STATE_PATH "/port%d", port);
    return Sys::Path(path);
}

// Writes one line of host, TCP port, bus id and socket number. The socket number means something
// only inside the process that holds the socket.
int record_connection(const char* host, const char* port, const char* busid, int sockfd, int rhport)
{
    const std::string dir = Sys::Path(USBIP_VHCI_STATE_PATH);
    // An existing directory is fine, but EEXIST also comes back for a plain file of that name,
    // hence the stat. Only the last path level is created.
    if (::mkdir(dir.c_str(), S_IRWXU) < 0) {
        struct stat st;
        if (errno != EEXIST || ::stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
            usbip_err("not a directory: %s", USBIP_VHCI_STATE_PATH);
            return -1;
        }
    }
    // Truncating matters when a port is reused: a shorter new line would otherwise keep the tail
    // of the old one.
    const int fd = ::open(RecordPath(rhport).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRWXU);
    if (fd < 0)
        return -1;
    char line[100];
    std::snprintf(line, sizeof line, "%s %s %s %d\n", host, port, busid, sockfd);
    const size_t length = std::strlen(line);
    const ssize_t written = ::write(fd, line, length);
    ::close(fd);
    // A short write counts as failure, since a cut line could not be read back properly.
    return written == static_cast<ssize_t>(length) ? 0 : -1;
}

// Runs the import exchange on a connected socket, then hands the socket to the virtual host
// controller. Returns the port used, or a negative value. The socket is never closed here, so the
// caller must do that on failure.
int import_device(int sockfd, const char* busid)
{
    // Has to precede the first send, so that a silent peer cannot hold up the exchange below for
    // good.
    if (usbip_net_enable_sockopt_timeout(sockfd) < 0) {
        usbip_err("enable socket timeout failed");
        return -1;
    }
    if (usbip_net_send_op_common(sockfd, OP_REQ_IMPORT, 0) < 0) {
        usbip_err("send op_common");
        return -1;
    }
    // Zeroed first because the whole struct goes on the wire, including the bytes after the bus
    // id.
    op_import_request request{};
    std::snprintf(request.busid, sizeof request.busid, "%s", busid);
    if (usbip_net_send(sockfd, &request, sizeof request) < 0) {
        usbip_err("send op_import_request");
        return -1;
    }
    uint16_t code = OP_REP_IMPORT;
    int status = 0;
    if (usbip_net_recv_op_common(sockfd, &code, &status) < 0) {
        usbip_print("error", nullptr, 0, nullptr, "Attach Request for %s failed - %s\n\n", busid,
                    usbip_op_common_status_string(status));
        return -1;
    }
    usbip_usb_device udev{};
    if (usbip_net_recv(sockfd, &udev, sizeof udev) < 0) {
        usbip_err("recv op_import_reply");
        return -1;
    }
    // Converts the received numbers to host order, so it must run before speed, busnum and devnum
    // are read.
    usbip_net_pack_usb_device(0, &udev);
    // The peer's text may arrive without a terminator, and the error message below prints it as a
    // string.
    udev.busid[SYSFS_BUS_ID_SIZE - 1] = '\0';
    // The reply must name the device that was asked for; otherwise a different one would be
    // attached under this request.
    if (std::strncmp(request.busid, udev.busid, SYSFS_BUS_ID_SIZE) != 0) {
        usbip_err("recv different busid %s", udev.busid);
        return -1;
    }

    // Taken only after the network exchange, so a slow peer does not block other users of the
    // driver. Declared before the open, it is released after the close.
    VhciLock lock;
    if (usbip_vhci_driver_open() < 0) {
        usbip_err("open vhci_driver");
        return -1;
    }
    int port = -1;
    // A port found free can be taken before the attach reaches it, for instance by another
    // process. EBUSY therefore asks for a free port again, while other errors end the search.
    for (;;) {
        port = usbip_vhci_get_free_port(udev.speed);
        if (port < 0) {
            usbip_err("no free port");
            break;
        }
        usbip_dbg("got free port %d", port);
        if (usbip_vhci_attach_device(static_cast<uint8_t>(port), sockfd, static_cast<uint8_t>(udev.busnum),
                                     static_cast<uint8_t>(udev.devnum), udev.speed) == 0)
            break;
        if (errno != EBUSY) {
            usbip_err("import device");
            // Without this the number of the port that failed would be returned as a success.
            port = -1;
            break;
        }
    }
    usbip_vhci_driver_close();
    return port;
}

} // namespace

// Connects, imports and records, in that order, and returns the socket rather than the port. The
// port number survives only in the name of the record file. A failure after the connection closes
// the socket, so the caller has nothing to clean up.
int usbip_attach_device(const char* host, const char* busid, const char* ifname)
{
    // Both go into the request, the record line and the kernel's files.
    if (!usbip_host_valid(host)) {
        usbip_err("invalid host %s", host ? host : "(null)");
        return -1;
    }
    if (!usbip_busid_valid(busid)) {
        usbip_err("invalid busid %s", busid ? busid : "(null)");
        return -1;
    }
    const int sockfd = usbip_net_tcp_connect(host, usbip_port_string, ifname);
    if (sockfd < 0) {
        usbip_err("tcp connect");
        return -1;
    }
    const int port = import_device(sockfd, busid);
    if (port < 0) {
        usbip_err("query import device");
        ::close(sockfd);
        return -1;
    }
    if (record_connection(host, usbip_port_string, busid, sockfd, port) < 0) {
        usbip_err("record connection");
        ::close(sockfd);
        return -1;
    }
    return sockfd;
}

// Finds the port by the local bus id, which the virtual controller gave the device here, not by
// the exporter's id that usbip_attach_device takes.
int usbip_detach_device(const char* busid)
{
    VhciLock lock;
    int ret = usbip_vhci_driver_open();
    if (ret < 0) {
        usbip_err("open vhci_driver");
        return -1;
    }
    int port = -1;
    // The port table is read after the driver open above; a null busid matches no entry.
    for (int i = 0; i < vhci_driver->nports; ++i)
        if (busid && std::strncmp(vhci_driver->idev[i].local_busid, busid, SYSFS_BUS_ID_SIZE) == 0) {
            port = i;
            break;
        }
    if (port < 0) {
        usbip_err("Invalid busid %s", busid ? busid : "(null)");
    } else if (vhci_driver->idev[port].status == VDEV_ST_NULL) {
        usbip_print("info", nullptr, 0, nullptr, "Port %d is already detached!\n\n", port);
        // A port with nothing attached counts as done, so its record is left alone.
        ret = 0;
    } else {
        ::unlink(RecordPath(port).c_str());
        ::rmdir(Sys::Path(USBIP_VHCI_STATE_PATH).c_str()); // only when empty
        ret = usbip_vhci_detach_device(static_cast<uint8_t>(port));
        if (ret == 0) {
            usbip_print("info", nullptr, 0, nullptr, "Port %d is now detached!\n\n", port);
        } else {
            usbip_print("error", nullptr, 0, nullptr, "Port %d detach request failed!\n\n", port);
            ret = -1;
        }
    }
    usbip_vhci_driver_close();
    return ret;
}

// Looks up the port by local bus id and has the driver layer fill in the exporter's host, bus id
// and socket. The lengths are the sizes of the caller's buffers.
int usbip_get_remote_info(const char* busid, char* host, size_t host_len, char* remote_busid, size_t busid_len,
                          int* sockfd)
{
    VhciLock lock;
    if (usbip_vhci_driver_open() < 0) {
        usbip_err("open vhci_driver");
        return -1;
    }
    // Stays -1 when no port carries the bus id or busid is null, so the outputs must be used only
    // after a non-negative result.
    int ret = -1;
    for (int i = 0; i < vhci_driver->nports; ++i)
        if (busid && std::strncmp(vhci_driver->idev[i].local_busid, busid, SYSFS_BUS_ID_SIZE) == 0) {
            ret = usbip_vhci_get_remote_info(static_cast<uint8_t>(i), host, host_len, remote_busid, busid_len, sockfd);
            break;
        }
    usbip_vhci_driver_close();
    return ret;
}
