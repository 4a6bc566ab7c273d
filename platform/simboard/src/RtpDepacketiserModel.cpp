/*
 * Receives RTP datagrams for a table of entries latched from the FPGA window's registers and
 * passes their content on. A strobe on the window stores an entry and wakes one receive thread,
 * which opens and closes sockets to match, checks each datagram in Packet, and hands finished
 * video units to the ring or the JPEG XS decoder and audio to the playback or the compressed ring.
 * Register reads are answered from the figures that thread gathers. Where both locks are held, the
 * window is taken first and m_Lock second, so code under m_Lock must not take the window.
 */
#include "simboard/RtpDepacketiserModel.h"

#include "simboard/RtpJpegXs.h"
#include "sys/LinkGate.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SimBoard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned ENABLE_BIT = 1u << 31;
constexpr unsigned CONNECTED_BIT = 1u << 31;
constexpr unsigned RATE_UNIT = 64; // bit/s of one count of the decoder's rate
constexpr auto WINDOW = std::chrono::seconds(1);
// How often the receive thread looks while blocks wait for the ring's room
// (or when it has no event to be woken by).
constexpr int LOOK_MS = 5;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv does not cut a datagram
// short.
constexpr size_t MAX_DATAGRAM = 65536;
constexpr int RECEIVE_BUFFER = 4 << 20;
constexpr unsigned PAYLOAD_TYPE_AVC = StreamRingWriterModel::PAYLOAD_TYPE_AVC;
constexpr unsigned PAYLOAD_TYPE_HEVC = StreamRingWriterModel::PAYLOAD_TYPE_HEVC;
constexpr size_t ADTS_HEADER_BYTES = 7;
constexpr size_t MAX_ADTS_FRAME = 8191; // what the ADTS frame length's 13 bits hold
constexpr uint32_t MAX_AUDIO_STEP = 65536; // time stamp ticks between two PCM packets
// Blocks of the compressed-audio ring waiting for its reader at most (it
// clears a backlog of more than 10), and the frames held back meanwhile.
constexpr unsigned AUDIO_RING_PACE = 8;
constexpr size_t AUDIO_RING_BACKLOG_FRAMES = 64;

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("qrl.simboard.rtp");
}

std::string Address(unsigned a)
{
    in_addr in{};
    in.s_addr = htonl(a);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

} // namespace

// One bound socket: what it is bound to and for which channel.
struct RtpDepacketiserModel::Socket {
    unsigned channel = 0;
    unsigned destination = 0;
    unsigned port = 0;
    // -1 marks a socket that is wanted but not open yet; Reconcile tells the two apart by it.
    int fd = -1;
};

// A channel's figures and its depacketiser state.
struct RtpDepacketiserModel::Channel {
    ChannelCounts counts;
    Clock::time_point last{};       // the last packet's arrival
    bool seen = false;              // a packet arrived (since the last gap check)
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
    uint64_t windowBytes = 0;
    uint64_t windowPackets = 0;
    uint64_t activity = 0;          // packets of the last whole second
    // Counts jumps in the sequence, not packets lost: going from 10 to 15 adds one.
    unsigned gaps = 0;              // since the last clear
    unsigned payloadType = 0;
    AnnexBAssembler assembler;
    AacHbrAssembler aac;
    RtpJpegXsAssembler jpegXs;
    uint32_t timestamp = 0;         // the last packet's
    size_t payloadSize = 0;         // the last packet's
    size_t frameBytes = 0;          // of a PCM frame, from the last step (0: not known)
};

constexpr unsigned RtpDepacketiserModel::AUDIO_CHANNELS[];

