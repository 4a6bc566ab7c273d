/*
 * Answers PTP management requests: it unpacks the management body and TLV, looks the managementId
 * up in the built-in tables and then in the rows the application registered, and replies to the
 * sender. Its own settings live in one context that the caller provides, so ptp_mng_open has to
 * run before the setters have any effect. The values reported and changed are mostly those of the
 * stack's global datasets. A successful SET is answered through the GET table, so its reply shows
 * the value as stored.
 */
#include "virivi/src/core/ptp_mng.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/profile/ptp_st2059.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstring>

namespace {

// Null before ptp_mng_open and after ptp_mng_close. The memory stays the caller's and must remain
// valid in between. The handlers below use it unchecked, because ptp_mng_rcv_Management returns
// early when it is null.
ptp_mng_context_t* s_context;

// Header and management body (48), TLV type, lengthField, managementId.
const uint32_t REPLY_HEADER_LENGTH = PTP_MANAGEMENT_LENGTH + 6;
// PTP_MANAGEMENT_LENGTH less the 34 octets of the header, as offsets on the receive side count
// from the body.
const uint32_t MANAGEMENT_BODY_LENGTH = 14;
// The management body and the TLV up to its data.
const uint32_t TLV_DATA_OFFSET = 20;
// 48 octets of header and body, 4 of TLV type and lengthField, then 8 for the error id, the
// managementId and four zero octets.
const uint32_t ERROR_STATUS_LENGTH = 60;
const uint32_t PROFILE_IDENTIFIER_LENGTH = 6;

// Each id is served only for the actions whose table lists it. ID_CLOCK_ACCURACY, for example, has
// a GET row but no SET row, so a SET of it goes on to the extension rows.
const uint16_t ID_NULL_MANAGEMENT = 0x0000;
const uint16_t ID_CLOCK_DESCRIPTION = 0x0001;
const uint16_t ID_USER_DESCRIPTION = 0x0002;
const uint16_t ID_SAVE_IN_NON_VOLATILE_STORAGE = 0x0003;
const uint16_t ID_RESET_NON_VOLATILE_STORAGE = 0x0004;
const uint16_t ID_INITIALIZE = 0x0005;
const uint16_t ID_DEFAULT_DATA_SET = 0x2000;
const uint16_t ID_CURRENT_DATA_SET = 0x2001;
const uint16_t ID_PARENT_DATA_SET = 0x2002;
const uint16_t ID_TIME_PROPERTIES_DATA_SET = 0x2003;
const uint16_t ID_PORT_DATA_SET = 0x2004;
const uint16_t ID_PRIORITY1 = 0x2005;
const uint16_t ID_PRIORITY2 = 0x2006;
const uint16_t ID_DOMAIN = 0x2007;
const uint16_t ID_SLAVE_ONLY = 0x2008;
const uint16_t ID_LOG_ANNOUNCE_INTERVAL = 0x2009;
const uint16_t ID_ANNOUNCE_RECEIPT_TIMEOUT = 0x200A;
const uint16_t ID_LOG_SYNC_INTERVAL = 0x200B;
const uint16_t ID_VERSION_NUMBER = 0x200C;
const uint16_t ID_ENABLE_PORT = 0x200D;
const uint16_t ID_DISABLE_PORT = 0x200E;
const uint16_t ID_TIME = 0x200F;
const uint16_t ID_CLOCK_ACCURACY = 0x2010;
const uint16_t ID_UTC_PROPERTIES = 0x2011;
const uint16_t ID_TRACEABILITY_PROPERTIES = 0x2012;
const uint16_t ID_TIMESCALE_PROPERTIES = 0x2013;
const uint16_t ID_DELAY_MECHANISM = 0x6000;

// The ranges the library's own setters accept.
const int8_t LOG_ANNOUNCE_INTERVAL_MIN = -3;
const int8_t LOG_ANNOUNCE_INTERVAL_MAX = 1;
const uint8_t ANNOUNCE_RECEIPT_TIMEOUT_MIN = 2;
const uint8_t ANNOUNCE_RECEIPT_TIMEOUT_MAX = 10;

// Octets a request's TLV gives as data (lengthField less the managementId).
uint32_t data_length(const ptp_mng_request_t* request)
{
    // lengthField also counts the 2 octets of managementId, so 4 means 2 octets of data. Values 0
    // and 1 give 0 instead of wrapping round.
    return request->lengthField > 2 ? request->lengthField - 2u : 0u;
}

// Replies ---------------------------------------------------------------

void send_reply(const ptp_mng_request_t* request, uint8_t* msg, uint32_t length, uint8_t actionField,
                const char* failure)
{
    // The caller has already written the TLV from octet 48; this puts the header and body in front
    // of it. length counts from octet 0, so a 54-octet acknowledgement passes on a TLV length of
    // 6.
    const ptp_Management_t& body = request->body;
    // The reply is given as many hops as the request has used up: started with 5 and arriving with
    // 3, it goes back with 2.
    ptp_message_create_Management_response(msg, static_cast<uint16_t>(length - PTP_MANAGEMENT_LENGTH),
                                           request->context,
                                           static_cast<uint8_t>(body.startingBoundaryHops - body.boundaryHops),
                                           actionField);
    // A failed send is only logged, with failure naming the kind of reply; nothing is repeated.
    if (ptp_net_snd_general_message(msg, length, &request->context->sender, request->context->eth_num) != 0)
        PTP_DEBUG("  --> Sent Management: Can't send Management message %s: id=%#06x\n", failure,
                  request->managementId);
}

// The n data octets must already stand at msg + REPLY_HEADER_LENGTH. With n = 2 the lengthField
// becomes 4 and the message 56 octets long.
void reply_response(const ptp_mng_request_t* request, uint8_t* msg, uint32_t n)
{
    ptp_conv_uint_to_array(msg + 48, PTP_TLV_MANAGEMENT, 2);
    ptp_conv_uint_to_array(msg + 50, n + 2, 2);
    ptp_conv_uint_to_array(msg + 52, request->managementId, 2);
    send_reply(request, msg, REPLY_HEADER_LENGTH + n, PTP_MNG_RESPONSE, "RESPONSE");
}

void reply_acknowledge(const ptp_mng_request_t* request)
{
    uint8_t msg[REPLY_HEADER_LENGTH];
    ptp_conv_uint_to_array(msg + 48, PTP_TLV_MANAGEMENT, 2);
    // No data follows, so lengthField covers the managementId alone.
    ptp_conv_uint_to_array(msg + 50, 2, 2);
    ptp_conv_uint_to_array(msg + 52, request->managementId, 2);
    send_reply(request, msg, REPLY_HEADER_LENGTH, PTP_MNG_ACKNOWLEDGE, "RESPONSE errTLV");
}

// RESPONSE for GET and SET, ACKNOWLEDGE for COMMAND.
void reply_error(const ptp_mng_request_t* request, uint16_t errorId)
{
    uint8_t msg[ERROR_STATUS_LENGTH];
    // In this TLV the error id takes octet 52, where a normal reply has the managementId, and the
    // managementId moves to 54. The 8 in lengthField covers both and the four octets after them.
    ptp_conv_uint_to_array(msg + 48, PTP_TLV_MANAGEMENT_ERROR_STATUS, 2);
    ptp_conv_uint_to_array(msg + 50, 8, 2);
    ptp_conv_uint_to_array(msg + 52, errorId, 2);
    ptp_conv_uint_to_array(msg + 54, request->managementId, 2);
    // msg is not initialised, so these octets have to be cleared before they are sent.
    memset(msg + 56, 0, 4);
    const uint8_t action = request->body.actionField == PTP_MNG_COMMAND ? PTP_MNG_ACKNOWLEDGE : PTP_MNG_RESPONSE;
    send_reply(request, msg, ERROR_STATUS_LENGTH, action, "RESPONSE errTLV");
}

// GET data, written from octet 0 of data; each returns its length -------

uint32_t put_text(uint8_t* data, const char* text, uint8_t length)
{
    // One length octet and the text without a terminator; an empty text still takes one octet.
    data[0] = length;
    memcpy(data + 1, text, length);
    return 1u + length;
}

// The second octet is padding that keeps the TLV's length even.
uint32_t put_pair(uint8_t* data, uint8_t value)
{
    data[0] = value;
    data[1] = 0;
    return 2;
}

// Callers with a fixed layout ignore the returned 4 and place the next field themselves, as
// get_default_data_set does with 5 + 4 = 9.
uint32_t put_clock_quality(uint8_t* data, const ptp_ClockQuality_t& quality)
{
    data[0] = static_cast<uint8_t>(quality.clockClass);
    data[1] = quality.clockAccuracy;
    ptp_conv_uint_to_array(data + 2, quality.offsetScaledLogVariance, 2);
    return 4;
}

// An empty reply: reply_response then sends a lengthField of 2.
uint32_t get_null(uint8_t*, const ptp_mng_request_t*)
{
    return 0;
}

// Packs fields of varying length one behind the other, with n as the offset of the next. With
// empty texts the data takes 42 octets. The sum has to stay within the 458 octets that respond_get
// leaves behind the reply header (512 - 54), so check it before raising the maximum length of a
// text.
uint32_t get_clock_description(uint8_t* data, const ptp_mng_request_t* request)
{
    static const char PHYSICAL_LAYER[] = "IEEE 802.3";
    const ptp_mng_context_t& c = *s_context;
    const uint32_t eth_num = request->context->eth_num;
    uint32_t n = 0;
    ptp_conv_uint_to_array(data, 0x8000, 2); // ordinary clock
    n += 2;
    // The size less 1 leaves out the terminating zero.
    n += put_text(data + n, PHYSICAL_LAYER, sizeof PHYSICAL_LAYER - 1);
    // A 2-octet address length comes before the address itself, hence 8 octets in all for the 6 of
    // the MAC address.
    ptp_conv_uint_to_array(data + n, 6, 2);
    ptp_net_get_mac_addr(data + n + 2, eth_num);
    n += 8;
    ptp_conv_uint_to_array(data + n, 1, 2); // UDP/IPv4
    ptp_conv_uint_to_array(data + n + 2, 4, 2);
    ptp_conv_uint_to_array(data + n + 4, ptp_net_get_ip_addr(eth_num), 4);
    n += 8;
    // The identity is three octets wide; a zero octet fills up the fourth.
    ptp_conv_uint_to_array(data + n, c.manufacturerIdentity, 3);
    data[n + 3] = 0;
    n += 4;
    n += put_text(data + n, c.productDescription, c.productDescription_length);
    n += put_text(data + n, c.revisionData, c.revisionData_length);
    n += put_text(data + n, c.userDescription, c.userDescription_length);
    ptp_profile_get_profile_identifier(data + n);
    n += PROFILE_IDENTIFIER_LENGTH;
    // The texts may leave n odd. Texts with 5 characters in total give 42 + 5 = 47, padded to 48.
    if (n % 2)
        data[n++] = 0;
    return n;
}

uint32_t get_user_description(uint8_t* data, const ptp_mng_request_t*)
{
    uint32_t n = put_text(data, s_context->userDescription, s_context->userDescription_length);
    // A text of 4 characters takes 5 octets with its length and is padded to 6.
    if (n % 2)
        data[n++] = 0;
    return n;
}

// Fixed layout in which all 20 octets are written, the zeros at 1 and 19 included, because
// respond_get hands over an uninitialised buffer. A new getter must likewise leave no gap in the
// length it returns.
uint32_t get_default_data_set(uint8_t* data, const ptp_mng_request_t*)
{
    const ptp_defaultDS_t& d = *gp_defaultDS;
    // Both flags set give 0x03.
    data[0] = static_cast<uint8_t>((d.twoStepFlag ? 0x01 : 0) | (d.slaveOnly ? 0x02 : 0));
    data[1] = 0;
    ptp_conv_uint_to_array(data + 2, d.numberPorts, 2);
    data[4] = d.priority1;
    put_clock_quality(data + 5, d.clockQuality);
    data[9] = d.priority2;
    ptp_conv_clockid_to_array(data + 10, d.clockIdentity);
    data[18] = d.domainNumber;
    data[19] = 0;
    return 20;
}

uint32_t get_current_data_set(uint8_t* data, const ptp_mng_request_t*)
{
    const ptp_currentDS_t& c = *gp_currentDS;
    ptp_conv_uint_to_array(data, c.stepsRemoved, 2);
    // The cast keeps the two's complement form, so -1 goes out as eight octets of 0xFF.
    ptp_conv_uint_to_array(data + 2, static_cast<uint64_t>(c.offsetFromMaster), 8);
    ptp_conv_uint_to_array(data + 10, static_cast<uint64_t>(c.meanPathDelay), 8);
    return 18;
}

uint32_t get_parent_data_set(uint8_t* data, const ptp_mng_request_t*)
{
    const ptp_parentDS_t& p = *gp_parentDS;
    ptp_conv_PortIdentity_to_array(data, &p.parentPortIdentity);
    data[10] = p.parentStats;
    data[11] = 0;
    ptp_conv_uint_to_array(data + 12, p.observedParentOffsetScaledLogVariance, 2);
    ptp_conv_uint_to_array(data + 14, static_cast<uint32_t>(p.observedParentClockPhaseChangeRate), 4);
    data[18] = p.grandmasterPriority1;
    // Fills octets 19 to 22, right up to grandmasterPriority2.
    put_clock_quality(data + 19, p.grandmasterClockQuality);
    data[23] = p.grandmasterPriority2;
    ptp_conv_clockid_to_array(data + 24, p.grandmasterIdentity);
    return 32;
}

uint32_t get_time_properties_data_set(uint8_t* data, const ptp_mng_request_t*)
{
    ptp_conv_uint_to_array(data, static_cast<uint16_t>(gp_timePropertiesDS->currentUtcOffset), 2);
    // Sends the whole flag octet. The UTC, traceability and timescale getters below each mask
    // their own share out of the same octet, with 0x07, 0x30 and 0x08.
    data[2] = ptp_message_get_time_properties_flags();
    data[3] = static_cast<uint8_t>(gp_timePropertiesDS->timeSource);
    return 4;
}

uint32_t get_port_data_set(uint8_t* data, const ptp_mng_request_t*)
{
    const ptp_portDS_t& p = *gp_portDS;
    ptp_conv_PortIdentity_to_array(data, &p.portIdentity);
    // The IEEE 1588-2008 value; INITIALIZING stays 0.
    data[10] = p.portState == PTP_PORT_STATE_INITIALIZING ? 0 : static_cast<uint8_t>(p.portState + 1);
    // Log intervals are signed and travel as two's complement: -3 is sent as 0xFD.
    data[11] = static_cast<uint8_t>(p.logMinDelayReqInterval);
    ptp_conv_uint_to_array(data + 12, static_cast<uint64_t>(p.peerMeanPathDelay), 8);
    data[20] = static_cast<uint8_t>(p.logAnnounceInterval);
    data[21] = p.announceReceiptTimeout;
    data[22] = static_cast<uint8_t>(p.logSyncInterval);
    data[23] = p.delayMechanism;
    data[24] = static_cast<uint8_t>(p.logMinPdelayReqInterval);
    data[25] = p.versionNumber;
    return 26;
}

uint32_t get_priority1(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_defaultDS->priority1);
}

