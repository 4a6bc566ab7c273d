#pragma once
// The kernel's usbip-host and vhci-hcd drivers on the simulated board, acting
// on their sysfs files below the system root as the kernel does inside
// write(2) (writes reach it through SimBoard::Sysfs::Written):
//   "/sys/bus/usb/drivers/usbip-host/match_busid" "add B" / "del B": the bus
//   ids usbip-host may take (the file lists them);
//   ".../usbip-host/bind" B: a matched device at B moves to usbip-host (its
//   "driver" link) and gets "usbip_status" (1 available) and "usbip_sockfd";
//   ".../usbip-host/unbind" B: the device leaves usbip-host (no driver);
//   ".../usbip-host/rebind" B: the device goes back to its own driver "usb";
//   "/sys/bus/usb/devices/B/usbip_sockfd" N: the device is exported on this
//   process's connection N (kept open by a duplicate; status 2 used): a
//   thread serves the device's URB stream on it until the connection ends,
//   the device is unplugged or unbound (status 1 again);
//   "/sys/devices/platform/vhci_hcd.0/attach" "port sockfd devid speed": the
//   port is used (EBUSY when it is already; EINVAL when sockfd is no stream
//   socket of this process): a thread enumerates the remote device over the
//   connection and presents it on the USB host port at "3-<port+1>";
//   ".../vhci_hcd.0/detach" port: the device departs, the port is free again
//   (as it is when the connection ends).
// The virtual controller has eight ports ("nports"): 0 to 3 high speed, 4 to
// 7 super speed, listed in "status". Without a system root it does nothing.
// Both sides in one process (two units joined by a real TCP connection) use
// one instance.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace SimBoard {

class UsbipStub;
class UsbipVhciDevice;

class UsbipKernel {
public:
    struct VhciPort {
        bool used = false;
        int sockfd = -1;
        unsigned devid = 0;
        unsigned speed = 0;
    };

    // Creates the drivers' files and installs itself (the latest wins).
    UsbipKernel();
    ~UsbipKernel();
    UsbipKernel(const UsbipKernel&) = delete;
    UsbipKernel& operator=(const UsbipKernel&) = delete;

    // Hands a write to the installed drivers: 0, or the errno value the
    // kernel's write would fail with.
    static int Dispatch(const std::string& boardPath, const std::string& text);
    int OnWritten(const std::string& boardPath, const std::string& text);

    // The exported connection of a device (the descriptor the exporter wrote;
    // -1 none).
    int ExportedSocket(const std::string& busId) const;
    // True while the device's URB stream is served.
    bool Serving(const std::string& busId) const;
    VhciPort Port(int port) const;
    std::set<std::string> MatchedBusIds() const;
    // Holds the next unbind for this long before it completes.
    void DelayNextUnbind(std::chrono::milliseconds delay);

    static constexpr int PORTS = 8;

private:
    int Driver(const std::string& op, const std::string& busId);
    int Attach(const std::string& text);
    int Detach(const std::string& text);
    int Export(const std::string& busId, const std::string& text);
    void Unexported(const std::string& busId, unsigned generation);
    void Ended(int port, unsigned generation);
    void WriteStatus();

    struct Exporting {
        int written = -1;
        // Cleared with the status going back to available, so that the two
        // never disagree.
        bool serving = false;
        unsigned generation = 0; // of the connection now served
        std::unique_ptr<UsbipStub> stub;
    };
    struct VhciSlot {
        VhciPort state;
        unsigned generation = 0;
        std::unique_ptr<UsbipVhciDevice> device;
    };
    mutable std::mutex m_Lock;
    std::set<std::string> m_Matched;
    // The threads take m_Lock as they end: they are ended (the objects
    // destroyed) only where m_Lock is not held.
    std::map<std::string, Exporting> m_Exported; // bus id -> connection and its server
    unsigned m_Exports = 0;                      // connections exported so far
    VhciSlot m_Ports[PORTS];
    std::chrono::milliseconds m_UnbindDelay{0};
};

} // namespace SimBoard
