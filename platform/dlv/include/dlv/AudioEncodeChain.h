#pragma once
// The framework's audio encode chain: blocks of planar float PCM in, encoded
// access units out (library qrl_dlv_ffmpeg). The AAC codes (1 to 4) encode
// with libavcodec's native "aac" encoder; every other code encodes nothing.
//
// Configure opens the encoder for the record; PutSound takes one block of
// float samples per channel with its time stamp (microseconds) and hands
// every access unit the encoder gives back to the subscribers on the calling
// thread, with {codec code, sample rate}. A block at the encoder's rate is
// one frame, FRAME_SAMPLES per channel; blocks at another rate (a capture at
// 96 kHz for an encoder at 48 kHz), of any length, are resampled to the
// encoder's rate (libswresample) and encoded frame by frame as they fill.
// At most once a second (the process's tick clock) the mean output bit rate
// since the previous report goes to the bit-rate subscribers, on the same
// thread. Drain hands
// out what the encoder still holds; the chain then takes no sound until the
// next Configure.
//
// Configure, Drain and the subscriptions come from the owner's thread,
// PutSound from the capture thread; the encoder is used under one lock.

#include "dlv/AccessUnit.h"
#include "dlv/AudioCodecInfo.h"
#include "dlv/BitrateCalculator.h"
#include "dlv/Sound.h"
#include "zq/Delegate.h"
#include "zq/Functor.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace Dlv {

class AudioEncodeChain {
public:
    static constexpr size_t FRAME_SAMPLES = 1024;
    static constexpr uint64_t BITRATE_REPORT_US = 1000000;
    // FFmpeg's AAC profile numbers that the encoder takes.
    static constexpr uint32_t PROFILE_AAC_MAIN = 0;
    static constexpr uint32_t PROFILE_AAC_LC = 1;

    // In record order. The members after the bit rate describe an AC-3
    // family stream; the AAC encoder does not use them.
    struct Config_t {
        AudioCodecInfo_t::Codec_e codec = AudioCodecInfo_t::CODEC_NONE;
        // FFmpeg's AAC profile number; others than Main and LC encode LC.
        uint32_t profile = PROFILE_AAC_LC;
        uint64_t channelLayout = AudioCodecInfo_t::CHANNEL_LAYOUT_STEREO;
        uint32_t sampleRate = 48000;
        uint64_t bitrate = 448000;
        uint32_t dialogNormalization = 31;
        uint32_t bitstreamMode = 0;
        uint32_t mixingLevel = 105;
        uint32_t roomType = 2;
        uint8_t dcFilter = 1;
        uint8_t lowpassFilter = 1;
        uint32_t surroundMode = 0;
    };

    using UnitFunctor = ZQ::CFunctor<void(const AudioAccessUnit&)>;
    using BitrateFunctor = ZQ::CFunctor<void(unsigned long)>;

    AudioEncodeChain();
    ~AudioEncodeChain();
    AudioEncodeChain(const AudioEncodeChain&) = delete;
    AudioEncodeChain& operator=(const AudioEncodeChain&) = delete;

    // Opens the encoder for the record (an open one is closed first); false
    // with an error line when the codec is not encoded or the encoder does
    // not open.
    bool Configure(const Config_t& config);
    // One block: float samples of the configured channel count, at the
    // encoder's rate FRAME_SAMPLES per channel, at another rate any number.
    // Anything else is dropped (a warning per configuration).
    void PutSound(const Sound& sound);
    // Flushes the resampler and the encoder: the units they still hold go
    // to the subscribers.
    void Drain();

    void Subscribe(const UnitFunctor& f) { m_Units.Subscribe(f); }
    void Unsubscribe(const UnitFunctor& f) { m_Units.Unsubscribe(f); }
    void SubscribeBitrate(const BitrateFunctor& f) { m_Bitrate.Subscribe(f); }
    void UnsubscribeBitrate(const BitrateFunctor& f) { m_Bitrate.Unsubscribe(f); }

private:
    void CloseLocked();
    // Warns of a dropped block, once per configuration.
    void DropLocked(const Sound& sound);
    // Resamples a block at another rate into the FIFO (a flush without a
    // sound) and encodes the whole frames it then holds; false when the
    // resampler cannot be set up.
    bool ResampleLocked(const Sound* sound, std::vector<AudioAccessUnit>& units);
    // Encodes the frame buffer as filled, with its time stamp in the
    // encoder's time base.
    void SendFrameLocked(int64_t pts, std::vector<AudioAccessUnit>& units);
    // Takes the packets the encoder has ready into units.
    void ReceiveLocked(std::vector<AudioAccessUnit>& units);
    void Deliver(const std::vector<AudioAccessUnit>& units, uint64_t report, bool hasReport);

    std::mutex m_Lock;
    Config_t m_Config;
    AVCodecContext* m_Context = nullptr;
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    // Blocks at another rate: the resampler from that rate, and the FIFO of
    // resampled samples with the time stamp of its first one.
    SwrContext* m_Resampler = nullptr;
    uint32_t m_ResamplerRate = 0;
    AVAudioFifo* m_Fifo = nullptr;
    int64_t m_FifoPts = 0;
    bool m_FifoStamped = false;
    std::vector<float> m_Resampled;
    bool m_WarnedInput = false;
    BitrateCalculator m_Calculator;
    uint64_t m_LastReport = 0;
    ZQ::CDelegate<void(const AudioAccessUnit&)> m_Units;
    ZQ::CDelegate<void(unsigned long)> m_Bitrate;
};

} // namespace Dlv
