// What VcuEncoder does with each stream buffer the codec unit hands back:
// sections become fragments and a copied access unit, filler sections are
// filled, the capture time becomes the PTS (the access unit's DTS is the
// decode time the codec unit gives) and the encode delay is measured.

#include "codecs/VcuEncoder.h"

#include "zq/Time.h"

#include <log4cpp/Category.hh>

namespace {

constexpr AL_ERR LAST_WARNING = 127;

// A stream buffer's bytes and sections.
struct StreamView {
    const AL_TStreamMetaData* meta = nullptr;
    uint8_t* data = nullptr;
    size_t size = 0;
    int count = 0;

    explicit StreamView(AL_TBuffer* stream)
        : meta(static_cast<const AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM))),
          data(AL_Buffer_GetData(stream)), size(AL_Buffer_GetSize(stream)), count(meta ? meta->numSections : 0)
    {
    }
};

// Sets the filler bytes of a section that starts at offset of a circular
// buffer: from the first 0xFF to the byte before the last, which must be
// 0x80. The bytes before the first 0xFF (start code, header) stay as written.
bool FillSectionFillerData(log4cpp::Category& log, uint8_t* data, size_t size, size_t offset, uint32_t length)
{
    if (length <= 4) {
        log.error("section length %u must be higher than 4", length);
        return false;
    }
    auto at = [&](size_t i) -> uint8_t& { return data[(offset + i) % size]; };
    size_t first = length - 1;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (at(i) == 0xFF) {
            first = i;
            break;
        }
    }
    for (size_t i = first; i + 1 < length; ++i)
        at(i) = 0xFF;
    if (at(length - 1) != 0x80) {
        log.error(" secotion must end with 0x80");
        return false;
    }
    return true;
}

// A section lies in the buffer when it starts inside it and is not longer.
bool SectionFits(const AL_TSection& s, size_t size)
{
    return s.offset < size && s.length <= size;
}

} // namespace

void VcuEncoder::EncodingCallback(void* userParam, AL_TBuffer* stream, const AL_TBuffer* source, int)
{
    static_cast<VcuEncoder*>(userParam)->OnEncoded(stream, source);
}

void VcuEncoder::OnEncoded(AL_TBuffer* stream, const AL_TBuffer* source)
{
    if (!stream && !source) {
        m_FlushSem.Signal();
        m_Log.debug("End of stream. Flush done");
        return;
    }
    if (!stream || !source) {
        m_Log.debug("SinkBuf released flag %d, SrcBuf released flag %d", stream ? 1 : 0, source ? 1 : 0);
        return;
    }
    const AL_ERR error = AL_Encoder_GetLastError(m_Encoder);
    if (error > LAST_WARNING) {
        m_Log.error("Encode process callback last error: %s", AL_Codec_ErrorToString(error));
    } else {
        if (error != AL_SUCCESS)
            m_Log.warn("Encode process callback last warning: %s", AL_Codec_ErrorToString(error));
        const uint64_t timeStamp = AL_Buffer_GetUserData(source);
        AL_Buffer_InvalidateMemory(stream);
        if (m_FragmentSubscribers.Count() > 0)
            PutFragment(stream, timeStamp);
        if (m_AccessUnitSubscribers.Count() > 0)
            PutAccessUnit(stream, timeStamp);
    }
    if (!AL_Encoder_PutStreamBuffer(m_Encoder, stream))
        m_Log.warn("Push stream buffer to VCU encoder failed");
}

