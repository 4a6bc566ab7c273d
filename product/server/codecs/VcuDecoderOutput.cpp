/*
 * Puts decoded pictures on the display path by handing their plane addresses to the frame-buffer
 * wrapper. Configure just stores values; the first picture after Start differs from the cleared
 * format, so ReceivePicture runs SetUpLocked, which applies them, and later pictures of that
 * format only pass their addresses on. The owner's threads and the picture thread meet in atomic
 * flags and in the state under m_Lock. Stop is a handshake: it raises a request that the next
 * ReceivePicture answers through m_Stopped.
 */
#include "codecs/VcuDecoderOutput.h"

#include "codecs/VcuFormats.h"
#include "codecs/VcuPicture.h"
#include "hal/FpgaMemAdapter.h"

#include <log4cpp/Category.hh>

namespace {

// Shared by every output: the time of the previous picture (µs).
std::atomic<uint64_t> g_PreviousPictureUs{0};

bool Is420(XVidC_ColorFormat format)
{
    return format == XVIDC_CSF_MEM_Y_UV8_420 || format == XVIDC_CSF_MEM_Y_UV10_420;
}

} // namespace

VcuDecoderOutput::VcuDecoderOutput() : VcuDecoderOutput(FpgaMemAdapter::Instance()) {}

VcuDecoderOutput::VcuDecoderOutput(IMemAdapter& mem)
    : m_FrmBuf(true, mem), m_Logger(log4cpp::Category::getInstance("qrl.vcudecout"))
{
    m_Logger.debug("construct");
}

VcuDecoderOutput::~VcuDecoderOutput()
{
    m_Logger.debug("destruct");
}

void VcuDecoderOutput::Configure(const VcuDecodeOutputConfig_t& config)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_LogFreq = config.logFreq;
    m_Delay1 = config.delay1 == -1 ? DEFAULT_DELAY1_US : static_cast<unsigned>(config.delay1);
    m_Delay2 = config.delay2 == -1 ? DEFAULT_DELAY2_US : static_cast<unsigned>(config.delay2);
    // One depth alone is not taken: with fifoLow 2 and fifoHigh -1 the pair is still chosen below.
    if (config.fifoLow != -1 && config.fifoHigh != -1) {
        m_FifoLow = static_cast<uint8_t>(config.fifoLow);
        m_FifoHigh = static_cast<uint8_t>(config.fifoHigh);
    } else if (config.bFrames || config.latencyMode == 1) {
        m_FifoLow = 1;
        m_FifoHigh = 3;
    } else {
        m_FifoLow = 0;
        m_FifoHigh = 1;
    }
}

void VcuDecoderOutput::Start()
{
    m_Logger.debug("start writing");
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_PictureCount = 0;
        // The cleared format differs from a real picture's, so the next picture runs the set-up
        // even when the stream has the same format as before.
        m_Format.pixelFormat.format = Dlv::PictureInfo_t::PIXEL_FORMAT_NONE;
        m_IgnoreCnt = 0;
    }
    // Set last, so that a picture that finds m_Running true also finds the state reset.
    m_Running = true;
}

void VcuDecoderOutput::Stop()
{
    m_Logger.debug("stop writing");
    m_Running = false;
    m_StopRequested = true;
    m_OutputEnable = false;
    m_FrmBuf.EnableRdOuput(false);
    m_Stopped.Wait(STOP_WAIT_MS);
}

void VcuDecoderOutput::SetOutputEnable(bool enable)
{
    m_OutputEnable = enable;
}

