#pragma once
// vhci-hcd's side of one attached port: a thread that enumerates the remote
// device over the connection handed to the port (device, configuration and
// string descriptors, SET_CONFIGURATION, SET_IDLE and the report descriptor
// of every HID interface), presents it on the simulated USB host port at the
// port's bus id ("3-<port + 1>": libusb, hot-plug, udev, hidapi; a camera
// with the capture node its driver makes of its VideoStreaming descriptors)
// and then turns interrupt IN reads into CMD_SUBMIT URBs, unlinking them
// when the device's last handle closes. While the camera's capture node
// streams, the format is probed and committed, the streaming interface's
// widest alternate setting chosen and isochronous IN URBs kept in flight;
// their payloads become the node's frames (SimBoard::V4l2Dev::Deliver).
// Everything received is checked: a short or malformed header, an unknown
// seqnum, a length beyond the transfer or descriptors that do not hold
// together end the device with a log line. The device departs when the
// connection ends or the port is detached.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace SimBoard {

struct UsbDeviceSpec;

class UsbipVhciDevice {
public:
    // Takes the descriptor (a duplicate of the attaching side's connection);
    // ended runs on the thread when the device is gone.
    UsbipVhciDevice(const std::string& localBusId, int socket, uint32_t devid, std::function<void()> ended);
    // Shuts the connection down and waits until the device departed.
    ~UsbipVhciDevice();
    UsbipVhciDevice(const UsbipVhciDevice&) = delete;
    UsbipVhciDevice& operator=(const UsbipVhciDevice&) = delete;

    class Input;

private:
    struct Answer {
        int32_t status = 0;
        std::vector<uint8_t> data;
    };
    void Run();
    bool Enumerate(UsbDeviceSpec& spec);
    // One control transfer: false when the device ends (no answer, a
    // malformed one, the connection gone).
    bool Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                 Answer& answer);
    void Serve(const UsbDeviceSpec& spec);
    // An OUT transfer carries out; an isochronous one has packets.
    bool Submit(uint32_t seqnum, uint8_t endpoint, uint32_t length, uint8_t interval,
                const std::vector<uint8_t>& setup, const std::vector<uint8_t>& out = {}, uint32_t packets = 0);
    bool Fail(const char* what, uint32_t value = 0);

    const std::string m_BusId;
    const int m_Socket;
    const uint32_t m_Devid;
    std::function<void()> m_Ended;
    std::shared_ptr<Input> m_Input;
    uint32_t m_Seqnum = 0;
    std::thread m_Thread;
};

} // namespace SimBoard