RtpDepacketiserModel::RtpDepacketiserModel(FpgaWindowModel& window, StreamRingWriterModel* videoRing,
                                           PcmPlaybackModel* playback, AudioRingWriterModel* audioRing,
                                           JpegXsDecoderModel* jpegXs)
    : m_Window(window), m_VideoRing(videoRing), m_Playback(playback), m_AudioRing(audioRing), m_JpegXs(jpegXs),
      m_Channels(MEDIA_CHANNELS), m_Wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    {
        std::lock_guard<FpgaWindowModel> g(m_Window);
        m_RxStrobe = m_Window.Peek(RX_STROBE);
        m_Window.OnWrite(RX_STROBE, [this](unsigned value) {
            // Only a change from 0 to 1 latches an entry: writing 1 twice stores it once, and the
            // strobe has to return to 0 before the next.
            const bool edge = m_RxStrobe == 0 && value == 1;
            m_RxStrobe = value;
            if (edge) {
                LatchRx();
                Wake();
            }
        });
        m_Window.OnRead(RX_STATUS, [this](unsigned stored) {
            return Connected(m_Window.Peek(RX_STATUS_CHANNEL)) ? stored | CONNECTED_BIT : stored & ~CONNECTED_BIT;
        });
        m_Window.OnRead(RX_ACTIVITY, [this](unsigned) {
            const unsigned channel = m_Window.Peek(RX_CHANNEL_INDEX);
            std::lock_guard<std::mutex> l(m_Lock);
            return channel < MEDIA_CHANNELS ? static_cast<unsigned>(m_Channels[channel].activity) : 0u;
        });
        m_Window.OnRead(RX_CONTINUITY, [this](unsigned stored) {
            const unsigned channel = m_Window.Peek(RX_CHANNEL_INDEX);
            // Connected takes m_Lock itself, and one thread must not lock a std::mutex twice, so
            // it is asked before the guard below. When it says yes, the channel is also known to
            // be in range.
            if (!Connected(channel))
                return stored;
            std::lock_guard<std::mutex> l(m_Lock);
            return m_Channels[channel].gaps;
        });
        m_Window.OnWrite(RX_CONTINUITY_CLEAR, [this](unsigned value) {
            const unsigned channel = m_Window.Peek(RX_CHANNEL_INDEX);
            std::lock_guard<std::mutex> l(m_Lock);
            if (value == 1 && channel < MEDIA_CHANNELS)
                m_Channels[channel].gaps = 0;
        });
        m_Window.OnRead(DECODER_VALID, [this](unsigned stored) { return Connected(JPEG_XS_CHANNEL) ? 1u : stored; });
        m_Window.OnRead(DECODER_INPUT_RATE, [this](unsigned) {
            std::lock_guard<std::mutex> l(m_Lock);
            // In units of 64 bit/s: 640 Mbit/s reads as 10000000.
            return static_cast<unsigned>(m_Channels[JPEG_XS_CHANNEL].counts.rate / RATE_UNIT);
        });
    }
    m_Thread = std::thread([this] { Run(); });
}

RtpDepacketiserModel::~RtpDepacketiserModel()
{
    // The thread is joined before the window is taken below, because it takes the window itself in
    // Entries() and TakeAudio(); joining with the window held could wait for ever. Wake() is
    // needed since poll may be sleeping with no time limit. The sockets are closed after the join,
    // when the thread no longer reads them.
    m_Running = false;
    Wake();
    m_Thread.join();
    for (Socket& s : m_Sockets)
        close(s.fd);
    if (m_Wake >= 0)
        close(m_Wake);
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(RX_STROBE, nullptr);
    m_Window.OnWrite(RX_CONTINUITY_CLEAR, nullptr);
    for (unsigned reg : {RX_STATUS, RX_ACTIVITY, RX_CONTINUITY, DECODER_VALID, DECODER_INPUT_RATE})
        m_Window.OnRead(reg, nullptr);
}

// Called with the window held.
void RtpDepacketiserModel::LatchRx()
{
    const unsigned word1 = m_Window.Peek(RX_WORD1);
    const unsigned word3 = m_Window.Peek(RX_WORD3);
    const unsigned word4 = m_Window.Peek(RX_WORD4);
    const unsigned nic = m_Window.Peek(RX_NIC);
    Entry& e = m_Entries[{nic, m_Window.Peek(RX_ENTRY)}];
    e.nic = nic;
    e.enabled = (word1 & ENABLE_BIT) != 0;
    // Nineteen bits, so the value can lie beyond MEDIA_CHANNELS; Reconcile leaves such entries
    // out.
    e.channel = word1 >> 12 & 0x7ffff;
    e.destination = (word3 & 0xffff) << 16 | word4 >> 16;
    e.port = word4 & 0xffff;
    // Set before the strobe's hook calls Wake(): the other way round, the thread could use up the
    // wake, see no change and go back to sleep.
    m_EntriesChanged = true;
}

