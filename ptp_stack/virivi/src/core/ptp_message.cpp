/*
 * Turns PTP messages into octets and back, at fixed offsets. The create functions write a 34-octet
 * header through create_header, taking port and clock values from the open data sets, and then the
 * body. On reception ptp_message_check_and_get_header decides whether a message is accepted and
 * decodes its header; the body readers then take a pointer just past the header, so their offsets
 * are 34 lower. Body readers get no length, so the caller must have checked it.
 */
#include "virivi/src/core/ptp_message.h"

#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstring>

namespace {

// Sequence counters of the messages this clock originates.
uint16_t s_sync_sequenceId;
// The counters wrap from 65535 to 0. Nothing here resets them, so numbering goes on across a close
// and a new open.
uint16_t s_delay_req_sequenceId;
uint16_t s_announce_sequenceId;
uint16_t s_management_sequenceId;

// Marks messages for which an interval has no meaning, here Delay_Req and Management.
const uint8_t LOG_INTERVAL_NONE = 0x7F;

// The whole length counts: a message of 256 octets is not empty.
int check_length(uint32_t length, uint32_t needed)
{
    if (length > PTP_MESSAGE_MAX_LENGTH)
        return PTP_RET_TOO_LONG;
    if (length == 0 || length < needed)
        return PTP_RET_BAD_ARG;
    return PTP_RET_OK;
}

void create_header(uint8_t* msg, uint8_t messageType, uint16_t messageLength, uint16_t sequenceId,
                   uint8_t controlField, int8_t logMessageInterval, uint8_t unicast)
{
    // Octets not set below, 5 and 8 to 19, go out as zero. Only the header is cleared, so each
    // creator must fill its whole body.
    memset(msg, 0, PTP_HEADER_LENGTH);
    msg[0] = messageType & 0x0F;
    msg[1] = gp_portDS->versionNumber & 0x0F;
    ptp_conv_uint_to_array(msg + 2, messageLength, 2);
    msg[4] = gp_defaultDS->domainNumber;
    uint8_t flags = 0;
    // The flag constants are laid out for the 16-bit flagField, whose high half is octet 6; the
    // shift by 8 gives the bit within that octet.
    if (messageType == PTP_MSG_SYNC && gp_defaultDS->twoStepFlag)
        flags |= PTP_FLAG_TWO_STEP >> 8;
    if (unicast)
        flags |= PTP_FLAG_UNICAST >> 8;
    msg[6] = flags;
    msg[7] = ptp_message_get_time_properties_flags();
    ptp_conv_PortIdentity_to_array(msg + 20, &gp_portDS->portIdentity);
    ptp_conv_uint_to_array(msg + 30, sequenceId, 2);
    // Repeats the message type for older receivers: Sync 0, Delay_Req 1, Follow_Up 2, Delay_Resp
    // 3, Management 4, anything else 5.
    msg[32] = controlField;
    msg[33] = static_cast<uint8_t>(logMessageInterval);
}

// Writes ten octets, six of seconds and four of nanoseconds; a null timestamp becomes zeros.
void put_timestamp(uint8_t* at, const ptp_Timestamp_t* timestamp)
{
    const ptp_Timestamp_t zero = {0, 0};
    ptp_conv_Timestamp_to_array(at, timestamp ? timestamp : &zero);
}

// tlvLength only enters messageLength. The caller writes the TLV itself behind octet 47 and must
// provide the room for it.
void create_Management(uint8_t* msg, uint16_t tlvLength, uint16_t sequenceId, const ptp_PortIdentity_t* target,
                       uint8_t boundaryHops, uint8_t actionField, uint8_t unicast)
{
    create_header(msg, PTP_MSG_MANAGEMENT, static_cast<uint16_t>(PTP_MANAGEMENT_LENGTH + tlvLength), sequenceId, 4,
                  static_cast<int8_t>(LOG_INTERVAL_NONE), unicast);
    ptp_conv_PortIdentity_to_array(msg + 34, target);
    // Starting hops and remaining hops are equal because the message has not passed any boundary
    // clock yet.
    msg[44] = boundaryHops;
    msg[45] = boundaryHops;
    msg[46] = actionField & 0x0F;
    msg[47] = 0;
}

bool refuse(const char* reason)
{
    PTP_DEBUG("ptp_message_check_and_get_header() false: %s\n", reason);
    return false;
}

bool check_header(const uint8_t* msg, uint32_t length)
{
    // A bare header is refused too: at least one body octet is required.
    if (length < PTP_HEADER_LENGTH + 1 || length > PTP_MESSAGE_MAX_LENGTH)
        return refuse("length");
    // The handlers read the body up to messageLength: it must lie within
    // what was received.
    const uint32_t messageLength = static_cast<uint32_t>(ptp_conv_uint_from_array(msg + 2, 2));
    // With 60 octets received, a messageLength of 54 passes and the rest counts as padding, while
    // 64 is refused.
    if (messageLength < PTP_HEADER_LENGTH + 1 || messageLength > length)
        return refuse("messageLength");
    // Only the low four bits are compared; the high half of the octet is ignored.
    if ((msg[1] & 0x0F) != gp_portDS->versionNumber)
        return refuse("versionNumber");
    const uint8_t messageType = msg[0] & 0x0F;
    // An Announce from another domain passes, with its own domainNumber in the decoded header.
    if (messageType != PTP_MSG_ANNOUNCE && msg[4] != gp_defaultDS->domainNumber)
        return refuse("domainNumber");
    ptp_PortIdentity_t source;
    ptp_conv_PortIdentity_from_array(&source, msg + 20);
    // Drops this port's own messages, which multicast can bring back.
    if (ptp_cmp_PortIdentity(&source, &gp_portDS->portIdentity) == 0)
        return refuse("same port");
    // Only the four types a master sends are refused for this flag; a Delay_Req or Management
    // message carrying it passes.
    const bool alternateMaster = msg[6] & (PTP_FLAG_ALTERNATE_MASTER >> 8);
    if (alternateMaster && (messageType == PTP_MSG_SYNC || messageType == PTP_MSG_FOLLOW_UP ||
                            messageType == PTP_MSG_DELAY_RESP || messageType == PTP_MSG_ANNOUNCE))
        return refuse("alternate master");
    return true;
}

} // namespace

