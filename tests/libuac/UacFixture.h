#pragma once
// Devices on the simulated board's USB host port for the library's tests:
// the port is emptied before and after each test, and the library's
// messages are captured.

#include "LogCapture.h"
#include "simboard/UsbCatalogue.h"
#include "simboard/UsbHost.h"
#include "uac/uac.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace UacTest {

// What the library logs (category "qrl.uac", every level) from StartLog to
// TakeLog, one message a line.
inline std::unique_ptr<TestSupport::LogCapture>& LogSlot()
{
    static std::unique_ptr<TestSupport::LogCapture> slot;
    return slot;
}
inline void StartLog()
{
    LogSlot().reset(new TestSupport::LogCapture("qrl.uac", true));
}
inline std::string TakeLog()
{
    std::string text;
    if (LogSlot())
        for (const std::string& line : LogSlot()->Lines())
            text += line + "\n";
    LogSlot().reset();
    return text;
}

namespace D = SimBoard::UsbDescriptors;

class UacFixture : public ::testing::Test {
protected:
    void SetUp() override { SimBoard::UsbHost::Instance().Reset(); }
    void TearDown() override { SimBoard::UsbHost::Instance().Reset(); }
    static SimBoard::UsbHost& Host() { return SimBoard::UsbHost::Instance(); }
};

// A one-interface microphone built from the given AudioControl units and
// AudioStreaming interfaces.
inline SimBoard::UsbDeviceSpec AudioDevice(std::initializer_list<D::Bytes> pieces, uint16_t product = 0x7001)
{
    SimBoard::UsbDeviceSpec spec;
    spec.name = "test audio device";
    spec.device = D::Device(0x1d6b, product);
    spec.configurations.push_back(D::Configuration(pieces));
    spec.strings = {{1, "QRL Sim"}, {2, "Test"}};
    return spec;
}

// A streaming alternate setting: interface descriptor, AS_GENERAL, format,
// isochronous endpoint with its EP_GENERAL.
inline D::Bytes StreamingAlt(uint8_t number, uint8_t alt, const D::Bytes& format, uint16_t maxPacket = 192,
                             uint8_t terminalLink = 3, uint8_t endpoint = 0x81)
{
    return D::Concat({D::Interface(number, alt, 1, 1, 2, 0), D::AsGeneral(terminalLink), format,
                      D::AsIsoEndpoint(endpoint, maxPacket), D::EpGeneral()});
}

inline D::Bytes ZeroBandwidth(uint8_t number) { return D::Interface(number, 0, 0, 1, 2, 0); }

// The microphone's AudioControl interface: in 1 -> feature 2 -> out 3.
inline D::Bytes MicControl(std::initializer_list<uint8_t> streams = {1})
{
    return D::Concat({D::Interface(0, 0, 0, 1, 1, 0, 3),
                      D::AcHeader(streams, {D::InputTerminal(1, 0x0201, 2), D::FeatureUnit(2, 1, {0x03, 0, 0}),
                                            D::OutputTerminal(3, 0x0101, 2)})});
}

// A 48 kHz 16-bit stereo microphone streaming the tone.
inline SimBoard::UsbDeviceSpec StereoMicrophone()
{
    auto spec = AudioDevice({MicControl(), ZeroBandwidth(1), StreamingAlt(1, 1, D::FormatType1(2, 2, 16, {48000}))});
    spec.strings[3] = "Stereo Mic";
    spec.sources = {{0x81, 2, 2, 48000}};
    return spec;
}

} // namespace UacTest
