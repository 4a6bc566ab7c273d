/*
 * Finds ALSA card names through udev and runs an AudioTransmitter for each configured direction.
 * Enable looks both cards up at that moment, so the gadget's sound card should already exist; a
 * lookup without a match falls back to a fixed default name instead of failing. The microphone and
 * speaker paths use the same two lookups with source and sink swapped. Disable stops the
 * transmitters but keeps the objects, which are released on the next start or on destruction.
 */
#include "usb/UacFunction.h"

#include "usb/udev_backend.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <functional>
#include <tinyalsa/asoundlib.h>

namespace {

const char* LOGGER = "qrl.UacFunc";

std::string Text(const char* text) { return text ? text : ""; }

// "hw:<card>,<d>" when the node name holds "pcmC<card>D<d>".
bool HwName(const std::string& devName, const std::string& cardId, std::string& hw)
{
    const std::string key = "pcmC" + cardId + "D";
    // "/dev/snd/pcmC1D0p" with card "1" gives "hw:1,0". The size test makes sure a character
    // follows the key; just that one character is taken as the device number, and hw stays
    // untouched on failure.
    const size_t at = devName.find(key);
    if (at == std::string::npos || at + key.size() >= devName.size())
        return false;
    hw = "hw:" + cardId + "," + devName[at + key.size()];
    return true;
}

// Visits the "sound" devices in udev's order until the visitor returns
// true; false when no udev context can be had.
bool ForEachSoundDevice(const std::function<bool(udev_device*)>& visit)
{
    udev* u = UdevBackend::New();
    if (!u)
        return false;
    udev_enumerate* e = UdevBackend::EnumerateNew(u);
    UdevBackend::EnumerateAddMatchSubsystem(e, "sound");
    UdevBackend::EnumerateScanDevices(e);
    for (udev_list_entry* l = UdevBackend::EnumerateGetListEntry(e); l; l = UdevBackend::ListEntryGetNext(l)) {
        udev_device* d = UdevBackend::DeviceNewFromSyspath(u, UdevBackend::ListEntryGetName(l));
        if (!d)
            continue;
        const bool done = visit(d);
        // Ends the reference taken by DeviceNewFromSyspath, so a visitor must copy any string it
        // wants to keep.
        UdevBackend::DeviceUnref(d);
        if (done)
            break;
    }
    UdevBackend::EnumerateUnref(e);
    UdevBackend::Unref(u);
    return true;
}

} // namespace

UacFunction::UacFunction(const UacFuncConfig& config)
    : m_Config(config), m_Logger(log4cpp::Category::getInstance(LOGGER))
{
    m_Logger.debug("UacFunction");
}

UacFunction::~UacFunction()
{
    if (m_Enabled)
        Disable();
    m_Logger.debug("~UacFunction");
    m_Mic.reset();
    m_Spk.reset();
}

bool UacFunction::Enable()
{
    m_Logger.debug("Enable UAC device");
    if (m_Config.microphone)
        StartMicrophone();
    if (m_Config.speaker)
        StartSpeaker();
    m_Enabled = true;
    return true;
}

void UacFunction::Disable()
{
    if (!m_Enabled)
        return;
    if (m_Config.microphone && m_Mic)
        m_Mic->Stop();
    if (m_Config.speaker && m_Spk)
        m_Spk->Stop();
    m_Enabled = false;
    m_Logger.debug("Disable UAC device");
}

void UacFunction::StartMicrophone()
{
    const StreamFormatInfo& f = m_Config.micFormat;
    const std::string source = FindSrcSoundDevicePath(m_Config.id.vendorId, m_Config.id.productId);
    const std::string sink = FindSinkSoundDevicePath(GADGET_CARD_ID);
    // The previous transmitter lets go of the PCMs before the new one opens them.
    m_Mic.reset();
    m_Mic = std::make_shared<AudioTransmitter>(source, sink, "Mic", f.ChosenRate(), f.channels, f.bitResolution);
    m_Mic->Start();
}

