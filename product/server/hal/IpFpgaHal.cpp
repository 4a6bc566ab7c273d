/*
 * Programs the FPGA's network send and receive tables and reads back connection and continuity
 * status. Table entries go through indirect registers: an entry number and its data words are
 * written first, then a strobe is pulsed 1, 0. The transmit setters pack their arguments and share
 * SetTxCpuRegister, and the receive side ends in SetRxCpuRegister. Because the index, select and
 * data registers are shared by all channels and NICs, such sequences run under one hold of the
 * memory window. Holds nest here, so the window's lock must be recursive.
 */
#include "hal/IpFpgaHal.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

namespace {

constexpr unsigned REG_TX_NIC_SELECT = 0x90210;
constexpr unsigned REG_TX_STROBE = 0x90220;
constexpr unsigned REG_TX_ENTRY = 0x90224;
constexpr unsigned REG_TX_WORD1 = 0x90228;
constexpr unsigned REG_TX_WORD2 = 0x9022c;
constexpr unsigned REG_TX_STATUS_CHANNEL = 0x90274;
constexpr unsigned REG_TX_STATUS = 0x90278;
// Shared by the receive table, the receive status and the mDNS address, so its value can be relied
// on just within the hold that wrote it.
constexpr unsigned REG_RX_NIC_SELECT = 0x90310;
constexpr unsigned REG_MDNS_STROBE = 0x90330;
constexpr unsigned REG_MDNS_IP = 0x90334;
constexpr unsigned REG_RX_STROBE = 0x90340;
constexpr unsigned REG_RX_ENTRY = 0x90344;
constexpr unsigned REG_RX_WORD1 = 0x90348;
constexpr unsigned REG_RX_WORD2 = 0x9034c;
constexpr unsigned REG_RX_WORD3 = 0x90350;
constexpr unsigned REG_RX_WORD4 = 0x90354;
constexpr unsigned REG_RX_STATUS_CHANNEL = 0x90374;
constexpr unsigned REG_RX_STATUS = 0x90378;
constexpr unsigned REG_RTP_SSRC = 0x91214;
constexpr unsigned REG_PACING_FIRST = 0x91250;
constexpr unsigned REG_PACKET_WORDS = 0x91254;
constexpr unsigned REG_PACING_SECOND = 0x91628;
constexpr unsigned REG_RX_CHANNEL_INDEX = 0x92090;
constexpr unsigned REG_CONTINUITY_CLEAR = 0x920a4;
constexpr unsigned REG_CONTINUITY_STATUS = 0x920a8;

constexpr unsigned CONNECTED_BIT = 1u << 31;
constexpr unsigned RX_ENABLE_BIT = 1u << 31;
constexpr unsigned VLAN_TAG = 0x81000000; // 802.1Q TPID, priority 0
constexpr unsigned PACKET_WORDS = 172;
constexpr unsigned PACING_CLOCK_HZ = 200000000;
constexpr unsigned FIRST_PACKET_BITS = 11008; // 172 words of 64 bits
constexpr unsigned SECOND_WORD_BITS = 64;
// A status word with this value is counted as no errors.
constexpr unsigned NO_CONTINUITY_DATA = 0xdeadbeef;
constexpr unsigned MAX_SELECTOR = 0xf;
constexpr unsigned MAX_RX_CHANNEL = 0x7ffff; // bits 30-12

// Result code of both connection getters: 1 for connected, 2 for not connected, never 0.
unsigned Status(bool on)
{
    return on ? 1 : 2;
}

// MAC bytes 0-3, big-endian.
unsigned MacHigh(const ZQ::CMacAddress& mac)
{
    // 00:11:22:33:44:55 gives 0x00112233. The bytes are widened to unsigned before the shift,
    // since a byte of 0x80 or more shifted by 24 does not fit a signed int.
    return unsigned{mac[0]} << 24 | unsigned{mac[1]} << 16 | unsigned{mac[2]} << 8 | mac[3];
}

// MAC bytes 4 and 5 above the port.
unsigned MacLowAndPort(const ZQ::CMacAddress& mac, unsigned short port)
{
    // The same address with port 5004 (0x138C) gives 0x4455138C.
    return unsigned{mac[4]} << 24 | unsigned{mac[5]} << 16 | port;
}

} // namespace

IpFpgaHal::IpFpgaHal(IMemAdapter& mem) : m_Mem(mem), m_Logger(log4cpp::Category::getInstance("quorlin.ipfpgahal")) {}

unsigned IpFpgaHal::GetTranslatePortValue(NetworkConnector_e nic)
{
    // The cast lets the switch name the value 4. NONE and 4 are logged, other unknown values pass
    // silently; all of them give 0, so the result does not tell an invalid connector from ETH0.
    switch (static_cast<uint32_t>(nic)) {
    case NETWORK_CONNECTOR_ETH0:
        return 0;
    case NETWORK_CONNECTOR_ETH1:
        return 1;
    case NETWORK_CONNECTOR_ETH2:
        return 2;
    case NETWORK_CONNECTOR_NONE:
    case 4:
        m_Logger.error("invalid nic");
        return 0;
    default:
        return 0;
    }
}

