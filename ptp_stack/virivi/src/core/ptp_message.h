#pragma once
// PTP messages (IEEE 1588-2008 version 2, carried in UDP): the builders of
// every message the stack sends, the header check and body parsers of
// every message it receives, and the header peeks that read a field of a
// message before it is checked. Multi-octet fields are big-endian.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

// The longest message the stack takes or sends.
#define PTP_MESSAGE_MAX_LENGTH 512u
#define PTP_HEADER_LENGTH 34u

enum {
    PTP_MSG_SYNC = 0x0,
    PTP_MSG_DELAY_REQ = 0x1,
    PTP_MSG_PDELAY_REQ = 0x2,
    PTP_MSG_PDELAY_RESP = 0x3,
    PTP_MSG_FOLLOW_UP = 0x8,
    PTP_MSG_DELAY_RESP = 0x9,
    PTP_MSG_PDELAY_RESP_FOLLOW_UP = 0xA,
    PTP_MSG_ANNOUNCE = 0xB,
    PTP_MSG_SIGNALING = 0xC,
    PTP_MSG_MANAGEMENT = 0xD,
};

// Lengths of the messages as built.
#define PTP_SYNC_LENGTH 44u
#define PTP_DELAY_REQ_LENGTH 44u
#define PTP_FOLLOW_UP_LENGTH 44u
#define PTP_DELAY_RESP_LENGTH 54u
#define PTP_ANNOUNCE_LENGTH 64u
// Header and management body; the management TLV follows.
#define PTP_MANAGEMENT_LENGTH 48u

// First flag octet (high byte of flagField).
#define PTP_FLAG_ALTERNATE_MASTER 0x0100u
#define PTP_FLAG_TWO_STEP 0x0200u
#define PTP_FLAG_UNICAST 0x0400u

// A checked header.
struct ptp_header_t {
    uint8_t transportSpecific;
    uint8_t messageType;
    uint8_t versionPTP;
    uint16_t messageLength;
    uint8_t domainNumber;
    uint16_t flagField;   // first flag octet in the high byte
    int64_t correctionField;
    ptp_PortIdentity_t sourcePortIdentity;
    uint16_t sequenceId;
    uint8_t controlField;
    int8_t logMessageInterval;
};

// What a message handler of the receive dispatch is handed.
struct ptp_rcv_context_t {
    const ptp_header_t* header;
    const uint8_t* body;          // octet 34 of the message
    uint32_t body_length;         // messageLength - 34
    const ptp_Timestamp_t* tod;   // the receive time stamp; zero when none was captured (always one for Sync)
    uint8_t has_tod;              // tod was captured
    ptp_net_address_t sender;
    uint32_t eth_num;
};

struct ptp_Delay_Resp_t {
    ptp_Timestamp_t receiveTimestamp;
    ptp_PortIdentity_t requestingPortIdentity;
};

struct ptp_Announce_t {
    ptp_Timestamp_t originTimestamp;
    int16_t currentUtcOffset;
    uint8_t grandmasterPriority1;
    ptp_ClockQuality_t grandmasterClockQuality;
    uint8_t grandmasterPriority2;
    uint64_t grandmasterIdentity;
    uint16_t stepsRemoved;
    uint32_t timeSource;
};

// The management body before the TLV.
struct ptp_Management_t {
    ptp_PortIdentity_t targetPortIdentity;
    uint8_t startingBoundaryHops;
    uint8_t boundaryHops;
    uint8_t actionField;   // low nibble of octet 46
};

// The second flag octet from timePropertiesDS: 0x01 leap61, 0x02 leap59,
// 0x04 currentUtcOffsetValid, 0x08 ptpTimescale, 0x10 timeTraceable, 0x20
// frequencyTraceable.
uint8_t ptp_message_get_time_properties_flags(void);

// Builders: each fills msg (at least the message's length) from the
// datasets. The Sync counter is advanced by the Follow_Up, so a Sync and
// its Follow_Up carry one sequenceId; the Delay_Req, Announce and
// Management counters are advanced by their message. Counters start at 0
// when the process starts and wrap.
void ptp_message_create_Sync(uint8_t* msg, const ptp_Timestamp_t* originTimestamp);
void ptp_message_create_Follow_Up(uint8_t* msg, const ptp_Timestamp_t* preciseOriginTimestamp);
void ptp_message_create_Delay_Req(uint8_t* msg, const ptp_Timestamp_t* originTimestamp, uint8_t unicast);
// The request's sequenceId, identity and unicastFlag.
void ptp_message_create_Delay_Resp(uint8_t* msg, const ptp_header_t* request, const ptp_Timestamp_t* receiveTimestamp);
// originTimestamp null: all zero.
void ptp_message_create_Announce(uint8_t* msg, const ptp_Timestamp_t* originTimestamp);
// messageLength 48 + tlvLength; the caller writes the TLV from octet 48.
void ptp_message_create_Management(uint8_t* msg, uint16_t tlvLength, const ptp_PortIdentity_t* targetPortIdentity,
                                   uint8_t boundaryHops, uint8_t actionField);
// A reply, unicast to the requester: the request's sequenceId, targeting
// its sourcePortIdentity.
void ptp_message_create_Management_response(uint8_t* msg, uint16_t tlvLength, const ptp_rcv_context_t* request,
                                            uint8_t boundaryHops, uint8_t actionField);

// Checks a received message of length octets against the datasets and
// fills the header: 1 accepted, 0 refused (logged at level 5). A message
// is refused below 35 octets, when its messageLength is below 35 or above
// length, of another PTP version, of another domain (but Announce), from
// the own port identity, or as an alternate master's Sync, Follow_Up,
// Delay_Resp or Announce.
int ptp_message_check_and_get_header(ptp_header_t* header, const uint8_t* msg, uint32_t length);
// Bodies, read from octet 34 of an accepted message.
void ptp_message_get_body_Sync(ptp_Timestamp_t* originTimestamp, const uint8_t* body);
void ptp_message_get_body_Follow_Up(ptp_Timestamp_t* preciseOriginTimestamp, const uint8_t* body);
void ptp_message_get_body_Delay_Resp(ptp_Delay_Resp_t* record, const uint8_t* body);
void ptp_message_get_body_Announce(ptp_Announce_t* record, const uint8_t* body);
void ptp_message_get_body_Management(ptp_Management_t* record, const uint8_t* body);
uint16_t ptp_message_get_sequenceId(const uint8_t* msg);

// Peeks at one field of the header of a message of length octets: 0, -5
// when the message is empty or too short for the field, -11 when it is
// longer than PTP_MESSAGE_MAX_LENGTH.
// messageType: the low nibble of octet 0.
int ptp_header_get_messageType(const uint8_t* msg, uint32_t length, uint8_t* messageType);
// sourcePortIdentity: octets 20-29.
int ptp_header_get_sourcePortIdentity(const uint8_t* msg, uint32_t length, ptp_PortIdentity_t* identity);
// sequenceId: octets 30-31.
int ptp_header_get_sequenceId(const uint8_t* msg, uint32_t length, uint16_t* sequenceId);