void VcuEncoder::PutFragment(AL_TBuffer* stream, uint64_t timeStamp)
{
    const StreamView view(stream);
    const AL_TStreamMetaData* meta = view.meta;
    if (!meta)
        return;
    uint8_t* data = view.data;
    const size_t size = view.size;
    const int n = view.count;

    // The time stamp goes with the buffer's last data section.
    int last = -1;
    for (int i = 0; i < n; ++i)
        if (!(meta->sections[i].flags & AL_SECTION_END_FRAME_FLAG) && meta->sections[i].length > 0)
            last = i;

    const uint32_t logFreq = m_LogFreq;
    const int64_t target = m_DelayTarget;
    const int64_t tolerance = m_DelayTolerance;
    for (int i = 0; i < n; ++i) {
        const AL_TSection& s = meta->sections[i];
        const uint32_t counter = m_FrameCounter;
        bool delayMeasured = false;
        if (i == 0 && (s.flags & AL_SECTION_CONFIG_FLAG)) {
            const unsigned long delay = static_cast<unsigned long>(ZQ::Time::GetTicks1M() - timeStamp);
            m_DelaySubscribers(delay);
            delayMeasured = true;
            const int64_t signedDelay = static_cast<int64_t>(delay);
            if (target != 0 && (signedDelay > target + tolerance || signedDelay < target - tolerance))
                m_Log.debug("%u: encode delay %luus", counter, delay);
        }
        if (logFreq != 0 && counter % logFreq == 0 && (m_LogDetailed || delayMeasured))
            m_Log.debug("%u: delay %luus, section %d of %d, flags %x, len %d", counter,
                static_cast<unsigned long>(ZQ::Time::GetTicks1M() - timeStamp), i, n, s.flags,
                static_cast<int>(s.length));

        if (s.flags & AL_SECTION_APP_FILLER_FLAG) {
            if (!SectionFits(s, size) || !FillSectionFillerData(m_Log, data, size, s.offset, s.length))
                continue;
        } else if (s.flags & AL_SECTION_END_FRAME_FLAG) {
            m_FragmentSubscribers(Dlv::Fragment(ZQ::CSlice<uint8_t>(), Dlv::Pcr(timeStamp), 0));
            ++m_FrameCounter;
            continue;
        }
        if (s.length == 0)
            continue;
        if (!SectionFits(s, size)) {
            m_Log.error("section %d of %d (offset %u, length %u) outside the stream buffer of %zu bytes", i, n,
                s.offset, s.length, size);
            continue;
        }
        Dlv::Pcr pts(timeStamp);
        if (i != last)
            pts.SetInvalid();
        const size_t remaining = size - s.offset;
        if (s.length <= remaining) {
            m_FragmentSubscribers(Dlv::Fragment(ZQ::CSlice<uint8_t>(data + s.offset, s.length), pts, 0));
        } else {
            m_Log.debug("VcuEncoder:: The remaining size %u is less than section size %u, %d of %d sections",
                static_cast<unsigned>(remaining), s.length, i, n);
            m_FragmentSubscribers(Dlv::Fragment(ZQ::CSlice<uint8_t>(data + s.offset, remaining), Dlv::Pcr(), 0));
            m_FragmentSubscribers(Dlv::Fragment(ZQ::CSlice<uint8_t>(data, s.length - remaining), pts, 0));
        }
    }
}

void VcuEncoder::PutAccessUnit(AL_TBuffer* stream, uint64_t timeStamp)
{
    const StreamView view(stream);
    const AL_TStreamMetaData* meta = view.meta;
    if (!meta)
        return;
    uint8_t* data = view.data;
    const size_t size = view.size;
    const int n = view.count;
    size_t total = 0;
    for (int i = 0; i < n; ++i)
        total += meta->sections[i].length;

    ZQ::CSlice<uint8_t> unit(total);
    size_t copied = 0;
    for (int i = 0; i < n; ++i) {
        const AL_TSection& s = meta->sections[i];
        if (s.length == 0)
            continue;
        if (!SectionFits(s, size))
            continue;
        if ((s.flags & AL_SECTION_APP_FILLER_FLAG) && !FillSectionFillerData(m_Log, data, size, s.offset, s.length))
            continue;
        const size_t remaining = size - s.offset;
        if (s.length <= remaining) {
            std::copy(data + s.offset, data + s.offset + s.length, unit.Data() + copied);
        } else {
            m_Log.debug("VcuEncoder:: The remaining size %u is less than section size %u, %d of %d sections",
                static_cast<unsigned>(remaining), s.length, i, n);
            std::copy(data + s.offset, data + size, unit.Data() + copied);
            std::copy(data, data + (s.length - remaining), unit.Data() + copied + remaining);
        }
        copied += s.length;
    }
    if (copied < total)
        unit = ZQ::CSlice<uint8_t>::Copy(unit.Data(), copied);
    // Presented at its capture time, decoded when the codec unit says: they
    // differ where B pictures come before the pictures they refer to.
    m_AccessUnitSubscribers(
        Dlv::VideoAccessUnit(Dlv::AccessUnit(unit, Dlv::Pcr(timeStamp), Dlv::Pcr(meta->decodeTime)), m_CodecInfo));
}