uint32_t get_priority2(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_defaultDS->priority2);
}

uint32_t get_domain(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_defaultDS->domainNumber);
}

uint32_t get_slave_only(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_defaultDS->slaveOnly);
}

uint32_t get_log_announce_interval(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, static_cast<uint8_t>(gp_portDS->logAnnounceInterval));
}

uint32_t get_announce_receipt_timeout(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_portDS->announceReceiptTimeout);
}

uint32_t get_log_sync_interval(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, static_cast<uint8_t>(gp_portDS->logSyncInterval));
}

uint32_t get_version_number(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_portDS->versionNumber);
}

uint32_t get_time(uint8_t* data, const ptp_mng_request_t*)
{
    // When the clock cannot be read the timestamp stays zero, and the reply goes out with ten zero
    // octets instead of an error.
    ptp_int128_t now = {0, 0};
    ptp_Timestamp_t timestamp = {0, 0};
    if (ptp_dev_get_epoch(&now) == 0)
        ptp_calc_conv_to_Timestamp(&timestamp, &now);
    return ptp_conv_Timestamp_to_array(data, &timestamp);
}

uint32_t get_clock_accuracy(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_defaultDS->clockQuality.clockAccuracy);
}

uint32_t get_utc_properties(uint8_t* data, const ptp_mng_request_t*)
{
    ptp_conv_uint_to_array(data, static_cast<uint16_t>(gp_timePropertiesDS->currentUtcOffset), 2);
    // Keeps leap61, leap59 and currentUtcOffsetValid at their places in the flag octet.
    data[2] = ptp_message_get_time_properties_flags() & 0x07;
    data[3] = 0;
    return 4;
}