// Gives octet 7, the low half of flagField. A valid UTC offset, the PTP timescale and traceable
// time make 0x04 + 0x08 + 0x10 = 0x1C.
uint8_t ptp_message_get_time_properties_flags(void)
{
    const ptp_timePropertiesDS_t& t = *gp_timePropertiesDS;
    return static_cast<uint8_t>((t.leap61 ? 0x01 : 0) | (t.leap59 ? 0x02 : 0) | (t.currentUtcOffsetValid ? 0x04 : 0) |
                                (t.ptpTimescale ? 0x08 : 0) | (t.timeTraceable ? 0x10 : 0) |
                                (t.frequencyTraceable ? 0x20 : 0));
}

void ptp_message_create_Sync(uint8_t* msg, const ptp_Timestamp_t* originTimestamp)
{
    // Reads the counter without moving it, so that the Follow_Up can carry the same number.
    create_header(msg, PTP_MSG_SYNC, PTP_SYNC_LENGTH, s_sync_sequenceId, 0, gp_portDS->logSyncInterval, 0);
    put_timestamp(msg + 34, originTimestamp);
}

void ptp_message_create_Follow_Up(uint8_t* msg, const ptp_Timestamp_t* preciseOriginTimestamp)
{
    create_header(msg, PTP_MSG_FOLLOW_UP, PTP_FOLLOW_UP_LENGTH, s_sync_sequenceId++, 2, gp_portDS->logSyncInterval,
                  0);
    put_timestamp(msg + 34, preciseOriginTimestamp);
}