std::map<std::pair<unsigned, unsigned>, RtpDepacketiserModel::Entry> RtpDepacketiserModel::Entries() const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return m_Entries;
}

RtpDepacketiserModel::ChannelCounts RtpDepacketiserModel::Counts(unsigned channel) const
{
    std::lock_guard<std::mutex> l(m_Lock);
    return channel < MEDIA_CHANNELS ? m_Channels[channel].counts : ChannelCounts{};
}

// Called with the window held.
bool RtpDepacketiserModel::Connected(unsigned channel) const
{
    std::lock_guard<std::mutex> l(m_Lock);
    // The age is worked out at the time of asking, so a channel stops being connected one second
    // after its last packet even while the receive thread sleeps.
    return channel < MEDIA_CHANNELS && m_Channels[channel].counts.packets > 0 &&
           Clock::now() - m_Channels[channel].last < WINDOW;
}

// Compares the table with the open sockets and changes just the difference, so a stream whose
// entry is untouched keeps its socket and the datagrams queued in it. With the link gate closed
// nothing is wanted and all sockets are closed. It runs on the receive thread, which alone uses
// m_Sockets until the destructor has joined it.
void RtpDepacketiserModel::Reconcile()
{
    std::vector<Socket> wanted;
    if (Sys::LinkGate::IsOpen()) {
        for (const auto& entry : Entries()) {
            const Entry& e = entry.second;
            if (e.enabled && e.channel < MEDIA_CHANNELS && e.destination != 0 && e.port != 0)
                wanted.push_back(Socket{e.channel, e.destination, e.port, -1});
        }
    }
    // Keep what is still wanted; close the rest.
    std::vector<Socket> kept;
    for (Socket& s : m_Sockets) {
        bool keep = false;
        // The test for w.fd < 0 gives an open socket to one wanted entry at most. Two equal
        // entries would otherwise share a descriptor, and it would later be closed twice.
        for (Socket& w : wanted)
            if (w.fd < 0 && w.channel == s.channel && w.destination == s.destination && w.port == s.port) {
                w.fd = s.fd;
                keep = true;
                break;
            }
        if (!keep)
            close(s.fd);
    }
    for (Socket& w : wanted) {
        if (w.fd >= 0) {
            kept.push_back(w);
            continue;
        }
        // An entry whose socket cannot be made or bound is left out while the others go on; it is
        // tried again when Reconcile next runs.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(w.port));
        // Bound to the destination itself and not to any address, so entries with different
        // destinations can use the same port without getting each other's datagrams.
        at.sin_addr.s_addr = htonl(w.destination);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            Logger().warn("channel %u: cannot receive %s:%u: %s", w.channel, Address(w.destination).c_str(), w.port,
                          strerror(errno));
            close(fd);
            continue;
        }
        Logger().debug("channel %u receives %s:%u", w.channel, Address(w.destination).c_str(), w.port);
        w.fd = fd;
        kept.push_back(w);
    }
    m_Sockets.swap(kept);
}

void RtpDepacketiserModel::Wake()
{
    // Wakes that come before the thread looks add up in the eventfd and are taken by one read. A
    // failed write is ignored: without an eventfd, Run looks every LOOK_MS instead.
    const uint64_t one = 1;
    (void)!write(m_Wake, &one, sizeof one);
}

