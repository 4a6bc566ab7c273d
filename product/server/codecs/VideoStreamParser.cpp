/*
 * Builds a defragmenter and an extractor for an announced codec, feeds them stream fragments and
 * tells subscribers what the access units and codec information reveal. Control starts in
 * ReceiveStreamCodec; ReceiveFragment pushes data in, and the extractor calls back into
 * ReceiveAccessUnit and ReceiveCodecInfo, which update the shared m_Info and the probe flags.
 * Finishing a probe only sets m_ProbeFinished and leaves the chain standing for the next fragment
 * to remove. Time limits are looked at only when an access unit arrives, as no timer runs.
 */
#include "codecs/VideoStreamParser.h"

#include "dlv/Defragmenter.h"
#include "dlv/VideoDataExtractor.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

using Lock = std::lock_guard<std::recursive_mutex>;

VideoStreamParser::VideoStreamParser() : m_Logger(log4cpp::Category::getInstance("qrl.vcustreamparser")) {}

VideoStreamParser::~VideoStreamParser()
{
    m_Extractor.reset();
    m_Defragmenter.reset();
}

void VideoStreamParser::ClearStreamInfoLocked()
{
    m_Info.codecInfo.pictureInfo.width = 0;
    m_Info.codecInfo.pictureInfo.height = 0;
    m_Info.codecInfo.pictureInfo.pixelFormat.format = Dlv::PictureInfo_t::PIXEL_FORMAT_NONE;
    m_Info.codec = HC_CODEC_NONE;
    m_Info.bFrames = false;
    m_Info.iFrameFound = false;
}

// Clears the stored result only; the chain, the start time and the probe flags stay as they are.
void VideoStreamParser::ResetStreamInfo()
{
    Lock g(m_Lock);
    ClearStreamInfoLocked();
}

void VideoStreamParser::ReceiveStreamCodec(const HcCodec_e& codec)
{
    m_Logger.debug("recieve codec %d", int(codec));
    HcCodec_e old;
    {
        Lock g(m_Lock);
        old = m_Info.codec;
    }
    // Announcing the stored codec again must not restart a probe that is still running.
    if (old == codec) {
        m_Logger.debug("codec unchanged");
        return;
    }
    m_ProbeFinished = false;
    // The running probe goes first: its teardown clears the stored codec,
    // which then belongs to the new probe.
    if (old == HC_CODEC_AVC || old == HC_CODEC_HEVC)
        TearDownCodec();
    {
        Lock g(m_Lock);
        m_Info.codec = codec;
    }
    if (codec == HC_CODEC_AVC || codec == HC_CODEC_HEVC)
        SetUpCodec(codec == HC_CODEC_AVC);
    else
        m_Logger.warn("Ignore Set Up unsupported codec %d", int(codec));
}

void VideoStreamParser::SetUpCodec(bool avc)
{
    if (m_SetUp) {
        m_Logger.debug("ignore codec setup");
        return;
    }
    if (avc) {
        m_Defragmenter = std::make_unique<Dlv::AvcDefragmenter>();
        m_Extractor = std::make_unique<Dlv::AvcDataExtractor>();
    } else {
        m_Defragmenter = std::make_unique<Dlv::HevcDefragmenter>();
        m_Extractor = std::make_unique<Dlv::HevcDataExtractor>();
    }
    // The defragmenter holds a plain pointer to the extractor, so TearDownCodec unsubscribes
    // before it deletes either object.
    m_Defragmenter->SubscribeAu(Dlv::VideoDefragmenter::AuFunctor(m_Extractor.get(), &Dlv::VideoDataExtractor::PutAu));
    m_Extractor->SubscribeAu(Dlv::VideoDataExtractor::AuFunctor(this, &VideoStreamParser::ReceiveAccessUnit));
    m_Extractor->SubscribeCodecInfo(
        Dlv::VideoDataExtractor::CodecInfoFunctor(this, &VideoStreamParser::ReceiveCodecInfo));
    // Both time limits count from this set-up, not from the first access unit.
    m_ProbeStart = ZQ::Time::GetTicks1M();
    m_ProbeFinished = false;
    m_SetUp = true;
}

