#pragma once
// One UAC1 gadget function at work: finds the gadget's sound card and the
// imported device's sound card and runs one audio transmitter per direction
// the device has: "Mic" from the device's card to the gadget's card, "Spk"
// from the gadget's card to the device's card.

#include "usb/AudioTransmitter.h"
#include "usb/UacParser.h"
#include "usb/UsbDeviceHelpers.h"

#include <memory>
#include <string>

namespace log4cpp { class Category; }

// The configuration of one UAC gadget function and of its transmitters.
struct UacFuncConfig {
    bool microphone = false;
    bool speaker = false;
    StreamFormatInfo micFormat;
    StreamFormatInfo spkFormat;
    UsbDeviceId_t id;
};

class UacFunction {
public:
    static constexpr const char* GADGET_MIXER_NAME = "UAC1_Gadget";
    static constexpr const char* GADGET_CARD_ID = "UAC1Gadget";
    static constexpr const char* DEFAULT_SINK = "hw:1,0";
    static constexpr const char* DEFAULT_SOURCE = "hw:0,0";

    explicit UacFunction(const UacFuncConfig& config);
    ~UacFunction();
    UacFunction(const UacFunction&) = delete;
    UacFunction& operator=(const UacFunction&) = delete;

    bool Enable();
    void Disable();
    bool CheckEnable() const { return m_Enabled; }

    void StartMicrophone();
    void StartSpeaker();
    void StopMicrophone();
    void StopSpeaker();

    // The number of the card whose mixer has the name; else the first
    // number without a card.
    static int GetSinkCardID(const std::string& name);
    // "hw:C,D" of the gadget's card (id `name`), default "hw:1,0".
    std::string FindSinkSoundDevicePath(const std::string& name);
    // "hw:C,D" of the card of the USB device with the ids, default "hw:0,0".
    std::string FindSrcSoundDevicePath(uint16_t vendorId, uint16_t productId);

    const std::shared_ptr<AudioTransmitter>& GetMicTransmitter() const { return m_Mic; }
    const std::shared_ptr<AudioTransmitter>& GetSpkTransmitter() const { return m_Spk; }

private:
    UacFuncConfig m_Config;
    log4cpp::Category& m_Logger;
    std::shared_ptr<AudioTransmitter> m_Spk;
    std::shared_ptr<AudioTransmitter> m_Mic;
    bool m_Enabled = false;
};
