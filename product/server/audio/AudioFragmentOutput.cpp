/*
 * Turns encoded audio units into packets and places them, slice by slice, in a ring that the FPGA
 * reads. ReceiveAccessUnit drives the work: ConstructAudioPacket builds the packet, WriteSlice
 * copies each slice and moves the write offset, and WriteAudioFile passes the same packet to the
 * dump. The write offset is kept only in the FPGA register, so WriteSlice reads it back each time
 * and ResetRingBuffer restarts the ring by zeroing it. Start resets under m_WriteLock, so its
 * reset cannot fall between two slices of one packet.
 */
#include "audio/AudioFragmentOutput.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <cstring>

namespace {

// The slice counter: process-wide, one more before every slice, never reset.
std::atomic<uint8_t> g_SliceCounter{0};

// ADTS sampling_frequency_index 0 to 11.
const unsigned ADTS_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
// Index 3 is the 48000 Hz entry of the table above.
constexpr unsigned ADTS_DEFAULT_RATE_INDEX = 3;
constexpr unsigned ADTS_CHANNEL_CONFIGURATION = 2;

} // namespace

AudioFragmentOutput::AudioFragmentOutput() : AudioFragmentOutput(FpgaMemAdapter::Instance()) {}

AudioFragmentOutput::AudioFragmentOutput(IMemAdapter& mem)
    : m_Mem(mem)
    , m_Dump(DUMP_SWITCH, DUMP_MAX_BYTES)
    , m_Logger(log4cpp::Category::getInstance("qrl.AudioFragmentOutput"))
{
    if (MemDevice::Open(m_MemFile))
        m_Ring = static_cast<uint8_t*>(m_Map.MapFile(m_MemFile, RBUF_DDR_SIZE, RBUF_DDR_BASE));
    // Without a mapping m_Ring stays null, and ReceiveAccessUnit then returns before any slice or
    // dump is written.
    if (!m_Ring)
        m_Logger.error("cannot map the compressed-audio ring: nothing is written");
}

AudioFragmentOutput::~AudioFragmentOutput()
{
    m_Map.Unmap();
    m_MemFile.Close();
}

bool AudioFragmentOutput::Start()
{
    m_Logger.debug("start writing");
    // A unit in progress finishes its slices before the offset goes back to 0, and m_Running is
    // set only once the ring is ready.
    std::lock_guard<std::mutex> g(m_WriteLock);
    ResetRingBuffer();
    m_Running = true;
    return true;
}

void AudioFragmentOutput::Stop()
{
    m_Logger.debug("stop writing");
    // Takes no lock: a unit already past the check in ReceiveAccessUnit is still written in full.
    m_Running = false;
}

void AudioFragmentOutput::ResetRingBuffer()
{
    m_Mem.Write(RBUF_ENABLE_REG, 0);
    // The base needs more than 32 bits, so it is split: 0x879D00000 gives 0x8 here and 0x79D00000
    // in the low register.
    m_Mem.Write(RBUF_BASE_HIGH_REG, static_cast<unsigned>(RBUF_DDR_BASE >> 32));
    m_Mem.Write(RBUF_BASE_LOW_REG, static_cast<unsigned>(RBUF_DDR_BASE));
    m_Mem.Write(RBUF_BLK_SIZE_REG, RBUF_BLK_SIZE);
    m_Mem.Write(RBUF_SIZE_REG, RBUF_DDR_SIZE);
    m_Mem.Write(RBUF_WR_POS_REG, 0);
    m_Mem.Write(RBUF_ENABLE_REG, 1);
    m_Logger.debug("reset ring buffer");
}

unsigned AudioFragmentOutput::GetTranslateAdtsAudioSampleRate(unsigned hz)
{
    for (unsigned i = 0; i < sizeof ADTS_RATES / sizeof ADTS_RATES[0]; ++i)
        if (ADTS_RATES[i] == hz)
            return i;
    return ADTS_DEFAULT_RATE_INDEX;
}

