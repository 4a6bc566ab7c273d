// The two tag tables, built from one constant list during static
// initialisation and never changed afterwards.

#include "nmos/NmosSubsystemController.h"

using namespace NmosTags;

namespace {

// One tag: its type, key and name, and the variable labels that feed it on
// a receiver and on a transmitter; both null: the tag has no register row
// (its value is computed).
struct TagRow_t {
    // This is the outer key of both maps, and a lookup must pass the same type as the row. The
    // type does not always follow from the tag's name: the network, HDMI, RS232, video wall,
    // analog audio and Dante audio rows are all filed under TAG_TYPE_DEVICE, so TAG_HDMI_HDR is
    // not found under TAG_TYPE_VIDEO.
    TagType_e type;
    // A key may stand in one row only for each type. Both builders assign through the map's index,
    // so a second row with the same type and key would silently replace the first one's name and
    // labels, and nothing would report it.
    TagsKey_e key;
    // The name must not be null: BuildKeyMap turns it into a std::string without a test, also for
    // the rows that have no labels.
    const char* name;
    // This field alone decides whether the row enters the register map, as BuildRegisterMap tests
    // it and not the transmitter's. Labels need not be unique: TAG_DEVICE_NMOS_INTERFACE and
    // TAG_DEVICE_CONTROL_NIC both read "nmosNic".
    const char* receiver;
    // This must be null exactly when the receiver's label is. A null here beside a receiver label
    // would be turned into a std::string, which is undefined behaviour, and a label here beside a
    // null receiver would be dropped with its row. A tag that matters to one mode only therefore
    // still needs a non-null string for the other.
    const char* transmitter;
};

// A new tag needs one row here and no change in the builders. The rows hold only enum values and
// pointers to literals, so the array is complete before the builders run. Their order has no
// effect on the maps, since no type and key pair occurs twice; the grouping by type is for the
// reader. Where the two modes use different variables the last two columns differ, as for
// TAG_STREAM_DST_PORT with "ipmxinputPort" on a receiver and "ipmxoutputDestinationPort" on a
// transmitter.
const TagRow_t TAG_ROWS[] = {
    {TAG_TYPE_DEVICE, TAG_DEVICE_UNIT_MODEL, "deviceUnitModel", "unitModel", "unitModel"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_TYPE, "deviceType", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_DEVICE_NMOS_NAME, "deviceNmosName", "nmosName", "nmosName"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_NMOS_INTERFACE, "deviceNmosInterface", "nmosNic", "nmosNic"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_NMOS_IP_ADDRESS, "deviceNmosIpAddress", "", ""},
    {TAG_TYPE_DEVICE, TAG_DEVICE_UID_CTL, "deviceUidCtl", "unitUidLed", "unitUidLed"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_OUTPUT_CTL, "deviceOutputCtl", "outputState", "outputState"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_TEST_MODE_CTL, "deviceTestModeCtl", "testmodedecodeEnable", "testmodeencodeEnable"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_DNS_SERVER, "deviceDnsServer",
     "networksettingsPrimaryNameserver", "networksettingsPrimaryNameserver"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_TRAFFIC_FLOW_MODE, "deviceTrafficFlowMode", "", ""},
    {TAG_TYPE_DEVICE, TAG_DEVICE_CONTROL_NIC, "deviceControlNic", "nmosNic", "nmosNic"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_DANTE_NAME, "deviceDanteName", "dantedevicePrefix", "dantedevicePrefix"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_DANTE_NIC, "deviceDanteNic", "dantedeviceNic", "dantedeviceNic"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_USB_NIC, "deviceUsbNic", "", ""},
    {TAG_TYPE_DEVICE, TAG_DEVICE_VERSION, "deviceVersion", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_DEVICE_NETWORK_COUNT, "deviceNetworkCount", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_DEVICE_USB_IP_CONNECTION_STATUS, "deviceUsbIpConnectionStatus",
     "usbipserverConnectStatus", "usbipclientConnectStatus"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT_COUNT, "deviceUsbdeviceProductCount", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT, "deviceUsbdeviceProduct", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_DEVICE_USB_SUBSCRIPTION_ID, "deviceUsbSubscriptionId", "nmosUsbConnectId", ""},
    {TAG_TYPE_DEVICE, TAG_DEVICE_SERIAL_IP_CONNECTION_STATUS, "deviceSerialIpConnectionStatus",
     "serialConnectClientStatus", "serialConnectServerStatus"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_SERIAL_SUBSCRIPTION_ID, "deviceSerialSubscriptionId", "nmosSerialConnectId", ""},
    {TAG_TYPE_DEVICE, TAG_DEVICE_REMOTE_UPGRADE_FILE_STATUS, "deviceRemoteUpgradeFileStatus",
     "updateFileStatus", "updateFileStatus"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_REMOTE_UPGRADE_STAGE, "deviceRemoteUpgradeStage", "updateStage", "updateStage"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_REMOTE_UPGRADE_PROGRESS, "deviceRemoteUpgradeProgress",
     "updateProgress", "updateProgress"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_REMOTE_PROFILE_FILE_STATUS, "deviceRemoteProfileFileStatus",
     "uploadFileStatus", "uploadFileStatus"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_REMOTE_PROFILE_APPLY_STATE, "deviceRemoteProfileApplyState",
     "profileApplyProfileState", "profileApplyProfileState"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_REMOTE_PROFILE_REBOOT, "deviceRemoteProfileReboot",
     "profileApplyProfileReboot", "profileApplyProfileReboot"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_PREVIEW_STATUS, "devicePreviewStatus", "videopreviewStatus", "videopreviewStatus"},
    {TAG_TYPE_DEVICE, TAG_DEVICE_IGMP_VERSION, "deviceIgmpVersion", "igmpVersion", ""},
    {TAG_TYPE_DEVICE, TAG_DEVICE_CONNECT_TRIGGER, "deviceConnectTrigger", "nmosLastConnectId", ""},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_NAME, "networkInterfaceName",
     "networkadapterAlias", "networkadapterAlias"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_MODE, "networkInterfaceMode", "networkadapterMode", "networkadapterMode"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_IP_ADDRESS, "networkInterfaceIpAddress",
     "networkadapterIpAddress", "networkadapterIpAddress"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_SUBNET_MASK, "networkInterfaceSubnetMask",
     "networkadapterSubnetMask", "networkadapterSubnetMask"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_GATEWAY, "networkInterfaceGateway",
     "networkadapterGateway", "networkadapterGateway"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_LINK_SPEED, "networkInterfaceLinkSpeed",
     "networkconnectLinkSpeedStatus", "networkconnectLinkSpeedStatus"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_RX_BITRATE, "networkInterfaceRxBitrate",
     "networkconnectTotalRxBitrate", "networkconnectTotalRxBitrate"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_TX_BITRATE, "networkInterfaceTxBitrate",
     "networkconnectTotalTxBitrate", "networkconnectTotalTxBitrate"},
    {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_INST, "networkInterfaceInst", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_HDMI_OUTPUT_STATE, "hdmiOutputState", "hdmioutputEnable", "hdmioutputEnable"},
    {TAG_TYPE_DEVICE, TAG_HDMI_CEC_STANDARD_COMMAND, "hdmiCecStandardCommand",
     "hdmioutputCecStandardCommand", "hdmioutputCecStandardCommand"},
    {TAG_TYPE_DEVICE, TAG_HDMI_CEC_CUSTOM_COMMAND, "hdmiCecCustomCommand",
     "hdmioutputCecCustomCommand", "hdmioutputCecCustomCommand"},
    {TAG_TYPE_DEVICE, TAG_HDMI_EDID_MODE, "hdmiEdidMode", "", ""},
    {TAG_TYPE_DEVICE, TAG_HDMI_HDR, "hdmiHdr", "hdrStatus", "hdrStatus"},
    {TAG_TYPE_DEVICE, TAG_HDMI_OUTPUT_SWITCHING, "hdmiOutputSwitching", "outputVideoMode", ""},
    {TAG_TYPE_DEVICE, TAG_HDMI_OUTPUT_TIMEOUT, "hdmiOutputTimeout", "outputVideoModeTimeout", ""},
    {TAG_TYPE_DEVICE, TAG_HDMI_INPUT_AUDIO_TYPE, "hdmiInputAudioType", "", "hdmiinputAudioSourceType"},
    {TAG_TYPE_DEVICE, TAG_HDMI_INPUT_AUDIO_BIT_DEPTH, "hdmiInputAudioBitDepth", "", "hdmiinputAudioBitDepth"},
    {TAG_TYPE_DEVICE, TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE, "hdmiInputAudioSampleRate",
     "", "hdmiinputAudioChannelSamples"},
    {TAG_TYPE_DEVICE, TAG_HDMI_INPUT_AUDIO_CHANNEL_NUMBER, "hdmiInputAudioChannelNumber",
     "", "hdmiinputAudioChannelNumber"},
    {TAG_TYPE_DEVICE, TAG_HDMI_VOLUME, "hdmiVolume", "hdmioutputAudioVolumeControl", "hdmioutputAudioVolumeControl"},
    {TAG_TYPE_DEVICE, TAG_HDMI_AUDIO_MUTE, "hdmiAudioMute",
     "hdmioutputAudioOutputMuteEnable", "hdmioutputAudioOutputMuteEnable"},
    {TAG_TYPE_DEVICE, TAG_RS232_STATE, "rs232State", "", ""},
    {TAG_TYPE_DEVICE, TAG_RS232_SPEED, "rs232Speed", "serialSpeed", "serialSpeed"},
    {TAG_TYPE_DEVICE, TAG_RS232_DATA_BITS, "rs232DataBits", "serialDataBits", "serialDataBits"},
    {TAG_TYPE_DEVICE, TAG_RS232_STOP_BITS, "rs232StopBits", "serialStopBits", "serialStopBits"},
    {TAG_TYPE_DEVICE, TAG_RS232_FLOW_CTL, "rs232FlowCtl", "serialFlowControl", "serialFlowControl"},
    {TAG_TYPE_DEVICE, TAG_RS232_PARITY, "rs232Parity", "serialParity", "serialParity"},
    {TAG_TYPE_DEVICE, TAG_RS232_HEX_MODE, "rs232HexMode", "serialCmdHexMode", "serialCmdHexMode"},
    {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_CMD_NAME, "rs232CustomerCmdName",
     "serialcustomercmdName", "serialcustomercmdName"},
    {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_RAW_CMD, "rs232CustomerRawCmd",
     "serialcustomercmdRawCmd", "serialcustomercmdRawCmd"},
    {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_HEX_MODE, "rs232CustomerHexMode",
     "serialcustomercmdHexMode", "serialcustomercmdHexMode"},
    {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_INST, "rs232CustomerInst", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_CMD_COUNT, "rs232CustomerCmdCount", nullptr, nullptr},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_MATRIX_SIZE, "videoWallMatrixSize", "videowallMatrix", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_PANEL_ID, "videoWallPanelId", "videowallPanelId", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_PANEL_RESOLUTION, "videoWallPanelResolution", "videowallPanelResolution", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_PANEL_FRAMERATE, "videoWallPanelFramerate", "videowallPanelFrameRate", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_PANEL_ROTATION, "videoWallPanelRotation", "videowallPanelRotation", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_LEFT_PIXELS, "videoWallLeftPixels", "videowallLeftPixels", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_RIGHT_PIXELS, "videoWallRightPixels", "videowallRightPixels", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_TOP_PIXELS, "videoWallTopPixels", "videowallTopPixels", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEO_WALL_BOTTOM_PIXELS, "videoWallBottomPixels", "videowallBottomPixels", ""},
    {TAG_TYPE_DEVICE, TAG_VIDEOWALL_MODE, "videowallMode", "videowallMode", ""},
    {TAG_TYPE_DEVICE, TAG_ANALOG_AUDIO_DIRECTION, "analogAudioDirection",
     "analogaudioDirection", "analogaudioDirection"},
    {TAG_TYPE_DEVICE, TAG_ANALOG_AUDIO_STATE, "analogAudioState",
     "analogaudioOutputEnable", "analogaudioOutputEnable"},
    {TAG_TYPE_DEVICE, TAG_ANALOG_AUDIO_SOURCE_SELECTION, "analogAudioSourceSelection",
     "analogaudioInputAudioSource", ""},
    {TAG_TYPE_DEVICE, TAG_ANALOG_AUDIO_VOLUME, "analogAudioVolume",
     "analogaudioOutputVolumeControl", "analogaudioOutputVolumeControl"},
    {TAG_TYPE_DEVICE, TAG_ANALOG_AUDIO_MUTE, "analogAudioMute",
     "analogaudioOutputMuteEnable", "analogaudioOutputMuteEnable"},
    {TAG_TYPE_DEVICE, TAG_DANTE_AUDIO_OUTPUT_STATE, "danteAudioOutputState",
     "danteaudiooutputEnable", "danteaudiooutputEnable"},
    {TAG_TYPE_DEVICE, TAG_DANTE_AUDIO_SOURCE_SELECT, "danteAudioSourceSelect",
     "danteaudiooutputAudioSource", "danteaudiooutputAudioSource"},
    {TAG_TYPE_DEVICE, TAG_DANTE_INPUT_SAMPLE_RATE, "danteInputSampleRate",
     "danteaudioinputSampleRate", "danteaudioinputSampleRate"},
    {TAG_TYPE_DEVICE, TAG_DANTE_INPUT_CHANNELS, "danteInputChannels",
     "danteaudioinputChannels", "danteaudioinputChannels"},
    {TAG_TYPE_DEVICE, TAG_DANTE_AUDIO_STREAM_VOLUME, "danteAudioStreamVolume",
     "danteaudiooutputVolumeControl", "danteaudiooutputVolumeControl"},
    {TAG_TYPE_DEVICE, TAG_DANTE_AUDIO_MUTE, "danteAudioMute",
     "danteaudiooutputMuteEnable", "danteaudiooutputMuteEnable"},
    {TAG_TYPE_STREAM, TAG_STREAM_TYPE, "streamType", nullptr, nullptr},
    {TAG_TYPE_STREAM, TAG_STREAM_INTERFACE, "streamInterface", "ipmxinputConnector", "ipmxoutputConnector"},
    {TAG_TYPE_STREAM, TAG_STREAM_DST_IP_ADDRESS, "streamDstIpAddress",
     "ipmxinputIpAddress", "ipmxoutputDestinationIpAddress"},
    {TAG_TYPE_STREAM, TAG_STREAM_DST_PORT, "streamDstPort", "ipmxinputPort", "ipmxoutputDestinationPort"},
    {TAG_TYPE_STREAM, TAG_STREAM_STATE, "streamState", "ipmxinputState", "ipmxoutputState"},
    {TAG_TYPE_STREAM, TAG_STREAM_LINK_STATUS, "streamLinkStatus",
     "ipmxinputConnectionStatus", "ipmxoutputConnectionStatus"},
    {TAG_TYPE_STREAM, TAG_STREAM_MODE, "streamMode", "ipmxinputStreamMode", "ipmxoutputStreamMode"},
    {TAG_TYPE_STREAM, TAG_STREAM_INST, "streamInst", nullptr, nullptr},
    {TAG_TYPE_VIDEO, TAG_VIDEO_INPUT_SELECTION, "videoInputSelection",
     "inputselectionPrimary", "inputselectionPrimary"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_OUTPUT_STATE, "videoStreamOutputState", "", ""},
    {TAG_TYPE_VIDEO, TAG_VIDEO_CODEC_STATE, "videoCodecState", "videodecodeState", "videoencodeState"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_CODEC, "videoStreamCodec", "videodecodeCodec", "videoencodeCodec"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_COLOR_MODE, "videoStreamColorMode",
     "videodecodeColorMode", "videoencodeColorMode"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_CHROMA_FORMAT, "videoStreamChromaFormat",
     "videodecodeChromaFormat", "videoencodeChromaFormat"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_COLOR_DEPTH, "videoStreamColorDepth",
     "videodecodeColorDepth", "videoencodeColorDepth"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, "videoStreamInputChromaFormatStatus",
     "videodecodeNativeChromaFormat", "hdmiinputVideoChromaFormat"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_INPUT_COLOR_DEPTH_STATUS, "videoStreamInputColorDepthStatus",
     "videodecodeNativeColorDepth", "hdmiinputVideoBitDepth"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_CHROMA_FORMAT_STATUS, "videoStreamChromaFormatStatus",
     "videodecodeOutputChromaFormat", "videoencodeOutputChromaFormat"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_COLOR_DEPTH_STATUS, "videoStreamColorDepthStatus",
     "videodecodeOutputColorDepth", "videoencodeOutputColorDepth"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_BIT_RATE_MODE, "videoStreamBitRateMode", "", "videoencodeBitrateMode"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_BPP, "videoStreamBpp", "", "videoencodeTicoBpp"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_RESOLUTION, "videoStreamResolution",
     "videodecodeNativeFormat", "videoencodeInputFormat"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_OUTPUT_FORMAT_MODE, "videoStreamOutputFormatMode",
     "videodecodeFormatMode", "videoencodeFormatMode"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_OUTPUT_MANUAL_RESOLUTION, "videoStreamOutputManualResolution",
     "videodecodeManualResolution", "videoencodeManualResolution"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_OUTPUT_MANUAL_FRAME_RATE, "videoStreamOutputManualFrameRate",
     "videodecodeManualFrameRate", "videoencodeManualFrameRate"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_SWITCHING_MODE, "videoStreamSwitchingMode",
     "inputselectionSeamlessSwitchingState", "inputselectionSeamlessSwitchingState"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_SWITCHING_DISPLAY, "videoStreamSwitchingDisplay",
     "inputselectionSwitchingDisplay", "inputselectionSwitchingDisplay"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_BITRATE, "videoStreamBitrate", "", "videoencodeBitrate"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, "videoStreamAspectRatioMode",
     "videodecodeAspectRatioMode", "videoencodeAspectRatioMode"},
    {TAG_TYPE_VIDEO, TAG_VIDEO_IP_INPUT_STREAM_TYPE, "videoIpInputStreamType", "inputselectionIpGroup", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_INPUT_SELECTION, "audioInputSelection",
     "inputselectionAudioSource", "inputselectionAudioSource"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_STREAM_TYPE, "audioStreamType", "st2110inputaudioMode", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_STREAM_BIT_DEPTH, "audioStreamBitDepth", "st2110inputaudioBitDepth", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_STREAM_SAMPLE_RATE, "audioStreamSampleRate", "st2110inputaudioSampleRate", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_STREAM_CHANNEL_NUMBER, "audioStreamChannelNumber",
     "st2110inputaudioChannelNumber", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_STREAM_VOLUME, "audioStreamVolume", "", "st2110outputaudioVolumeControl"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_STREAM_MUTE, "audioStreamMute", "", "st2110outputaudioMuteEnable"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_CODEC_STATE, "audioCodecState", "", "audioencodeState"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_CODEC_MODE, "audioCodecMode", "", "audioencodeMode"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_MANUAL_CODEC_TYPE, "audioManualCodecType", "", "audioencodeCodec"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_MANUAL_CODEC_PROFILE, "audioManualCodecProfile", "", "audioencodeProfile"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_MANUAL_CODEC_BITRATE, "audioManualCodecBitrate", "", "audioencodeBitrate"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_CODEC_STATUS, "audioCodecStatus", "audiodecodeStatus", "audioencodeStatus"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_INPUT_SOURCE_TYPE, "audioInputSourceType",
     "audiodecodeNativeSourceType", "audioencodeInputSourceType"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_INPUT_CODEC_TYPE, "audioInputCodecType", "audiodecodeNativeCodecType", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_INPUT_CODEC_PROFILE, "audioInputCodecProfile", "audiodecodeNativeProfile", ""},
    {TAG_TYPE_AUDIO, TAG_AUDIO_OUTPUT_CODEC_TYPE, "audioOutputCodecType", "", "audioencodeOutputCodecType"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_OUTPUT_CODEC_PROFILE, "audioOutputCodecProfile", "", "audioencodeOutputProfile"},
    {TAG_TYPE_AUDIO, TAG_AUDIO_IP_INPUT_STREAM_TYPE, "audioIpInputStreamType", "inputselectionAudioIpGroup", ""},
};