// The receive thread sleeps until a packet comes, the table changes or the
// model ends. It looks at the clock only while a window's figures are still
// to be rolled, and at the ring only while blocks wait for its room.
void RtpDepacketiserModel::Run()
{
    std::vector<uint8_t> buffer(MAX_DATAGRAM);
    Clock::time_point windowEnd = Clock::now() + WINDOW;
    bool rolling = false; // figures a window end changes
    while (m_Running) {
        if (m_EntriesChanged.exchange(false))
            Reconcile();
        // Built in the order of m_Sockets with the wake event last, which is why fds[i] stands for
        // m_Sockets[i] further down. poll skips a negative descriptor, so a missing wake event
        // needs no case of its own.
        std::vector<pollfd> fds;
        for (const Socket& s : m_Sockets)
            fds.push_back(pollfd{s.fd, POLLIN, 0});
        fds.push_back(pollfd{m_Wake, POLLIN, 0});
        // -1 sleeps without limit. The time left to a window's end is rounded up to whole
        // milliseconds; rounded down, the thread would wake early and spin with a timeout of 0
        // until the end came.
        int timeoutMs = -1;
        if (m_Wake < 0 || (m_VideoRing && m_VideoRing->Pending()))
            timeoutMs = LOOK_MS;
        else if (rolling)
            timeoutMs = static_cast<int>(std::max<Clock::rep>(
                0, std::chrono::ceil<std::chrono::milliseconds>(windowEnd - Clock::now()).count()));
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        // Windows that passed while there was nothing to roll were empty:
        // the next one ends on the same beat as if they had been rolled.
        Clock::time_point now = Clock::now();
        // With windowEnd at 10.0 s and now at 12.3 s the division gives 2, so three windows are
        // added and the next end is 13.0 s. This comes before Receive, so that packets which have
        // just arrived are counted in a window that is still open.
        if (!rolling && now >= windowEnd)
            windowEnd += WINDOW * ((now - windowEnd) / WINDOW + 1);
        if (ready > 0) {
            // Reading sets the eventfd back to 0; left unread, it would make the following polls
            // return at once.
            if (fds.back().revents & POLLIN) {
                uint64_t count;
                (void)!read(m_Wake, &count, sizeof count);
            }
            for (size_t i = 0; i < m_Sockets.size(); ++i)
                if (fds[i].revents & POLLIN)
                    Receive(m_Sockets[i], buffer);
        }
        if (m_VideoRing && m_VideoRing->Pending())
            m_VideoRing->Step();
        now = Clock::now();
        if (now >= windowEnd) {
            Roll();
            // If the thread was held up past the following end as well, the beat starts anew: an
            // end at 10 s noticed at 11.5 s moves to 12.5 s, instead of several windows being
            // rolled in quick succession.
            windowEnd += WINDOW;
            if (windowEnd < now)
                windowEnd = now + WINDOW;
        }
        rolling = Rolling();
    }
}

// Looks at the published rate and activity as well as the running sums. After the last packet, one
// window end publishes its figures and the next sets them to 0; only then can the thread sleep
// without a time limit.
bool RtpDepacketiserModel::Rolling() const
{
    std::lock_guard<std::mutex> l(m_Lock);
    for (const Channel& c : m_Channels)
        if (c.windowBytes || c.windowPackets || c.counts.rate || c.activity)
            return true;
    return false;
}

void RtpDepacketiserModel::Receive(const Socket& socket, std::vector<uint8_t>& buffer)
{
    // A bounded batch, so that the other sockets and the ring get their turn.
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = recv(socket.fd, buffer.data(), buffer.size(), 0);
        // The socket does not block, so an empty queue ends the batch here, as do an error and an
        // empty datagram. Datagrams still queued make the next poll return at once.
        if (n <= 0)
            return;
        Packet(socket.channel, buffer.data(), static_cast<size_t>(n));
    }
}