void ptp_message_create_Delay_Req(uint8_t* msg, const ptp_Timestamp_t* originTimestamp, uint8_t unicast)
{
    // The counter has moved on when this returns; the number used can be read back from msg with
    // ptp_message_get_sequenceId.
    create_header(msg, PTP_MSG_DELAY_REQ, PTP_DELAY_REQ_LENGTH, s_delay_req_sequenceId++, 1,
                  static_cast<int8_t>(LOG_INTERVAL_NONE), unicast);
    put_timestamp(msg + 34, originTimestamp);
}

void ptp_message_create_Delay_Resp(uint8_t* msg, const ptp_header_t* request, const ptp_Timestamp_t* receiveTimestamp)
{
    // The request's sequenceId and, at octet 44, its source port are echoed, which lets the
    // requester recognise its answer among those sent to others.
    create_header(msg, PTP_MSG_DELAY_RESP, PTP_DELAY_RESP_LENGTH, request->sequenceId, 3,
                  gp_portDS->logMinDelayReqInterval, (request->flagField & PTP_FLAG_UNICAST) ? 1 : 0);
    put_timestamp(msg + 34, receiveTimestamp);
    ptp_conv_PortIdentity_to_array(msg + 44, &request->sourcePortIdentity);
}

void ptp_message_create_Announce(uint8_t* msg, const ptp_Timestamp_t* originTimestamp)
{
    create_header(msg, PTP_MSG_ANNOUNCE, PTP_ANNOUNCE_LENGTH, s_announce_sequenceId++, 5,
                  gp_portDS->logAnnounceInterval, 0);
    put_timestamp(msg + 34, originTimestamp);
    const ptp_parentDS_t& parent = *gp_parentDS;
    // The cast keeps the bit pattern of a negative offset: -1 goes out as FF FF, and 37 as 00 25.
    ptp_conv_uint_to_array(msg + 44, static_cast<uint16_t>(gp_timePropertiesDS->currentUtcOffset), 2);
    msg[46] = 0;
    // The grandmaster fields come from the parent data set, not from this clock's own, so it must
    // be current before an Announce is built.
    msg[47] = parent.grandmasterPriority1;
    msg[48] = static_cast<uint8_t>(parent.grandmasterClockQuality.clockClass);
    msg[49] = parent.grandmasterClockQuality.clockAccuracy;
    ptp_conv_uint_to_array(msg + 50, parent.grandmasterClockQuality.offsetScaledLogVariance, 2);
    msg[52] = parent.grandmasterPriority2;
    ptp_conv_clockid_to_array(msg + 53, parent.grandmasterIdentity);
    ptp_conv_uint_to_array(msg + 61, gp_currentDS->stepsRemoved, 2);
    msg[63] = static_cast<uint8_t>(gp_timePropertiesDS->timeSource);
}

void ptp_message_create_Management(uint8_t* msg, uint16_t tlvLength, const ptp_PortIdentity_t* targetPortIdentity,
                                   uint8_t boundaryHops, uint8_t actionField)
{
    // A request takes a number of its own and is not marked unicast; the response below reuses the
    // request's number, targets its source port and is marked unicast.
    create_Management(msg, tlvLength, s_management_sequenceId++, targetPortIdentity, boundaryHops, actionField, 0);
}

void ptp_message_create_Management_response(uint8_t* msg, uint16_t tlvLength, const ptp_rcv_context_t* request,
                                            uint8_t boundaryHops, uint8_t actionField)
{
    create_Management(msg, tlvLength, request->header->sequenceId, &request->header->sourcePortIdentity,
                      boundaryHops, actionField, 1);
}