uint32_t get_traceability_properties(uint8_t* data, const ptp_mng_request_t*)
{
    // Keeps timeTraceable and frequencyTraceable, unshifted.
    return put_pair(data, ptp_message_get_time_properties_flags() & 0x30);
}

uint32_t get_timescale_properties(uint8_t* data, const ptp_mng_request_t*)
{
    // The ptpTimescale flag stays at 0x08. timeSource takes the second octet, so no padding is
    // needed here.
    data[0] = ptp_message_get_time_properties_flags() & 0x08;
    data[1] = static_cast<uint8_t>(gp_timePropertiesDS->timeSource);
    return 2;
}

uint32_t get_delay_mechanism(uint8_t* data, const ptp_mng_request_t*)
{
    return put_pair(data, gp_portDS->delayMechanism);
}

// Writes the reply's data and returns its length. There is no way to report a failure, so a getter
// must always produce some data, as get_time does.
typedef uint32_t (*get_fnc_t)(uint8_t* data, const ptp_mng_request_t* request);

struct get_row_t {
    uint16_t managementId;
    get_fnc_t get;
};

// Every id in s_set_table needs a row here too, because a successful SET is answered by
// respond_get, which uses the row it finds without a null check.
const get_row_t s_get_table[] = {
    {ID_NULL_MANAGEMENT, get_null},
    {ID_CLOCK_DESCRIPTION, get_clock_description},
    {ID_USER_DESCRIPTION, get_user_description},
    {ID_DEFAULT_DATA_SET, get_default_data_set},
    {ID_CURRENT_DATA_SET, get_current_data_set},
    {ID_PARENT_DATA_SET, get_parent_data_set},
    {ID_TIME_PROPERTIES_DATA_SET, get_time_properties_data_set},
    {ID_PORT_DATA_SET, get_port_data_set},
    {ID_PRIORITY1, get_priority1},
    {ID_PRIORITY2, get_priority2},
    {ID_DOMAIN, get_domain},
    {ID_SLAVE_ONLY, get_slave_only},
    {ID_LOG_ANNOUNCE_INTERVAL, get_log_announce_interval},
    {ID_ANNOUNCE_RECEIPT_TIMEOUT, get_announce_receipt_timeout},
    {ID_LOG_SYNC_INTERVAL, get_log_sync_interval},
    {ID_VERSION_NUMBER, get_version_number},
    {ID_TIME, get_time},
    {ID_CLOCK_ACCURACY, get_clock_accuracy},
    {ID_UTC_PROPERTIES, get_utc_properties},
    {ID_TRACEABILITY_PROPERTIES, get_traceability_properties},
    {ID_TIMESCALE_PROPERTIES, get_timescale_properties},
    {ID_DELAY_MECHANISM, get_delay_mechanism},
};

