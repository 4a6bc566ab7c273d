#pragma once
// What the library keeps of a device's USB Audio Class 1.0 descriptors: the
// AudioControl interface with its terminals and units, one route per output
// terminal (a tree back to the input terminals that feed it), and the
// AudioStreaming interfaces with their alternate settings and formats.

#include <cstdint>
#include <memory>
#include <vector>

struct libusb_device;

namespace uac {

using uac_audio_data_format_type = uint16_t;

struct uac_input_terminal {
    uint8_t bTerminalID = 0;
    uint16_t wTerminalType = 0;
    uint8_t bAssocTerminal = 0;
    uint8_t bNrChannels = 0;
    uint16_t wChannelConfig = 0;
    uint8_t iChannelNames = 0;
    uint8_t iTerminal = 0;
};

struct uac_output_terminal {
    uint8_t bTerminalID = 0;
    uint16_t wTerminalType = 0;
    uint8_t bAssocTerminal = 0;
    uint8_t bSourceID = 0;
    uint8_t iTerminal = 0;
};

enum : uint8_t { UAC_MIXER_UNIT = 4, UAC_FEATURE_UNIT = 6 };

struct uac_unit {
    virtual ~uac_unit() = default;
    uint8_t unit_type = 0;
    uint8_t bUnitID = 0;
};

struct uac_feature_unit : uac_unit {
    uint8_t bSourceID = 0;
    uint8_t bControlSize = 0;
};

struct uac_format_type_info {
    uint8_t bFormatType = 0;
    // Types 1 and 3 only.
    uint8_t bNrChannels = 0;
    uint8_t bSubframeSize = 0;
    uint8_t bBitResolution = 0;
    uint8_t bSamFreqType = 0; // 0: continuous range
    uint32_t tLowerSamFreq = 0;
    uint32_t tUpperSamFreq = 0;
    std::vector<uint32_t> tSamFreq;

    bool is_type_1_3() const { return bFormatType == 1 || bFormatType == 3; }
    bool supports(uint32_t frequency) const;
    // The frequency a stream starts at: the first discrete one, or the upper
    // bound of a continuous range.
    uint32_t default_frequency() const;
};

struct uac_altsetting {
    uint8_t bAlternateSetting = 0;
    uint8_t bTerminalLink = 0;
    uint8_t bDelay = 0;
    uac_audio_data_format_type wFormatTag = 0;
    uint8_t bEndpointAddress = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bmAttributes = 0; // class-specific endpoint; bit 0: sampling-frequency control
    uint8_t bLockDelayUnits = 0;
    uint16_t wLockDelay = 0;
    std::shared_ptr<uac_format_type_info> format;
};

// The format a caller picks for streaming.
struct uac_audio_data_format {
    uint16_t format_tag = 0;
    uint8_t alt_setting = 0;
    uint8_t subframe_size = 0;
    uint8_t bit_resolution = 0;
    uint8_t channels = 0;
    uint16_t max_packet_size = 0;
    uint32_t sampling_freq = 0;
};
static_assert(sizeof(uac_audio_data_format) == 12, "the format record is 12 bytes");

class uac_streaming_interface {
public:
    explicit uac_streaming_interface(uint8_t number) : interface_number(number) {}
    virtual ~uac_streaming_interface() = default;

    // Lists sorted ascending without repeats.
    virtual std::vector<uac_audio_data_format_type> get_format_types() const;
    virtual std::vector<uint8_t> get_channels(uac_audio_data_format_type tag) const;
    virtual std::vector<uint32_t> get_sampling_freqs(uac_audio_data_format_type tag) const;
    virtual std::vector<uint8_t> get_bit_resolutions(uac_audio_data_format_type tag) const;
    // tag -1 accepts any format tag; none when no alternate setting fits.
    virtual std::unique_ptr<uac_audio_data_format> find_format(int tag, int channels, uint32_t frequency) const;

    uint8_t interface_number;
    std::vector<uac_altsetting> altsettings; // alternate setting 0 never included
};

struct uac_route_node {
    uac_route_node* parent = nullptr;
    std::vector<std::unique_ptr<uac_route_node>> children;
    std::shared_ptr<uac_unit> unit;
    std::shared_ptr<uac_input_terminal> input;
    std::shared_ptr<uac_output_terminal> output;
};

class uac_audio_route_impl;

// One route: a small value sharing its node tree.
class uac_audio_route {
public:
    explicit uac_audio_route(std::shared_ptr<const uac_audio_route_impl> impl) : m_impl(std::move(impl)) {}
    bool has_terminal(uint16_t terminal_type) const;
    const uac_route_node& root() const;

private:
    std::shared_ptr<const uac_audio_route_impl> m_impl;
};

struct uac_audio_control {
    uint16_t bcdADC = 0;
    uint16_t wTotalLength = 0;
    std::vector<uac_streaming_interface> streams;
    std::vector<std::shared_ptr<uac_input_terminal>> input_terminals;
    std::vector<std::shared_ptr<uac_output_terminal>> output_terminals;
    std::vector<std::shared_ptr<uac_unit>> units;
    uint8_t bInterfaceNumber = 0;
    uint8_t iInterface = 0;
    std::vector<uac_audio_route> routes;
};

// Terminal-type matching: an exact type, or a family (low byte 0).
bool uac_terminal_type_matches(uint16_t type, uint16_t wanted);

// Parses the device's configuration; raises uac_exception,
// invalid_device_exception or usb_exception_impl.
std::shared_ptr<uac_audio_control> uac_scan_device(libusb_device* device);

} // namespace uac