// Files each row's name under its type and then its key, whether or not the row has labels. The
// row of TAG_DEVICE_TYPE, for example, has two null labels and still gives
// map[TAG_TYPE_DEVICE][TAG_DEVICE_TYPE] = "deviceType", so a computed tag can be named although it
// has no entry in the register map.
NmosSubsystemController::TagsKeyMap_t BuildKeyMap()
{
    // The map is filled as a local because the member it initialises is const and could not be
    // filled in place.
    NmosSubsystemController::TagsKeyMap_t map;
    // The loop takes its bounds from the array, so there is no row count to keep in step. Indexing
    // by type makes the inner map when the first row of that type arrives: the TAG_STREAM_TYPE row
    // opens the one for TAG_TYPE_STREAM, and the stream rows after it add to it.
    for (const TagRow_t& row : TAG_ROWS)
        map[row.type][row.key] = row.name;
    // The strings in the map are copies of the literals, so the finished map holds no pointer into
    // TAG_ROWS.
    return map;
}

// Adds one level to the layout of the key map: type, then key, then unit mode. The row of
// TAG_DEVICE_TEST_MODE_CTL becomes two entries, "testmodedecodeEnable" for UNIT_MODE_RECEIVER and
// "testmodeencodeEnable" for UNIT_MODE_TRANSMITTER. A caller can then pass the unit's mode along
// and needs no branch of its own.
NmosSubsystemController::TagsRegisterMap_t BuildRegisterMap()
{
    // It starts empty, and a type gets its inner map only from a row that has labels. Each of the
    // four types in the list has at least one such row.
    NmosSubsystemController::TagsRegisterMap_t map;
    // This is the same list BuildKeyMap walks, so a key in this map is always in the key map too,
    // while the reverse does not hold.
    for (const TagRow_t& row : TAG_ROWS) {
        // The test has to come before the map is indexed, because indexing alone would create an
        // entry for the key. A computed tag such as TAG_STREAM_INST would then be present with no
        // modes under it, or be given a string made from a null pointer. Only null is tested, so a
        // label of any length gets its entry.
        if (!row.receiver)
            continue;
        // Both modes are written for each row that gets this far, even when the labels are equal,
        // as with "unitModel" for TAG_DEVICE_UNIT_MODEL. A lookup that finds the key therefore
        // finds either of these two modes.
        map[row.type][row.key][UNIT_MODE_RECEIVER] = row.receiver;
        // This relies on the rule that a row with a receiver label also has a transmitter label,
        // as only the former was tested above.
        map[row.type][row.key][UNIT_MODE_TRANSMITTER] = row.transmitter;
    }
    // The result leaves by value, so the member becomes its sole owner and the builder keeps
    // nothing.
    return map;
}

} // namespace

