/*
 * Runs a capture loop that keeps two buffers in play: the one the DMA is filling and the one it is
 * to fill next. Each running pass borrows a buffer, then either sets the DMA up, after a new
 * configuration, or captures one frame, passes it on and makes the borrowed buffer the current
 * one. Owner calls only store settings and flags, which the loop picks up. Clearing the running
 * flag ends any wait, and the following pass parks the DMA and drops both buffers.
 */
#include "codecs/VcuEncoderInput.h"

#include "codecs/VcuFormats.h"
#include "hal/FpgaMemAdapter.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <thread>

namespace {

constexpr unsigned IDLE_SLEEP_MS = 100;
constexpr unsigned NO_BUFFER_SLEEP_MS = 10;
constexpr unsigned SETUP_POLL_US = 1000;
constexpr unsigned NORMAL_POLL_US = 300;
// At 60 frames a second, one of 1080 lines takes about 15 us, so this step is on the scale of a
// single line.
constexpr unsigned LOW_LATENCY_POLL_US = 10;
// The scheduling of the capture thread: round robin, CPUs 0 and 1.
constexpr int THREAD_POLICY = 2;
constexpr unsigned long THREAD_AFFINITY = 3;

bool IsYuv420(XVidC_ColorFormat format)
{
    return format == XVIDC_CSF_MEM_Y_UV8_420 || format == XVIDC_CSF_MEM_Y_UV10_420;
}

} // namespace

VcuEncoderInput::VcuEncoderInput() : VcuEncoderInput(FpgaMemAdapter::Instance()) {}

VcuEncoderInput::VcuEncoderInput(IMemAdapter& mem)
    : m_Logger(log4cpp::Category::getInstance("qrl.vcuencin"))
    , m_Wrapper(false, mem)
    , m_Thread("QRL-VcuEncIn", ZQ::CThread::Body(this, &VcuEncoderInput::ProcessReadThread),
          ZQ::CThread::GetHighestPriority(), THREAD_POLICY, THREAD_AFFINITY)
{
    // The thread is the last member built, so the others exist before its first pass. It idles
    // until Start sets m_Running.
    m_Thread.Run();
}

VcuEncoderInput::~VcuEncoderInput()
{
    m_Logger.debug("destruct");
    // Cleared before the cancel so that a thread waiting in PollUntil gets out.
    m_Running = false;
    m_Thread.Cancel();
    m_Requests.Clear();
    m_Pictures.Clear();
    ParkDma();
    m_Next.reset();
    m_Current.reset();
}

void VcuEncoderInput::Configure(const Dlv::PictureInfo_t& info)
{
    m_Logger.debug("Setup VCU frame reader: %s", Dlv::GetPictureInfoString(info).c_str());
    // A refused description leaves the previous one, and any set-up still pending, as they were.
    if (info.pixelFormat.format == Dlv::PictureInfo_t::PIXEL_FORMAT_NONE) {
        m_Logger.error("VcuEncoderInput:: Invalid frame info! This should never happen\n");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_InfoLock);
        m_Info = info;
    }
    // Set after m_Info is written, so the capture thread finds the new description once it sees
    // the flag.
    m_Configured = true;
}

void VcuEncoderInput::ConfigureDelay(unsigned percent)
{
    m_DelayPercent = percent;
}

void VcuEncoderInput::ConfigureLogFreq(unsigned frequency)
{
    m_LogFreq = frequency;
}

void VcuEncoderInput::ConfigureLatencyMode(VcuLatencyMode_e mode)
{
    m_LatencyMode = mode;
}

// Each Start needs a Configure before it: stopping drops m_Current and the set-up flag is used up
// once, so without it the loop borrows buffers but captures nothing.
void VcuEncoderInput::Start()
{
    m_Running = true;
    m_Logger.debug("start reading");
}

void VcuEncoderInput::Stop()
{
    // Raised before m_Running is cleared, so the first idle pass already sees the request and
    // signals without another idle sleep.
    m_StopRequested = true;
    m_Running = false;
    m_Stopped.Wait(MAX_DRAIN_WAIT_MS);
    m_Logger.debug("stop reading");
}

bool VcuEncoderInput::PollUntil(unsigned intervalUs, const std::function<bool()>& done)
{
    while (m_Running) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
    }
    return false;
}