// Checks the sequence, keeps the counts and collects the payload under m_Lock. The do block exists
// so that break releases the lock before TakeAudio takes the window and before a finished unit is
// handed on; a return inside it ends the work on this packet.
void RtpDepacketiserModel::Packet(unsigned channel, const uint8_t* data, size_t size)
{
    RtpHeader header;
    if (!ParseRtp(data, size, header))
        return;
    const uint8_t* payload = data + header.payloadOffset;
    std::vector<uint8_t> accessUnit;
    unsigned payloadType = header.payloadType;
    bool audio = false;
    size_t frameBytes = 0;
    do {
        std::lock_guard<std::mutex> l(m_Lock);
        Channel& c = m_Channels[channel];
        bool next = false; // the packet after the last one
        if (c.seen && c.ssrc == header.ssrc) {
            // Taking the difference in 16 bits survives the wrap: 65535 to 0 gives 1, 65534 to 1
            // gives 3, which is a gap, and 5 to 4 gives -1, which is dropped before it is counted.
            const int16_t step = static_cast<int16_t>(header.sequence - c.sequence);
            if (step <= 0) // a duplicate or a late packet
                return;
            next = step == 1;
            if (step > 1) {
                c.gaps += 1;
                // The video unit collected so far is taken and thrown away, and the other
                // assemblers are told of the loss, since what follows does not join on to what
                // they hold.
                c.assembler.Lost();
                c.assembler.Take();
                c.aac.Lost();
                c.jpegXs.Lost();
            }
        } else if (c.seen) { // another sender: a new stream
            c.assembler.Lost();
            c.assembler.Take();
            c.aac.Lost();
            c.jpegXs.Lost();
        }
        if (next) {
            const uint32_t ticks = header.timestamp - c.timestamp;
            // c.payloadSize still belongs to the previous packet, the one these ticks span, so
            // this has to come before it is replaced below. With 288 bytes and a step of 48 ticks
            // a PCM frame has 6 bytes. A step of 0, one of MAX_AUDIO_STEP or more, or an uneven
            // division gives 0.
            c.frameBytes = ticks && ticks < MAX_AUDIO_STEP && c.payloadSize % ticks == 0 ? c.payloadSize / ticks : 0;
        } else if (!c.seen || c.ssrc != header.ssrc) {
            // A new stream has to show its own frame size; after a gap within the same stream the
            // last known size is kept.
            c.frameBytes = 0;
        }
        frameBytes = c.frameBytes;
        c.timestamp = header.timestamp;
        c.payloadSize = header.payloadSize;
        c.seen = true;
        c.ssrc = header.ssrc;
        c.sequence = header.sequence;
        c.last = Clock::now();
        ++c.counts.packets;
        c.counts.bytes += header.payloadSize;
        c.windowBytes += header.payloadSize;
        ++c.windowPackets;
        audio = channel == AUDIO_CHANNELS[0] || channel == AUDIO_CHANNELS[1];
        if (channel == JPEG_XS_CHANNEL && m_JpegXs) {
            if (!c.jpegXs.Add(payload, header.payloadSize, header.marker, accessUnit))
                return;
            ++c.counts.accessUnits;
            break;
        }
        if (audio || channel != AVC_HEVC_CHANNEL || !m_VideoRing ||
            (payloadType != PAYLOAD_TYPE_AVC && payloadType != PAYLOAD_TYPE_HEVC))
            break;
        // AVC and HEVC split their units into packets differently, so what was begun under one
        // payload type is thrown away when the type changes.
        if (payloadType != c.payloadType) {
            c.assembler.Lost();
            c.assembler.Take();
            c.payloadType = payloadType;
        }
        c.assembler.Add(payloadType == PAYLOAD_TYPE_AVC ? AnnexBAssembler::AVC : AnnexBAssembler::HEVC, payload,
                        header.payloadSize);
        if (!header.marker)
            return;
        accessUnit = c.assembler.Take();
        if (accessUnit.empty())
            return;
        ++c.counts.accessUnits;
    } while (false);
    if (audio)
        TakeAudio(channel, header, payload, frameBytes);
    if (accessUnit.empty())
        return;
    if (channel == JPEG_XS_CHANNEL) {
        m_JpegXs->Push(std::move(accessUnit));
        return;
    }
    // When the ring's reader has fallen behind, the whole unit is dropped, not a part of it. The
    // count made above is taken back, so the unit shows as dropped and not as delivered.
    if (m_VideoRing->Pending() > RING_BACKLOG_BLOCKS) {
        std::lock_guard<std::mutex> l(m_Lock);
        ++m_Channels[channel].counts.dropped;
        --m_Channels[channel].counts.accessUnits;
        return;
    }
    accessUnit.insert(accessUnit.end(), UNIT_END_ZEROS, 0);
    m_VideoRing->QueueStream(accessUnit, payloadType);
    m_VideoRing->Step();
}