// This runs before main uses the map, but the order against static objects in other source files
// is not fixed. An initialiser elsewhere must not call TagName or TagLabel, since the maps may not
// exist yet. Once built, the map is const, so several threads can read it without a lock.
const NmosSubsystemController::TagsKeyMap_t NmosSubsystemController::m_TagsKeyMap = BuildKeyMap();
// It is built from TAG_ROWS and not from m_TagsKeyMap, so the order of these two definitions does
// not matter. The tags missing here are the rows with null labels, which in the present list occur
// only under the device and stream types.
const NmosSubsystemController::TagsRegisterMap_t NmosSubsystemController::m_TagsRegisterMap = BuildRegisterMap();

// Gives the tag's text name by type and key, the same for a receiver and a transmitter. The
// reference points into the static map, so it stays good for as long as the program runs normally
// and the caller need not copy the string.
const std::string& NmosSubsystemController::TagName(TagType_e type, TagsKey_e key)
{
    // The checked lookup is needed because the map is const and an index would have to insert a
    // missing key. A type and key that no row pairs, such as TAG_TYPE_AUDIO with TAG_STREAM_MODE,
    // ends in std::out_of_range and not in an empty name.
    return m_TagsKeyMap.at(type).at(key);
}

// Gives the label of the variable that feeds the tag in the given mode. It is narrower than
// TagName: for TAG_DEVICE_NETWORK_COUNT that one returns "deviceNetworkCount", while this one
// throws, because the row has no labels. Callers have to handle computed tags before they ask for
// a label.
const std::string& NmosSubsystemController::TagLabel(TagType_e type, TagsKey_e key, UnitMode_e mode)
{
    // Each of the three steps can throw std::out_of_range: an unknown type, a key that is computed
    // or filed under another type, or a mode other than receiver and transmitter. For
    // TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_CODEC and UNIT_MODE_TRANSMITTER the steps end at
    // "videoencodeCodec".
    return m_TagsRegisterMap.at(type).at(key).at(mode);
}
