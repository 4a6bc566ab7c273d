/*
 * Carries sound from a source PCM to a sink PCM on one thread and, on a second one, copies volume
 * and switch changes from the gadget card's mixer to the device card's. The constructor opens the
 * PCMs and mixers and sizes the buffer; Start and Stop then run and pause both threads. PcmLoop
 * and MixerLoop each handle one round per call. With either PCM missing, Start does nothing,
 * whereas a mixer that cannot be opened does not keep the audio from running. Cleanup ends the
 * threads before it closes the handles they use.
 */
#include "usb/AudioTransmitter.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* LOGGER = "qrl.AudioTransmitter";

// Card and device of an ALSA name "hw:C,D".
bool ParseHwName(const std::string& name, unsigned& card, unsigned& device)
{
    // Both numbers must be read: "hw:1,0" gives card 1 and device 0, while "hw:1" sets the card
    // but returns false.
    return std::sscanf(name.c_str(), "hw:%u,%u", &card, &device) == 2;
}

} // namespace

AudioTransmitter::AudioTransmitter(const std::string& source, const std::string& sink, const std::string& key,
                                   unsigned rate, unsigned channels, unsigned bits)
    : m_PcmThread(key + "PcmLoop", ZQ::CThread::Body(this, &AudioTransmitter::PcmLoop), ZQ::CThread::GetPriority(),
                  ZQ::CThread::GetPolicy()),
      m_MixerThread(key + "MixerLoop", ZQ::CThread::Body(this, &AudioTransmitter::MixerLoop),
                    ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy()),
      m_Logger(log4cpp::Category::getInstance(LOGGER))
{
    // Both PCMs are opened with this one configuration, so PcmLoop can pass frames on without
    // converting them.
    m_Config.channels = channels;
    m_Config.rate = rate;
    m_Config.period_size = PERIOD_SIZE;
    m_Config.period_count = PERIOD_COUNT;
    m_Config.format = ConvertBitsToFormat(bits);
    m_Config.start_threshold = 1024;
    m_Config.stop_threshold = 4096;
    m_Config.silence_threshold = 4096;
    m_Config.silence_size = 0;
    m_Config.avail_min = 0;

    InitPcm(source, m_SourcePcm, PCM_IN | PCM_MMAP | PCM_NONBLOCK);
    InitPcm(sink, m_SinkPcm, PCM_OUT | PCM_MMAP | PCM_NONBLOCK);
    InitMixer(source, sink, key);
    if (m_SourcePcm && m_SinkPcm) {
        // The buffer size counts frames, the block size bytes: with two 16-bit channels a frame is
        // 4 bytes, so 1024 frames need a block of 4096.
        m_FrameSize = pcm_frames_to_bytes(m_SourcePcm, 1);
        m_BufferSize = pcm_get_buffer_size(m_SourcePcm);
        m_BlockSize = pcm_frames_to_bytes(m_SourcePcm, m_BufferSize);
    }
    m_Buffer.resize(m_BlockSize);
    m_Logger.debug("AudioTransmitter m_FrameSize:[%u],m_BufferSize:[%u] m_BlockSize:[%u] period_size:[%d]",
                   m_FrameSize, m_BufferSize, m_BlockSize, static_cast<int>(m_Config.period_size));
}

AudioTransmitter::~AudioTransmitter()
{
    if (m_SourcePcm && m_SinkPcm) {
        m_PcmThread.Pause();
        m_MixerThread.Pause();
    }
    Cleanup();
}

void AudioTransmitter::Start()
{
    if (!m_SourcePcm || !m_SinkPcm)
        return;
    // Stop only pauses the threads and leaves the PCMs open, so either stream may have overrun or
    // run dry since; preparing makes both usable again.
    pcm_prepare(m_SourcePcm);
    pcm_prepare(m_SinkPcm);
    m_PcmThread.Run();
    m_MixerThread.Run();
}

void AudioTransmitter::Stop()
{
    if (!m_SourcePcm || !m_SinkPcm)
        return;
    m_PcmThread.Pause();
    m_MixerThread.Pause();
}

