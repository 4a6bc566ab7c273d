#pragma once
// Management (IEEE 1588-2008 clause 15): answers GET, SET and COMMAND
// requests addressed to this clock, replying to the requester on the
// interface the request came in on. Commands are acknowledged and passed
// to the application as notifications; the module performs none of them.
// Extension tables let another module take further managementIds and TLV
// types.

#include "virivi/src/core/ptp_message.h"

#include <cstdint>

enum {
    PTP_MNG_GET = 0,
    PTP_MNG_SET = 1,
    PTP_MNG_RESPONSE = 2,
    PTP_MNG_COMMAND = 3,
    PTP_MNG_ACKNOWLEDGE = 4,
};

enum {
    PTP_TLV_MANAGEMENT = 0x0001,
    PTP_TLV_MANAGEMENT_ERROR_STATUS = 0x0002,
    PTP_TLV_ORGANIZATION_EXTENSION = 0x0003,
};

// managementErrorId values.
enum {
    PTP_MNG_ERR_WRONG_LENGTH = 3,
    PTP_MNG_ERR_WRONG_VALUE = 4,
    PTP_MNG_ERR_NOT_SUPPORTED = 6,
};

#define PTP_MNG_PRODUCT_DESCRIPTION_MAX 64u
#define PTP_MNG_REVISION_DATA_MAX 32u
#define PTP_MNG_USER_DESCRIPTION_MAX 128u

// A request in progress.
struct ptp_mng_request_t {
    const ptp_rcv_context_t* context;   // header, sender and interface
    ptp_Management_t body;
    uint16_t tlvType;
    uint16_t lengthField;
    uint16_t managementId;
    const uint8_t* data;                // lengthField - 2 octets
};

typedef void (*ptp_mng_fnc_t)(const ptp_mng_request_t* request);
// length: octets from the TLV to the end of the message.
typedef void (*ptp_mng_tlv_fnc_t)(uint8_t actionField, const uint8_t* tlv, uint32_t length);

struct ptp_mng_row_t {
    uint16_t managementId;
    ptp_mng_fnc_t handler;
};

struct ptp_mng_tlv_row_t {
    uint16_t tlvType;
    ptp_mng_tlv_fnc_t handler;
};

// Whether each command is supported, in this order.
struct ptp_mng_cmd_support_t {
    uint8_t save_in_non_volatile_storage;
    uint8_t reset_non_volatile_storage;
    uint8_t initialize;
    uint8_t enable_port;
    uint8_t disable_port;
};

// The management state of the module block.
struct ptp_mng_context_t {
    uint8_t enable;
    ptp_mng_cmd_support_t cmd_support;
    uint8_t productDescription_length;
    char productDescription[PTP_MNG_PRODUCT_DESCRIPTION_MAX];
    uint8_t revisionData_length;
    char revisionData[PTP_MNG_REVISION_DATA_MAX];
    uint8_t userDescription_length;
    char userDescription[PTP_MNG_USER_DESCRIPTION_MAX];
    uint32_t manufacturerIdentity;   // 24 bits
    const ptp_mng_row_t* get_rows;
    uint32_t get_count;
    const ptp_mng_row_t* set_rows;
    uint32_t set_count;
    const ptp_mng_row_t* command_rows;
    uint32_t command_count;
    const ptp_mng_tlv_row_t* tlv_rows;
    uint32_t tlv_count;
};

// Keeps the context, clears it, turns management on and takes the
// manufacturerIdentity from interface 0's MAC address. 0.
int ptp_mng_open(ptp_mng_context_t* context);
void ptp_mng_close(void);
// The Management handler of the receive dispatch. 0.
int ptp_mng_rcv_Management(const ptp_rcv_context_t* context);

void ptp_mng_enable(uint8_t flag);
void ptp_mng_set_cmd_support_table(const ptp_mng_cmd_support_t* support);
void ptp_mng_set_manufacturerIdentity(uint32_t id);
uint32_t ptp_mng_get_manufacturerIdentity(void);
// 0, or -5 when the text is too long (64 and 32 characters).
int ptp_set_productDescription(const char* text, uint8_t length);
int ptp_set_revisionData(const char* text, uint8_t length);
void ptp_mng_set_handler_extension_table(const ptp_mng_row_t* get_rows, uint32_t get_count,
                                         const ptp_mng_row_t* set_rows, uint32_t set_count,
                                         const ptp_mng_row_t* command_rows, uint32_t command_count,
                                         const ptp_mng_tlv_row_t* tlv_rows, uint32_t tlv_count);
