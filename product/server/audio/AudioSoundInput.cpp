/*
 * Captures PCM blocks from a memory area filled by the FPGA and delivers them to subscribers as
 * float sound. ReceiveThread does the work in one long loop per pass: it waits for an interrupt,
 * checks the fill level, copies a block with CopyBlock, separates the channels, stamps the block
 * and converts it. Configure and Start share the configuration with that thread under
 * m_ConfigLock, while m_Running tells the loop when to end. Each pass works on its own copy of the
 * configuration, offset and sample counter.
 */
#include "audio/AudioSoundInput.h"

#include "dlv/Math.h"
#include "dlv/SoundConvert.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstring>

namespace {

// A failed conversion is logged once, until a conversion succeeds again;
// shared by every capture input.
std::atomic<bool> g_ConvertFailureLogged{false};

} // namespace

AudioSoundInput::AudioSoundInput() : AudioSoundInput(FpgaMemAdapter::Instance()) {}

AudioSoundInput::AudioSoundInput(IMemAdapter& mem)
    : m_Thread("SoundReceive", ZQ::CThread::Body(this, &AudioSoundInput::ReceiveThread),
          ZQ::CThread::GetHighestPriority(), ZQ::CThread::GetPolicy())
    , m_Mem(mem)
    , m_Dump(DUMP_SWITCH, DUMP_MAX_BYTES)
    , m_Uio(UIO_DEVICE)
    , m_Logger(log4cpp::Category::getInstance("qrl.AudioSoundInput"))
{
    if (MemDevice::Open(m_MemFile))
        m_Area = static_cast<const uint8_t*>(m_Map.MapFile(m_MemFile, AUDIO_PCM_DDR_SIZE, AUDIO_PCM_DDR_BASE));
    if (!m_Area)
        m_Logger.error("cannot map the PCM area: nothing is captured");
    if (m_Uio.GetFd() < 1)
        m_Logger.error("invalid UIO device file:%s.", UIO_DEVICE);
}

AudioSoundInput::~AudioSoundInput()
{
    // The loop must end before the subscribers are cleared and the area is unmapped, since it uses
    // both.
    m_Running = false;
    m_Thread.Cancel();
    m_Sounds.Clear();
    m_Map.Unmap();
    m_MemFile.Close();
}

void AudioSoundInput::Start()
{
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        // After a refused configuration Start does nothing, and m_Running keeps its value.
        if (!m_ConfigValid)
            return;
    }
    m_Running = true;
    m_Thread.Run();
    m_Logger.debug("start receiving");
}

void AudioSoundInput::Stop()
{
    // The flag goes first: the loop inside the thread's body ends only when it sees it cleared.
    m_Running = false;
    m_Thread.Pause();
    m_Logger.debug("stop receiving");
}

bool AudioSoundInput::Configure(const Config_t& config)
{
    // The default of 1024 samples and 2 channels makes 8192 bytes, a quarter of the ring; 8192
    // samples of 2 channels make 65536 and are refused.
    const uint64_t blockBytes = uint64_t{config.samplesPerBlock} * config.channels * ONE_WORD_BYTES;
    const bool valid = config.sampleRate != 0 && blockBytes != 0 && blockBytes <= CAPTURE_RING_SIZE;
    if (!valid)
        m_Logger.error("configuration refused (%u Hz, %u channels, %u samples a block): nothing is captured",
                       config.sampleRate, config.channels, config.samplesPerBlock);
    std::lock_guard<std::mutex> g(m_ConfigLock);
    // A refused configuration is stored too, so GetConfig returns it; m_ConfigValid alone keeps it
    // from being used.
    m_Config = config;
    m_ConfigValid = valid;
    return valid;
}

AudioSoundInput::Config_t AudioSoundInput::GetConfig() const
{
    std::lock_guard<std::mutex> g(m_ConfigLock);
    return m_Config;
}

bool AudioSoundInput::CopyBlock(uint32_t offset, int32_t* words, size_t count) const
{
    if (!m_Area)
        return false;
    const size_t bytes = count * ONE_WORD_BYTES;
    // Needs an offset below the ring size, or the subtraction would wrap. With 24576-byte blocks
    // the second starts at 24576: 8192 bytes come from there and 16384 from the ring's start.
    const size_t head = std::min<size_t>(bytes, CAPTURE_RING_SIZE - offset);
    std::memcpy(words, m_Area + offset, head);
    std::memcpy(reinterpret_cast<uint8_t*>(words) + head, m_Area, bytes - head);
    return true;
}