unsigned IpFpgaHal::GetTxPortValue(NetworkConnector_e nic)
{
    // ETH1 gives 0x20 and ETH2 gives 0x40, clear of the channel number in bits 0 to 2.
    return GetTranslatePortValue(nic) << 5;
}

bool IpFpgaHal::SetTxCpuRegister(unsigned entry, unsigned word1, unsigned word2)
{
    // Without the hold, two threads setting different entries could mix their entry number and
    // words before the strobe.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_TX_ENTRY, entry);
    m_Mem.Write(REG_TX_WORD1, word1);
    m_Mem.Write(REG_TX_WORD2, word2);
    // The strobe comes last, when the entry number and both words are in place.
    m_Mem.Write(REG_TX_STROBE, 1);
    m_Mem.Write(REG_TX_STROBE, 0);
    return true;
}

bool IpFpgaHal::SetTxDestinationIp(NetworkConnector_e nic, unsigned channel, const ZQ::CIpAddress& ip,
    unsigned vlanId)
{
    m_Logger.debug("%s() nic %d, channel %u, dst ip %s vlanId %u", __func__, nic, channel, ip.GetIp().c_str(),
        vlanId);
    // VLAN 100 gives 0x81000064. An id of 0 means untagged and leaves the word 0; an id above 4095
    // is cut to its low 12 bits.
    const unsigned word1 = vlanId != 0 ? (VLAN_TAG | (vlanId & 0xfff)) : 0;
    // The channel is masked to three bits, so channel 9 addresses the same entry as channel 1; the
    // other transmit table setters do likewise.
    return SetTxCpuRegister(GetTxPortValue(nic) | TX_DESTINATION_IP | (channel & 7), word1, ip.GetValue());
}

bool IpFpgaHal::SetTxDestinationPortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
    const ZQ::CMacAddress& mac)
{
    m_Logger.debug("%s() nic %d, channel %u, dst port %u dst mac %s", __func__, nic, channel, port,
        mac.ToString().c_str());
    return SetTxCpuRegister(GetTxPortValue(nic) | TX_DESTINATION_PORT_MAC | (channel & 7), MacHigh(mac),
        MacLowAndPort(mac, port));
}

bool IpFpgaHal::SetTxSourceIp(NetworkConnector_e nic, unsigned channel, const ZQ::CIpAddress& ip,
    unsigned ipVersion, unsigned tos)
{
    m_Logger.debug("%s() nic %d, channel %u, src ip %s", __func__, nic, channel, ip.GetIp().c_str());
    // Version 4 with a TOS of 0xB8 gives 0x400000B8.
    return SetTxCpuRegister(GetTxPortValue(nic) | TX_SOURCE_IP | (channel & 7), ipVersion << 28 | (tos & 0xff),
        ip.GetValue());
}

bool IpFpgaHal::SetTxSourcePortAndMac(NetworkConnector_e nic, unsigned channel, unsigned short port,
    const ZQ::CMacAddress& mac)
{
    m_Logger.debug("%s() nic %d, channel %u, src port %u", __func__, nic, channel, port);
    return SetTxCpuRegister(GetTxPortValue(nic) | TX_SOURCE_PORT_MAC | (channel & 7), MacHigh(mac),
        MacLowAndPort(mac, port));
}

bool IpFpgaHal::SetTxRtpSsrc(unsigned ssrc)
{
    m_Logger.debug("%s() ssrc 0x%x", __func__, ssrc);
    // A single write with no NIC or channel index, so it needs no hold.
    m_Mem.Write(REG_RTP_SSRC, ssrc);
    return true;
}

bool IpFpgaHal::SetTxRtpMaxBitrate(unsigned firstRate, unsigned secondRate)
{
    // Both divisions truncate, here and again below. A first rate of 1000000000 gives 90843
    // packets and an interval of 2201 clocks; the same second rate gives 15625000 words and 12
    // clocks.
    const unsigned firstPackets = firstRate / FIRST_PACKET_BITS;
    const unsigned secondWords = secondRate / SECOND_WORD_BITS;
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_PACKET_WORDS, PACKET_WORDS);
    // A rate below 11008 makes zero packets; the test avoids dividing by zero and writes 0
    // instead. The next line does the same for a second rate below 64.
    m_Mem.Write(REG_PACING_FIRST, firstPackets ? PACING_CLOCK_HZ / firstPackets : 0);
    m_Mem.Write(REG_PACING_SECOND, secondWords ? PACING_CLOCK_HZ / secondWords : 0);
    return true;
}

unsigned IpFpgaHal::GetTxConnectionStatus(NetworkConnector_e nic, unsigned channel)
{
    const unsigned nicIndex = GetTranslatePortValue(nic);
    // The status register shows whatever NIC and channel were selected last, so both selects and
    // the read must not be separated.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_TX_NIC_SELECT, nicIndex);
    m_Mem.Write(REG_TX_STATUS_CHANNEL, channel);
    return Status((m_Mem.Read(REG_TX_STATUS) & CONNECTED_BIT) != 0);
}

