#pragma once
// A private root with the simulated USB host port and the usbip drivers
// installed; a device plugged at a bus id shows below "/sys/bus/usb/devices/".

#include "TempRoot.h"
#include "simboard/Udev.h"
#include "simboard/UsbCatalogue.h"
#include "simboard/UsbHost.h"
#include "simboard/UsbipKernel.h"
#include "usb/UsbDeviceHelpers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace UsbipTest {

inline UsbDeviceId_t IdOf(const SimBoard::UsbDeviceSpec& spec)
{
    return {static_cast<uint16_t>(spec.device[8] | (spec.device[9] << 8)),
            static_cast<uint16_t>(spec.device[10] | (spec.device[11] << 8))};
}

// Bytes as the python exporter takes them: hexadecimal pairs.
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

class UsbipFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Empty();
        kernel = std::make_unique<SimBoard::UsbipKernel>();
        // The board's run-time directory, where the port records go.
        std::filesystem::create_directories(root.Host("/var/run"));
    }
    void TearDown() override
    {
        kernel.reset();
        Empty();
    }
    static void Empty()
    {
        SimBoard::UsbHost::Instance().Reset();
        SimBoard::Udev::Instance().Reset();
    }
    static void Plug(const std::string& busId, const SimBoard::UsbDeviceSpec& spec)
    {
        ASSERT_TRUE(SimBoard::UsbHost::Instance().Plug(busId, spec));
    }

    // A loopback port nobody listens on right now.
    static int FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    TestSupport::TempRoot root;
    std::unique_ptr<SimBoard::UsbipKernel> kernel;
};

} // namespace UsbipTest
