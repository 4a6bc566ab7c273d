// The device record: its tags, a snapshot of the whole unit rebuilt from
// the variables, kept current tag by tag, by the USB device list and by the
// rows of the RS-232 bridge's custom commands; and the peers the unit's USB
// and serial links point at.
//
// Every writer of m_Device holds m_ResourceMutex: the rebuild, the tag
// updates on the worker, the row handlers on the engine's thread and the
// USB status on the USB subsystem's thread.

#include "nmos/NmosSubsystemController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/UnitModelName.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

#include <algorithm>

using namespace NmosTags;

namespace {

// Instance used for the scalar variables below and passed to the table reads; ONE is the instance
// of the variables read from a row numbered 1.
const TRM::COid ZERO(0);
const TRM::COid ONE(1);

// Row name, not a number: BuildDeviceTags turns it into an instance with Str2Oid to read the
// upload state of the profile file.
const char* const PROFILE_UPLOAD_ROW = "Profile";

// The per-adapter tags, in table order, and the column of the network
// adapter or connection status row that feeds each.
const struct {
    TagsKey_e key;
    // Compared with "NetworkAdapter" in BuildDeviceTags; any other name makes the value come from
    // the connection status row of the same instance.
    const char* table;
    const char* label;
} ADAPTER_TAGS[] = {
    {TAG_NETWORK_INTERFACE_NAME, "NetworkAdapter", "networkadapterAlias"},
    {TAG_NETWORK_INTERFACE_MODE, "NetworkAdapter", "networkadapterMode"},
    {TAG_NETWORK_INTERFACE_IP_ADDRESS, "NetworkAdapter", "networkadapterIpAddress"},
    {TAG_NETWORK_INTERFACE_SUBNET_MASK, "NetworkAdapter", "networkadapterSubnetMask"},
    {TAG_NETWORK_INTERFACE_GATEWAY, "NetworkAdapter", "networkadapterGateway"},
    {TAG_NETWORK_INTERFACE_LINK_SPEED, "NetworkConnectStatus", "networkconnectLinkSpeedStatus"},
    {TAG_NETWORK_INTERFACE_RX_BITRATE, "NetworkConnectStatus", "networkconnectTotalRxBitrate"},
    {TAG_NETWORK_INTERFACE_TX_BITRATE, "NetworkConnectStatus", "networkconnectTotalTxBitrate"},
};

// Decides whether UpdateDeviceTag treats a tag as a list with one entry per adapter instead of as
// a single value.
bool IsAdapterTag(TagsKey_e key)
{
    // A range test, so it depends on the order of TagsKey_e: the keys of ADAPTER_TAGS must stay
    // between the name and the transmit bit rate, and an unrelated key put between them would be
    // handled as an adapter list.
    return key >= TAG_NETWORK_INTERFACE_NAME && key <= TAG_NETWORK_INTERFACE_TX_BITRATE;
}

// A tag taken from the first row of a table read.
struct RowTag_t {
    TagsKey_e key;
    const char* label;
};

// Filled in both modes, unlike the two tables that follow: HDMI_INPUT_TAGS is used only for a
// transmitter and OUTPUT_TAGS only for a receiver.
const RowTag_t HDMI_OUTPUT_TAGS[] = {
    {TAG_HDMI_OUTPUT_STATE, "hdmioutputEnable"},
    {TAG_HDMI_CEC_STANDARD_COMMAND, "hdmioutputCecStandardCommand"},
    {TAG_HDMI_CEC_CUSTOM_COMMAND, "hdmioutputCecCustomCommand"},
    {TAG_HDMI_VOLUME, "hdmioutputAudioVolumeControl"},
    {TAG_HDMI_AUDIO_MUTE, "hdmioutputAudioOutputMuteEnable"},
};
const RowTag_t HDMI_INPUT_TAGS[] = {
    {TAG_HDMI_INPUT_AUDIO_TYPE, "hdmiinputAudioSourceType"},
    {TAG_HDMI_INPUT_AUDIO_BIT_DEPTH, "hdmiinputAudioBitDepth"},
    {TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE, "hdmiinputAudioChannelSamples"},
    {TAG_HDMI_INPUT_AUDIO_CHANNEL_NUMBER, "hdmiinputAudioChannelNumber"},
};
const RowTag_t OUTPUT_TAGS[] = {
    {TAG_HDMI_OUTPUT_TIMEOUT, "outputVideoModeTimeout"},
    {TAG_HDMI_OUTPUT_SWITCHING, "outputVideoMode"},
};
const RowTag_t SERIAL_TAGS[] = {
    {TAG_RS232_SPEED, "serialSpeed"},       {TAG_RS232_DATA_BITS, "serialDataBits"},
    {TAG_RS232_STOP_BITS, "serialStopBits"}, {TAG_RS232_FLOW_CTL, "serialFlowControl"},
    {TAG_RS232_PARITY, "serialParity"},     {TAG_RS232_HEX_MODE, "serialCmdHexMode"},
};
// Filled only when the VideoWall table has a row; otherwise a rebuild leaves these tags out of the
// record altogether.
const RowTag_t VIDEO_WALL_TAGS[] = {
    {TAG_VIDEO_WALL_MATRIX_SIZE, "videowallMatrix"},
    {TAG_VIDEO_WALL_PANEL_ID, "videowallPanelId"},
    {TAG_VIDEO_WALL_PANEL_RESOLUTION, "videowallPanelResolution"},
    {TAG_VIDEO_WALL_PANEL_FRAMERATE, "videowallPanelFrameRate"},
    {TAG_VIDEO_WALL_PANEL_ROTATION, "videowallPanelRotation"},
    {TAG_VIDEO_WALL_LEFT_PIXELS, "videowallLeftPixels"},
    {TAG_VIDEO_WALL_RIGHT_PIXELS, "videowallRightPixels"},
    {TAG_VIDEO_WALL_TOP_PIXELS, "videowallTopPixels"},
    {TAG_VIDEO_WALL_BOTTOM_PIXELS, "videowallBottomPixels"},
    {TAG_VIDEOWALL_MODE, "videowallMode"},
};

// A tag fed by a variable at one instance.
struct VarTag_t {
    TagsKey_e key;
    const char* label;
    // A reference, not a copy: each entry points at ZERO or ONE above, and whatever is bound here
    // has to live as long as the table.
    const TRM::COid& inst;
};

const VarTag_t IDENTITY_TAGS[] = {
    {TAG_DEVICE_UNIT_MODEL, "unitModel", ZERO},
    {TAG_DEVICE_NMOS_NAME, "nmosName", ZERO},
    {TAG_DEVICE_UID_CTL, "unitUidLed", ZERO},
    {TAG_DEVICE_OUTPUT_CTL, "outputState", ZERO},
    {TAG_DEVICE_DNS_SERVER, "networksettingsPrimaryNameserver", ZERO},
    {TAG_DEVICE_CONTROL_NIC, "nmosNic", ZERO},
    {TAG_DEVICE_DANTE_NAME, "dantedevicePrefix", ONE},
    {TAG_DEVICE_DANTE_NIC, "dantedeviceNic", ONE},
};
// Shares its keys with the start of RECEIVER_TAGS but reads other variables. The test mode tag,
// for example, comes from testmodeencodeEnable here and from testmodedecodeEnable on a receiver,
// so a key added to one table may need its counterpart in the other.
const VarTag_t TRANSMITTER_TAGS[] = {
    {TAG_DEVICE_TEST_MODE_CTL, "testmodeencodeEnable", ONE},
    {TAG_DEVICE_USB_IP_CONNECTION_STATUS, "usbipclientConnectStatus", ONE},
    {TAG_DEVICE_SERIAL_IP_CONNECTION_STATUS, "serialConnectServerStatus", ONE},
};
// The last three entries hold identifiers of connected peers. UpdateSubscriptionId writes the USB
// and serial ones, and it does nothing on a transmitter, which matches their absence from
// TRANSMITTER_TAGS.
const VarTag_t RECEIVER_TAGS[] = {
    {TAG_DEVICE_TEST_MODE_CTL, "testmodedecodeEnable", ONE},
    {TAG_DEVICE_USB_IP_CONNECTION_STATUS, "usbipserverConnectStatus", ONE},
    {TAG_DEVICE_SERIAL_IP_CONNECTION_STATUS, "serialConnectClientStatus", ONE},
    {TAG_DEVICE_IGMP_VERSION, "igmpVersion", ONE},
    {TAG_DEVICE_CONNECT_TRIGGER, "nmosLastConnectId", ZERO},
    {TAG_DEVICE_USB_SUBSCRIPTION_ID, "nmosUsbConnectId", ZERO},
    {TAG_DEVICE_SERIAL_SUBSCRIPTION_ID, "nmosSerialConnectId", ZERO},
};
const VarTag_t UPDATE_TAGS[] = {
    {TAG_DEVICE_VERSION, "updateCurrentVersion", ZERO},
    {TAG_DEVICE_REMOTE_UPGRADE_FILE_STATUS, "updateFileStatus", ZERO},
    {TAG_DEVICE_REMOTE_UPGRADE_STAGE, "updateStage", ZERO},
    {TAG_DEVICE_REMOTE_UPGRADE_PROGRESS, "updateProgress", ZERO},
    {TAG_DEVICE_REMOTE_PROFILE_APPLY_STATE, "profileApplyProfileState", ZERO},
    {TAG_DEVICE_REMOTE_PROFILE_REBOOT, "profileApplyProfileReboot", ZERO},
    {TAG_DEVICE_PREVIEW_STATUS, "videopreviewStatus", ONE},
};
const VarTag_t AUDIO_TAGS[] = {
    {TAG_ANALOG_AUDIO_DIRECTION, "analogaudioDirection", ONE},
    {TAG_ANALOG_AUDIO_STATE, "analogaudioOutputEnable", ONE},
    {TAG_ANALOG_AUDIO_SOURCE_SELECTION, "analogaudioInputAudioSource", ONE},
    {TAG_ANALOG_AUDIO_VOLUME, "analogaudioOutputVolumeControl", ONE},
    {TAG_ANALOG_AUDIO_MUTE, "analogaudioOutputMuteEnable", ONE},
    {TAG_DANTE_AUDIO_OUTPUT_STATE, "danteaudiooutputEnable", ONE},
    {TAG_DANTE_AUDIO_SOURCE_SELECT, "danteaudiooutputAudioSource", ONE},
    {TAG_DANTE_INPUT_SAMPLE_RATE, "danteaudioinputSampleRate", ONE},
    {TAG_DANTE_INPUT_CHANNELS, "danteaudioinputChannels", ONE},
    {TAG_DANTE_AUDIO_STREAM_VOLUME, "danteaudiooutputVolumeControl", ONE},
    {TAG_DANTE_AUDIO_MUTE, "danteaudiooutputMuteEnable", ONE},
};

// The custom-command tags and the column of a "SerialCustomerCmd" row that
// feeds each; with `rs232CustomerInst` they are parallel lists.
const RowTag_t CUSTOM_COMMAND_TAGS[] = {
    {TAG_RS232_CUSTOMER_CMD_NAME, "serialcustomercmdName"},
    {TAG_RS232_CUSTOMER_RAW_CMD, "serialcustomercmdRawCmd"},
    {TAG_RS232_CUSTOMER_HEX_MODE, "serialcustomercmdHexMode"},
};

// Picks the tags for which UpdateDeviceTag replaces one entry at the row's position. The instance
// list is not among them, because it changes only when rows are created or destroyed or the record
// is rebuilt.
bool IsCustomCommandTag(TagsKey_e key)
{
    return std::any_of(std::begin(CUSTOM_COMMAND_TAGS), std::end(CUSTOM_COMMAND_TAGS),
                       [key](const RowTag_t& t) { return t.key == key; });
}

// Indexing creates an empty list for a tag that is not there yet, so callers can append at once.
// The result refers into the map: when tags belongs to m_Device, m_ResourceMutex must be held for
// as long as the reference is used.
std::vector<std::string>& DeviceTag(Nmos::Tags& tags, TagsKey_e key)
{
    return tags[NmosSubsystemController::TagName(TAG_TYPE_DEVICE, key)];
}

// Replaces the whole list with this one value, so it suits single-value tags only; on an adapter
// or custom command tag it would drop the entries of the other rows.
void SetDeviceTag(Nmos::Tags& tags, TagsKey_e key, const std::string& value)
{
    DeviceTag(tags, key) = {value};
}

void SetFirstRowTags(Nmos::Tags& tags, const TRM::CParam& table, const RowTag_t* begin, const RowTag_t* end)
{
    // The cast makes this a lookup by position; a plain 0 could also be taken as a null pointer
    // for the lookup by name.
    const TRM::CParam& row = table[size_t(0)];
    for (const RowTag_t* t = begin; t != end; ++t)
        SetDeviceTag(tags, t->key, row[t->label].ToString(""));
}

std::string Count(size_t n)
{
    // The cast gives NumberToText the same argument type whatever size_t is on the platform.
    return TRM::NumberToText(static_cast<uint64_t>(n));
}

} // namespace