void UacFunction::StartSpeaker()
{
    const StreamFormatInfo& f = m_Config.spkFormat;
    const std::string source = FindSinkSoundDevicePath(GADGET_CARD_ID);
    const std::string sink = FindSrcSoundDevicePath(m_Config.id.vendorId, m_Config.id.productId);
    m_Spk.reset();
    m_Spk = std::make_shared<AudioTransmitter>(source, sink, "Spk", f.ChosenRate(), f.channels, f.bitResolution);
    m_Spk->Start();
}

void UacFunction::StopMicrophone()
{
    if (m_Mic)
        m_Mic->Stop();
}

void UacFunction::StopSpeaker()
{
    if (m_Spk)
        m_Spk->Stop();
}

int UacFunction::GetSinkCardID(const std::string& name)
{
    for (unsigned card = 0;; ++card) {
        mixer* m = mixer_open(card);
        // The scan ends at the first number that does not open, which also bounds the loop: cards
        // 0 and 1 without a match return 2.
        if (!m)
            return static_cast<int>(card);
        const bool found = Text(mixer_get_name(m)) == name;
        mixer_close(m);
        if (found)
            return static_cast<int>(card);
    }
}

std::string UacFunction::FindSinkSoundDevicePath(const std::string& name)
{
    std::string result = DEFAULT_SINK;
    // The card number is found by mixer name, while the parameter `name` is compared with the
    // sysfs id below.
    const std::string cardId = std::to_string(GetSinkCardID(GADGET_MIXER_NAME));
    bool reached = false;
    const bool enumerated = ForEachSoundDevice([&](udev_device* d) {
        // Stays true once the card id has matched: PCM entries carry no such id themselves and are
        // accepted when they come later in the scan. The card number given to HwName then keeps
        // out those of other cards.
        reached = reached || Text(UdevBackend::DeviceGetSysattrValue(d, "id")) == name;
        const char* devName = reached ? UdevBackend::DeviceGetPropertyValue(d, "DEVNAME") : nullptr;
        if (!devName)
            return false;
        m_Logger.debug("sink cardId:[%s] deviceName:[%s]", cardId.c_str(), devName);
        if (!HwName(devName, cardId, result))
            return false;
        m_Logger.debug("sink hwPath:[%s] ", result.c_str());
        return true;
    });
    if (!enumerated)
        m_Logger.error("Can't create udev");
    return result;
}

std::string UacFunction::FindSrcSoundDevicePath(uint16_t vendorId, uint16_t productId)
{
    std::string result = DEFAULT_SOURCE;
    std::string cardId = "0";
    char vendor[8], product[8];
    // sysfs shows ids as four lowercase hex digits, so 0x046d must become "046d" for the text
    // comparison to match.
    std::snprintf(vendor, sizeof vendor, "%04x", vendorId);
    std::snprintf(product, sizeof product, "%04x", productId);
    const bool enumerated = ForEachSoundDevice([&](udev_device* d) {
        // A sound entry has no USB ids of its own; they are read from its usb_device ancestor,
        // which udev ties to d, so it is not released separately.
        udev_device* usb = UdevBackend::DeviceGetParentWithSubsystemDevtype(d, "usb", "usb_device");
        if (!usb || Text(UdevBackend::DeviceGetSysattrValue(usb, "idVendor")) != vendor ||
            Text(UdevBackend::DeviceGetSysattrValue(usb, "idProduct")) != product)
            return false;
        // The sysnum is the trailing number of the name: "card1" gives 1, while "pcmC1D0c" ends in
        // a letter and gives none, so the number from an earlier entry is kept for it.
        if (const char* sysnum = UdevBackend::DeviceGetSysnum(d))
            cardId = sysnum;
        const char* devName = UdevBackend::DeviceGetPropertyValue(d, "DEVNAME");
        if (!devName)
            return false;
        m_Logger.debug("src cardId:[%s] deviceName[%s]", cardId.c_str(), devName);
        if (!HwName(devName, cardId, result))
            return false;
        m_Logger.debug("src hwPath:[%s] ", result.c_str());
        return true;
    });
    if (!enumerated)
        m_Logger.error("Can't create udev");
    return result;
}