bool IpFpgaHal::SetRxCpuRegister(unsigned entry, unsigned word1, unsigned word2, unsigned word3, unsigned word4)
{
    // Often entered with the window already held by SetRxDestinationIpAndPort, whose NIC select
    // must still be in force when the strobe fires.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_RX_ENTRY, entry);
    m_Mem.Write(REG_RX_WORD1, word1);
    m_Mem.Write(REG_RX_WORD2, word2);
    m_Mem.Write(REG_RX_WORD3, word3);
    m_Mem.Write(REG_RX_WORD4, word4);
    m_Mem.Write(REG_RX_STROBE, 1);
    m_Mem.Write(REG_RX_STROBE, 0);
    return true;
}

bool IpFpgaHal::SetRxPort(NetworkConnector_e nic)
{
    // The selection persists after the call. A caller that depends on it has to hold the window
    // from here until its last access.
    m_Mem.Write(REG_RX_NIC_SELECT, GetTranslatePortValue(nic));
    return true;
}

bool IpFpgaHal::SetRxDestinationIpAndPort(NetworkConnector_e nic, Enable_e enable, unsigned entry,
    unsigned channel, unsigned a, unsigned b, const ZQ::CIpAddress& ip, unsigned short port, unsigned c)
{
    m_Logger.debug("%s() nic %d, enable %u, cpu %u, channel %u, dst ip %s, dst port %u", __func__, nic, enable,
        entry, channel, ip.GetIp().c_str(), port);
    // Checked before a register is touched, so a refused call changes nothing. An oversized value
    // would spill into the neighbouring field: a selector a of 16 shifted by 8 is 0x1000, the
    // lowest channel bit.
    if (a > MAX_SELECTOR || b > MAX_SELECTOR || c > MAX_SELECTOR || channel > MAX_RX_CHANNEL) {
        m_Logger.error("%s() refused: channel %u, selectors %u %u %u do not fit their fields", __func__, channel, a,
            b, c);
        return false;
    }
    // Enabled, channel 5 and selectors 1, 2, 3 give 0x80005123. Any enable value other than
    // ENABLE_ON leaves bit 31 clear.
    const unsigned word1 =
        (enable == ENABLE_ON ? RX_ENABLE_BIT : 0) | channel << 12 | a << 8 | b << 4 | c;
    const unsigned address = ip.GetValue();
    // The address straddles two words: value 0xC0A8010A with port 5004 gives 0x0000C0A8 here and
    // 0x010A138C in the next word.
    const unsigned word3 = address >> 16;
    const unsigned word4 = (address & 0xffff) << 16 | port;
    // Keeps the NIC select and the table write together; otherwise another thread could select a
    // different NIC in between and the entry would go to that one.
    IMemAdapter::Hold hold(m_Mem);
    SetRxPort(nic);
    m_Logger.debug("%s() addr %02x chan %02x: %08x %08x %08x %08x %s:%u", __func__, entry, channel, word1, 0u, word3,
        word4, ip.GetIp().c_str(), port);
    return SetRxCpuRegister(entry, word1, 0, word3, word4);
}

unsigned IpFpgaHal::GetRxConnectionStatus(NetworkConnector_e nic, unsigned channel)
{
    IMemAdapter::Hold hold(m_Mem);
    SetRxPort(nic);
    m_Mem.Write(REG_RX_STATUS_CHANNEL, channel);
    return Status((m_Mem.Read(REG_RX_STATUS) & CONNECTED_BIT) != 0);
}

unsigned IpFpgaHal::GetRxContinuityStatus(bool clear, unsigned channel)
{
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_RX_CHANNEL_INDEX, channel);
    // Read before the clear pulse, so the result still reflects the errors that the pulse is about
    // to clear.
    const unsigned errors = m_Mem.Read(REG_CONTINUITY_STATUS);
    if (clear) {
        m_Mem.Write(REG_CONTINUITY_CLEAR, 1);
        m_Mem.Write(REG_CONTINUITY_CLEAR, 0);
    }
    // 2 reports continuity errors; 1 covers both a zero status and the no-data pattern.
    return errors != 0 && errors != NO_CONTINUITY_DATA ? 2 : 1;
}

bool IpFpgaHal::SetMdnsLocalIp(unsigned nicIndex, const ZQ::CIpAddress& ip)
{
    m_Logger.debug("destIp %s data1 %u", ip.GetIp().c_str(), ip.GetValue());
    IMemAdapter::Hold hold(m_Mem);
    // Takes the index as it is, without GetTranslatePortValue, and changes the same select that
    // SetRxPort uses. The select and the address must both be set before the strobe.
    m_Mem.Write(REG_RX_NIC_SELECT, nicIndex);
    m_Mem.Write(REG_MDNS_IP, ip.GetValue());
    m_Mem.Write(REG_MDNS_STROBE, 1);
    m_Mem.Write(REG_MDNS_STROBE, 0);
    return true;
}
