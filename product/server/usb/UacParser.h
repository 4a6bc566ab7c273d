#pragma once
// The audio streams of an imported USB Audio Class 1 device, read from its
// configuration descriptors with libusb: every isochronous endpoint of an
// AudioStreaming alternate setting is a stream (IN: microphone, OUT:
// speaker) with the Type I formats of that alternate setting.

#include "usb/libusb_backend.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace log4cpp { class Category; }

// One Type I format descriptor.
struct StreamFormatInfo {
    uint8_t formatType = 0;    // bFormatType (1, Type I)
    uint8_t channels = 0;      // bNrChannels
    uint8_t subframeSize = 0;  // bSubframeSize, bytes
    uint8_t bitResolution = 0; // bBitResolution
    uint8_t samFreqType = 0;   // 0 a continuous range, n > 0 discrete rates
    uint32_t lowerRate = 0;    // Hz, continuous range only
    uint32_t upperRate = 0;
    std::vector<uint32_t> rates; // Hz, discrete only, in descriptor order

    // The rate a function is configured with: the last discrete rate (48000
    // without any), or the upper end of a continuous range.
    uint32_t ChosenRate() const;
};

// One isochronous endpoint of an AudioStreaming alternate setting.
struct AudioStreamInfo {
    uint8_t endpoint = 0; // bit 7 set: IN, a microphone stream
    uint8_t interface = 0;
    uint8_t alternateSetting = 0;
    uint16_t maxPacketSize = 0;
    std::vector<StreamFormatInfo> formats;
};

class UacParser {
public:
    UacParser();
    ~UacParser();
    UacParser(const UacParser&) = delete;
    UacParser& operator=(const UacParser&) = delete;

    // Opens the first device with the ids and reads its streams.
    bool Start(uint16_t vendorId, uint16_t productId);
    void Stop();

    void ParseUacDevice();
    void ParseAudioStreamingInterface(const libusb_interface_descriptor& altsetting);
    // One FORMAT_TYPE descriptor of `length` bytes (its bLength, or fewer when
    // the data ends first): only what those bytes hold is read.
    void ParseAsFormatType(AudioStreamInfo& stream, const uint8_t* descriptor, size_t length);

    bool SupportsMicrophone() const;
    bool SupportsSpeaker() const;
    const std::vector<AudioStreamInfo>& GetMicStreams() const { return m_MicStreams; }
    const std::vector<AudioStreamInfo>& GetSpeakerStreams() const { return m_SpeakerStreams; }
    void DumpAudioStreamInfo() const;

private:
    libusb_context* m_Context = nullptr;
    libusb_device_handle* m_Handle = nullptr;
    std::vector<AudioStreamInfo> m_MicStreams;
    std::vector<AudioStreamInfo> m_SpeakerStreams;
    log4cpp::Category& m_Logger;
};