const get_row_t* find_get(uint16_t managementId)
{
    for (const get_row_t& row : s_get_table)
        if (row.managementId == managementId)
            return &row;
    return nullptr;
}

// Answers with what the GET of the request's managementId gives.
void respond_get(const ptp_mng_request_t* request)
{
    uint8_t msg[PTP_MESSAGE_MAX_LENGTH];
    const get_row_t* row = find_get(request->managementId);
    // The data is written first, at octet 54, because reply_response needs its length for the
    // lengthField in front of it.
    reply_response(request, msg, row->get(msg + REPLY_HEADER_LENGTH, request));
}

// SET: 0 when stored, else the managementErrorId ------------------------

uint16_t set_null(const ptp_mng_request_t*)
{
    // Nothing is stored; the request is then answered with the empty data of get_null.
    return 0;
}

uint16_t set_user_description(const ptp_mng_request_t* request)
{
    const uint32_t available = data_length(request);
    if (available == 0)
        return PTP_MNG_ERR_WRONG_LENGTH;
    // The first data octet is the text's length, and that octet counts towards available as well.
    // With 6 octets available a text of 5 is accepted and one of 6 refused; a padding octet behind
    // the text is ignored.
    const uint8_t length = request->data[0];
    if (length > PTP_MNG_USER_DESCRIPTION_MAX || length >= available)
        return PTP_MNG_ERR_WRONG_LENGTH;
    s_context->userDescription_length = length;
    memcpy(s_context->userDescription, request->data + 1, length);
    return 0;
}

