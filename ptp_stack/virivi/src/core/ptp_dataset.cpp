/*
 * Publishes the caller's dataset blocks through global pointers and gives them their starting
 * values. The order of filling matters: the clock identity is built from the MAC address first,
 * then copied into the parent and port datasets, and finally the device filters are set from the
 * finished values. The blocks stay the caller's; closing only withdraws pointers.
 */
#include "virivi/src/core/ptp_dataset.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstring>

ptp_defaultDS_t* gp_defaultDS = nullptr;
ptp_currentDS_t* gp_currentDS = nullptr;
ptp_parentDS_t* gp_parentDS = nullptr;
ptp_timePropertiesDS_t* gp_timePropertiesDS = nullptr;
ptp_portDS_t* gp_portDS = nullptr;
ptp_origDS_t* gp_origDS = nullptr;

// Each turn shifts the earlier octets up by eight bits, so the result does not depend on the
// host's byte order. MAC 00:11:22:33:44:55 gives 0x001122FFFE334455.
uint64_t ptp_dataset_clock_identity(const uint8_t mac[6])
{
    const uint8_t octets[8] = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
    uint64_t identity = 0;
    for (uint8_t octet : octets)
        identity = (identity << 8) | octet;
    return identity;
}

int ptp_dataset_open(ptp_defaultDS_t* defaultDS, ptp_currentDS_t* currentDS, ptp_parentDS_t* parentDS,
                     ptp_timePropertiesDS_t* timePropertiesDS, ptp_portDS_t* portDS, ptp_origDS_t* origDS)
{
    gp_defaultDS = defaultDS;
    gp_currentDS = currentDS;
    gp_parentDS = parentDS;
    gp_timePropertiesDS = timePropertiesDS;
    gp_portDS = portDS;
    gp_origDS = origDS;

    uint8_t mac[6];
    ptp_net_get_mac_addr(mac, 0);

    ptp_defaultDS_t& d = *defaultDS;
    // Fields not assigned below stay 0; the same holds for each dataset cleared in this function.
    memset(&d, 0, sizeof(d));
    d.clockIdentity = ptp_dataset_clock_identity(mac);
    d.clockQuality.clockClass = 255;
    d.clockQuality.clockAccuracy = 0xFE;
    d.clockQuality.offsetScaledLogVariance = 0xFFFF;
    d.numberPorts = 1;
    d.priority1 = 255;
    d.priority2 = 255;
    d.domainNumber = 127;
    d.twoStepFlag = 1;
    d.slaveOnly = 1;

    memset(currentDS, 0, sizeof(*currentDS));

    ptp_parentDS_t& p = *parentDS;
    memset(&p, 0, sizeof(p));
    // Until a master is chosen the clock is its own parent and grandmaster, so these values repeat
    // defaultDS, which must be filled by now.
    p.parentPortIdentity.clockIdentity = d.clockIdentity;
    p.parentPortIdentity.portNumber = 0;
    p.grandmasterIdentity = d.clockIdentity;
    p.grandmasterClockQuality = d.clockQuality;
    p.observedParentClockPhaseChangeRate = 0x7FFFFFFF;
    p.observedParentOffsetScaledLogVariance = 0xFFFF;
    p.grandmasterPriority1 = d.priority1;
    p.grandmasterPriority2 = d.priority2;

    ptp_timePropertiesDS_t& t = *timePropertiesDS;
    memset(&t, 0, sizeof(t));
    t.ptpTimescale = 1;
    t.timeSource = 0xA0;

    ptp_portDS_t& port = *portDS;
    memset(&port, 0, sizeof(port));
    port.portIdentity.clockIdentity = d.clockIdentity;
    port.portIdentity.portNumber = 1;
    port.portState = PTP_PORT_STATE_INITIALIZING;
    // Log intervals are powers of two in seconds: -3 is 125 ms and -2 is 250 ms. Three announce
    // intervals of 250 ms make a receipt timeout of 750 ms.
    port.logMinDelayReqInterval = -3;
    port.logAnnounceInterval = -2;
    port.announceReceiptTimeout = 3;
    port.logSyncInterval = -3;
    port.delayMechanism = 1;
    port.logMinPdelayReqInterval = 0;
    port.versionNumber = 2;

    // All zero means PTP_SERVO_NORMAL with no holdover or freerun request.
    memset(origDS, 0, sizeof(*origDS));

    ptp_dev_filter_domainNumber(d.domainNumber);
    ptp_dev_filter_own_portIdentity_for_dreq(&port.portIdentity);
    return PTP_RET_OK;
}

// ptp_cycle_timer_enable tests gp_portDS for null, so after this it no longer starts a timer.
void ptp_dataset_close(void)
{
    gp_defaultDS = nullptr;
    gp_currentDS = nullptr;
    gp_parentDS = nullptr;
    gp_timePropertiesDS = nullptr;
    gp_portDS = nullptr;
}
