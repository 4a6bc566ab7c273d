/*
 * Ties a camera's capture node to the gadget's output node and serves both from one thread. The
 * constructor opens the nodes, Initialize passes them to the stream and event objects, and
 * EnableStream starts the thread on UvcStreamProcess. A pass waits for either node, handles at
 * most one host event and then moves frames. A failed open or parse sets m_Invalid, after which
 * the set-up and take-down methods return false without acting. DisableStream has to precede
 * Uninitialize, since until then the thread may be using both objects.
 */
#include "usb/UvcFunction.h"

#include "endpoints/UsbConnectStatus.h"
#include "uvcgadget/configfs.h"
#include "v4l2/v4l2_backend.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

std::atomic<int> UvcFunction::s_WaitFailures{0};

namespace {
// The wait is cut into slices so that a disable does not wait for it.
constexpr int WAIT_SLICE_MS = 100;
// After the camera's node went away the pass pauses instead of spinning.
constexpr unsigned GONE_PAUSE_MS = 100;
} // namespace

UvcFunction::UvcFunction(const UsbFunctionPath_t& path)
    : m_Thread("QRL-UvcFunction", ZQ::CThread::Body(this, &UvcFunction::UvcStreamProcess), ZQ::CThread::GetPriority(),
               ZQ::CThread::GetPolicy()),
      m_Logger(log4cpp::Category::getInstance("qrl.usbuvcfunction"))
{
    m_CaptureFd = UvcV4l2Ops::OpenCaptureVideoDevice(path.devicePath);
    m_OutputFd = UvcV4l2Ops::OpenOutputVideoDevice(path.functionPath);
    if (m_CaptureFd < 0 || m_OutputFd < 0) {
        m_Invalid = true;
        m_Logger.error("This function will not work because the video device failed to open");
    }
}

UvcFunction::~UvcFunction()
{
    // The thread must be gone before the descriptors are closed, as its passes poll and use them.
    m_Thread.Cancel();
    UvcV4l2Ops::CloseVideoDevice(m_CaptureFd);
    UvcV4l2Ops::CloseVideoDevice(m_OutputFd);
}

bool UvcFunction::Initialize(const std::string& functionId)
{
    if (m_Invalid)
        return false;
    UvcFunctionParam_t param;
    if (!ParseFunction(functionId, param)) {
        m_Logger.error("This function will not work because the uvc gadget failed to parse");
        m_Invalid = true;
        return false;
    }
    m_Stream.Initialize(m_CaptureFd, m_OutputFd);
    m_Events.Initialize(m_CaptureFd, m_OutputFd, param);
    return true;
}

bool UvcFunction::ParseFunction(const std::string& functionId, UvcFunctionParam_t& param)
{
    uvc_function_config* fc = configfs_parse_uvc_function(functionId.c_str());
    if (!fc) {
        m_Logger.error("Failed to parse function of %s", functionId.c_str());
        return false;
    }
    for (const auto& format : fc->formats) {
        UvcStreamFormatInfo_t info;
        info.formatIndex = format.index;
        info.pixelFormat = format.fcc;
        for (const auto& frame : format.frames)
            info.frames.push_back({frame.index, frame.width, frame.height,
                                   std::vector<uint32_t>(frame.intervals.begin(), frame.intervals.end())});
        param.formats.push_back(info);
    }
    param.controlInterface = fc->control_interface;
    param.streamingInterface = fc->streaming_interface;
    configfs_free_uvc_function(fc);
    return true;
}

bool UvcFunction::EnableStream()
{
    if (m_Invalid)
        return false;
    m_Thread.Run();
    return true;
}

bool UvcFunction::DisableStream()
{
    if (m_Invalid)
        return false;
    // The thread's pass ends first: the stream is never stopped under a running pump.
    m_Thread.Pause();
    m_Stream.StopStreaming();
    m_Thread.Cancel();
    return true;
}

bool UvcFunction::Uninitialize()
{
    if (m_Invalid)
        return false;
    m_Events.Uninitialize();
    m_Stream.Uninitialize();
    return true;
}

bool UvcFunction::PassEnding()
{
    // A sleep of 0 ms asks whether the thread is still wanted without waiting. A pass called from
    // another thread never counts as ending.
    return m_Thread.IsCurrent() && !m_Thread.SleepWhileActive(0);
}

bool UvcFunction::UvcStreamProcess()
{
    // Capture readable means a camera frame is ready; output writable means a sent buffer can be
    // taken back; POLLPRI means a host event is waiting.
    pollfd fds[2] = {{m_CaptureFd, POLLIN, 0}, {m_OutputFd, POLLOUT | POLLPRI, 0}};
    int ret = 0;
    for (int waited = 0; waited < WAIT_MS; waited += WAIT_SLICE_MS) {
        ret = V4l2Backend::Poll(fds, 2, std::min(WAIT_SLICE_MS, WAIT_MS - waited));
        if (ret != 0 || PassEnding())
            break;
    }
    if (PassEnding())
        return true; // asked to pause or end
    // A full wait with nothing ready counts as a failure just like an error. The fourth in a row
    // (the count reaches 4, above the limit of 3) stops the stream.
    if (ret <= 0) {
        const int e = ret < 0 ? errno : 0;
        m_Logger.error("select error ret %d, err: %d, %s", ret, e, std::strerror(e));
        if (++s_WaitFailures > WAIT_FAILURE_LIMIT) {
            m_Logger.error("Unrecoverable failure");
            m_Stream.StopStreaming();
        }
        return true;
    }
    s_WaitFailures = 0;

    if (!UvcV4l2Ops::CheckUvcDevice(m_CaptureFd)) {
        if (m_Stream.IsStreamRunning()) {
            m_Logger.debug("capture uvc device state invalid");
            m_Stream.StopStreaming();
        }
        m_Thread.SleepWhileActive(GONE_PAUSE_MS);
        return true;
    }

    // The event goes first, so a stop takes effect before the frame steps below. If several flags
    // are up, one is served per event: start before stop, and stop before shutdown.
    if (fds[1].revents & POLLPRI) {
        m_Events.ProcessSinkEvents();
        if (m_Events.IsStreamStartRequest()) {
            m_Stream.StartStreaming();
            m_Events.ClearStreamStartFlag();
        } else if (m_Events.IsStreamStopRequest()) {
            m_Stream.StopStreaming();
            m_Events.ClearStreamStopFlag();
        } else if (m_Events.IsStreamShutdownRequst()) {
            m_Stream.StopStreaming();
            m_Events.ClearStreamShutdownFlag();
        }
    }
    // Sink before source: a buffer handed back to the camera here already counts when
    // ProcessSrcVideo checks how many it may take.
    if (fds[1].revents & POLLOUT) {
        m_Stream.ProcessSinkVideo();
        if (m_Stream.IsStreamFailure())
            m_Stream.StopStreaming();
    }
    if (fds[0].revents & POLLIN) {
        m_Stream.ProcessSrcVideo();
        if (m_Stream.IsStreamFailure())
            m_Stream.StopStreaming();
    }
    // Also catches a pulled cable for which no disconnect event was handled.
    if (m_Stream.IsStreamRunning() && !g_usbConnectStatus) {
        m_Logger.debug("usb cable disconnection detected, stop the uvc stream");
        m_Stream.StopStreaming();
        m_Events.ClearStreamShutdownFlag();
    }
    return true;
}