uint16_t set_domain(const ptp_mng_request_t* request)
{
    if (data_length(request) == 0)
        return PTP_MNG_ERR_WRONG_LENGTH;
    // Any octet value is taken and holds at once. The header check refuses requests of another
    // domain, so the next request has to come with the new number.
    gp_defaultDS->domainNumber = request->data[0];
    return 0;
}

// Stored without reprogramming the timers: they take it at their next
// reprogramming, so a value out of range would make them fire on every
// tick.
uint16_t set_log_announce_interval(const ptp_mng_request_t* request)
{
    if (data_length(request) == 0)
        return PTP_MNG_ERR_WRONG_LENGTH;
    // The octet is read as signed before the range test: 0xFD is -3 and accepted, 0xFC is -4 and
    // refused.
    const int8_t value = static_cast<int8_t>(request->data[0]);
    if (value < LOG_ANNOUNCE_INTERVAL_MIN || value > LOG_ANNOUNCE_INTERVAL_MAX)
        return PTP_MNG_ERR_WRONG_VALUE;
    gp_portDS->logAnnounceInterval = value;
    return 0;
}

uint16_t set_announce_receipt_timeout(const ptp_mng_request_t* request)
{
    if (data_length(request) == 0)
        return PTP_MNG_ERR_WRONG_LENGTH;
    const uint8_t value = request->data[0];
    // Both limits are included, so 2 and 10 are stored while 1 and 11 are refused.
    if (value < ANNOUNCE_RECEIPT_TIMEOUT_MIN || value > ANNOUNCE_RECEIPT_TIMEOUT_MAX)
        return PTP_MNG_ERR_WRONG_VALUE;
    gp_portDS->announceReceiptTimeout = value;
    return 0;
}

