/*
 * Connects simulated boards through files in a shared link directory. Each change of a transmit
 * entry is published as a small text file named after its NIC and channel. In the other direction,
 * Source looks for the file whose destination and port match an enabled receive entry, and the
 * RTCP file of that transmit channel then fills the mailbox's receive buffer and answers the video
 * clock registers. The hooks use the mailbox and the receiver until the destructor removes them,
 * so both must outlive this object.
 */
#include "simboard/RtpLinkModel.h"

#include "zq/Fs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace SimBoard {

namespace {

constexpr unsigned VIDEO_CHANNELS[] = {0, 3};
constexpr unsigned VIDEO_CLOCK = RtcpMailboxModel::VIDEO_CLOCK;
constexpr unsigned VIDEO_CLOCK_VALID = RtcpMailboxModel::VIDEO_CLOCK_VALID;

std::string Address(unsigned a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." + std::to_string(a >> 8 & 0xff) +
           "." + std::to_string(a & 0xff);
}

bool ParseAddress(const std::string& text, unsigned& address)
{
    unsigned b[4];
    char end;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &end) != 4)
        return false;
    // Built up from here on, so the address may hold a partial value when false is returned.
    address = 0;
    for (unsigned byte : b) {
        if (byte > 255)
            return false;
        address = address << 8 | byte;
    }
    return true;
}

// The destination of a transmit entry file: false for "off" or anything else.
bool ReadDestination(const std::filesystem::path& file, unsigned& address, unsigned& port)
{
    std::ifstream in(file);
    std::string destination;
    // Reads the first two words and leaves the source and MAC address alone. For "off" there is no
    // second word, and a missing file fails at the first.
    return in >> destination >> port && ParseAddress(destination, address);
}

} // namespace

RtpLinkModel::RtpLinkModel(FpgaWindowModel& window, RtcpMailboxModel& mailbox, RtpTxTable& transmit,
                           const RtpDepacketiserModel& receiver, std::string linkDir)
    : m_Window(window), m_Mailbox(mailbox), m_Transmit(transmit), m_Receiver(receiver), m_LinkDir(std::move(linkDir))
{
    m_Transmit.OnChange(this, [this](unsigned nic, unsigned channel, const TxEntry& e) { Publish(nic, channel, e); });
    std::lock_guard<FpgaWindowModel> g(m_Window);
    // The RTCP receive buffer selected is filled from the link before it is read.
    m_Window.OnWrite(RtcpMailboxModel::RX_BUFFER, [this](unsigned buffer) {
        const int source = Source(-1, buffer);
        m_Mailbox.SetRxBuffer(buffer, source >= 0 ? RtcpPacket(static_cast<unsigned>(source)) : std::vector<unsigned>());
    });
    m_Window.OnRead(VIDEO_CLOCK_VALID, [this](unsigned) { return VideoReceives() ? 1u : 0u; });
    m_Window.OnRead(VIDEO_CLOCK, [this](unsigned) {
        // The first of the channels with a source decides. If its RTCP packet is missing or too
        // short the clock reads 0, and the next channel is not asked.
        for (unsigned channel : VIDEO_CHANNELS) {
            const int source = Source(-1, channel);
            if (source >= 0) {
                const std::vector<unsigned> packet = RtcpPacket(static_cast<unsigned>(source));
                return packet.size() > CLOCK_WORD ? 4 * packet[CLOCK_WORD] : 0u;
            }
        }
        return 0u;
    });
}

RtpLinkModel::~RtpLinkModel()
{
    m_Transmit.OnChange(this, nullptr);
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(RtcpMailboxModel::RX_BUFFER, nullptr);
    for (unsigned reg : {VIDEO_CLOCK_VALID, VIDEO_CLOCK})
        m_Window.OnRead(reg, nullptr);
}

std::string RtpLinkModel::Describe(const TxEntry& e)
{
    if (e.destination == 0 && e.port == 0)
        return "off\n";
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e.macHigh >> 24, e.macHigh >> 16 & 0xff,
                  e.macHigh >> 8 & 0xff, e.macHigh & 0xff, e.macLow >> 24, e.macLow >> 16 & 0xff);
    return Address(e.destination) + " " + std::to_string(e.port) + " " + Address(e.source) + " " + mac + "\n";
}

void RtpLinkModel::Publish(unsigned nic, unsigned channel, const TxEntry& entry)
{
    const std::string text = Describe(entry);
    std::string& published = m_Published[{nic, channel}];
    // Describe does not return an empty text, so the first entry of a channel differs from the
    // new, empty record and is written; after that, a file is written when its text changes.
    if (m_LinkDir.empty() || text == published)
        return;
    published = text;
    ZQ::CFs::ReplaceHostFile(m_LinkDir + "/rtp-" + std::to_string(nic) + "-" + std::to_string(channel), text);
}

// Returns the transmit channel that feeds a receive channel, or -1 if there is none; a negative
// nic accepts entries of any NIC. Entries() takes the window again although callers here already
// hold it, so the window's lock has to be one that its holder can take twice.
int RtpLinkModel::Source(int nic, unsigned channel) const
{
    if (m_LinkDir.empty())
        return -1;
    for (const auto& rx : m_Receiver.Entries()) {
        const RtpDepacketiserModel::Entry& e = rx.second;
        if (!e.enabled || e.channel != channel || (nic >= 0 && rx.first.first != static_cast<unsigned>(nic)))
            continue;
        std::error_code error;
        // With the error code given, a directory that cannot be opened yields no files instead of
        // an exception.
        for (const auto& file : std::filesystem::directory_iterator(m_LinkDir, error)) {
            const std::string name = file.path().filename().string();
            unsigned txNic = 0, txChannel = 0, address = 0, port = 0;
            char end;
            // "rtp-0-3" converts two items and is accepted, while "rtp-0-3.tmp" converts three and
            // is skipped.
            if (std::sscanf(name.c_str(), "rtp-%u-%u%c", &txNic, &txChannel, &end) != 2)
                continue;
            if (ReadDestination(file.path(), address, port) && address == e.destination && port == e.port)
                return static_cast<int>(txChannel);
        }
    }
    return -1;
}

// Called with the window held.
bool RtpLinkModel::VideoReceives() const
{
    for (unsigned channel : VIDEO_CHANNELS)
        if (Source(-1, channel) >= 0)
            return true;
    return false;
}

bool RtpLinkModel::Receives(unsigned channel) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return Source(-1, channel) >= 0;
}

std::vector<unsigned> RtpLinkModel::RtcpPacket(unsigned txChannel) const
{
    std::ifstream in(m_LinkDir + "/rtcp-" + std::to_string(txChannel), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned> words;
    // Words are big-endian, and left-over bytes are ignored: a file of 10 bytes gives two words, a
    // missing one gives none. The casts keep bytes from 0x80 up from being sign-extended over the
    // rest of the word.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        words.push_back(static_cast<unsigned char>(bytes[i]) << 24 | static_cast<unsigned char>(bytes[i + 1]) << 16 |
                        static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]));
    return words;
}

} // namespace SimBoard
