#pragma once
// The framework's audio decode chain: complete compressed frames in, blocks
// of planar float PCM out (library qrl_dlv_ffmpeg). The AAC codes (1 to 4)
// decode ADTS frames with libavcodec's "aac" decoder; every other code
// decodes nothing.
//
// SetCodec opens the decoder; PutFragment takes one complete frame and
// hands every block the decoder gives back to the sound subscribers, and
// the stream's description to the info subscribers whenever it changes, on
// the calling thread. At most once a second (the process's tick clock) the
// mean input bit rate since the previous report goes to the bit-rate
// subscribers, on the same thread. Drain hands out what the decoder still
// holds; the chain then takes no frame until the next SetCodec.
//
// SetCodec, Drain and the subscriptions come from the owner's thread,
// PutFragment from the reader's thread; the decoder is used under one lock.

#include "dlv/AudioCodecInfo.h"
#include "dlv/BitrateCalculator.h"
#include "dlv/Fragment.h"
#include "dlv/Sound.h"
#include "zq/Delegate.h"
#include "zq/Functor.h"

#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Dlv {

class AudioDecodeChain {
public:
    static constexpr uint64_t BITRATE_REPORT_US = 1000000;

    using SoundFunctor = ZQ::CFunctor<void(const Sound&)>;
    using InfoFunctor = ZQ::CFunctor<void(const AudioCodecInfo_t&)>;
    using BitrateFunctor = ZQ::CFunctor<void(unsigned long)>;

    AudioDecodeChain();
    ~AudioDecodeChain();
    AudioDecodeChain(const AudioDecodeChain&) = delete;
    AudioDecodeChain& operator=(const AudioDecodeChain&) = delete;

    // Opens the decoder for the codec (an open one is closed first); false
    // with an error line when the codec is not decoded or the decoder does
    // not open.
    bool SetCodec(AudioCodecInfo_t::Codec_e codec);
    // One complete frame; a frame the decoder refuses is dropped with a
    // warning.
    void PutFragment(const Fragment& fragment);
    // Flushes the decoder: the blocks it still holds go to the subscribers.
    void Drain();

    void SubscribeSound(const SoundFunctor& f) { m_Sounds.Subscribe(f); }
    void UnsubscribeSound(const SoundFunctor& f) { m_Sounds.Unsubscribe(f); }
    void SubscribeInfo(const InfoFunctor& f) { m_Infos.Subscribe(f); }
    void UnsubscribeInfo(const InfoFunctor& f) { m_Infos.Unsubscribe(f); }
    void SubscribeAudioBitrate(const BitrateFunctor& f) { m_Bitrate.Subscribe(f); }
    void UnsubscribeAudioBitrate(const BitrateFunctor& f) { m_Bitrate.Unsubscribe(f); }

private:
    struct Output_t {
        std::vector<Sound> sounds;
        std::vector<AudioCodecInfo_t> infos;
        bool hasReport = false;
        uint64_t report = 0;
    };

    void CloseLocked();
    // Takes the frames the decoder has ready into sounds.
    void ReceiveLocked(Output_t& out);
    void Deliver(const Output_t& out);

    std::mutex m_Lock;
    AudioCodecInfo_t::Codec_e m_Codec = AudioCodecInfo_t::CODEC_NONE;
    AVCodecContext* m_Context = nullptr;
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    bool m_HasInfo = false;
    AudioCodecInfo_t m_Info;
    BitrateCalculator m_Calculator;
    uint64_t m_LastReport = 0;
    ZQ::CDelegate<void(const Sound&)> m_Sounds;
    ZQ::CDelegate<void(const AudioCodecInfo_t&)> m_Infos;
    ZQ::CDelegate<void(unsigned long)> m_Bitrate;
};

} // namespace Dlv