// Called only after short_data has passed, so data_length octets can be read from data. Each
// setter must still test that this is enough for what it reads, and must store nothing when it
// returns an error.
typedef uint16_t (*set_fnc_t)(const ptp_mng_request_t* request);

struct set_row_t {
    uint16_t managementId;
    set_fnc_t set;
};

const set_row_t s_set_table[] = {
    {ID_NULL_MANAGEMENT, set_null},
    {ID_USER_DESCRIPTION, set_user_description},
    {ID_DOMAIN, set_domain},
    {ID_LOG_ANNOUNCE_INTERVAL, set_log_announce_interval},
    {ID_ANNOUNCE_RECEIPT_TIMEOUT, set_announce_receipt_timeout},
};

// COMMAND ----------------------------------------------------------------

struct command_row_t {
    uint16_t managementId;
    // The support flag (an offset into ptp_mng_cmd_support_t), or -1: always.
    int support;
    // Passed to ptp_callback_execute when the command is accepted; unused in a row whose support
    // is -1.
    int32_t notification;
};

// The second column counts octets from save_in_non_volatile_storage, so these numbers and the
// order of the flags in ptp_mng_cmd_support_t have to change together.
const command_row_t s_command_table[] = {
    {ID_NULL_MANAGEMENT, -1, 0},
    {ID_SAVE_IN_NON_VOLATILE_STORAGE, 0, 23},
    {ID_RESET_NON_VOLATILE_STORAGE, 1, 24},
    {ID_INITIALIZE, 2, 25},
    {ID_ENABLE_PORT, 3, 26},
    {ID_DISABLE_PORT, 4, 27},
};

void run_command(const ptp_mng_request_t* request, const command_row_t& row)
{
    // Acknowledged without a callback, as there is nothing to carry out.
    if (row.support < 0) {
        reply_acknowledge(request);
        return;
    }
    // The flags are read as an array beginning at the first one. ptp_mng_open clears them, so the
    // commands that depend on one are refused until ptp_mng_set_cmd_support_table switches them
    // on.
    const uint8_t* flags = &s_context->cmd_support.save_in_non_volatile_storage;
    if (!flags[row.support]) {
        reply_error(request, PTP_MNG_ERR_NOT_SUPPORTED);
        return;
    }
    // The work is left to the receiver of the notification. The acknowledgement follows once the
    // callback has returned and does not depend on any result.
    ptp_callback_execute(row.notification, 0, 0);
    reply_acknowledge(request);
}

// Looks the request up ---------------------------------------------------

const ptp_mng_row_t* find_extension(const ptp_mng_row_t* rows, uint32_t count, uint16_t managementId)
{
    // With a count of 0, as after ptp_mng_open, rows is not touched and may be null.
    for (uint32_t i = 0; i < count; ++i)
        if (rows[i].managementId == managementId)
            return &rows[i];
    return nullptr;
}

// A request whose TLV claims more data than the message holds.
bool short_data(const ptp_mng_request_t* request)
{
    // ptp_mng_rcv_Management has made sure that body_length is at least 20, so the subtraction
    // cannot wrap. A body of 22 octets holds 2 of data: lengthField 4 passes and 5 is short. The
    // comparison is signed so that a lengthField of 0 or 1 counts as no data.
    const int32_t available = static_cast<int32_t>(request->context->body_length - TLV_DATA_OFFSET);
    return available < static_cast<int32_t>(request->lengthField) - 2;
}

// 1 when a built-in row handled the request.
bool run_builtin(const ptp_mng_request_t* request)
{
    const uint16_t id = request->managementId;
    // Returning false passes the request on to run_extension. A built-in row comes first even when
    // it answers with an error, so an extension row with the same action and id is not reached.
    switch (request->body.actionField) {
    case PTP_MNG_GET:
        if (!find_get(id))
            return false;
        if (short_data(request))
            reply_error(request, PTP_MNG_ERR_WRONG_LENGTH);
        else
            respond_get(request);
        return true;
    case PTP_MNG_SET:
        for (const set_row_t& row : s_set_table) {
            if (row.managementId != id)
                continue;
            // The length test comes before the setter, which would otherwise read past the end of
            // the message.
            const uint16_t error = short_data(request) ? uint16_t{PTP_MNG_ERR_WRONG_LENGTH} : row.set(request);
            if (error)
                reply_error(request, error);
            else
                respond_get(request);
            return true;
        }
        // An id that can only be read ends up here, and is answered with an error unless an
        // extension row takes the SET.
        return false;
    // This can only be COMMAND, since ptp_mng_rcv_Management lets no other action through.
    default:
        for (const command_row_t& row : s_command_table) {
            if (row.managementId != id)
                continue;
            if (short_data(request))
                reply_error(request, PTP_MNG_ERR_WRONG_LENGTH);
            else
                run_command(request, row);
            return true;
        }
        return false;
    }
}