bool AudioSoundInput::ReceiveThread()
{
    Config_t config;
    {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        // A copy for the whole pass: the buffer and the sound are sized from it, so a later
        // Configure cannot change the sizes under the loop.
        config = m_Config;
        if (!m_ConfigValid) {
            // Refused while running: the next pass has nothing to capture.
            ZQ::CThread::Sleep(INTERRUPT_WAIT_MS);
            return true;
        }
    }
    const uint32_t rate = config.sampleRate;
    const uint32_t channels = config.channels;
    const uint32_t samples = config.samplesPerBlock;
    const size_t words = size_t{samples} * channels;

    Dlv::SoundInfo_t info;
    info.layout = Dlv::SoundInfo_t::LAYOUT_PLANAR;
    info.sampleRate = rate;
    info.channelCount = channels;
    Dlv::Sound sound(samples, info, Dlv::Pcr(0));
    const Dlv::Pcr timeBase(0);
    ZQ::CSlice<int32_t> buffer(words);
    uint32_t offset = 0;
    uint64_t counter = 0;

    while (m_Running) {
        uint32_t interrupts = 0;
        const long rc = m_Uio.WaitInterrupt(INTERRUPT_WAIT_MS, interrupts);
        if (rc == 0)
            continue; // no interrupt in time: look at the running flag again
        if (rc != static_cast<long>(sizeof interrupts))
            m_Logger.warn("UIO read return value is %d", static_cast<int>(rc));
        // A default block needs a level of 1056. Below that, neither offset nor counter moves, so
        // the same block is tried again at a later interrupt.
        if ((m_Mem.Read(FILL_LEVEL_REG) >> 16) < samples + FILL_LEVEL_MARGIN)
            continue;
        // One subtraction is enough because a block is never larger than the ring: 24576 + 24576 =
        // 49152 becomes 16384.
        if (offset > CAPTURE_RING_SIZE - 1)
            offset -= CAPTURE_RING_SIZE;
        if (!CopyBlock(offset, buffer.Data(), words)) {
            if (!m_MapErrorLogged)
                m_Logger.error("the PCM area is not mapped: no block is delivered");
            m_MapErrorLogged = true;
            continue;
        }
        offset += static_cast<uint32_t>(words * ONE_WORD_BYTES);
        WritePcmFile(buffer);
        for (uint32_t c = 0; c < channels; ++c) {
            ZQ::CSlice<int32_t> channel = sound.GetChannel(c);
            // Sample i of channel c is word i × channels + c of the block, so with two channels
            // the even words go to channel 0 and the odd ones to channel 1.
            for (uint32_t i = 0; i < samples; ++i)
                channel[i] = buffer[size_t{i} * channels + c];
        }
        // Computed from the total sample count rather than by adding block durations, so rounding
        // does not build up: at 48000 Hz block 3 is stamped exactly 64000 µs.
        sound.SetPts(timeBase + Dlv::Pcr(Dlv::Math::Scale(counter, Dlv::Pcr::CLOCK_FREQUENCY, rate)));
        // Counted before the conversion, so a block that fails to convert leaves a gap and the
        // later stamps stay right.
        counter += samples;
        const Dlv::Sound converted = ConvertInt32ToFloat(sound);
        if (converted.IsValid())
            m_Sounds(converted);
    }
    return true;
}

void AudioSoundInput::WritePcmFile(const ZQ::CSlice<int32_t>& block)
{
    m_Dump.Write(DUMP_FILE, block.Data(), block.Length() * ONE_WORD_BYTES);
}

Dlv::Sound AudioSoundInput::ConvertInt32ToFloat(const Dlv::Sound& sound)
{
    Dlv::Sound out;
    if (!Dlv::ConvertSound(sound, Dlv::Sound::SAMPLE_FORMAT_FLOAT, out)) {
        // exchange returns the former value, so just one caller logs even when several inputs fail
        // at once.
        if (!g_ConvertFailureLogged.exchange(true))
            m_Logger.error("Failed to initialize swr context");
        return Dlv::Sound();
    }
    // The converter can report success without a valid sound; only a valid one lets the next
    // failure be logged again.
    if (out.IsValid())
        g_ConvertFailureLogged = false;
    return out;
}
