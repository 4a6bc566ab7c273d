#pragma once
// One direction of audio between two ALSA sound cards of the unit: one
// thread copies the source PCM's capture into the sink PCM's playback,
// another follows the gadget card's volume and switch controls (set by the
// host computer through the UAC1 function) and copies each change onto the
// imported device's card. Key "Mic": the device's card is the source and
// the gadget's card the sink; any other key ("Spk"): the reverse.

#include "zq/Thread.h"

#include <tinyalsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace log4cpp { class Category; }

class AudioTransmitter {
public:
    static constexpr unsigned PERIOD_SIZE = 1024;
    static constexpr unsigned PERIOD_COUNT = 4;
    static constexpr int PCM_WAIT_MS = 100;
    static constexpr unsigned PCM_EIO_SLEEP_MS = 10;
    static constexpr int MIXER_WAIT_MS = 1000;

    // Opens both PCMs ("hw:C,D") and both mixers and copies the gadget's
    // volume and switch once; the threads are not started.
    AudioTransmitter(const std::string& source, const std::string& sink, const std::string& key, unsigned rate,
                     unsigned channels, unsigned bits);
    ~AudioTransmitter();
    AudioTransmitter(const AudioTransmitter&) = delete;
    AudioTransmitter& operator=(const AudioTransmitter&) = delete;

    // With both PCMs open: prepares them and runs both threads.
    void Start();
    // With both PCMs open: pauses both threads (PCMs and mixers stay open).
    void Stop();
    // Ends both threads, closes both mixers and both PCMs.
    void Cleanup();

    static pcm_format ConvertBitsToFormat(unsigned bits);
    // The first control of the mixer whose name contains the text; "" none.
    std::string GetControlNameByKey(mixer* mixer, const std::string& text);

    unsigned GetFrameSize() const { return m_FrameSize; }
    unsigned GetBufferSize() const { return m_BufferSize; }
    unsigned GetBlockSize() const { return m_BlockSize; }
    const pcm_config& GetConfig() const { return m_Config; }

    bool PcmLoop();
    bool MixerLoop();

private:
    void InitPcm(const std::string& name, pcm*& handle, unsigned flags);
    int InitMixer(const std::string& source, const std::string& sink, const std::string& key);

    ZQ::CThread m_PcmThread;
    ZQ::CThread m_MixerThread;
    log4cpp::Category& m_Logger;

    pcm* m_SourcePcm = nullptr;
    pcm* m_SinkPcm = nullptr;
    mixer* m_DeviceMixer = nullptr;
    mixer* m_GadgetMixer = nullptr;
    mixer_ctl* m_DeviceVolume = nullptr;
    mixer_ctl* m_GadgetVolume = nullptr;
    int m_VolumePercent = 0;
    std::string m_GadgetVolumeName;
    mixer_ctl* m_DeviceSwitch = nullptr;
    mixer_ctl* m_GadgetSwitch = nullptr;
    int m_SwitchValue = 0;
    std::string m_GadgetSwitchName;

    unsigned m_BufferSize = 0; // frames
    unsigned m_BlockSize = 0;  // bytes
    unsigned m_FrameSize = 0;  // bytes
    std::vector<uint8_t> m_Buffer;
    pcm_config m_Config{};
};