void AudioTransmitter::Cleanup()
{
    m_PcmThread.Cancel();
    m_MixerThread.Cancel();
    for (mixer** m : {&m_DeviceMixer, &m_GadgetMixer}) {
        if (*m)
            mixer_close(*m);
        *m = nullptr;
    }
    // The controls belong to the mixers closed above, so they are only forgotten, not freed.
    m_DeviceVolume = m_GadgetVolume = m_DeviceSwitch = m_GadgetSwitch = nullptr;
    for (pcm** p : {&m_SourcePcm, &m_SinkPcm}) {
        if (*p)
            pcm_close(*p);
        *p = nullptr;
    }
}

pcm_format AudioTransmitter::ConvertBitsToFormat(unsigned bits)
{
    switch (bits) {
    case 8: return PCM_FORMAT_S8;
    // This format keeps each 24-bit sample in a 32-bit word, so a two-channel frame takes 8 bytes,
    // not 6.
    case 24: return PCM_FORMAT_S24_LE;
    case 32: return PCM_FORMAT_S32_LE;
    default: return PCM_FORMAT_S16_LE;
    }
}

void AudioTransmitter::InitPcm(const std::string& name, pcm*& handle, unsigned flags)
{
    unsigned card = 0, device = 0;
    handle = nullptr;
    pcm* p = ParseHwName(name, card, device) ? pcm_open(card, device, flags, &m_Config) : nullptr;
    // pcm_open can return an object even when opening failed, hence the second test. The handle
    // stays null unless the PCM is ready, which is what the other methods check.
    if (!p || !pcm_is_ready(p)) {
        m_Logger.error("Failed to open for Pcm %u,%u", card, device);
        if (p)
            pcm_close(p);
        return;
    }
    handle = p;
}

int AudioTransmitter::InitMixer(const std::string& source, const std::string& sink, const std::string& key)
{
    unsigned sourceCard = 0, sinkCard = 0, device = 0;
    ParseHwName(source, sourceCard, device);
    ParseHwName(sink, sinkCard, device);
    const bool mic = key == "Mic";
    // The imported device's card is the source's for the microphone, the sink's otherwise.
    const std::string& deviceName = mic ? source : sink;
    const std::string& gadgetName = mic ? sink : source;
    // With key "Mic", source "hw:1,0" and sink "hw:2,0", the device mixer is card 1 and the gadget
    // mixer card 2.
    m_DeviceMixer = mixer_open(mic ? sourceCard : sinkCard);
    if (!m_DeviceMixer) {
        m_Logger.error("Failed to open %s mixer", deviceName.c_str());
        return -1;
    }
    m_GadgetMixer = mixer_open(mic ? sinkCard : sourceCard);
    if (!m_GadgetMixer) {
        m_Logger.error("Failed to open %s mixer", gadgetName.c_str());
        return -1;
    }

    // The two sides face opposite ways: what the microphone captures is played into the gadget,
    // and in the other direction what the gadget captures is played on the device.
    const char* deviceVolume = mic ? "Capture Volume" : "Playback Volume";
    const char* gadgetVolume = mic ? "Playback Volume" : "Capture Volume";
    const char* deviceSwitch = mic ? "Capture Switch" : "Playback Switch";
    const char* gadgetSwitch = mic ? "Playback Switch" : "Capture Switch";
    m_DeviceVolume = mixer_get_ctl_by_name(m_DeviceMixer, GetControlNameByKey(m_DeviceMixer, deviceVolume).c_str());
    if (!m_DeviceVolume) {
        m_Logger.error("Failed to get capture volume control");
        return -1;
    }
    const std::string gadgetVolumeName = GetControlNameByKey(m_GadgetMixer, gadgetVolume);
    m_GadgetVolume = mixer_get_ctl_by_name(m_GadgetMixer, gadgetVolumeName.c_str());
    if (!m_GadgetVolume) {
        m_Logger.error("Failed to get playback volume control");
        return -1;
    }
    // Switches are optional: without them only the volume is copied.
    m_DeviceSwitch = mixer_get_ctl_by_name(m_DeviceMixer, GetControlNameByKey(m_DeviceMixer, deviceSwitch).c_str());
    const std::string gadgetSwitchName = GetControlNameByKey(m_GadgetMixer, gadgetSwitch);
    m_GadgetSwitch = mixer_get_ctl_by_name(m_GadgetMixer, gadgetSwitchName.c_str());

    // Set only once both volume controls are found. MixerLoop ignores volume events while this
    // name is empty, so it never uses a missing control.
    m_GadgetVolumeName = gadgetVolumeName;
    // Events report later changes only, so the present volume is copied once here. Percent bridges
    // different ranges: 20 of 0 to 40 is 50 percent, which sets 100 on a control of 0 to 200.
    m_VolumePercent = mixer_ctl_get_percent(m_GadgetVolume, 0);
    mixer_ctl_set_percent(m_DeviceVolume, 0, m_VolumePercent);

    if (m_GadgetSwitch) {
        m_GadgetSwitchName = gadgetSwitchName;
        m_SwitchValue = mixer_ctl_get_value(m_GadgetSwitch, 0);
        if (m_DeviceSwitch)
            mixer_ctl_set_value(m_DeviceSwitch, 0, m_SwitchValue);
    }
    mixer_subscribe_events(m_GadgetMixer, 1);
    return 0;
}

