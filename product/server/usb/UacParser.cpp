/*
 * Reads a USB audio device's descriptors and sorts its isochronous streams into microphone and
 * speaker lists. Start opens the device and walks configurations, interfaces and alternate
 * settings down to the format descriptors, with one method for each stage. The lists grow in
 * descriptor order during that walk and hold copies, so they stay usable after Stop closes the
 * handle. The libusb context made in the constructor is needed by Start and outlives the handle.
 */
#include "usb/UacParser.h"

#include <log4cpp/Category.hh>

namespace {

const char* LOGGER = "qrl.UacParser";
const uint8_t AUDIO_CLASS = 1;
const uint8_t AUDIO_STREAMING = 2;
const uint8_t FORMAT_TYPE = 2;
const uint8_t FORMAT_TYPE_I = 1;

// Sample rates are three little-endian bytes: 80 BB 00 gives 0xBB80 = 48000.
uint32_t Le24(const uint8_t* b) { return b[0] | (b[1] << 8) | (static_cast<uint32_t>(b[2]) << 16); }

} // namespace

uint32_t StreamFormatInfo::ChosenRate() const
{
    if (samFreqType == 0)
        return upperRate;
    return rates.empty() ? 48000 : rates.back();
}

UacParser::UacParser() : m_Logger(log4cpp::Category::getInstance(LOGGER))
{
    if (UsbBackend::Init(&m_Context) != LIBUSB_SUCCESS) {
        m_Logger.error("libusb Init Error ");
        // A null context makes Start fail and the destructor skip Exit.
        m_Context = nullptr;
    }
}

UacParser::~UacParser()
{
    // The handle was opened on the context, so it is closed before Exit.
    Stop();
    if (m_Context)
        UsbBackend::Exit(m_Context);
}

bool UacParser::Start(uint16_t vendorId, uint16_t productId)
{
    // Without a context of its own there is nothing to open the device on.
    m_Handle = m_Context ? UsbBackend::OpenDeviceWithVidPid(m_Context, vendorId, productId) : nullptr;
    if (!m_Handle) {
        m_Logger.error("Failed to open device ");
        return false;
    }
    // The result says only that the device opened: failed descriptor reads or a device without
    // audio streams also end in true, so callers check SupportsMicrophone and SupportsSpeaker.
    ParseUacDevice();
    return true;
}

void UacParser::Stop()
{
    if (m_Handle)
        UsbBackend::Close(m_Handle);
    m_Handle = nullptr;
}

void UacParser::ParseUacDevice()
{
    libusb_device* device = UsbBackend::GetDevice(m_Handle);
    libusb_device_descriptor descriptor{};
    if (UsbBackend::GetDeviceDescriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return;
    for (uint8_t c = 0; c < descriptor.bNumConfigurations; ++c) {
        libusb_config_descriptor* config = nullptr;
        // An unreadable configuration is skipped; the others still count.
        if (UsbBackend::GetConfigDescriptor(device, c, &config) != LIBUSB_SUCCESS || !config)
            continue;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = interface.altsetting[a];
                if (alt.bInterfaceClass == AUDIO_CLASS && alt.bInterfaceSubClass == AUDIO_STREAMING)
                    ParseAudioStreamingInterface(alt);
            }
        }
        // Frees the interfaces and extra bytes that alt pointed into; the streams hold copied
        // values, so nothing refers to them afterwards.
        UsbBackend::FreeConfigDescriptor(config);
    }
}