int ptp_message_check_and_get_header(ptp_header_t* header, const uint8_t* msg, uint32_t length)
{
    // On refusal the result is 0 and header is left untouched.
    if (!check_header(msg, length))
        return 0;
    header->transportSpecific = msg[0] >> 4;
    header->messageType = msg[0] & 0x0F;
    header->versionPTP = msg[1] & 0x0F;
    header->messageLength = static_cast<uint16_t>(ptp_conv_uint_from_array(msg + 2, 2));
    header->domainNumber = msg[4];
    header->flagField = static_cast<uint16_t>(ptp_conv_uint_from_array(msg + 6, 2));
    // Signed, in nanoseconds times 65536: a value of 65536 is one nanosecond.
    header->correctionField = static_cast<int64_t>(ptp_conv_uint_from_array(msg + 8, 8));
    ptp_conv_PortIdentity_from_array(&header->sourcePortIdentity, msg + 20);
    header->sequenceId = ptp_message_get_sequenceId(msg);
    header->controlField = msg[32];
    header->logMessageInterval = static_cast<int8_t>(msg[33]);
    return 1;
}

void ptp_message_get_body_Sync(ptp_Timestamp_t* originTimestamp, const uint8_t* body)
{
    ptp_conv_Timestamp_from_array(originTimestamp, body);
}

void ptp_message_get_body_Follow_Up(ptp_Timestamp_t* preciseOriginTimestamp, const uint8_t* body)
{
    ptp_conv_Timestamp_from_array(preciseOriginTimestamp, body);
}

void ptp_message_get_body_Delay_Resp(ptp_Delay_Resp_t* record, const uint8_t* body)
{
    ptp_conv_Timestamp_from_array(&record->receiveTimestamp, body);
    // Ten octets of timestamp come first, so the body must hold at least 20.
    ptp_conv_PortIdentity_from_array(&record->requestingPortIdentity, body + 10);
}

void ptp_message_get_body_Announce(ptp_Announce_t* record, const uint8_t* body)
{
    ptp_conv_Timestamp_from_array(&record->originTimestamp, body);
    // Going through int16_t restores the sign: FF FF becomes -1. Octet 12, reserved, is skipped
    // below.
    record->currentUtcOffset = static_cast<int16_t>(ptp_conv_uint_from_array(body + 10, 2));
    record->grandmasterPriority1 = body[13];
    record->grandmasterClockQuality.clockClass = body[14];
    record->grandmasterClockQuality.clockAccuracy = body[15];
    record->grandmasterClockQuality.offsetScaledLogVariance = static_cast<uint16_t>(ptp_conv_uint_from_array(body + 16, 2));
    record->grandmasterPriority2 = body[18];
    record->grandmasterIdentity = ptp_conv_clockid_from_array(body + 19);
    record->stepsRemoved = static_cast<uint16_t>(ptp_conv_uint_from_array(body + 27, 2));
    record->timeSource = body[29];
}

// Reads 13 octets; the TLV that may follow is not touched.
void ptp_message_get_body_Management(ptp_Management_t* record, const uint8_t* body)
{
    ptp_conv_PortIdentity_from_array(&record->targetPortIdentity, body);
    record->startingBoundaryHops = body[10];
    record->boundaryHops = body[11];
    record->actionField = body[12] & 0x0F;
}

uint16_t ptp_message_get_sequenceId(const uint8_t* msg)
{
    return static_cast<uint16_t>(ptp_conv_uint_from_array(msg + 30, 2));
}

// This and the two functions below look into a raw message without the checks of check_header;
// only the length is tested, and on an error the output is not written.
int ptp_header_get_messageType(const uint8_t* msg, uint32_t length, uint8_t* messageType)
{
    if (int ret = check_length(length, 1))
        return ret;
    *messageType = msg[0] & 0x0F;
    return PTP_RET_OK;
}

int ptp_header_get_sourcePortIdentity(const uint8_t* msg, uint32_t length, ptp_PortIdentity_t* identity)
{
    // The port identity takes octets 20 to 29, so 30 are enough.
    if (int ret = check_length(length, 30))
        return ret;
    ptp_conv_PortIdentity_from_array(identity, msg + 20);
    return PTP_RET_OK;
}

int ptp_header_get_sequenceId(const uint8_t* msg, uint32_t length, uint16_t* sequenceId)
{
    // The number ends at octet 31, hence 32.
    if (int ret = check_length(length, 32))
        return ret;
    *sequenceId = ptp_message_get_sequenceId(msg);
    return PTP_RET_OK;
}