// Moves the hardware time stamp to the software clock by adding the offset between the two. With a
// frame begun at 1000, hardware now 6000 and software now 906000, the result is 901000, 5000 us
// ago. Unsigned wrap-around cancels out when the hardware clock is ahead.
Dlv::Pcr VcuEncoderInput::FrameBeginTime(uint64_t& frameBegin, uint64_t& hardwareNow)
{
    frameBegin = m_Wrapper.GetFrameBeginTimeStamp();
    hardwareNow = m_Wrapper.GetTimeUsTicks();
    const uint64_t softwareNow = ZQ::Time::GetTicks1M();
    return Dlv::Pcr(frameBegin + (softwareNow - hardwareNow));
}

void VcuEncoderInput::Deliver(const Dlv::Pcr& pts)
{
    m_Pictures(Dlv::Picture(m_Current, pts, false));
}

void VcuEncoderInput::ParkDma()
{
    // Makes a repeated call harmless, as idle passes and the destructor both come here.
    if (!m_DmaActive)
        return;
    m_Wrapper.SetBufAddress(FRMBUF_WR_SAFE_PLANE0_ADDR, FRMBUF_WR_SAFE_PLANE1_ADDR);
    m_Wrapper.Stop();
    m_DmaActive = false;
}

bool VcuEncoderInput::ProcessReadThread()
{
    if (!m_Running) {
        ParkDma();
        m_Next.reset();
        m_Current.reset();
        // Signalled only after the DMA is parked and both buffers are released, which is what Stop
        // waits for. The exchange gives one signal per request.
        if (m_StopRequested.exchange(false))
            m_Stopped.Signal();
        m_Thread.SleepWhileActive(IDLE_SLEEP_MS);
        return true;
    }

    const Dlv::Picture picture = m_Requests();
    if (auto buffer = std::dynamic_pointer_cast<const VcuPictureInfo_t>(picture.GetInfo())) {
        m_Next = std::move(buffer);
    } else {
        // No usable buffer was lent. m_Current stays, and m_Configured has not been consumed yet,
        // so a pending set-up is tried again on the next pass.
        m_Next.reset();
        ZQ::CThread::Sleep(NO_BUFFER_SLEEP_MS);
        return true;
    }

    if (m_Configured.exchange(false))
        SetUpFrameBuffer();
    else if (!m_Current)
        // Never set up (Start without Configure): no frames to wait for.
        ZQ::CThread::Sleep(NO_BUFFER_SLEEP_MS);
    else if (m_LatencyMode == VCU_LATENCY_MODE_LOW)
        LowLatencyCapture();
    else
        NormalLatencyCapture();
    return true;
}

// Programs the DMA and waits for one whole frame, which is not delivered. Its buffer becomes
// m_Current and stays latched, so the next frame overwrites it and is the first one handed over.
void VcuEncoderInput::SetUpFrameBuffer()
{
    {
        std::lock_guard<std::mutex> g(m_InfoLock);
        m_Frame = m_Info;
    }
    m_Wrapper.Stop();
    const XVidC_ColorFormat format = ConvertPixelFormatToXilinxColorFormat(m_Frame.pixelFormat.format);
    const bool yuv420 = IsYuv420(format);
    if (yuv420)
        m_Logger.debug("Output picture is yuv420, enable the conversion of yuv422 to yuv42");
    m_Wrapper.SetColorFormatConvert(yuv420);
    m_Wrapper.Configure(format, static_cast<unsigned>(m_Frame.width), static_cast<unsigned>(m_Frame.height));
    m_Wrapper.SetSafeAddress(FRMBUF_WR_SAFE_PLANE0_ADDR, FRMBUF_WR_SAFE_PLANE1_ADDR);
    m_Wrapper.SetBufAddress(m_Next->planeAddresses[0], m_Next->planeAddresses[1]);
    m_Wrapper.ClearReadDone();
    m_Wrapper.Start();
    // Set before the wait, so that a stop during it still parks the DMA.
    m_DmaActive = true;

    if (!PollUntil(SETUP_POLL_US, [this] { return m_Wrapper.IsReadDone(); }))
        return;
    m_FrameCount = 0;
    m_Wrapper.ClearReadDone();
    m_Current = m_Next;
    m_Logger.debug("first frame %ldx%ld %08x rdyaddr %08x", static_cast<long>(m_Frame.width),
        static_cast<long>(m_Frame.height), m_Current->planeAddresses[0], m_Wrapper.GetReadyFrameAddress());
}