// Outside the channels' lock.
void RtpDepacketiserModel::TakeAudio(unsigned channel, const RtpHeader& header, const uint8_t* payload,
                                     size_t frameBytes)
{
    unsigned rate, pairs;
    bool muted, compressed;
    unsigned adts[6]; // ID, layer, protection absent, profile, sampling frequency index, channels
    {
        // The settings are copied in one hold of the window, so a packet is not handled with a
        // mixture of old and new values. The window is released before m_Lock is taken further
        // down.
        std::lock_guard<FpgaWindowModel> g(m_Window);
        if (channel != (m_Window.Peek(AUDIO_SELECT) == 0 ? AUDIO_CHANNELS[0] : AUDIO_CHANNELS[1]))
            return;
        rate = m_Window.Peek(AUDIO_SAMPLE_RATE);
        pairs = m_Window.Peek(AUDIO_PAIRS);
        muted = m_Window.Peek(AUDIO_MUTE) == 1;
        compressed = m_Window.Peek(AUDIO_SOURCE) == AUDIO_SOURCE_COMPRESSED;
        for (unsigned i = 0; i < 6; ++i)
            adts[i] = m_Window.Peek(ADTS_HEADER + 4 * i);
    }
    if (compressed) {
        if (!m_AudioRing || !m_AudioRing->Enabled())
            return;
        std::vector<std::vector<uint8_t>> units;
        {
            std::lock_guard<std::mutex> l(m_Lock);
            units = m_Channels[channel].aac.Add(payload, header.payloadSize, header.marker);
        }
        for (const std::vector<uint8_t>& unit : units) {
            // The length includes the header. A unit of 300 bytes gives 307, spread over three
            // header bytes: 0 in the top two bits, then 307 >> 3 = 38, then the low three bits, 3,
            // which make 0x7F together with the fullness bits.
            const size_t length = ADTS_HEADER_BYTES + unit.size();
            if (length > MAX_ADTS_FRAME)
                continue;
            // No CRC follows the header: protection_absent is always set.
            std::vector<uint8_t> frame = {
                0xFF,
                static_cast<uint8_t>(0xF0 | (adts[0] & 1) << 3 | (adts[1] & 3) << 1 | 1),
                static_cast<uint8_t>((adts[3] & 3) << 6 | (adts[4] & 0xF) << 2 | (adts[5] >> 2 & 1)),
                static_cast<uint8_t>((adts[5] & 3) << 6 | (length >> 11 & 3)),
                static_cast<uint8_t>(length >> 3),
                static_cast<uint8_t>((length & 7) << 5 | 0x1F), // buffer fullness 0x7FF: variable rate
                0xFC};
            frame.insert(frame.end(), unit.begin(), unit.end());
            // Once the limit of held-back frames is reached new ones are dropped, so the queue
            // stays bounded while the ring's reader stands still.
            if (m_AudioRing->Queued() < AUDIO_RING_BACKLOG_FRAMES)
                m_AudioRing->Queue({frame}, AUDIO_RING_PACE);
        }
        return;
    }
    if (!m_Playback)
        return;
    // A pair count of 0 or above 8 is taken as one pair. A frame of 6 bytes then gives 3 bytes a
    // sample; with two pairs, 6 does not divide by 4 and nothing is played.
    const unsigned channels = 2 * (pairs == 0 || pairs > 8 ? 1 : pairs);
    const size_t bytes = frameBytes % channels == 0 ? frameBytes / channels : 0;
    // This also stops packets whose frame size is not known yet, such as the first one of a
    // stream.
    if (bytes != 2 && bytes != 3)
        return;
    const size_t frames = header.payloadSize / (bytes * channels);
    std::vector<int32_t> samples(frames * channels);
    // Muted sound is played as zeros, not left out, so the playback goes on receiving frames.
    for (size_t i = 0; i < samples.size() && !muted; ++i) {
        const uint8_t* s = payload + i * bytes;
        // Big-endian samples are moved to the top of the 32 bits whatever their width: 0x123456
        // becomes 0x12345600 and 0x1234 becomes 0x12340000.
        samples[i] = static_cast<int32_t>(uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 |
                                          (bytes == 3 ? uint32_t(s[2]) << 8 : 0u));
    }
    m_Playback->Play(samples.data(), frames, channels, rate ? rate : 48000);
}

void RtpDepacketiserModel::Roll()
{
    std::lock_guard<std::mutex> l(m_Lock);
    for (Channel& c : m_Channels) {
        // A window lasts one second, so its bytes times 8 are the rate in bit/s.
        c.counts.rate = c.windowBytes * 8;
        c.activity = c.windowPackets;
        c.windowBytes = 0;
        c.windowPackets = 0;
    }
}

} // namespace SimBoard