void run_extension(const ptp_mng_request_t* request)
{
    const ptp_mng_context_t& c = *s_context;
    const ptp_mng_row_t* row = nullptr;
    switch (request->body.actionField) {
    case PTP_MNG_GET:
        row = find_extension(c.get_rows, c.get_count, request->managementId);
        break;
    case PTP_MNG_SET:
        row = find_extension(c.set_rows, c.set_count, request->managementId);
        break;
    default:
        row = find_extension(c.command_rows, c.command_count, request->managementId);
        break;
    }
    // A row without a handler counts as unsupported, just like a missing row.
    if (!row || !row->handler) {
        PTP_NOTICE("  --> Received Management: unsupported: action=%d id=%#06x\n", request->body.actionField,
                   request->managementId);
        reply_error(request, PTP_MNG_ERR_NOT_SUPPORTED);
        return;
    }
    // The same length test as for built-in rows, so handlers need not repeat it. Nothing is sent
    // here after a handler has run; a reply is the handler's own task.
    if (short_data(request))
        reply_error(request, PTP_MNG_ERR_WRONG_LENGTH);
    else
        row->handler(request);
}

// The clock and the port are judged separately, and all ones in either matches any. An all-ones
// clockIdentity with port 2 therefore still needs the own port to be 2. A request refused here
// gets no reply.
bool for_this_port(const ptp_PortIdentity_t& target)
{
    const ptp_PortIdentity_t& own = gp_portDS->portIdentity;
    if (target.clockIdentity != ~uint64_t{0} && target.clockIdentity != own.clockIdentity) {
        PTP_DEBUG("  --> Received Management: for another clock\n");
        return false;
    }
    if (target.portNumber != 0xFFFF && target.portNumber != own.portNumber) {
        PTP_DEBUG("  --> Received Management: for another port\n");
        return false;
    }
    return true;
}

void log_incorrect_length(void)
{
    PTP_NOTICE("  --> Received Management: Incorrect messege length\n");
}

} // namespace

int ptp_mng_open(ptp_mng_context_t* context)
{
    // Clears the texts, support flags and extension tables as well, so these have to be set after
    // opening, and set again after each further opening.
    memset(context, 0, sizeof(*context));
    context->enable = 1;
    uint8_t mac[6];
    ptp_net_get_mac_addr(mac, 0);
    // The default is the first three octets of interface 0's MAC address: 00 11 22 gives 0x001122.
    // ptp_mng_set_manufacturerIdentity can replace it later.
    context->manufacturerIdentity = static_cast<uint32_t>(ptp_conv_uint_from_array(mac, 3));
    s_context = context;
    return PTP_RET_OK;
}

// Only lets go of the context; its memory is not freed. From here on received requests are ignored
// and the setters store nothing.
void ptp_mng_close(void)
{
    s_context = nullptr;
}

