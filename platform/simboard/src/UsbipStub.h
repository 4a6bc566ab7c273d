#pragma once
// usbip-host's side of one exported device: a thread that serves the
// device's URB stream on the connection the exporter handed over. Control
// transfers are answered from the device's bytes (descriptors of device,
// configurations, strings and HID reports; SET_CONFIGURATION, SET_INTERFACE
// and SET_IDLE acknowledged, anything else stalls), those of its camera by
// the camera (SimBoard::UsbHost::CameraRequest); interrupt IN transfers
// wait for the input reports queued on the device, isochronous IN ones on
// the camera's streaming endpoint for its payloads (one per packet);
// CMD_UNLINK is answered with RET_UNLINK. The thread ends at the end of the connection, on a
// malformed message (with a log line), or when the device is unplugged, and
// then shuts the connection down.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace SimBoard {

class UsbipStub {
public:
    // Takes the descriptor (a duplicate of the exporter's connection); ended
    // runs on the thread when it ends.
    UsbipStub(const std::string& busId, int socket, std::function<void()> ended);
    // Shuts the connection down and waits for the thread.
    ~UsbipStub();
    UsbipStub(const UsbipStub&) = delete;
    UsbipStub& operator=(const UsbipStub&) = delete;

    bool Serving() const { return m_Serving; }

private:
    void Run();

    const std::string m_BusId;
    const int m_Socket;
    std::function<void()> m_Ended;
    std::atomic<bool> m_Serving{true};
    std::thread m_Thread;
};

} // namespace SimBoard
