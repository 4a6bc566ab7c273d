// The node's two tag tables: their size and numbering, the tags whose value
// is computed, a sample of rows as the unit's variables name them, and every
// label they name being a variable of the data model.

#include "nmos/NmosSubsystemController.h"

#include "TestEngine.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace NmosTags;
using Node = NmosSubsystemController;

// One counter runs through the four groups in the order device, stream, video, audio and is
// compared with each key in turn, so a key that is skipped, doubled or moved fails at the row
// where the run breaks.
TEST(NmosTagTableTest, TheTablesNameEveryTagOnceInKeyOrder)
{
    // A new tag changes three places here: its group's size, the number of distinct names and,
    // when it has a register row, the row total further down.
    const std::pair<TagType_e, size_t> sizes[] = {
        {TAG_TYPE_DEVICE, 86}, {TAG_TYPE_STREAM, 8}, {TAG_TYPE_VIDEO, 22}, {TAG_TYPE_AUDIO, 19}};
    // The set spans all four groups, so one name used in two of them makes it smaller than the
    // number of tags.
    std::set<std::string> names;
    // The counter is not reset between groups: device keys take 0 to 85, stream 86 to 93, video 94
    // to 115 and audio 116 to 134.
    uint32_t next = 0;
    for (const auto& size : sizes) {
        const auto& tags = Node::m_TagsKeyMap.at(size.first);
        EXPECT_EQ(tags.size(), size.second) << size.first;
        // Keys run on from one type to the next, in table order.
        for (const auto& tag : tags) {
            EXPECT_EQ(tag.first, next++) << tag.second;
            names.insert(tag.second);
        }
    }
    // After the last audio tag the counter stands at 86 + 8 + 22 + 19 = 135, which TAG_KEY_COUNT
    // has to equal.
    EXPECT_EQ(next, TAG_KEY_COUNT);
    EXPECT_EQ(names.size(), 135u);

    size_t rows = 0;
    for (const auto& type : Node::m_TagsRegisterMap) {
        for (const auto& row : type.second) {
            ++rows;
            // Two entries, with both unit modes found among them by the next check, leave no place
            // for any other mode. A mode without a variable therefore still needs its entry.
            EXPECT_EQ(row.second.size(), 2u) << Node::TagName(type.first, row.first);
            EXPECT_EQ(row.second.count(UNIT_MODE_RECEIVER) + row.second.count(UNIT_MODE_TRANSMITTER), 2u);
        }
    }
    // The 135 tags less the ten computed ones of the next test leave 125 rows.
    EXPECT_EQ(rows, 125u);
}