void VcuDecoderOutput::ReceivePicture(const Dlv::Picture& picture)
{
    if (!m_Running) {
        // The exchange takes the request, so one Stop gets one signal however many pictures still
        // arrive.
        if (m_StopRequested.exchange(false))
            m_Stopped.Signal();
        return;
    }
    const auto info = std::dynamic_pointer_cast<const VcuPictureInfo_t>(picture.GetInfo());
    if (!info)
        return;
    const uint64_t luma = info->planeAddresses[0];
    const uint64_t chroma = info->planeAddresses[1];

    std::lock_guard<std::mutex> lock(m_Lock);
    // Compared as plain PictureInfo_t: the plane addresses change from picture to picture and must
    // not count as a new format.
    if (static_cast<const Dlv::PictureInfo_t&>(*info) != m_Format) {
        SetUpLocked(*info, info->planePitches[0], info->planePitches[1], luma, chroma);
        return;
    }
    m_FrmBuf.SetBufAddress(luma, chroma);
    // The set-up picture returned above uncounted. When the count reaches 135 the output comes on
    // and the count is put at 136, past the limit, so this block is not entered again until Start
    // clears it.
    if (m_IgnoreCnt <= ENABLE_AFTER_PICTURES) {
        ++m_IgnoreCnt;
        if (m_IgnoreCnt == ENABLE_AFTER_PICTURES || m_OutputEnable) {
            m_Logger.debug("Start to enable output, m_IgnoreCnt = %u", m_IgnoreCnt);
            m_IgnoreCnt = ENABLE_AFTER_PICTURES + 1;
            m_FrmBuf.EnableRdOuput(true);
        }
    }
    const uint64_t now = m_FrmBuf.GetTimeUsTicks();
    const uint64_t previous = g_PreviousPictureUs.exchange(now);
    if (m_LogFreq != 0 && ++m_PictureCount % m_LogFreq == 0) {
        // The logged time is signed: it is negative when the frame began before the previous
        // picture arrived.
        const uint64_t frameBegin = m_FrmBuf.GetFrameBeginTimeStamp();
        m_Logger.debug("%u: old %08x, curr %08x, new %08x, duration %luus, time %ldus frmBgnTime %luus",
            m_PictureCount, m_FrmBuf.GetReadyFrameAddress(), m_FrmBuf.GetCurrenFrameAddress(),
            static_cast<unsigned>(luma), static_cast<unsigned long>(now - previous),
            static_cast<long>(frameBegin - previous), static_cast<unsigned long>(frameBegin));
    }
}

void VcuDecoderOutput::SetUpLocked(const Dlv::PictureInfo_t& info, uint32_t lumaPitch, uint32_t chromaPitch,
    uint64_t luma, uint64_t chroma)
{
    m_Format = info;
    m_Logger.debug("Setup VCU frame writer: %s", Dlv::GetPictureInfoString(m_Format).c_str());
    // The DMA stands still while format, delays and depths change, and gets its addresses before
    // it starts, so it begins on this picture's planes.
    m_FrmBuf.Stop();
    const XVidC_ColorFormat format = ConvertPixelFormatToXilinxColorFormat(info.pixelFormat.format);
    // Configure below takes a single pitch, that of luma; a different chroma pitch is only logged.
    if (lumaPitch != chromaPitch)
        m_Logger.warn("y pitch %u is not same as uv pitch %u", lumaPitch, chromaPitch);
    if (Is420(format)) {
        m_Logger.debug("Input picture is yuv420, enable the conversion of yuv420 to yuv422");
        m_FrmBuf.SetColorFormatConvert(true);
    } else {
        m_FrmBuf.SetColorFormatConvert(false);
    }
    m_FrmBuf.ConfigureRdDelay(m_Delay1, m_Delay2);
    m_FrmBuf.ConfigureFifoDepth(m_FifoLow, m_FifoHigh);
    const unsigned width = static_cast<unsigned>(info.width);
    const unsigned height = static_cast<unsigned>(info.height);
    m_FrmBuf.Configure(format, lumaPitch, width, height);
    m_FrmBuf.SetBufAddress(luma, chroma);
    m_FrmBuf.Start();
    m_Logger.debug("delay %dus %dus, fifo depth %u %u", static_cast<int>(m_Delay1), static_cast<int>(m_Delay2),
        unsigned{m_FifoLow}, unsigned{m_FifoHigh});
    m_Logger.debug("first frame %ldx%ld %08x %08x.", static_cast<long>(width), static_cast<long>(height),
        static_cast<unsigned>(luma), static_cast<unsigned>(chroma));
}