// Collects everything in a local result and leaves m_Device alone, so it needs no lock;
// DeviceConfig swaps the result in afterwards. Besides the tags it returns two lookups that
// UpdateDeviceTag needs later: the adapter values by instance and the list position of each custom
// command.
NmosSubsystemController::DeviceTags_t NmosSubsystemController::BuildDeviceTags(bool transmitter,
                                                                             const std::string& nmosInterface,
                                                                             const std::string& nmosAddress)
{
    // Tags fed by table rows come from this one read, while scalar variables are read one at a
    // time through ReadText.
    const TRM::CParam tables =
        m_DataEngine
            .GetObjectVars(DB_AUTH_USER,
                           TRM::CParam::StringArray({"NetworkAdapter", "NetworkConnectStatus", "HdmiInput",
                                                     "HdmiOutput", "VideoWall", "Output", "UsbDevice", "Serial",
                                                     "SerialCustomerCmd"}),
                           ZERO, false)
            .GetValue();
    DeviceTags_t d;
    Nmos::Tags& tags = d.tags;
    auto set = [&](const VarTag_t& t) { SetDeviceTag(tags, t.key, ReadText(t.label, t.inst)); };

    for (const VarTag_t& t : IDENTITY_TAGS)
        set(t);
    SetDeviceTag(tags, TAG_DEVICE_TYPE, transmitter ? "TX" : "RX");
    SetDeviceTag(tags, TAG_DEVICE_NMOS_INTERFACE, nmosInterface);
    SetDeviceTag(tags, TAG_DEVICE_NMOS_IP_ADDRESS, nmosAddress);
    // This value and the USB adapter below are constants, as are the EDID mode and the RS-232
    // state further down: no variable feeds them in a rebuild.
    SetDeviceTag(tags, TAG_DEVICE_TRAFFIC_FLOW_MODE, "1");
    SetDeviceTag(tags, TAG_DEVICE_USB_NIC, "0");
    if (transmitter)
        std::for_each(std::begin(TRANSMITTER_TAGS), std::end(TRANSMITTER_TAGS), set);
    else
        std::for_each(std::begin(RECEIVER_TAGS), std::end(RECEIVER_TAGS), set);

    const TRM::CParam& usb = tables["UsbDevice"];
    SetDeviceTag(tags, TAG_DEVICE_USBDEVICE_PRODUCT_COUNT, Count(usb.Length()));
    std::vector<std::string>& products = DeviceTag(tags, TAG_DEVICE_USBDEVICE_PRODUCT);
    for (size_t i = 0; i < usb.Length(); ++i)
        products.push_back(usb[i]["usbdeviceProduct"].ToString(""));
    // Without USB devices the product tag still gets one empty entry, while the count set above
    // stays "0". The count, not the list length, tells how many devices there are.
    if (products.empty())
        products.push_back("");

    for (const VarTag_t& t : UPDATE_TAGS)
        set(t);
    SetDeviceTag(tags, TAG_DEVICE_REMOTE_PROFILE_FILE_STATUS,
                 ReadText("uploadFileStatus", TRM::COid::Str2Oid(PROFILE_UPLOAD_ROW)));

    // Network adapters, in the order of their interface numbers.
    const TRM::CParam& adapters = tables["NetworkAdapter"];
    std::vector<AdapterRow> rows;
    for (const std::string& inst : adapters.GetMemberNames())
        rows.emplace_back(inst, adapters[inst]);
    // Must come before the loop below, which appends to all adapter tags in this order. Entry k of
    // each adapter tag then belongs to the adapter named by entry k of TAG_NETWORK_INTERFACE_INST.
    SortNetworkAdapters(rows);
    for (const AdapterRow& row : rows) {
        std::map<TagsKey_e, std::string>& values = d.adapterValues[row.first];
        for (const auto& t : ADAPTER_TAGS) {
            const TRM::CParam& source = std::string(t.table) == "NetworkAdapter"
                                            ? row.second
                                            : tables["NetworkConnectStatus"][row.first];
            // The value is also kept by instance, so that a later change on one adapter can
            // rebuild the tag's list without reading the other adapters again.
            values[t.key] = source[t.label].ToString("");
            DeviceTag(tags, t.key).push_back(values[t.key]);
        }
        DeviceTag(tags, TAG_NETWORK_INTERFACE_INST).push_back(row.first);
    }
    SetDeviceTag(tags, TAG_DEVICE_NETWORK_COUNT, Count(adapters.Length()));

    SetFirstRowTags(tags, tables["HdmiOutput"], std::begin(HDMI_OUTPUT_TAGS), std::end(HDMI_OUTPUT_TAGS));
    SetDeviceTag(tags, TAG_HDMI_EDID_MODE, "1");
    SetDeviceTag(tags, TAG_HDMI_HDR, ReadText("hdrStatus", ZERO));
    // The same choice of mode as above: a transmitter describes its HDMI input, a receiver its
    // video output settings.
    if (transmitter)
        SetFirstRowTags(tags, tables["HdmiInput"], std::begin(HDMI_INPUT_TAGS), std::end(HDMI_INPUT_TAGS));
    else
        SetFirstRowTags(tags, tables["Output"], std::begin(OUTPUT_TAGS), std::end(OUTPUT_TAGS));

    SetDeviceTag(tags, TAG_RS232_STATE, "1");
    SetFirstRowTags(tags, tables["Serial"], std::begin(SERIAL_TAGS), std::end(SERIAL_TAGS));
    const TRM::CParam& commands = tables["SerialCustomerCmd"];
    for (size_t i = 0; i < commands.Length(); ++i) {
        const std::string inst = commands.GetMemberName(i);
        for (const RowTag_t& t : CUSTOM_COMMAND_TAGS)
            DeviceTag(tags, t.key).push_back(commands[i][t.label].ToString(""));
        DeviceTag(tags, TAG_RS232_CUSTOMER_INST).push_back(inst);
        // Remembers where the row landed in the parallel lists. Rows "3" and "7", for example,
        // give "3" position 0 and "7" position 1, and a later change to row "7" then replaces
        // entry 1 of its tag.
        d.commandIndex[inst] = static_cast<unsigned>(i);
    }
    SetDeviceTag(tags, TAG_RS232_CUSTOMER_CMD_COUNT, Count(d.commandIndex.size()));

    if (tables["VideoWall"].Length() > 0)
        SetFirstRowTags(tags, tables["VideoWall"], std::begin(VIDEO_WALL_TAGS), std::end(VIDEO_WALL_TAGS));

    for (const VarTag_t& t : AUDIO_TAGS)
        set(t);
    return d;
}

