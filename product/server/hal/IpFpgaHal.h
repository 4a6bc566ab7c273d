#pragma once
// The FPGA's IP packet engine: per-NIC transmit tables of the outgoing RTP
// streams, the per-NIC receive filter, the unit's mDNS address, the RTP
// SSRC, send pacing, and connection and continuity status of the channels.
//
// Every table write and indexed status read is one sequence under one hold
// of the register window, so callers on different threads never mix their
// entries or readings.

#include "common/MediaTypes.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class IpFpgaHal {
public:
    // Transmit table entry kinds (entry address = NIC << 5 | kind | channel & 7).
    enum TxEntryKind_e : uint32_t {
        TX_DESTINATION_IP = 0x00,
        TX_DESTINATION_PORT_MAC = 0x08,
        TX_SOURCE_IP = 0x10,
        TX_SOURCE_PORT_MAC = 0x18,
    };

    explicit IpFpgaHal(IMemAdapter& mem);

    // NIC index of a connector: eth0 0, eth1 1, eth2 2; 0 and 4 log
    // "invalid nic" and give 0, other values give 0 silently.
    unsigned GetTranslatePortValue(NetworkConnector_e nic);
    // The NIC part of a transmit entry address: 0, 32 or 64.
    unsigned GetTxPortValue(NetworkConnector_e nic);

    // Transmit table.
    bool SetTxCpuRegister(unsigned entry, unsigned word1, unsigned word2);
    bool SetTxDestinationIp(NetworkConnector_e nic, unsigned channel, const ZQ::CIpAddress& ip, unsigned vlanId);
    bool SetTxDestinationPortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
        const ZQ::CMacAddress& mac);
    bool SetTxSourceIp(NetworkConnector_e nic, unsigned channel, const ZQ::CIpAddress& ip, unsigned ipVersion,
        unsigned tos);
    bool SetTxSourcePortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
        const ZQ::CMacAddress& mac);
    bool SetTxRtpSsrc(unsigned ssrc);
    // Pacing: rates in bit/s; a register whose divisor comes out 0 is written 0.
    bool SetTxRtpMaxBitrate(unsigned firstRate, unsigned secondRate);
    // 1 connected, 2 not.
    unsigned GetTxConnectionStatus(NetworkConnector_e nic, unsigned channel);

    // Receive filter. Word 1 = enable << 31 | channel << 12 | a << 8 | b << 4 | c.
    bool SetRxCpuRegister(unsigned entry, unsigned word1, unsigned word2, unsigned word3, unsigned word4);
    bool SetRxPort(NetworkConnector_e nic);
    // Programs one filter entry of a NIC (enable only for Enable_e 1). A
    // selector above 15 or a channel above 0x7ffff would spill into the
    // neighbouring field: refused (false, error line, nothing written).
    bool SetRxDestinationIpAndPort(NetworkConnector_e nic, Enable_e enable, unsigned entry, unsigned channel,
        unsigned a, unsigned b, const ZQ::CIpAddress& ip, unsigned short port, unsigned c);
    // 1 receiving, 2 not.
    unsigned GetRxConnectionStatus(NetworkConnector_e nic, unsigned channel);
    // 2 when the channel saw continuity errors (optionally clearing them), else 1.
    unsigned GetRxContinuityStatus(bool clear, unsigned channel);

    // The unit's own address on NIC index 0 to 2 for multicast DNS.
    bool SetMdnsLocalIp(unsigned nicIndex, const ZQ::CIpAddress& ip);

private:
    IMemAdapter& m_Mem;
    log4cpp::Category& m_Logger;
};
