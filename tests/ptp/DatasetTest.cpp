// The clock's datasets: the slave-only defaults of every open and the
// clock identity taken from interface 0's MAC address.

#include "NetFixture.h"
#include "virivi/src/core/ptp_dataset.h"

#include <gtest/gtest.h>

namespace {

// The identity is the MAC with FF-FE put between its third and fourth octet: 02-00-5E, FF-FE,
// 10-20-30. The first octet stays 02, no bit of it is inverted.
constexpr uint64_t OWN_ID = 0x02005EFFFE102030ull; // from MAC 02-00-5E-10-20-30

// The fixture owns the six datasets, and the module works on them through its global pointers from
// Open() until the close. NetFixture supplies the interface whose MAC address becomes the
// identity, so the address must be in place before Open(). Most tests then compare fields, while
// the others change the address or close the module and look at what stays.
struct Dataset : PtpTest::NetFixture {
    ptp_defaultDS_t defaultDS;
    ptp_currentDS_t currentDS;
    ptp_parentDS_t parentDS;
    ptp_timePropertiesDS_t timePropertiesDS;
    ptp_portDS_t portDS;
    ptp_origDS_t origDS;

    // A failed assertion here ends only Open(), not the test that called it; the test is still
    // reported as failed.
    void Open() { ASSERT_EQ(ptp_dataset_open(&defaultDS, &currentDS, &parentDS, &timePropertiesDS, &portDS, &origDS), 0); }
    // Runs after tests that have closed the module themselves too, so closing twice in a row must
    // work.
    ~Dataset() override { ptp_dataset_close(); }
};

TEST_F(Dataset, OpenSetsTheSlaveOnlyDefaults)
{
    // The pattern makes a field that the open forgets stand out. Without it, memory that happened
    // to be 0 would pass for the many fields whose default is 0.
    memset(&defaultDS, 0xA5, sizeof defaultDS);
    memset(&currentDS, 0xA5, sizeof currentDS);
    memset(&timePropertiesDS, 0xA5, sizeof timePropertiesDS);
    memset(&portDS, 0xA5, sizeof portDS);
    memset(&origDS, 0xA5, sizeof origDS);
    Open();
    EXPECT_EQ(gp_defaultDS, &defaultDS);
    EXPECT_EQ(gp_origDS, &origDS);
    struct Field {
        const char* name;
        // long long holds the signed and the unsigned fields alike, so -3 and 0xFFFF both compare
        // without a change of sign. The intervals are powers of two in seconds: -3 is 125 ms and
        // -2 is 250 ms.
        long long value, expected;
    } fields[] = {
        {"defaultDS.clockClass", defaultDS.clockQuality.clockClass, 255},
        {"defaultDS.clockAccuracy", defaultDS.clockQuality.clockAccuracy, 0xFE},
        {"defaultDS.offsetScaledLogVariance", defaultDS.clockQuality.offsetScaledLogVariance, 0xFFFF},
        {"defaultDS.numberPorts", defaultDS.numberPorts, 1},
        {"defaultDS.priority1", defaultDS.priority1, 255},
        {"defaultDS.priority2", defaultDS.priority2, 255},
        {"defaultDS.domainNumber", defaultDS.domainNumber, 127},
        {"defaultDS.twoStepFlag", defaultDS.twoStepFlag, 1},
        {"defaultDS.slaveOnly", defaultDS.slaveOnly, 1},
        {"currentDS.offsetFromMaster", currentDS.offsetFromMaster, 0},
        {"currentDS.meanPathDelay", currentDS.meanPathDelay, 0},
        {"currentDS.stepsRemoved", currentDS.stepsRemoved, 0},
        {"timePropertiesDS.currentUtcOffset", timePropertiesDS.currentUtcOffset, 0},
        {"timePropertiesDS.currentUtcOffsetValid", timePropertiesDS.currentUtcOffsetValid, 0},
        {"timePropertiesDS.leap59", timePropertiesDS.leap59, 0},
        {"timePropertiesDS.leap61", timePropertiesDS.leap61, 0},
        {"timePropertiesDS.timeTraceable", timePropertiesDS.timeTraceable, 0},
        {"timePropertiesDS.frequencyTraceable", timePropertiesDS.frequencyTraceable, 0},
        {"timePropertiesDS.ptpTimescale", timePropertiesDS.ptpTimescale, 1},
        {"timePropertiesDS.timeSource", timePropertiesDS.timeSource, 0xA0},
        {"portDS.portNumber", portDS.portIdentity.portNumber, 1},
        {"portDS.peerMeanPathDelay", portDS.peerMeanPathDelay, 0},
        {"portDS.portState", portDS.portState, PTP_PORT_STATE_INITIALIZING},
        {"portDS.logMinDelayReqInterval", portDS.logMinDelayReqInterval, -3},
        {"portDS.logAnnounceInterval", portDS.logAnnounceInterval, -2},
        {"portDS.announceReceiptTimeout", portDS.announceReceiptTimeout, 3},
        {"portDS.logSyncInterval", portDS.logSyncInterval, -3},
        {"portDS.delayMechanism", portDS.delayMechanism, 1},
        {"portDS.logMinPdelayReqInterval", portDS.logMinPdelayReqInterval, 0},
        {"portDS.versionNumber", portDS.versionNumber, 2},
        {"origDS.servoMode", origDS.servoMode, PTP_SERVO_NORMAL},
        {"origDS.holdoverRequest", origDS.holdoverRequest, 0},
        {"origDS.freerunRequest", origDS.freerunRequest, 0},
        {"origDS.masterEthNum", origDS.masterEthNum, 0},
        {"origDS.masterAddress.ip", origDS.masterAddress.ip, 0},
    };
    // Expectations, not assertions, so one run names every field that is off.
    for (const Field& f : fields)
        EXPECT_EQ(f.value, f.expected) << f.name;
}

TEST_F(Dataset, IdentityIsTheEui64OfInterface0sMac)
{
    Open();
    EXPECT_EQ(defaultDS.clockIdentity, OWN_ID);
    EXPECT_EQ(portDS.portIdentity.clockIdentity, OWN_ID);
    // The parent starts as the clock itself.
    EXPECT_EQ(parentDS.parentPortIdentity.clockIdentity, OWN_ID);
    // Only the identity is the clock's own. The parent's port number starts at 0, while the
    // clock's own port is number 1.
    EXPECT_EQ(parentDS.parentPortIdentity.portNumber, 0);
    EXPECT_EQ(parentDS.grandmasterIdentity, OWN_ID);
    // The grandmaster's quality and priorities start with the same values as defaultDS, in line
    // with the clock being its own parent.
    EXPECT_EQ(parentDS.grandmasterClockQuality.clockClass, 255u);
    EXPECT_EQ(parentDS.grandmasterClockQuality.clockAccuracy, 0xFE);
    EXPECT_EQ(parentDS.grandmasterClockQuality.offsetScaledLogVariance, 0xFFFF);
    EXPECT_EQ(parentDS.observedParentClockPhaseChangeRate, 0x7FFFFFFF);
    EXPECT_EQ(parentDS.observedParentOffsetScaledLogVariance, 0xFFFF);
    EXPECT_EQ(parentDS.grandmasterPriority1, 255);
    EXPECT_EQ(parentDS.grandmasterPriority2, 255);
    EXPECT_EQ(parentDS.parentStats, 0);

    // All six octets differ, so a swapped or repeated one would show in the result. This call
    // takes the address directly and needs no interface.
    const uint8_t mac[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    EXPECT_EQ(ptp_dataset_clock_identity(mac), 0xA0B1C2FFFED3E4F5ull);
}

TEST_F(Dataset, AnAddressChangeReachesTheIdentityAtTheNextOpen)
{
    Open();
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0xAA, 0xBB, 0xCC};
    // The address changes while the datasets are open. Both copies of the identity must stay, so
    // that the clock keeps one identity for as long as it runs.
    ptp_net_kezo_set_src_mac_address(mac);
    EXPECT_EQ(defaultDS.clockIdentity, OWN_ID);
    EXPECT_EQ(portDS.portIdentity.clockIdentity, OWN_ID);
    // The identity is worked out only in the open, so it takes a close and a new open for the new
    // address to show.
    ptp_dataset_close();
    Open();
    EXPECT_EQ(defaultDS.clockIdentity, 0x02005EFFFEAABBCCull);
}

TEST_F(Dataset, CloseClearsAllButTheOwnDataset)
{
    Open();
    ptp_dataset_close();
    EXPECT_EQ(gp_defaultDS, nullptr);
    EXPECT_EQ(gp_currentDS, nullptr);
    EXPECT_EQ(gp_parentDS, nullptr);
    EXPECT_EQ(gp_timePropertiesDS, nullptr);
    EXPECT_EQ(gp_portDS, nullptr);
    // gp_origDS is the exception: it still points to the dataset of the last open, so null can't
    // serve as a sign that the module is closed here.
    EXPECT_EQ(gp_origDS, &origDS);
}

} // namespace