// Looks the interface up by name in the general configuration. The result is empty when no adapter
// has that name, and DeviceConfig then publishes an empty address.
std::string NmosSubsystemController::NmosAddress(const std::string& nmosInterface) const
{
    const Nmos::GeneralConfig_t config = GetGeneralConfig();
    for (const auto& nic : config.nics)
        if (nic.name == nmosInterface)
            return nic.ip.ToString();
    return std::string();
}

// Rebuilds the record in three steps: read everything, swap it in under the lock, then configure
// the senders or receivers and write the unit's own NmosDevice row. The later steps run after the
// new record is in place.
void NmosSubsystemController::DeviceConfig()
{
    // Any mode other than receiver counts as transmitter here.
    const bool transmitter = ReadNumber("unitMode", ZERO) != UNIT_MODE_RECEIVER;
    const std::string nmosInterface =
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadNumber("nmosNic", ZERO)));
    const std::string nmosAddress = NmosAddress(nmosInterface);
    const std::string hostName = GetGeneralConfig().hostName;
    // Built before m_ResourceMutex is taken. The row handlers need that mutex on the engine's
    // thread, which would otherwise have to wait for all these reads.
    DeviceTags_t built = BuildDeviceTags(transmitter, nmosInterface, nmosAddress);
    {
        std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
        m_Device.device = UNIT_MODEL_NAME;
        m_Device.hostName = hostName;
        // Tags and command index are replaced under the same lock, because the index holds
        // positions in the lists of these tags; a row handler that saw one without the other would
        // change the wrong entry. The old contents move into built and are released after the
        // lock.
        m_Device.tags.swap(built.tags);
        m_CustomerCmdIndex.swap(built.commandIndex);
        for (auto& adapter : built.adapterValues)
            m_AdapterTagValues[adapter.first] = std::move(adapter.second);
    }

    if (transmitter) {
        // Connections are configured only when the IPMX step before them returned true; the
        // receiver branch follows the same rule.
        if (IpmxOutputConfig())
            NmosConnectionConfig();
    } else if (IpmxInputConfig()) {
        NmosReceiverConnectionConfig();
    }

    // Describes the unit itself in the NmosDevice table, with the address, port, name and mode as
    // columns. It is written even when the sender or receiver configuration above did not succeed.
    TRM::CParam row;
    row["nmosdeviceIp"] = nmosAddress;
    row["nmosdevicePort"] = ReadText("nmosPort", ZERO);
    row["nmosdeviceName"] = hostName;
    row["nmosdeviceMode"] = ReadText("unitMode", ZERO);
    m_DataEngine.InsertRow("NmosDevice", ZERO, ZERO, row);
}

