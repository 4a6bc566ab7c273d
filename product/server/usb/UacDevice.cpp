/*
 * Turns imported audio devices into UAC1 gadget functions and later into running audio bridges.
 * BuildFunctions parses a device, reduces each direction to a single format, registers the
 * function with the controller, folds the format into the product id and stores a UacFuncConfig.
 * EnableFunctions then makes a UacFunction from each stored config, so AddFunctions has to run
 * first. ClearFunctions stops and drops the bridges but leaves the configs, from which they can be
 * built again.
 */
#include "usb/UacDevice.h"

#include "usbgx/usbg.h"

#include <log4cpp/Category.hh>

namespace {

const char* LOGGER = "qrl.uacDevice";

// One bit per channel, for at most 32 channels.
uint32_t ChannelMask(uint8_t channels)
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; 2 channels give (1 <<
    // 2) - 1 = 3.
    return channels >= 32 ? 0xffffffffu : (1u << channels) - 1u;
}

// The last stream of a direction that has a format, and its last format.
const StreamFormatInfo* LastFormat(const std::vector<AudioStreamInfo>& streams)
{
    for (auto s = streams.rbegin(); s != streams.rend(); ++s)
        if (!s->formats.empty())
            return &s->formats.back();
    return nullptr;
}

} // namespace

UacDevice::UacDevice(GadgetController& controller)
    : m_Controller(controller), m_Logger(log4cpp::Category::getInstance(LOGGER))
{
}

UacDevice::~UacDevice()
{
    ClearFunctions();
    m_Configs.clear();
}

bool UacDevice::AddFunctions(const std::vector<UsbDeviceId_t>& ids)
{
    m_Configs.clear();
    for (const UsbDeviceId_t& id : ids)
        if (BuildFunctions(id) != 0)
            return false;
    return true;
}

int UacDevice::BuildFunctions(const UsbDeviceId_t& id)
{
    UacParser parser;
    if (!parser.Start(id.vendorId, id.productId)) {
        m_Logger.error("Start Uac Parser fail");
        return -1;
    }
    // The c values describe audio coming from the host (speaker), the p values audio going to the
    // host (microphone). A direction the device lacks keeps mask 0, that is, no channels.
    uint32_t cChmask = 0, cSrate = 48000, cSsize = 2, pChmask = 0, pSrate = 48000, pSsize = 2;
    UacFuncConfig config;
    const StreamFormatInfo* mic = parser.SupportsMicrophone() ? LastFormat(parser.GetMicStreams()) : nullptr;
    if (mic) {
        config.microphone = true;
        config.micFormat = *mic;
        pChmask = ChannelMask(mic->channels);
        pSrate = mic->ChosenRate();
        // Bits to bytes: 16 bits give 2, 24 bits give 3.
        pSsize = mic->bitResolution / 8u;
        m_Logger.debug("mic conifg channels:[%d] rate:[%d] bit:[%d]", mic->channels, static_cast<int>(pSrate),
                       mic->bitResolution);
    }
    const StreamFormatInfo* spk = parser.SupportsSpeaker() ? LastFormat(parser.GetSpeakerStreams()) : nullptr;
    if (spk) {
        config.speaker = true;
        config.spkFormat = *spk;
        cChmask = ChannelMask(spk->channels);
        cSrate = spk->ChosenRate();
        cSsize = spk->bitResolution / 8u;
        m_Logger.debug("spk conifg channels:[%d] rate:[%d] bit:[%d]", spk->channels, static_cast<int>(cSrate),
                       spk->bitResolution);
    }
    parser.DumpAudioStreamInfo();

    usbg_f_uac1_attrs attrs{};
    attrs.c_chmask = static_cast<int>(cChmask);
    attrs.c_srate = static_cast<int>(cSrate);
    attrs.c_ssize = static_cast<int>(cSsize);
    attrs.p_chmask = static_cast<int>(pChmask);
    attrs.p_srate = static_cast<int>(pSrate);
    attrs.p_ssize = static_cast<int>(pSsize);
    attrs.req_number = 2;
    std::string name;
    m_Controller.AddFunction(&attrs, USBG_F_UAC1, id, name, USB_DEVICE_TYPE_AUDIO);

    // Unsigned 64-bit: masks of 32 channels and any rate cannot overflow.
    const uint64_t uacId = (uint64_t{cChmask} * cSsize * (cSrate >> 8) + uint64_t{pChmask} * pSsize * (pSrate >> 8)) &
                           0xffffu;
    // OR only sets bits, so those already in the product id stay. A lone microphone with 2
    // channels, 16 bits and 48000 Hz gives 3 * 2 * (48000 >> 8 = 187) = 1122, or 0x462; the unused
    // direction has mask 0 and adds nothing.
    m_Controller.SetProductId(static_cast<uint16_t>(m_Controller.GetProductId() | uacId));
    m_Logger.debug("ProductId:[0x%x] uacId:[0x%x]", m_Controller.GetProductId(), static_cast<unsigned>(uacId));
    if (id.vendorId == LOGITECH_MEETUP_VENDOR_ID && id.productId == LOGITECH_MEETUP_PRODUCT_ID) {
        // For this device its own ids replace the combined product id computed above.
        m_Controller.SetVendorId(LOGITECH_MEETUP_VENDOR_ID);
        m_Controller.SetProductId(LOGITECH_MEETUP_PRODUCT_ID);
    }
    config.id = id;
    m_Configs.push_back(config);
    return 0;
}

bool UacDevice::EnableFunctions()
{
    for (const UacFuncConfig& config : m_Configs) {
        auto function = std::make_shared<UacFunction>(config);
        // Appends to m_Functions, so ClearFunctions has to come before a second call.
        m_Functions.push_back(function);
        function->Enable();
    }
    return true;
}

void UacDevice::ClearFunctions()
{
    for (const auto& function : m_Functions)
        function->Disable();
    m_Functions.clear();
}