TEST(NmosTagTableTest, ComputedTagsHaveNoRegisterRowAndRowsNameTheVariablesOfEachMode)
{
    // Computed by the builders: no variable feeds them.
    const std::pair<TagType_e, TagsKey_e> computed[] = {
        {TAG_TYPE_DEVICE, TAG_DEVICE_TYPE},
        {TAG_TYPE_DEVICE, TAG_DEVICE_VERSION},
        {TAG_TYPE_DEVICE, TAG_DEVICE_NETWORK_COUNT},
        {TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT_COUNT},
        {TAG_TYPE_DEVICE, TAG_DEVICE_USBDEVICE_PRODUCT},
        {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_INST},
        {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_INST},
        {TAG_TYPE_DEVICE, TAG_RS232_CUSTOMER_CMD_COUNT},
        {TAG_TYPE_STREAM, TAG_STREAM_TYPE},
        {TAG_TYPE_STREAM, TAG_STREAM_INST},
    };
    for (const auto& c : computed) {
        // The count lookup gives 0 for a missing key, where at would throw. A row added for one of
        // these tags would make it 1.
        EXPECT_EQ(Node::m_TagsRegisterMap.at(c.first).count(c.second), 0u) << Node::TagName(c.first, c.second);
        EXPECT_FALSE(Node::TagName(c.first, c.second).empty());
    }

    // Each line gives a tag's type, key and name, then its labels for receiver and transmitter.
    // The two can differ, as for deviceTestModeCtl, so swapped modes show up here.
    const struct {
        TagType_e type;
        TagsKey_e key;
        const char* name;
        const char* receiver;
        const char* transmitter;
    } rows[] = {
        {TAG_TYPE_DEVICE, TAG_DEVICE_UNIT_MODEL, "deviceUnitModel", "unitModel", "unitModel"},
        {TAG_TYPE_DEVICE, TAG_DEVICE_NMOS_IP_ADDRESS, "deviceNmosIpAddress", "", ""},
        {TAG_TYPE_DEVICE, TAG_DEVICE_TEST_MODE_CTL, "deviceTestModeCtl", "testmodedecodeEnable",
         "testmodeencodeEnable"},
        {TAG_TYPE_DEVICE, TAG_DEVICE_USB_SUBSCRIPTION_ID, "deviceUsbSubscriptionId", "nmosUsbConnectId", ""},
        {TAG_TYPE_DEVICE, TAG_NETWORK_INTERFACE_RX_BITRATE, "networkInterfaceRxBitrate",
         "networkconnectTotalRxBitrate", "networkconnectTotalRxBitrate"},
        {TAG_TYPE_DEVICE, TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE, "hdmiInputAudioSampleRate", "",
         "hdmiinputAudioChannelSamples"},
        {TAG_TYPE_DEVICE, TAG_VIDEOWALL_MODE, "videowallMode", "videowallMode", ""},
        {TAG_TYPE_DEVICE, TAG_DANTE_AUDIO_MUTE, "danteAudioMute", "danteaudiooutputMuteEnable",
         "danteaudiooutputMuteEnable"},
        {TAG_TYPE_STREAM, TAG_STREAM_DST_IP_ADDRESS, "streamDstIpAddress", "ipmxinputIpAddress",
         "ipmxoutputDestinationIpAddress"},
        {TAG_TYPE_STREAM, TAG_STREAM_MODE, "streamMode", "ipmxinputStreamMode", "ipmxoutputStreamMode"},
        {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_OUTPUT_STATE, "videoStreamOutputState", "", ""},
        {TAG_TYPE_VIDEO, TAG_VIDEO_STREAM_INPUT_CHROMA_FORMAT_STATUS, "videoStreamInputChromaFormatStatus",
         "videodecodeNativeChromaFormat", "hdmiinputVideoChromaFormat"},
        {TAG_TYPE_VIDEO, TAG_VIDEO_IP_INPUT_STREAM_TYPE, "videoIpInputStreamType", "inputselectionIpGroup", ""},
        {TAG_TYPE_AUDIO, TAG_AUDIO_INPUT_SELECTION, "audioInputSelection", "inputselectionAudioSource",
         "inputselectionAudioSource"},
        {TAG_TYPE_AUDIO, TAG_AUDIO_CODEC_STATUS, "audioCodecStatus", "audiodecodeStatus", "audioencodeStatus"},
        {TAG_TYPE_AUDIO, TAG_AUDIO_IP_INPUT_STREAM_TYPE, "audioIpInputStreamType", "inputselectionAudioIpGroup",
         ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(Node::TagName(r.type, r.key), r.name);
        // A tag without a row makes at throw, which ends the test as failed instead of comparing
        // with an empty entry.
        const auto& labels = Node::m_TagsRegisterMap.at(r.type).at(r.key);
        EXPECT_EQ(labels.at(UNIT_MODE_RECEIVER), r.receiver) << r.name;
        EXPECT_EQ(labels.at(UNIT_MODE_TRANSMITTER), r.transmitter) << r.name;
    }
}

TEST(NmosTagTableTest, EveryLabelOfTheRegisterTableIsAVariableOfTheDataModel)
{
    // The model is kept in a local for the whole test, so every lookup below runs against the same
    // one.
    const TRM::CModel model = TestSupport::ProductModel();
    size_t labels = 0;
    for (const auto& type : Node::m_TagsRegisterMap)
        for (const auto& row : type.second)
            for (const auto& mode : row.second) {
                // An empty label is not looked up and not counted, so it cannot fail the lookup.
                if (mode.second.empty())
                    continue;
                ++labels;
                EXPECT_NE(model.FindVar(mode.second), nullptr)
                    << mode.second << " (" << Node::TagName(type.first, row.first) << ")";
            }
    // The 125 rows hold 250 labels, one for each mode, so 197 named ones mean 53 empty ones. The
    // total catches a label emptied by mistake, which the lookup alone would skip.
    EXPECT_EQ(labels, 197u);
}

} // namespace