void VcuEncoderInput::NormalLatencyCapture()
{
    const uint32_t expected = m_Current->planeAddresses[0];
    // The cast keeps the low 32 bits, 0x7B000000, to match the width of the address the wrapper
    // reports.
    const uint32_t safe = static_cast<uint32_t>(FRMBUF_WR_SAFE_PLANE0_ADDR);
    // The next address is given only once the DMA reports the current buffer, or the safe plane,
    // in use; sooner, it could replace an address not yet taken up.
    if (!PollUntil(NORMAL_POLL_US, [&] {
            const unsigned address = m_Wrapper.GetCurrenFrameAddress();
            return address == expected || address == safe;
        }))
        return;
    m_Wrapper.SetBufAddress(m_Next->planeAddresses[0], m_Next->planeAddresses[1]);
    if (!PollUntil(NORMAL_POLL_US, [this] { return m_Wrapper.IsReadDone(); }))
        return;
    const unsigned ready = m_Wrapper.GetReadyFrameAddress();
    uint64_t frameBegin = 0, hardwareNow = 0;
    const Dlv::Pcr pts = FrameBeginTime(frameBegin, hardwareNow);
    m_Wrapper.ClearReadDone();

    // The count advances only while logging is on. A frequency of 100 logs frames 100, 200 and so
    // on.
    if (m_LogFreq != 0 && ++m_FrameCount % m_LogFreq == 0)
        m_Logger.debug("%u: capture hwFrmBgnTime %luus delay %luus %luus", m_FrameCount,
            static_cast<unsigned long>(frameBegin), static_cast<unsigned long>(hardwareNow - frameBegin),
            static_cast<unsigned long>(hardwareNow - frameBegin));

    if (ready == expected) {
        Deliver(pts);
    } else {
        m_Logger.warn("err ready frame %u, expect %08x but %08x", m_FrameCount, expected, ready);
        Deliver(pts);
        // The frame after it ends in the buffer just latched: wait for it so
        // that capture is aligned with the frames again.
        if (PollUntil(NORMAL_POLL_US, [this] { return m_Wrapper.IsReadDone(); })) {
            m_Wrapper.GetReadyFrameAddress();
            m_Wrapper.ClearReadDone();
        }
    }
    m_Current = m_Next;
}

void VcuEncoderInput::LowLatencyCapture()
{
    const uint64_t threshold = m_Frame.height * m_DelayPercent / 100;
    unsigned lines = 0;
    if (!PollUntil(LOW_LATENCY_POLL_US, [&] { return (lines = m_Wrapper.GetLineCnt()) > threshold; }))
        return;
    // Latched before the subscribers run on this thread, so their work cannot delay it past the
    // end of the frame.
    m_Wrapper.SetBufAddress(m_Next->planeAddresses[0], m_Next->planeAddresses[1]);
    uint64_t frameBegin = 0, hardwareNow = 0;
    const Dlv::Pcr pts = FrameBeginTime(frameBegin, hardwareNow);
    Deliver(pts);

    if (m_LogFreq != 0 && ++m_FrameCount % m_LogFreq == 0)
        m_Logger.debug("%u: capture hwFrmBgnTime %luus delay %luus %luus %u ", m_FrameCount,
            static_cast<unsigned long>(frameBegin), static_cast<unsigned long>(hardwareNow - frameBegin),
            static_cast<unsigned long>(hardwareNow - frameBegin), lines);

    // Waits out the rest of the delivered frame; otherwise the next pass would see its line count
    // still above the threshold and deliver too early.
    if (!PollUntil(LOW_LATENCY_POLL_US, [this] { return m_Wrapper.IsReadDone(); }))
        return;
    m_Wrapper.ClearReadDone();
    const unsigned ready = m_Wrapper.GetReadyFrameAddress();
    // The buffer has already been handed over, so a mismatch is only logged.
    if (ready != m_Current->planeAddresses[0])
        m_Logger.warn("err ready frame %u, expect %08x but %08x", m_FrameCount, m_Current->planeAddresses[0], ready);
    m_Current = m_Next;
}
