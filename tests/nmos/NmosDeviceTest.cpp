// The node's device record: the tags a transmitter and a receiver publish at
// start, the updates of single tags, the mirrored custom serial commands,
// the USB device list, the peers the USB and serial links point at, and the
// device tags following their variables through the worker.

#include "NmosFixture.h"

#include "LogCapture.h"

#include <thread>

namespace {

using NmosTest::Lines;
using NmosTest::NmosFixture;
using TRM::COid;
using namespace NmosTags;

// The log category the custom command test captures, to read the messages the row handlers leave
// for a duplicate and for an unknown row.
const char* const CONTROLLER = "qrl.nmos.controller";
// Instance .1, which most of the per-port variables below carry; the unit-wide ones sit at COid(0)
// and are read back with a ".0" suffix.
const COid ONE(1);

// Tag name to its texts.
using TagTable = std::map<std::string, Lines>;

// Builds the columns of one table row from label and text pairs. The texts are std::string rather
// than const char*, so that computed ones such as "speed" + n can be passed as well as literals.
TRM::CParam Values(std::initializer_list<std::pair<const char*, std::string>> values)
{
    TRM::CParam row;
    for (const auto& v : values)
        row[v.first] = v.second;
    return row;
}

// Adds one for each line that begins with the prefix, so "UpdateDevice 2" counts "UpdateDevice 2
// T-QRX-7 true". A line shorter than the prefix never matches, and an empty prefix would match
// them all.
size_t Count(const Lines& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Transmitter() and Receiver() only fill the server; each test then calls BuildAndStart() itself.
// That gap lets a test change a setting the node must find when it is built, such as nmosStartup.
// Expected tags come from CommonTags() plus a test's own table, and ExpectTags() compares in both
// directions.
class NmosDeviceTest : public NmosFixture {
protected:
    // Every variable the device reads holds its own label as its value, so
    // that each tag shows the variable it came from.
    void Feed(std::initializer_list<std::pair<const char*, COid>> vars)
    {
        // The label is passed twice, as name and as value. A tag wired to the wrong variable
        // therefore shows that variable's label in the failure text, which equal dummy values
        // would hide.
        for (const auto& v : vars)
            Var(v.first, v.first, v.second);
    }

    // The variables and tables both kinds of unit publish.
    void CommonUnit()
    {
        // These labels return as the expected texts in CommonTags(), so a variable added, renamed
        // or dropped here needs the same change there. The instance matters too: the unit-wide
        // variables are fed at 0, the per-port ones at 1.
        Feed({{"unitUidLed", COid(0)},
              {"outputState", COid(0)},
              {"networksettingsPrimaryNameserver", COid(0)},
              {"dantedevicePrefix", ONE},
              {"dantedeviceNic", ONE},
              {"updateCurrentVersion", COid(0)},
              {"updateFileStatus", COid(0)},
              {"updateStage", COid(0)},
              {"updateProgress", COid(0)},
              {"profileApplyProfileState", COid(0)},
              {"profileApplyProfileReboot", COid(0)},
              {"hdrStatus", COid(0)},
              {"analogaudioDirection", ONE},
              {"analogaudioOutputEnable", ONE},
              {"analogaudioInputAudioSource", ONE},
              {"analogaudioOutputVolumeControl", ONE},
              {"analogaudioOutputMuteEnable", ONE},
              {"danteaudiooutputEnable", ONE},
              {"danteaudiooutputAudioSource", ONE},
              {"danteaudioinputSampleRate", ONE},
              {"danteaudioinputChannels", ONE},
              {"danteaudiooutputVolumeControl", ONE},
              {"danteaudiooutputMuteEnable", ONE},
              {"hdmioutputEnable", ONE},
              {"hdmioutputCecStandardCommand", ONE},
              {"hdmioutputCecCustomCommand", ONE},
              {"hdmioutputAudioVolumeControl", ONE},
              {"hdmioutputAudioOutputMuteEnable", ONE},
              {"serialSpeed", ONE},
              {"serialDataBits", ONE},
              {"serialStopBits", ONE},
              {"serialFlowControl", ONE},
              {"serialParity", ONE},
              {"serialCmdHexMode", ONE}});
        // These values live in table rows, not in plain variables, so Feed() cannot supply them.
        // The Upload row is indexed by the text "Profile" instead of a number.
        Row("VideoPreview", ONE, Values({{"videopreviewStatus", "videopreviewStatus"}}));
        Row("Upload", COid::Str2Oid("Profile"), Values({{"uploadFileStatus", "uploadFileStatus"}}));
        // Three commands are the fewest that let a test remove one from the middle and see a later
        // one move up. The name and the raw command carry the row's number, so a list that slips
        // against the others shows at once.
        Row("SerialCustomerCmd", COid(1), Values({{"serialcustomercmdName", "n1"}, {"serialcustomercmdRawCmd", "r1"},
                                                  {"serialcustomercmdHexMode", "1"}}),
            ONE);
        Row("SerialCustomerCmd", COid(2), Values({{"serialcustomercmdName", "n2"}, {"serialcustomercmdRawCmd", "r2"},
                                                  {"serialcustomercmdHexMode", "2"}}),
            ONE);
        Row("SerialCustomerCmd", COid(3), Values({{"serialcustomercmdName", "n3"}, {"serialcustomercmdRawCmd", "r3"},
                                                  {"serialcustomercmdHexMode", "1"}}),
            ONE);
    }

    // A transmitter on eth10, eth2 and eth1 (rows .1, .2, .3) registering on eth1.
    void Transmitter()
    {
        // Mode 2 is the transmitter. The adapters are out of order on purpose: by interface number
        // they are eth1, eth2, eth10, by row eth10, eth2, eth1, and by plain text eth1, eth10,
        // eth2. A wrong sort key thus gives a visibly different list.
        MakeUnit(2, {"eth10", "eth2", "eth1"});
        Set("nmosNic", "2");
        for (unsigned i = 1; i <= 3; ++i) {
            const std::string n = std::to_string(i);
            // The suffix is the row's instance, not the interface's number: "mode3" belongs to row
            // .3, which is eth1, and so comes first in the expected lists.
            Set("networkadapterMode", "mode" + n, COid(i));
            Set("networkadapterSubnetMask", "mask" + n, COid(i));
            Set("networkadapterGateway", "gw" + n, COid(i));
            // Link speed and bit rates come from a second table with the same index as the
            // adapter, so the node has to join the two by instance.
            Row("NetworkConnectStatus", COid(i),
                Values({{"networkconnectLinkSpeedStatus", "speed" + n},
                        {"networkconnectTotalRxBitrate", "rx" + n},
                        {"networkconnectTotalTxBitrate", "tx" + n}}));
        }
        CommonUnit();
        // Labels that feed a transmitter's tags. Some tags exist in both modes but read another
        // variable in each: deviceTestModeCtl comes from testmodeencodeEnable here and from
        // testmodedecodeEnable on a receiver.
        Feed({{"testmodeencodeEnable", ONE},
              {"usbipclientConnectStatus", ONE},
              {"serialConnectServerStatus", ONE},
              {"hdmiinputAudioSourceType", ONE},
              {"hdmiinputAudioBitDepth", ONE},
              {"hdmiinputAudioChannelSamples", ONE},
              {"hdmiinputAudioChannelNumber", ONE}});
    }

    // A receiver without network adapter rows (its interface eth0 has
    // carrier), with a video wall and two USB devices.
    void Receiver()
    {
        // Mode 1 is the receiver. With no adapter rows there is nothing to look an address up in,
        // which is how the test gets an interface name together with an empty address.
        MakeUnit(1, {});
        Carrier("eth0", "1");
        CommonUnit();
        // The receiver's counterparts of the transmitter's labels, plus the video wall and the
        // three connection ids, for which a transmitter has no tag.
        Feed({{"testmodedecodeEnable", ONE},
              {"usbipserverConnectStatus", ONE},
              {"serialConnectClientStatus", ONE},
              {"igmpVersion", ONE},
              {"nmosLastConnectId", COid(0)},
              {"nmosUsbConnectId", COid(0)},
              {"nmosSerialConnectId", COid(0)},
              {"outputVideoModeTimeout", COid(0)},
              {"outputVideoMode", COid(0)},
              {"videowallMatrix", ONE},
              {"videowallPanelId", ONE},
              {"videowallPanelResolution", ONE},
              {"videowallPanelFrameRate", ONE},
              {"videowallPanelRotation", ONE},
              {"videowallLeftPixels", ONE},
              {"videowallRightPixels", ONE},
              {"videowallTopPixels", ONE},
              {"videowallBottomPixels", ONE},
              {"videowallMode", ONE}});
        // The row with the higher last index is created first, and the expected product list is
        // Keyboard, then Camera. Swapping the two lines would change what the receiver test
        // checks.
        Row("UsbDevice", COid(1, 2), Values({{"usbdeviceProduct", "Keyboard"}}), ONE);
        Row("UsbDevice", COid(1, 1), Values({{"usbdeviceProduct", "Camera"}}), ONE);
    }

    // Returns a copy of the node's own record, so a table saved earlier in a test stays as it was
    // while the node goes on changing. The copy the library holds is read through
    // GetConfigurator().GetDevice(), and tests check it separately.
    TagTable Tags() { return node->GetDevice().tags; }

    // Compares tag by tag, and names the tags one side has that the other lacks.
    static void ExpectTags(const TagTable& actual, const TagTable& expected)
    {
        // The failures in both loops are non-fatal, so one run lists every differing tag instead
        // of stopping at the first.
        for (const auto& e : expected) {
            const auto found = actual.find(e.first);
            // A missing tag has to be handled apart, because found must not be dereferenced when
            // it is the end iterator.
            if (found == actual.end())
                ADD_FAILURE() << "missing tag " << e.first;
            else
                EXPECT_EQ(found->second, e.second) << e.first;
        }
        // The first loop cannot see a tag that is published but not expected. This one catches it,
        // for example a receiver's tag on a transmitter.
        for (const auto& a : actual)
            EXPECT_EQ(expected.count(a.first), 1u) << "unexpected tag " << a.first;
    }
};

// Both kinds of unit: the tags read from a variable of the same name.
TagTable CommonTags()
{
    // Most texts are the labels CommonUnit() fed. The literal ones, such as "1" for hdmiEdidMode
    // or "0" for deviceUsbNic, belong to tags CommonUnit() feeds nothing for. In the four
    // rs232Customer lists, equal positions describe the same command: position 1 is n2, r2, hex
    // mode 2 and instance .2.
    TagTable t = {
        {"deviceUnitModel", {"T-QRX-7"}},
        {"deviceNmosName", {"T-QRX-7-123"}},
        {"deviceUidCtl", {"unitUidLed"}},
        {"deviceOutputCtl", {"outputState"}},
        {"deviceDnsServer", {"networksettingsPrimaryNameserver"}},
        {"deviceTrafficFlowMode", {"1"}},
        {"deviceDanteName", {"dantedevicePrefix"}},
        {"deviceDanteNic", {"dantedeviceNic"}},
        {"deviceUsbNic", {"0"}},
        {"deviceVersion", {"updateCurrentVersion"}},
        {"deviceRemoteUpgradeFileStatus", {"updateFileStatus"}},
        {"deviceRemoteUpgradeStage", {"updateStage"}},
        {"deviceRemoteUpgradeProgress", {"updateProgress"}},
        {"deviceRemoteProfileFileStatus", {"uploadFileStatus"}},
        {"deviceRemoteProfileApplyState", {"profileApplyProfileState"}},
        {"deviceRemoteProfileReboot", {"profileApplyProfileReboot"}},
        {"devicePreviewStatus", {"videopreviewStatus"}},
        {"hdmiOutputState", {"hdmioutputEnable"}},
        {"hdmiCecStandardCommand", {"hdmioutputCecStandardCommand"}},
        {"hdmiCecCustomCommand", {"hdmioutputCecCustomCommand"}},
        {"hdmiEdidMode", {"1"}},
        {"hdmiHdr", {"hdrStatus"}},
        {"hdmiVolume", {"hdmioutputAudioVolumeControl"}},
        {"hdmiAudioMute", {"hdmioutputAudioOutputMuteEnable"}},
        {"rs232State", {"1"}},
        {"rs232Speed", {"serialSpeed"}},
        {"rs232DataBits", {"serialDataBits"}},
        {"rs232StopBits", {"serialStopBits"}},
        {"rs232FlowCtl", {"serialFlowControl"}},
        {"rs232Parity", {"serialParity"}},
        {"rs232HexMode", {"serialCmdHexMode"}},
        {"rs232CustomerCmdName", {"n1", "n2", "n3"}},
        {"rs232CustomerRawCmd", {"r1", "r2", "r3"}},
        {"rs232CustomerHexMode", {"1", "2", "1"}},
        {"rs232CustomerInst", {".1", ".2", ".3"}},
        {"rs232CustomerCmdCount", {"3"}},
        {"analogAudioDirection", {"analogaudioDirection"}},
        {"analogAudioState", {"analogaudioOutputEnable"}},
        {"analogAudioSourceSelection", {"analogaudioInputAudioSource"}},
        {"analogAudioVolume", {"analogaudioOutputVolumeControl"}},
        {"analogAudioMute", {"analogaudioOutputMuteEnable"}},
        {"danteAudioOutputState", {"danteaudiooutputEnable"}},
        {"danteAudioSourceSelect", {"danteaudiooutputAudioSource"}},
        {"danteInputSampleRate", {"danteaudioinputSampleRate"}},
        {"danteInputChannels", {"danteaudioinputChannels"}},
        {"danteAudioStreamVolume", {"danteaudiooutputVolumeControl"}},
        {"danteAudioMute", {"danteaudiooutputMuteEnable"}},
    };
    return t;
}

// Checks the record right after start in three places: the node's own tags, the copy handed to the
// library, and the unit's row in the peer list on the server.
TEST_F(NmosDeviceTest, ATransmitterPublishesItsWholeStateAsDeviceTags)
{
    Transmitter();
    BuildAndStart();
    TagTable expected = CommonTags();
    // Tags that differ by mode or depend on the adapters. Each network list has eth1's value
    // first, then eth2's, then eth10's, so position 0 is row .3 throughout.
    const TagTable own = {
        {"deviceType", {"TX"}},
        {"deviceNmosInterface", {"eth1"}},
        {"deviceControlNic", {"2"}},
        {"deviceNmosIpAddress", {"192.0.2.12"}},
        {"deviceTestModeCtl", {"testmodeencodeEnable"}},
        {"deviceUsbIpConnectionStatus", {"usbipclientConnectStatus"}},
        {"deviceSerialIpConnectionStatus", {"serialConnectServerStatus"}},
        {"deviceUsbdeviceProductCount", {"0"}},
        {"deviceUsbdeviceProduct", {""}},
        // Adapters in the order of their interface numbers.
        {"networkInterfaceName", {"eth1", "eth2", "eth10"}},
        {"networkInterfaceMode", {"mode3", "mode2", "mode1"}},
        {"networkInterfaceIpAddress", {"192.0.2.12", "192.0.2.11", "192.0.2.10"}},
        {"networkInterfaceSubnetMask", {"mask3", "mask2", "mask1"}},
        {"networkInterfaceGateway", {"gw3", "gw2", "gw1"}},
        {"networkInterfaceLinkSpeed", {"speed3", "speed2", "speed1"}},
        {"networkInterfaceRxBitrate", {"rx3", "rx2", "rx1"}},
        {"networkInterfaceTxBitrate", {"tx3", "tx2", "tx1"}},
        {"networkInterfaceInst", {".3", ".2", ".1"}},
        {"deviceNetworkCount", {"3"}},
        {"hdmiInputAudioType", {"hdmiinputAudioSourceType"}},
        {"hdmiInputAudioBitDepth", {"hdmiinputAudioBitDepth"}},
        {"hdmiInputAudioSampleRate", {"hdmiinputAudioChannelSamples"}},
        {"hdmiInputAudioChannelNumber", {"hdmiinputAudioChannelNumber"}},
    };
    // insert() keeps an entry that is already there, so a tag listed in both tables would silently
    // keep its text from CommonTags(). The two tables must not share a name.
    expected.insert(own.begin(), own.end());
    ExpectTags(Tags(), expected);
    // The library's copy has the model as its device and the model with the serial part as its
    // host name, while the label stays empty.
    const Nmos::Device_t device = node->GetConfigurator().GetDevice();
    EXPECT_EQ(device.device, "T-QRX-7");
    EXPECT_EQ(device.hostName, "T-QRX-7-123");
    EXPECT_TRUE(device.label.empty());
    EXPECT_EQ(device.tags, Tags());

    // The unit's own row of the peer list.
    EXPECT_EQ(server->Read("nmosdeviceIp.0"), "192.0.2.12");
    EXPECT_EQ(server->Read("nmosdevicePort.0"), "8181");
    EXPECT_EQ(server->Read("nmosdeviceName.0"), "T-QRX-7-123");
    // The peer list row repeats the mode number the unit was made with: 2 here, 1 in the receiver
    // test.
    EXPECT_EQ(server->Read("nmosdeviceMode.0"), "2");
}

// Runs one server through two nodes: first a receiver, then, after unitMode changes to 0, a second
// node built from the same variables.
TEST_F(NmosDeviceTest, AReceiverPublishesItsOwnTagsAndAnUnsetModeIsATransmitter)
{
    Receiver();
    BuildAndStart();
    TagTable expected = CommonTags();
    // Besides the receiver's own variables, this table fixes the empty cases: deviceNetworkCount
    // is "0" and no networkInterface list is expected at all, so ExpectTags() would report one as
    // unexpected.
    const TagTable own = {
        {"deviceType", {"RX"}},
        {"deviceNmosInterface", {"eth0"}},
        {"deviceControlNic", {"1"}},
        // No adapter entry for eth0: no address.
        {"deviceNmosIpAddress", {""}},
        {"deviceTestModeCtl", {"testmodedecodeEnable"}},
        {"deviceUsbIpConnectionStatus", {"usbipserverConnectStatus"}},
        {"deviceSerialIpConnectionStatus", {"serialConnectClientStatus"}},
        {"deviceIgmpVersion", {"igmpVersion"}},
        {"deviceConnectTrigger", {"nmosLastConnectId"}},
        {"deviceUsbSubscriptionId", {"nmosUsbConnectId"}},
        {"deviceSerialSubscriptionId", {"nmosSerialConnectId"}},
        {"deviceUsbdeviceProductCount", {"2"}},
        {"deviceUsbdeviceProduct", {"Keyboard", "Camera"}},
        {"deviceNetworkCount", {"0"}},
        {"hdmiOutputTimeout", {"outputVideoModeTimeout"}},
        {"hdmiOutputSwitching", {"outputVideoMode"}},
        {"videoWallMatrixSize", {"videowallMatrix"}},
        {"videoWallPanelId", {"videowallPanelId"}},
        {"videoWallPanelResolution", {"videowallPanelResolution"}},
        {"videoWallPanelFramerate", {"videowallPanelFrameRate"}},
        {"videoWallPanelRotation", {"videowallPanelRotation"}},
        {"videoWallLeftPixels", {"videowallLeftPixels"}},
        {"videoWallRightPixels", {"videowallRightPixels"}},
        {"videoWallTopPixels", {"videowallTopPixels"}},
        {"videoWallBottomPixels", {"videowallBottomPixels"}},
        {"videowallMode", {"videowallMode"}},
    };
    expected.insert(own.begin(), own.end());
    ExpectTags(Tags(), expected);
    // The missing adapter entry shows here as well: the unit's row in the peer list gets an empty
    // address, not one left from elsewhere.
    EXPECT_EQ(server->Read("nmosdeviceIp.0"), "");
    EXPECT_EQ(server->Read("nmosdeviceMode.0"), "1");

    // The mode at the next rebuild decides: 0 builds a transmitter's device.
    node.reset();
    // The first node is destroyed before the mode changes, so what follows can only come from the
    // new node. The variables stay on the server in between.
    Set("unitMode", "0");
    BuildAndStart();
    EXPECT_EQ(Tags().at("deviceType"), Lines{"TX"});
    EXPECT_EQ(Tags().count("deviceIgmpVersion"), 0u);
    // The receiver's setup never fed hdmiinputAudioSourceType. A tag whose variable has no value
    // is still published, with one empty text, rather than left out.
    EXPECT_EQ(Tags().at("hdmiInputAudioType"), Lines{""});
}

// Calls UpdateDeviceTag() directly instead of changing variables, so that each step is a single
// change whose effect on the lists and on the recorded operations can be read at once.
TEST_F(NmosDeviceTest, AdapterTagsRebuildInInstanceOrderAndBitRatesPublishEveryFifthChange)
{
    Transmitter();
    BuildAndStart();
    Drain();
    // A bit rate reaches NMOS at every fifth change of any adapter; the two
    // bit rates count apart.
    for (int i = 0; i < 4; ++i) {
        // Four changes on adapter .1 for the receive rate and four on .2 for the transmit rate
        // bring each counter to 4, one short of publishing.
        node->UpdateDeviceTag("networkconnectTotalRxBitrate", ".1", "r" + std::to_string(i),
                              TAG_NETWORK_INTERFACE_RX_BITRATE);
        node->UpdateDeviceTag("networkconnectTotalTxBitrate", ".2", "t" + std::to_string(i),
                              TAG_NETWORK_INTERFACE_TX_BITRATE);
    }
    // Eight changes have been made in total by now. A counter shared by both rates would have
    // published at the fifth of them, so an empty list shows that they count apart.
    EXPECT_EQ(Take(), Lines{});
    EXPECT_EQ(Tags().at("networkInterfaceRxBitrate"), (Lines{"rx3", "rx2", "rx1"}));
    // The fifth receive change, on another adapter than the first four. It publishes, which shows
    // that the count runs over all adapters and not per adapter.
    node->UpdateDeviceTag("networkconnectTotalRxBitrate", ".2", "R", TAG_NETWORK_INTERFACE_RX_BITRATE);
    EXPECT_EQ(Take(), Lines{"UpdateDevice 2 T-QRX-7 true"});
    // Rebuilt in ascending instance text; the throttled values were not kept.
    EXPECT_EQ(Tags().at("networkInterfaceRxBitrate"), (Lines{"rx1", "R", "rx3"}));
    // The transmit counter still stands at 4 after the receive rate was published, so this one
    // change is its fifth. Had the publication reset both counters, nothing would be recorded
    // here.
    node->UpdateDeviceTag("networkconnectTotalTxBitrate", ".3", "T", TAG_NETWORK_INTERFACE_TX_BITRATE);
    EXPECT_EQ(Take(), Lines{"UpdateDevice 2 T-QRX-7 true"});
    EXPECT_EQ(Tags().at("networkInterfaceTxBitrate"), (Lines{"tx1", "tx2", "T"}));

    // A subnet mask is not throttled: a single change rebuilds the list and is published.
    node->UpdateDeviceTag("networkadapterSubnetMask", ".1", "255.0.0.0", TAG_NETWORK_INTERFACE_SUBNET_MASK);
    EXPECT_EQ(Tags().at("networkInterfaceSubnetMask"), (Lines{"255.0.0.0", "mask2", "mask3"}));
    EXPECT_EQ(Tags().at("networkInterfaceInst"), (Lines{".3", ".2", ".1"}));
    EXPECT_EQ(Take(), Lines{"UpdateDevice 2 T-QRX-7 true"});

    // Only the address of the adapter the node registers on (eth1, .3) is
    // also the node's address.
    node->UpdateDeviceTag("networkadapterIpAddress", ".2", "198.51.100.2", TAG_NETWORK_INTERFACE_IP_ADDRESS);
    EXPECT_EQ(Tags().at("deviceNmosIpAddress"), Lines{"192.0.2.12"});
    node->UpdateDeviceTag("networkadapterIpAddress", ".3", "198.51.100.3", TAG_NETWORK_INTERFACE_IP_ADDRESS);
    EXPECT_EQ(Tags().at("deviceNmosIpAddress"), Lines{"198.51.100.3"});
    EXPECT_EQ(Tags().at("networkInterfaceIpAddress"), (Lines{"192.0.2.10", "198.51.100.2", "198.51.100.3"}));

    // Any other device tag holds the new value alone.
    node->UpdateDeviceTag("unitUidLed", ".0", "1", TAG_DEVICE_UID_CTL);
    EXPECT_EQ(Tags().at("deviceUidCtl"), Lines{"1"});
    // No Drain() stands between the call and this check, so the library's copy must hold the new
    // value by the time UpdateDeviceTag() returns.
    EXPECT_EQ(node->GetConfigurator().GetDevice().tags.at("deviceUidCtl"), Lines{"1"});
}

// The four lists and the index map have to change together. The test drives them through creation,
// removal and column changes, partly by transactions on the server and partly by calling the row
// handlers directly, where it can inspect the operation afterwards.
TEST_F(NmosDeviceTest, CustomCommandRowsAreMirroredIntoFourParallelLists)
{
    Transmitter();
    BuildAndStart();
    TestSupport::LogCapture log(CONTROLLER);
    const TagTable before = Tags();

    // A row already known changes nothing.
    TRM::CRowS again(TRM::COpS(TRM::COp("serialcustomercmdRowStatus", COid(2), "4")),
                     Values({{"serialcustomercmdName", "other"}}));
    TRM::CTxnS txn;
    // Row 2 exists since the setup. Called directly, the handler must log, leave the operation
    // unexecuted and not take over the name "other".
    node->ExecuteRowCreate(again, txn, server->Engine());
    EXPECT_TRUE(log.Contains("The inst already exist, please make sure create a non-exist instance."));
    EXPECT_FALSE(again.IsExecuted());
    EXPECT_EQ(Tags(), before);

    // Removing the command at index 1 of three: the third moves to index 1.
    ASSERT_TRUE(server->Txn({TRM::COp("serialcustomercmdRowStatus", COid(2), "6")}).IsSuccess());
    TagTable tags = Tags();
    // Row .2 sits at index 1, so n1, n2, n3 becomes n1, n3. All four lists must lose the same
    // index, or a name would be paired with another command's raw text.
    EXPECT_EQ(tags.at("rs232CustomerCmdName"), (Lines{"n1", "n3"}));
    EXPECT_EQ(tags.at("rs232CustomerRawCmd"), (Lines{"r1", "r3"}));
    EXPECT_EQ(tags.at("rs232CustomerHexMode"), (Lines{"1", "1"}));
    EXPECT_EQ(tags.at("rs232CustomerInst"), (Lines{".1", ".3"}));
    EXPECT_EQ(tags.at("rs232CustomerCmdCount"), Lines{"2"});
    // ... and in the index map: a change of its name lands at index 1.
    node->UpdateDeviceTag("serialcustomercmdName", ".3", "third", TAG_RS232_CUSTOMER_CMD_NAME);
    // Row .3 was at index 2 before the removal. With the old mapping the new name would aim past
    // the end of a list that now has two entries.
    EXPECT_EQ(Tags().at("rs232CustomerCmdName"), (Lines{"n1", "third"}));
    // An unknown command's change changes no list but still publishes.
    Drain();
    node->UpdateDeviceTag("serialcustomercmdRawCmd", ".7", "x", TAG_RS232_CUSTOMER_RAW_CMD);
    EXPECT_EQ(Tags().at("rs232CustomerRawCmd"), (Lines{"r1", "r3"}));
    EXPECT_EQ(Take(), Lines{"UpdateDevice 2 T-QRX-7 true"});

    // A new row is appended and published by the worker.
    ASSERT_TRUE(server
                    ->Txn({TRM::COp("serialcustomercmdRowStatus", COid(5), "4"),
                           TRM::COp("serialcustomercmdName", COid(5), "n5"),
                           TRM::COp("serialcustomercmdRawCmd", COid(5), "r5"),
                           TRM::COp("serialcustomercmdHexMode", COid(5), "2")})
                    .IsSuccess());
    // The new row goes to the end, at index 2, whatever its instance is. The renamed "third" is
    // still at index 1, so appending does not reload the older entries.
    tags = Tags();
    EXPECT_EQ(tags.at("rs232CustomerCmdName"), (Lines{"n1", "third", "n5"}));
    EXPECT_EQ(tags.at("rs232CustomerRawCmd"), (Lines{"r1", "r3", "r5"}));
    EXPECT_EQ(tags.at("rs232CustomerHexMode"), (Lines{"1", "1", "2"}));
    EXPECT_EQ(tags.at("rs232CustomerInst"), (Lines{".1", ".3", ".5"}));
    EXPECT_EQ(tags.at("rs232CustomerCmdCount"), Lines{"3"});
    // Once for the row, and once for each of its three columns: the started
    // node follows them, and their tag steps find the values in place.
    EXPECT_EQ(Drain(), Lines(4, "UpdateDevice 2 T-QRX-7 true"));
    // Checked after the worker has drained, because the row handler leaves the publication to it;
    // the node's own record above was already complete without waiting.
    EXPECT_EQ(node->GetConfigurator().GetDevice().tags.at("rs232CustomerInst"), (Lines{".1", ".3", ".5"}));

    // Removing an unknown row is only logged.
    TRM::COpS unknown(TRM::COp("serialcustomercmdRowStatus", COid(9), "6"));
    node->ExecuteRowDestroy(unknown, txn, server->Engine());
    EXPECT_TRUE(log.Contains("Tried to remove a non-exist instance, please make sure it exists before remove it."));
    EXPECT_FALSE(unknown.IsExecuted());
    // Compares with the snapshot taken after row .5 was added, so the failed removal must not have
    // touched any tag, including the count.
    EXPECT_EQ(Tags(), tags);
}

TEST_F(NmosDeviceTest, TheUsbDeviceListIsRepublishedByTheWorker)
{
    Transmitter();
    BuildAndStart();
    // At start, before any update, a unit without USB rows has one empty text here although its
    // count is "0". The update below replaces it with an empty list.
    EXPECT_EQ(Tags().at("deviceUsbdeviceProduct"), Lines{""});
    // Discards what the start recorded, so that the exact comparison below sees the one update of
    // this call.
    Drain();
    // Without rows the product list is empty (not one empty text).
    node->UpdateUsbIpServerStatus();
    EXPECT_EQ(Tags().at("deviceUsbdeviceProduct"), Lines{});
    EXPECT_EQ(Tags().at("deviceUsbdeviceProductCount"), Lines{"0"});
    EXPECT_EQ(Drain(), Lines{"UpdateDevice 2 T-QRX-7 true"});
    EXPECT_EQ(node->GetConfigurator().GetDevice().tags.at("deviceUsbdeviceProduct"), Lines{});

    Row("UsbDevice", COid(3, 1), Values({{"usbdeviceProduct", "Mouse"}}), ONE);
    // The call reads the table again and rebuilds both the product list and the count, so the two
    // cannot drift apart.
    node->UpdateUsbIpServerStatus();
    EXPECT_EQ(Tags().at("deviceUsbdeviceProduct"), Lines{"Mouse"});
    EXPECT_EQ(Tags().at("deviceUsbdeviceProductCount"), Lines{"1"});
}

// Runs the same steps as a receiver and as a transmitter. Both ids are preset to a non-empty text,
// since clearing an id that was empty already would prove nothing.
TEST_F(NmosDeviceTest, ADisabledLinkClearsTheReceiversSubscriptionIds)
{
    for (unsigned mode : {1u, 2u}) {
        // The node of the previous pass has to go before MakeUnit() sets up the next unit. In the
        // first pass there is nothing to release.
        node.reset();
        MakeUnit(mode);
        Var("usbipserverEnable", "1", ONE);
        Var("serialConnectState", "1", ONE);
        Set("nmosUsbConnectId", "usb-peer");
        Set("nmosSerialConnectId", "serial-peer");
        BuildAndStart();
        Set("usbipserverEnable", "2", ONE);
        Set("serialConnectState", "2", ONE);
        // The ids are written by the worker, not by the Set() calls, so reading them without
        // draining could still find the old text.
        Drain();
        // A transmitter points at no peer and writes nothing.
        EXPECT_EQ(server->Read("nmosUsbConnectId.0"), mode == 1 ? "" : "usb-peer") << mode;
        EXPECT_EQ(server->Read("nmosSerialConnectId.0"), mode == 1 ? "" : "serial-peer") << mode;
        // Enabled towards an address no peer has: nothing is written.
        Set("usbipserverEnable", "1", ONE);
        Drain();
        // Set only after the enabling has been handled, so the check below covers the address
        // change alone. A non-empty text tells "not written" from "cleared".
        Set("nmosUsbConnectId", "kept");
        Set("usbipserverServerIpAddress", "192.0.2.99", ONE);
        Drain();
        EXPECT_EQ(server->Read("nmosUsbConnectId.0"), "kept") << mode;
    }
}

// Takes one node through three states: not started, library switched on, and started after
// re-registration. The same variable is changed in each, and the tag may follow only in the last.
TEST_F(NmosDeviceTest, DeviceTagsFollowTheirVariablesOnceTheNodeHasStarted)
{
    Transmitter();
    // Must be set before BuildAndStart(), which would otherwise start the node at once as in the
    // other tests.
    Set("nmosStartup", "2");
    BuildAndStart();
    Drain();
    // Not started: the tag stays.
    Set("unitUidLed", "1");
    EXPECT_EQ(Drain(), Lines{});
    EXPECT_EQ(Tags().at("deviceUidCtl"), Lines{"unitUidLed"});
    // Switched on, the library starts, but tags follow only after the next
    // re-registration.
    Set("nmosStartup", "1");
    Set("unitUidLed", "2");
    // Counts by prefix rather than comparing the whole list, because switching the library on may
    // record other operations at this point.
    EXPECT_EQ(Count(Drain(), "UpdateDevice 2"), 0u);
    EXPECT_EQ(Tags().at("deviceUidCtl"), Lines{"unitUidLed"});
    node->ReRegister();
    // Re-registration waits for a delay on the fixture's clock, so the test moves that clock on by
    // the delay instead of sleeping.
    Advance(NmosSubsystemController::REREGISTER_DELAY_MS);
    // Fatal on purpose: if the node never reports that it has started, every check after this
    // would fail for that reason alone.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return node->IsStarted(); }));
    Drain();

    // The value must differ from the "2" set before, so that there is a change to follow. Exactly
    // one update is expected for it.
    Set("unitUidLed", "1");
    EXPECT_EQ(Drain(), Lines{"UpdateDevice 2 T-QRX-7 true"});
    EXPECT_EQ(node->GetConfigurator().GetDevice().tags.at("deviceUidCtl"), Lines{"1"});
    // One variable feeding two tags sets both to its raw value.
    Set("nmosNic", "3");
    Drain();
    EXPECT_EQ(Tags().at("deviceNmosInterface"), Lines{"3"});
    EXPECT_EQ(Tags().at("deviceControlNic"), Lines{"3"});
    // The receiver's label of a tag and a tag without a label in this mode
    // are not followed.
    Var("testmodedecodeEnable", "1", ONE);
    Set("nmosUsbConnectId", "peer");
    EXPECT_EQ(Drain(), Lines{});
    EXPECT_EQ(Tags().at("deviceTestModeCtl"), Lines{"testmodeencodeEnable"});
    EXPECT_EQ(Tags().count("deviceUsbSubscriptionId"), 0u);
}

// A row handler on the engine's thread and tag changes on the worker edit
// the device at the same time.
TEST_F(NmosDeviceTest, RowHandlersAndTagUpdatesShareTheDevice)
{
    Transmitter();
    BuildAndStart();
    // Started: the tags follow their variables.
    ASSERT_TRUE(node->IsStarted());
    // Creates the 30 rows 10 to 39 and removes each odd one again, while the loop below changes
    // other tags of the same device. The lambda uses the test's server by reference, so the thread
    // has to be joined before the test ends.
    std::thread rows([&] {
        for (unsigned i = 10; i < 40; ++i) {
            // The raw command and hex mode columns are left out; the name is enough for the size
            // checks at the end.
            server->Txn({TRM::COp("serialcustomercmdRowStatus", COid(i), "4"),
                         TRM::COp("serialcustomercmdName", COid(i), "c" + std::to_string(i))});
            if (i % 2)
                server->Txn({TRM::COp("serialcustomercmdRowStatus", COid(i), "6")});
        }
    });
    // The last pass has i = 29, which is odd, so unitUidLed ends at "1". The final check on
    // deviceUidCtl relies on that.
    for (unsigned i = 0; i < 30; ++i) {
        Set("unitUidLed", i % 2 ? "1" : "2");
        node->UpdateUsbIpServerStatus();
    }
    // Joining comes before draining: a row handler still running could queue more work after the
    // drain, and the tags would be read too early.
    rows.join();
    Drain();
    const TagTable tags = Tags();
    // Of the 30 new rows, 15 are odd and removed again; the 15 left and the 3 from the setup make
    // 18.
    EXPECT_EQ(tags.at("rs232CustomerCmdCount"), Lines{"18"});
    // The instance and name lists must agree with the count. A lost or doubled edit under
    // concurrency would leave one of them longer or shorter than 18.
    EXPECT_EQ(tags.at("rs232CustomerInst").size(), 18u);
    EXPECT_EQ(tags.at("rs232CustomerCmdName").size(), 18u);
    EXPECT_EQ(tags.at("deviceUidCtl"), Lines{"1"});
}

} // namespace
