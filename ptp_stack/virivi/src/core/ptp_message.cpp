#include "virivi/src/core/ptp_message.h"

#include "virivi/src/core/ptp_ret.h"

namespace {

// The whole length counts: a message of 256 octets is not empty.
int check_length(uint32_t length, uint32_t needed)
{
    if (length > PTP_MESSAGE_MAX_LENGTH)
        return PTP_RET_TOO_LONG;
    if (length == 0 || length < needed)
        return PTP_RET_BAD_ARG;
    return PTP_RET_OK;
}

uint64_t get_be(const uint8_t* p, unsigned octets)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < octets; ++i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

int ptp_header_get_messageType(const uint8_t* msg, uint32_t length, uint8_t* messageType)
{
    if (int ret = check_length(length, 1))
        return ret;
    *messageType = msg[0] & 0x0F;
    return PTP_RET_OK;
}

int ptp_header_get_sourcePortIdentity(const uint8_t* msg, uint32_t length, ptp_PortIdentity_t* identity)
{
    if (int ret = check_length(length, 30))
        return ret;
    identity->clockIdentity = get_be(msg + 20, 8);
    identity->portNumber = static_cast<uint16_t>(get_be(msg + 28, 2));
    return PTP_RET_OK;
}

int ptp_header_get_sequenceId(const uint8_t* msg, uint32_t length, uint16_t* sequenceId)
{
    if (int ret = check_length(length, 32))
        return ret;
    *sequenceId = static_cast<uint16_t>(get_be(msg + 30, 2));
    return PTP_RET_OK;
}