int ptp_mng_rcv_Management(const ptp_rcv_context_t* context)
{
    // Each path through this function returns PTP_RET_OK, so the caller cannot tell a dropped
    // message from an answered one.
    if (!s_context || !s_context->enable)
        return PTP_RET_OK;
    PTP_DEBUG("Received message: Management\n");
    PTP_DEBUG("  --> sequenceId: %u\n", context->header->sequenceId);
    // Checked in two steps: 16 octets are enough to read the TLV type, while the 20 that include
    // lengthField and managementId are asked for only once the type is known to be a management
    // TLV.
    const uint32_t length = context->body_length;
    // The TLV's type follows the management body.
    if (length < MANAGEMENT_BODY_LENGTH + 2) {
        log_incorrect_length();
        return PTP_RET_OK;
    }
    // Lives on the stack for this one call, so a handler must not keep the pointer to it.
    ptp_mng_request_t request;
    request.context = context;
    ptp_message_get_body_Management(&request.body, context->body);
    if (!for_this_port(request.body.targetPortIdentity))
        return PTP_RET_OK;

    const uint8_t* tlv = context->body + MANAGEMENT_BODY_LENGTH;
    request.tlvType = static_cast<uint16_t>(ptp_conv_uint_from_array(tlv, 2));
    // Registered types are tried first, so a row for PTP_TLV_MANAGEMENT would replace the whole
    // handling below. A row without a handler drops its type silently. The handler gets the TLV
    // from its type octets on and the octets left in the message; neither the action nor the
    // lengthField has been checked by then.
    for (uint32_t i = 0; i < s_context->tlv_count; ++i) {
        if (s_context->tlv_rows[i].tlvType == request.tlvType) {
            if (s_context->tlv_rows[i].handler)
                s_context->tlv_rows[i].handler(request.body.actionField, tlv, length - MANAGEMENT_BODY_LENGTH);
            return PTP_RET_OK;
        }
    }
    if (request.tlvType != PTP_TLV_MANAGEMENT) {
        PTP_DEBUG("  --> Received Management: unsupported tlvType: %u\n", request.tlvType);
        return PTP_RET_OK;
    }
    if (length < TLV_DATA_OFFSET) {
        log_incorrect_length();
        return PTP_RET_OK;
    }
    request.lengthField = static_cast<uint16_t>(ptp_conv_uint_from_array(tlv + 2, 2));
    request.managementId = static_cast<uint16_t>(ptp_conv_uint_from_array(tlv + 4, 2));
    // With a body of exactly 20 octets this points just past the message, so it may be read only
    // as far as lengthField and short_data allow.
    request.data = context->body + TLV_DATA_OFFSET;

    switch (request.body.actionField) {
    case PTP_MNG_GET:
    case PTP_MNG_SET:
    case PTP_MNG_COMMAND:
        break;
    // These are themselves answers, so they are dropped without a reply.
    case PTP_MNG_RESPONSE:
    case PTP_MNG_ACKNOWLEDGE:
        return PTP_RET_OK;
    default:
        PTP_DEBUG("  --> Received Management: unrecognized actionField: %#06x\n", request.body.actionField);
        return PTP_RET_OK;
    }
    if (!run_builtin(&request))
        run_extension(&request);
    return PTP_RET_OK;
}

// With flag 0 incoming requests are ignored, but the context and its settings are kept.
void ptp_mng_enable(uint8_t flag)
{
    if (s_context)
        s_context->enable = flag;
}

void ptp_mng_set_cmd_support_table(const ptp_mng_cmd_support_t* support)
{
    // Copied, so the caller's structure is not needed afterwards.
    if (s_context)
        s_context->cmd_support = *support;
}

void ptp_mng_set_manufacturerIdentity(uint32_t id)
{
    // Only three octets are sent, so higher bits are cut off: 0x12345678 becomes 0x345678.
    if (s_context)
        s_context->manufacturerIdentity = id & 0xFFFFFF;
}

uint32_t ptp_mng_get_manufacturerIdentity(void)
{
    return s_context ? s_context->manufacturerIdentity : 0;
}

int ptp_set_productDescription(const char* text, uint8_t length)
{
    // Tested before the context, so a text that is too long is refused even when nothing is open,
    // and the stored one stays as it was. Without a context a fitting text is accepted but not
    // stored.
    if (length > PTP_MNG_PRODUCT_DESCRIPTION_MAX)
        return PTP_RET_BAD_ARG;
    if (s_context) {
        memcpy(s_context->productDescription, text, length);
        s_context->productDescription_length = length;
    }
    return PTP_RET_OK;
}

int ptp_set_revisionData(const char* text, uint8_t length)
{
    if (length > PTP_MNG_REVISION_DATA_MAX)
        return PTP_RET_BAD_ARG;
    if (s_context) {
        // Stored without a terminator; the length kept beside it marks the end.
        memcpy(s_context->revisionData, text, length);
        s_context->revisionData_length = length;
    }
    return PTP_RET_OK;
}

void ptp_mng_set_handler_extension_table(const ptp_mng_row_t* get_rows, uint32_t get_count,
                                         const ptp_mng_row_t* set_rows, uint32_t set_count,
                                         const ptp_mng_row_t* command_rows, uint32_t command_count,
                                         const ptp_mng_tlv_row_t* tlv_rows, uint32_t tlv_count)
{
    if (!s_context)
        return;
    // Only the pointers are kept, so the arrays must stay valid while the context is in use, and
    // each count must match its array. A call replaces all four tables together; a count of 0
    // leaves that table empty.
    s_context->get_rows = get_rows;
    s_context->get_count = get_count;
    s_context->set_rows = set_rows;
    s_context->set_count = set_count;
    s_context->command_rows = command_rows;
    s_context->command_count = command_count;
    s_context->tlv_rows = tlv_rows;
    s_context->tlv_count = tlv_count;
}