// Returns a copy made under the lock, so the caller can use it without holding the mutex, but does
// not see later changes.
Nmos::Device_t NmosSubsystemController::GetDevice() const
{
    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    return m_Device;
}

// Takes one changed variable into the record and publishes the device. An adapter tag has its list
// rebuilt, a custom command tag has one entry replaced, and any other tag gets the value as its
// only entry.
void NmosSubsystemController::UpdateDeviceTag(const std::string& /*label*/, const std::string& instance,
                                              const std::string& value, TagsKey_e key)
{
    // The address of the adapter the node registers on is also the node's.
    bool nmosAdapter = false;
    if (key == TAG_NETWORK_INTERFACE_IP_ADDRESS) {
        // These reads are needed only for an address change and are done before the lock is taken,
        // for the same reason as in DeviceConfig.
        const std::string nmosInterface =
            CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(ReadNumber("nmosNic", ZERO)));
        nmosAdapter = nmosInterface == ReadText("networkadapterName", TRM::COid(instance));
    }

    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    if (IsAdapterTag(key)) {
        // Only every fifth change of a bit rate (of any adapter) is published.
        int32_t* throttle = key == TAG_NETWORK_INTERFACE_RX_BITRATE   ? &m_RxBitrateTagCount
                            : key == TAG_NETWORK_INTERFACE_TX_BITRATE ? &m_TxBitrateTagCount
                                                                      : nullptr;
        if (throttle) {
            // Counts 1 to 4 return here and count 5 resets the counter and goes on. A skipped
            // change returns before the cached values are touched, so the cache keeps the rate
            // that was published last.
            if (++*throttle % 5 != 0)
                return;
            *throttle = 0;
        }
        std::vector<std::string>& list = DeviceTag(m_Device.tags, key);
        // The tag holds one entry per adapter, so the list is built anew: the changed adapter
        // contributes the new value, the others their cached one. With adapters "1" and "2" and a
        // change on "2", the result is the cached value of "1" followed by the new value.
        list.clear();
        for (const auto& adapter : m_AdapterTagValues) {
            if (adapter.first == instance) {
                list.push_back(value);
            } else {
                const auto found = adapter.second.find(key);
                // An adapter without a cached value still gets an empty entry; leaving it out
                // would shift the entries of the adapters after it.
                list.push_back(found != adapter.second.end() ? found->second : std::string());
            }
        }
        if (nmosAdapter)
            SetDeviceTag(m_Device.tags, TAG_DEVICE_NMOS_IP_ADDRESS, value);
        // Keeps the new value for the next rebuild of this list, which may be caused by another
        // adapter.
        m_AdapterTagValues[instance][key] = value;
    } else if (IsCustomCommandTag(key)) {
        std::vector<std::string>& list = DeviceTag(m_Device.tags, key);
        const auto found = m_CustomerCmdIndex.find(instance);
        // A value for an unknown row, or for a position beyond the end of the list, is dropped;
        // the device is still published below.
        if (found != m_CustomerCmdIndex.end() && found->second < list.size())
            list[found->second] = value;
    } else {
        SetDeviceTag(m_Device.tags, key, value);
    }
    // Called with the lock held, so m_Device cannot change while the configurator is given it. The
    // row handlers and the USB status go through InsertUpdateResourceEvent instead.
    m_Configurator.UpdateDevice(Nmos::UPDATE_UPDATE, m_Device, true);
}

