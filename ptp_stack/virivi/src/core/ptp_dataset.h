#pragma once
// The datasets of the one ordinary clock with one port (IEEE 1588-2008),
// and the stack's own. They live in the module block of each open; the
// global pointers reach them from every protocol module, on the stack
// thread or under sem_app. Every open starts from the slave-only defaults
// of the SMPTE ST 2059-2 profile.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

// portState: the IEEE 1588-2008 state less one. A port-state mask has bit
// n set for state n.
enum {
    PTP_PORT_STATE_INITIALIZING = 0,
    PTP_PORT_STATE_FAULTY = 1,
    PTP_PORT_STATE_DISABLED = 2,
    PTP_PORT_STATE_LISTENING = 3,
    PTP_PORT_STATE_PRE_MASTER = 4,
    PTP_PORT_STATE_MASTER = 5,
    PTP_PORT_STATE_PASSIVE = 6,
    PTP_PORT_STATE_UNCALIBRATED = 7,
    PTP_PORT_STATE_SLAVE = 8,
};

struct ptp_defaultDS_t {
    uint64_t clockIdentity;
    ptp_ClockQuality_t clockQuality;
    uint16_t numberPorts;
    uint8_t priority1;
    uint8_t priority2;
    uint8_t domainNumber;
    uint8_t twoStepFlag;
    uint8_t slaveOnly;
};

struct ptp_currentDS_t {
    ptp_TimeInterval_t offsetFromMaster;
    ptp_TimeInterval_t meanPathDelay;
    uint16_t stepsRemoved;
};

struct ptp_parentDS_t {
    ptp_PortIdentity_t parentPortIdentity;
    uint64_t grandmasterIdentity;
    ptp_ClockQuality_t grandmasterClockQuality;
    int32_t observedParentClockPhaseChangeRate;
    uint16_t observedParentOffsetScaledLogVariance;
    uint8_t grandmasterPriority1;
    uint8_t grandmasterPriority2;
    uint8_t parentStats;
};

struct ptp_timePropertiesDS_t {
    int16_t currentUtcOffset;
    uint8_t currentUtcOffsetValid;
    uint8_t leap59;
    uint8_t leap61;
    uint8_t timeTraceable;
    uint8_t frequencyTraceable;
    uint8_t ptpTimescale;
    uint32_t timeSource;
};

struct ptp_portDS_t {
    ptp_PortIdentity_t portIdentity;
    ptp_TimeInterval_t peerMeanPathDelay;
    uint8_t portState;
    int8_t logMinDelayReqInterval;
    int8_t logAnnounceInterval;
    uint8_t announceReceiptTimeout;
    int8_t logSyncInterval;
    uint8_t delayMechanism;
    int8_t logMinPdelayReqInterval;
    uint8_t versionNumber;
};

// servoMode values.
enum { PTP_SERVO_NORMAL = 0, PTP_SERVO_HOLDOVER = 1, PTP_SERVO_FREERUN = 2 };

struct ptp_origDS_t {
    uint32_t servoMode;
    uint8_t holdoverRequest;
    uint8_t freerunRequest;
    uint32_t masterEthNum;             // Delay_Req messages go out on it
    ptp_net_address_t masterAddress;   // destination of unicast Delay_Req
};

// One master heard: an entry of the master list and of foreignMasterDS.
struct ptp_master_record_t {
    ptp_PortIdentity_t sourcePortIdentity;
    uint32_t eth_num;
    ptp_net_address_t address;
    // The last Announce body.
    ptp_Timestamp_t originTimestamp;
    int16_t currentUtcOffset;
    uint8_t grandmasterPriority1;
    ptp_ClockQuality_t grandmasterClockQuality;
    uint8_t grandmasterPriority2;
    uint64_t grandmasterIdentity;
    uint16_t stepsRemoved;
    uint32_t timeSource;
    uint16_t flagField;         // first flag octet in the high byte
    uint8_t domainNumber;
    uint32_t q_num;             // Announce messages counted
    uint32_t q_num_checked;     // q_num at the last list check
    uint8_t is_q;
    uint8_t selected;           // syncMaster in the master list
};

extern ptp_defaultDS_t* gp_defaultDS;
extern ptp_currentDS_t* gp_currentDS;
extern ptp_parentDS_t* gp_parentDS;
extern ptp_timePropertiesDS_t* gp_timePropertiesDS;
extern ptp_portDS_t* gp_portDS;
extern ptp_origDS_t* gp_origDS;

// Publishes the six datasets and fills them with the defaults; the clock
// identity comes from interface 0's MAC address at this moment. 0.
int ptp_dataset_open(ptp_defaultDS_t* defaultDS, ptp_currentDS_t* currentDS, ptp_parentDS_t* parentDS,
                     ptp_timePropertiesDS_t* timePropertiesDS, ptp_portDS_t* portDS, ptp_origDS_t* origDS);
// Clears the pointers but gp_origDS's.
void ptp_dataset_close(void);

// The EUI-64 of a MAC address: m0 m1 m2 FF FE m3 m4 m5, m0 most significant.
uint64_t ptp_dataset_clock_identity(const uint8_t mac[6]);