// Returns the full name of the first control containing the text, so "Capture Volume" also finds
// "Mic Capture Volume". The exact name is needed for the lookup and to match events.
std::string AudioTransmitter::GetControlNameByKey(mixer* mixer, const std::string& text)
{
    const unsigned count = mixer_get_num_ctls(mixer);
    for (unsigned id = 0; id < count; ++id) {
        const char* name = mixer_ctl_get_name(mixer_get_ctl(mixer, id));
        if (!name)
            continue;
        m_Logger.debug("id:[%d] control name:[%s]", static_cast<int>(id), name);
        if (std::string(name).find(text) != std::string::npos)
            return name;
    }
    return std::string();
}

bool AudioTransmitter::PcmLoop()
{
    if (!m_SourcePcm || !m_SinkPcm)
        return false;
    // The PCMs are non-blocking, so this wait paces the loop. After a timeout or an error other
    // than -EIO the read is still tried.
    const int ready = pcm_wait(m_SourcePcm, PCM_WAIT_MS);
    if (ready == -EIO) {
        m_PcmThread.SleepWhileActive(PCM_EIO_SLEEP_MS);
        return true;
    }
    const int frames = pcm_readi(m_SourcePcm, m_Buffer.data(), m_BufferSize);
    if (frames > 0)
        pcm_writei(m_SinkPcm, m_Buffer.data(), static_cast<unsigned>(frames));
    else if (ready < 0)
        // The wait failed at once and nothing came (a card that went away):
        // pause as for an I/O error instead of spinning.
        m_PcmThread.SleepWhileActive(PCM_EIO_SLEEP_MS);
    return true;
}

bool AudioTransmitter::MixerLoop()
{
    if (!m_DeviceMixer || !m_GadgetMixer)
        return false;
    const int ready = mixer_wait_event(m_GadgetMixer, MIXER_WAIT_MS);
    if (ready < 0) {
        // A failed wait returns at once (a card that went away): no spinning.
        m_MixerThread.SleepWhileActive(PCM_EIO_SLEEP_MS);
        return true;
    }
    snd_ctl_event event{};
    if (ready == 0 || mixer_read_event(m_GadgetMixer, &event) != 0)
        return true;
    // The name is a fixed-size array that need not end in a zero byte, so its length is bounded.
    const std::string name(reinterpret_cast<const char*>(event.data.elem.id.name),
                           strnlen(reinterpret_cast<const char*>(event.data.elem.id.name),
                                   sizeof event.data.elem.id.name));
    m_Logger.debug("control name:[%s]", name.c_str());
    if (!m_GadgetVolumeName.empty() && name == m_GadgetVolumeName) {
        // The event only says that the control changed; the value is read afresh, so after several
        // quick changes the latest one is copied.
        m_VolumePercent = mixer_ctl_get_percent(m_GadgetVolume, 0);
        mixer_ctl_set_percent(m_DeviceVolume, 0, m_VolumePercent);
        m_Logger.debug("event type:[%d] name:[%s] volume percent :[%d]", static_cast<int>(event.type), name.c_str(),
                       m_VolumePercent);
    } else if (!m_GadgetSwitchName.empty() && name == m_GadgetSwitchName) {
        m_SwitchValue = mixer_ctl_get_value(m_GadgetSwitch, 0);
        if (m_DeviceSwitch)
            mixer_ctl_set_value(m_DeviceSwitch, 0, m_SwitchValue);
        m_Logger.debug("event type:[%d] name:[%s] switch:[%d]", static_cast<int>(event.type), name.c_str(),
                       m_SwitchValue);
    }
    return true;
}