void NmosSubsystemController::UpdateUsbIpServerStatus()
{
    // The calling thread belongs to the USB subsystem and is attached to the data engine just for
    // this read. Any return added before DetachThread would leave it attached.
    m_DataEngine.AttachThread();
    const TRM::CParam usb =
        m_DataEngine.GetObjectVars(DB_AUTH_USER, TRM::CParam::StringArray({"UsbDevice"}), ZERO, false)
            .GetValue()["UsbDevice"];
    m_DataEngine.DetachThread();

    // Taken only after the read, when the thread is already detached; usb is a local copy, so it
    // stays valid here.
    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    SetDeviceTag(m_Device.tags, TAG_DEVICE_USBDEVICE_PRODUCT_COUNT, Count(usb.Length()));
    std::vector<std::string>& products = DeviceTag(m_Device.tags, TAG_DEVICE_USBDEVICE_PRODUCT);
    products.clear();
    for (size_t i = 0; i < usb.Length(); ++i)
        products.push_back(usb[i]["usbdeviceProduct"].ToString(""));
    InsertUpdateResourceEvent(Nmos::UPDATE_UPDATE, NMOS_RESOURCE_DEVICE, true);
}

// Stores the identifier of the peer that a USB or serial link points at. The peer is found by
// comparing the link's configured address with the addresses of the mirrored devices, and the
// first match wins. An enabled link whose address matches no peer leaves the stored identifier
// unchanged.
void NmosSubsystemController::UpdateSubscriptionId(const char* enableLabel, const char* addressLabel,
                                                   const char* idLabel)
{
    if (ReadNumber("unitMode", ZERO) == UNIT_MODE_TRANSMITTER)
        return;
    // Text that is not a number becomes 0. A state that is neither on nor off changes nothing.
    const int32_t enable = TRM::TextToNumber<int32_t>(ReadText(enableLabel, ONE), 0);
    const std::string address = ReadText(addressLabel, ONE);
    if (enable == ENABLE_ON) {
        for (const auto& peer : m_PeerDevices) {
            if (peer.second.ip == address) {
                const auto& ids = peer.second.deviceIds;
                // A peer can be known without any device identifier; the stored one is then
                // cleared, since front() on an empty list is undefined.
                SetVar(idLabel, ZERO, ids.empty() ? std::string() : ids.front());
                return;
            }
        }
    } else if (enable == ENABLE_OFF) {
        SetVar(idLabel, ZERO, "");
    }
}