void UacParser::ParseAudioStreamingInterface(const libusb_interface_descriptor& altsetting)
{
    for (int e = 0; e < altsetting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = altsetting.endpoint[e];
        // Bits 0 and 1 hold the transfer type; the bits above describe synchronisation and usage
        // and have to be masked off.
        if ((endpoint.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS)
            continue;
        AudioStreamInfo stream;
        stream.endpoint = endpoint.bEndpointAddress;
        stream.interface = altsetting.bInterfaceNumber;
        stream.alternateSetting = altsetting.bAlternateSetting;
        stream.maxPacketSize = endpoint.wMaxPacketSize;
        m_Logger.debug("endpoint:[0x%x]  interfaceNr:[%d]  alternateSetting:[%d]  maxPacketSize:[%d]",
                       stream.endpoint, stream.interface, stream.alternateSetting, stream.maxPacketSize);
        const uint8_t* extra = altsetting.extra;
        size_t remaining = altsetting.extra && altsetting.extra_length > 0 ? static_cast<size_t>(altsetting.extra_length)
                                                                           : 0;
        // Walks the class-specific descriptors by their length byte; more than 2 bytes must remain
        // because extra[2], the subtype, is read. With 18 bytes holding a 7-byte and an 11-byte
        // descriptor, remaining goes from 18 to 11, then the loop ends because length reaches
        // remaining.
        while (remaining > 2) {
            const size_t length = extra[0];
            // A zero length would never advance the walk.
            if (length == 0)
                break;
            if (extra[2] == FORMAT_TYPE)
                ParseAsFormatType(stream, extra, length < remaining ? length : remaining);
            if (length >= remaining)
                break;
            extra += length;
            remaining -= length;
        }
        if (stream.endpoint & LIBUSB_ENDPOINT_IN)
            m_MicStreams.push_back(stream);
        else
            m_SpeakerStreams.push_back(stream);
    }
}

void UacParser::ParseAsFormatType(AudioStreamInfo& stream, const uint8_t* descriptor, size_t length)
{
    if (length < 4)
        return;
    if (descriptor[3] != FORMAT_TYPE_I) {
        m_Logger.debug("not support format type %d", descriptor[3]);
        return;
    }
    // A descriptor too short for its fields or its rates adds no format.
    if (length < 8)
        return;
    StreamFormatInfo format;
    format.formatType = descriptor[3];
    format.channels = descriptor[4];
    format.subframeSize = descriptor[5];
    format.bitResolution = descriptor[6];
    format.samFreqType = descriptor[7];
    if (format.samFreqType > 0) {
        // Eight bytes precede the rates, which take three bytes each: two rates need 8 + 3 * 2 =
        // 14 bytes.
        if (length < 8u + 3u * format.samFreqType)
            return;
        for (size_t i = 0; i < format.samFreqType; ++i)
            format.rates.push_back(Le24(descriptor + 8 + 3 * i));
    } else {
        // A range is two three-byte rates, the lowest at offset 8 and the highest at 11, so it
        // ends at 14.
        if (length < 14)
            return;
        format.lowerRate = Le24(descriptor + 8);
        format.upperRate = Le24(descriptor + 11);
    }
    stream.formats.push_back(format);
}

bool UacParser::SupportsMicrophone() const
{
    // The first stream alone decides; formats found just in later streams do not count.
    return !m_MicStreams.empty() && !m_MicStreams.front().formats.empty();
}

bool UacParser::SupportsSpeaker() const
{
    return !m_SpeakerStreams.empty() && !m_SpeakerStreams.front().formats.empty();
}

void UacParser::DumpAudioStreamInfo() const
{
    m_Logger.debug("Support mic:[%d] Support spk:[%d]", SupportsMicrophone() ? 1 : 0, SupportsSpeaker() ? 1 : 0);
    for (const AudioStreamInfo& s : m_MicStreams)
        for (const StreamFormatInfo& f : s.formats) {
            m_Logger.debug("mic formatType:[%d] channels:[%d] bit:[%d] ", f.formatType, f.channels, f.bitResolution);
            // A continuous range leaves rates empty, so no rate line is logged for it.
            for (uint32_t rate : f.rates)
                m_Logger.debug("mic rate:[%d]", static_cast<int>(rate));
        }
    for (const AudioStreamInfo& s : m_SpeakerStreams)
        for (const StreamFormatInfo& f : s.formats) {
            m_Logger.debug("spk formatType:[%d] channels:[%d] bit:[%d]", f.formatType, f.channels, f.bitResolution);
            for (uint32_t rate : f.rates)
                m_Logger.debug("spk rate:[%d]", static_cast<int>(rate));
        }
}