void VideoStreamParser::TearDownCodec()
{
    if (!m_SetUp) {
        m_Logger.debug("ignore codec teardown");
        return;
    }
    m_Defragmenter->UnsubscribeAu(
        Dlv::VideoDefragmenter::AuFunctor(m_Extractor.get(), &Dlv::VideoDataExtractor::PutAu));
    m_Extractor->UnsubscribeAu(Dlv::VideoDataExtractor::AuFunctor(this, &VideoStreamParser::ReceiveAccessUnit));
    m_Extractor->UnsubscribeCodecInfo(
        Dlv::VideoDataExtractor::CodecInfoFunctor(this, &VideoStreamParser::ReceiveCodecInfo));
    m_Extractor.reset();
    m_Defragmenter.reset();
    Lock g(m_Lock);
    // This also sets the stored codec to HC_CODEC_NONE, so the same codec announced again counts
    // as a change and starts a new probe.
    ClearStreamInfoLocked();
    m_CodecInfoReceived = false;
    m_BFrameDecided = false;
    m_BFramePublished = false;
    m_IFrameSeen = false;
    m_SetUp = false;
}

void VideoStreamParser::ReceiveFragment(const Dlv::Fragment& fragment)
{
    // A probe finishes inside the extractor's callbacks, where deleting the chain would destroy
    // objects still in use further up the call stack. The mark defers the removal to this point;
    // the fragment that triggers it is dropped.
    if (m_ProbeFinished) {
        TearDownCodec();
        m_ProbeFinished = false;
        return;
    }
    if (m_Defragmenter)
        m_Defragmenter->PutFragment(fragment);
}

void VideoStreamParser::ReceiveEndOfStream()
{
    m_Logger.debug("recieve EOB");
    TearDownCodec();
}

void VideoStreamParser::ReceiveCodecInfo(const Dlv::VideoCodecInfo_t& info)
{
    const auto& picture = info.pictureInfo;
    // Incomplete information is dropped before it can overwrite a usable value stored earlier.
    if (!picture.width || !picture.height || picture.pixelFormat.format == Dlv::PictureInfo_t::PIXEL_FORMAT_NONE) {
        m_Logger.warn("unsupport pic info");
        return;
    }
    Lock g(m_Lock);
    if (info == m_Info.codecInfo)
        return;
    m_Logger.debug("recieve new codec info");
    m_Info.codecInfo = info;
    m_CodecInfoReceived = true;
    if (m_BFrameDecided && m_IFrameSeen && !m_ProbeFinished)
        FinishProbe();
}

void VideoStreamParser::PublishLocked()
{
    m_StreamInfo(m_Info);
    m_BFramePublished = true;
    // Only an I-frame after this publication may finish the probe. With an I-frame at 100 ms and
    // the first B-frame at 130 ms, the earlier I-frame is forgotten here and the next one
    // completes the probe.
    m_IFrameSeen = false;
}

void VideoStreamParser::ReceiveAccessUnit(const Dlv::VideoAccessUnit& au)
{
    Lock g(m_Lock);
    const bool finishedBefore = m_ProbeFinished;
    const auto type = au.GetFrameType();
    const uint64_t elapsed = ZQ::Time::GetTicks1M() - m_ProbeStart;
    if (type == Dlv::VideoAccessUnit::FRAME_TYPE_I)
        m_IFrameSeen = true;
    if (type == Dlv::VideoAccessUnit::FRAME_TYPE_B && !m_Info.bFrames) {
        m_Info.bFrames = true;
        m_BFrameDecided = true;
    }
    // One access unit cannot both make the first publication and count as the I-frame that follows
    // it: an I-frame arriving at 310 ms with no B-frame before it triggers the timeout
    // publication, and the probe waits for another.
    if (!m_BFramePublished) {
        if (m_Info.bFrames) {
            m_Logger.debug("probe b frames finished");
            PublishLocked();
        } else if (elapsed > B_FRAME_PROBE_US) {
            m_Logger.debug("probe b frames timeout");
            PublishLocked();
        }
    } else if (!m_ProbeFinished && m_IFrameSeen) {
        m_Logger.debug("finish i frames probe");
        m_Info.iFrameFound = true;
        m_StreamInfo(m_Info);
        m_ProbeFinished = true;
    }
    if (!finishedBefore && elapsed > PROBE_TIMEOUT_US) {
        m_Logger.debug("probe timeout");
        m_StreamInfo(m_Info);
        m_ProbeFinished = true;
    }
}

void VideoStreamParser::FinishProbe()
{
    // ReceiveCodecInfo calls this with m_Lock already held, which works only because the mutex is
    // recursive.
    Lock g(m_Lock);
    m_StreamInfo(m_Info);
    m_ProbeFinished = true;
}