void NmosSubsystemController::UpdateUsbSubscriptionId()
{
    UpdateSubscriptionId("usbipserverEnable", "usbipserverServerIpAddress", "nmosUsbConnectId");
}

// The serial link has no separate enable variable here: serialConnectState is compared with the
// same on and off values.
void NmosSubsystemController::UpdateSerialSubscriptionId()
{
    UpdateSubscriptionId("serialConnectState", "serialConnectIpAddress", "nmosSerialConnectId");
}

// Appends a new custom command to the parallel lists and publishes the device. A row that is
// already indexed is logged and left unmarked, and the lists stay as they are.
void NmosSubsystemController::ExecuteRowCreate(TRM::CRowS& row, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    const std::string inst = row.GetInst().OidStr();
    if (m_CustomerCmdIndex.count(inst)) {
        m_Logger.error("The inst already exist, please make sure create a non-exist instance.");
        return;
    }
    const TRM::CParam& data = row.GetRowData();
    // Each column is appended even when it is empty, so that the lists keep equal lengths and one
    // position serves them all.
    for (const RowTag_t& t : CUSTOM_COMMAND_TAGS)
        DeviceTag(m_Device.tags, t.key).push_back(data[t.label].ToString(""));
    std::vector<std::string>& insts = DeviceTag(m_Device.tags, TAG_RS232_CUSTOMER_INST);
    insts.push_back(inst);
    // The position comes from the instance list after the append: with two commands present, the
    // third gets position 2.
    m_CustomerCmdIndex[inst] = static_cast<unsigned>(insts.size() - 1);
    SetDeviceTag(m_Device.tags, TAG_RS232_CUSTOMER_CMD_COUNT, Count(m_CustomerCmdIndex.size()));
    InsertUpdateResourceEvent(Nmos::UPDATE_UPDATE, NMOS_RESOURCE_DEVICE, true);
    row.MarkExecuted();
}