ZQ::CSlice<unsigned char> AudioFragmentOutput::ConstructAudioPacket(const Dlv::AudioAccessUnit& unit)
{
    const Dlv::AudioCodecInfo_t& info = unit.GetCodecInfo();
    if (!Dlv::AudioCodecInfo_t::IsAac(info.codec)) {
        // Codes above CODEC_NONE that are not AAC give an empty packet without a warning.
        if (info.codec <= Dlv::AudioCodecInfo_t::CODEC_NONE)
            m_Logger.warn("The codec(%u) is unsupported", unsigned(info.codec));
        return ZQ::CSlice<unsigned char>();
    }
    const ZQ::CSlice<uint8_t>& data = unit.GetData();
    const size_t length = data.Length() + ADTS_HEADER_SIZE;
    // The length field has 13 bits and counts the header too: 384 bytes of data give 391.
    const unsigned frameLength = static_cast<unsigned>(length) & 0x1FFF;
    const unsigned index = GetTranslateAdtsAudioSampleRate(info.sampleRate);
    ZQ::CSlice<unsigned char> packet(length);
    // syncword, ID 0, layer 0, protection absent; profile 0; the rate index;
    // private bit 0; channel configuration; the four one-bit fields 0; the
    // frame length; buffer fullness 0x7FF; one raw data block.
    packet[0] = 0xFF;
    packet[1] = 0xF1;
    // The rate index sits in bits 5-2: 48000 Hz, index 3, gives 0x0C.
    packet[2] = static_cast<unsigned char>(index << 2 | ADTS_CHANNEL_CONFIGURATION >> 2);
    // The frame length is spread over bytes 3 to 5 as 2, 8 and 3 bits. For 391 (0x187) they become
    // 0x80, 0x30 and 0xFF, the channel bits and the start of buffer fullness included.
    packet[3] = static_cast<unsigned char>((ADTS_CHANNEL_CONFIGURATION & 3) << 6 | frameLength >> 11);
    packet[4] = static_cast<unsigned char>(frameLength >> 3);
    packet[5] = static_cast<unsigned char>((frameLength & 7) << 5 | 0x1F);
    packet[6] = 0xFC;
    if (!data.IsEmpty())
        std::memcpy(packet.Data() + ADTS_HEADER_SIZE, data.Data(), data.Length());
    return packet;
}

void AudioFragmentOutput::WriteSlice(SlicePosition_e position, uint8_t index, const unsigned char* payload,
                                     size_t size)
{
    uint8_t head[SLICE_HEAD_SIZE] = {};
    // The four positions give 0x20, 0x60, 0xA0 and 0xE0, in the order of the enum.
    head[0] = static_cast<uint8_t>(position << 6 | 0x20);
    head[1] = index;
    head[2] = static_cast<uint8_t>(++g_SliceCounter);
    // The modulo keeps the copy inside the mapping whatever value the register returns.
    const uint32_t offset = m_Mem.Read(RBUF_WR_POS_REG) % RBUF_DDR_SIZE;
    // Slots are aligned in the ring; a copy past its end would go on at its
    // start.
    const uint8_t* parts[2] = {head, payload};
    const size_t sizes[2] = {SLICE_HEAD_SIZE, size};
    uint32_t at = offset;
    for (int p = 0; p < 2; ++p) {
        // The part that fits before the ring's end goes first, the rest to its start. A size of 0
        // copies nothing, so the payload pointer is not used then.
        const size_t first = std::min<size_t>(sizes[p], RBUF_DDR_SIZE - at);
        if (first)
            std::memcpy(m_Ring + at, parts[p], first);
        if (sizes[p] > first)
            std::memcpy(m_Ring, parts[p] + first, sizes[p] - first);
        at = static_cast<uint32_t>((at + sizes[p]) % RBUF_DDR_SIZE);
    }
    __sync_synchronize(); // the FPGA sees the slot before the new offset
    // Moves by a whole slot however short the payload was; after the last slot, 0x1FFE00, the
    // offset is 0 again.
    m_Mem.Write(RBUF_WR_POS_REG, (offset + RBUF_BLK_SIZE) % RBUF_DDR_SIZE);
}

void AudioFragmentOutput::ReceiveAccessUnit(const Dlv::AudioAccessUnit& unit)
{
    std::lock_guard<std::mutex> g(m_WriteLock);
    if (!m_Running)
        return;
    const ZQ::CSlice<unsigned char> packet = ConstructAudioPacket(unit);
    if (!m_Ring)
        return;
    const size_t length = packet.Length();
    // Up to 504 bytes fit in one slot beside the head. An empty packet also takes this way and
    // uses a slot for its head alone.
    if (length + SLICE_HEAD_SIZE <= RBUF_BLK_SIZE) {
        WriteSlice(SLICE_ONLY, 0, packet.Data(), length);
    } else {
        // The index of the last slice. 1200 bytes give 2, so slices of 504, 504 and 192 bytes;
        // 1008 bytes also give 2, and the last slice is then a head without payload.
        const size_t last = length / SLICE_PAYLOAD_SIZE;
        for (size_t i = 0; i <= last; ++i) {
            const SlicePosition_e position = i == 0 ? SLICE_FIRST : i == last ? SLICE_LAST : SLICE_MIDDLE;
            const size_t size = i == last ? length - SLICE_PAYLOAD_SIZE * last : SLICE_PAYLOAD_SIZE;
            WriteSlice(position, static_cast<uint8_t>(i), packet.Data() + i * SLICE_PAYLOAD_SIZE, size);
        }
    }
    WriteAudioFile(unit.GetCodecInfo().codec, packet);
}

void AudioFragmentOutput::WriteAudioFile(Dlv::AudioCodecInfo_t::Codec_e codec,
                                         const ZQ::CSlice<unsigned char>& packet)
{
    if (packet.IsEmpty())
        return;
    const char* extension = Dlv::AudioCodecInfo_t::IsAc3(codec)        ? ".ac3"
                            : codec == Dlv::AudioCodecInfo_t::CODEC_MP2 ? ".mp2"
                                                                        : ".aac";
    m_Dump.Write(std::string(DUMP_SWITCH) + extension, packet.Data(), packet.Length());
}