// Removes a custom command from the parallel lists and closes the gap in the index. An unknown
// instance is logged and the operation is not marked as executed.
void NmosSubsystemController::ExecuteRowDestroy(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
    const auto found = m_CustomerCmdIndex.find(op.GetInst().OidStr());
    if (found == m_CustomerCmdIndex.end()) {
        m_Logger.error("Tried to remove a non-exist instance, please make sure it exists before remove it.");
        return;
    }
    // Copied because the erase further down invalidates found, while the renumbering after it
    // still needs the position.
    const unsigned index = found->second;
    for (TagsKey_e key : {TAG_RS232_CUSTOMER_CMD_NAME, TAG_RS232_CUSTOMER_RAW_CMD, TAG_RS232_CUSTOMER_HEX_MODE,
                          TAG_RS232_CUSTOMER_INST}) {
        std::vector<std::string>& list = DeviceTag(m_Device.tags, key);
        // Erasing beyond the end is undefined, so a list too short to hold this position is left
        // alone.
        if (list.size() > index)
            list.erase(list.begin() + index);
    }
    m_CustomerCmdIndex.erase(found);
    // Later entries moved down by one in the lists, so their positions must follow. With a, b and
    // c at 0, 1 and 2, removing b leaves a at 0 and moves c to 1; otherwise a change to c would
    // miss its entry.
    for (auto& entry : m_CustomerCmdIndex)
        if (entry.second > index)
            --entry.second;
    // Set after the erase from the index, so the count no longer includes the removed row.
    SetDeviceTag(m_Device.tags, TAG_RS232_CUSTOMER_CMD_COUNT, Count(m_CustomerCmdIndex.size()));
    InsertUpdateResourceEvent(Nmos::UPDATE_UPDATE, NMOS_RESOURCE_DEVICE, true);
    op.MarkExecuted(true);
}
