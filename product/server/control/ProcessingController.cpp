/*
 * Keeps local copies of followed engine variables and programs the processing block from them. The
 * constructor subscribes, loads the copies and posts the first commit; after that HandleEvent
 * stores each new value, raises a pending flag and posts a task. CommitConfig sets timing and
 * clock, then the source selection, and on a transmitter the scaler. ConfigVideoSelection can also
 * run alone, and on a receiver it may arm ConfigBlackFrame, which checks the state again when its
 * delay is over. The pending flags and atomic copies are the only link between the event side and
 * the tasks.
 */
#include "control/ProcessingController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MipiControlHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <utility>

namespace {

using Followed = std::pair<const char*, const char*>;

// Label and instance suffix, passed unchanged to Subscribe and Unsubscribe. A label added here
// also needs a branch in HandleEvent, or its events change nothing.
const Followed FOLLOWED_RECEIVER[] = {
    {"videodecodeNativeFormat", ".1"},        {"videodecodeNativeTimingStandard", ".1"},
    {"outputVideoFormat", ".0"},              {"outputVideoTimingStandard", ".0"},
    {"outputVideoChromaFormat", ".0"},        {"outputVideoColorDepth", ".0"},
    {"testmodedecodeEnable", ".1"},           {"outputVideoMode", ".0"},
    {"outputVideoModeTimeout", ".0"},         {"videodecodeAspectRatioMode", ".1"},
    {"inputselectionActiveInputStatus", ".0"}, {"inputselectionIpGroup", ".0"},
    {"inputselectionSeamlessSwitchingState", ".0"},
};
// The encoder output labels use ".%" instead of a fixed instance, because HandleEvent sorts them
// by instance into the fields of output 1 and output 2.
const Followed FOLLOWED_OTHER[] = {
    {"videoencodeInputFormat", ".1"},         {"videoencodeInputTimingStandard", ".1"},
    {"videoencodeOutputFormat", ".%"},        {"videoencodeOutputTimingStandard", ".%"},
    {"videoencodeOutputChromaFormat", ".%"},  {"videoencodeOutputColorDepth", ".%"},
    {"testmodeencodeEnable", ".1"},           {"videoencodeAspectRatioMode", ".1"},
};
const Followed FOLLOWED_ALWAYS = {"inputselectionActiveSrc", ".0"};

const TRM::COid ONE(1);
const TRM::COid TWO(2);
const TRM::COid ZERO(0);

} // namespace

ProcessingController::ProcessingController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                                           MipiControlHal& mipi, IpmxFpgaHal&)
    : m_Logger(log4cpp::Category::getInstance("qrl.processingcontroller"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Mipi(mipi)
    , m_Vpss(FpgaMemAdapter::Instance())
    , m_Process(FpgaMemAdapter::Instance())
    , m_Oid(oid)
{
    // Must come first: the wall, Follow and UpdateVars all branch on the unit mode.
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        m_VideoWall.reset(new VideoWall(oid, server, schedule, m_Vpss));
    // Subscribing precedes the first read. In the opposite order a change between the two would
    // reach neither the read nor HandleEvent.
    Follow(true);
    UpdateVars();
    // UpdateVars has raised m_CommitPending, so this first task does not return early. The
    // hardware is programmed on the schedule, not in the constructor.
    Post(&ProcessingController::CommitConfig);
}

ProcessingController::~ProcessingController()
{
    // No notification after this, then no task: the posted tasks go first,
    // so none of them can arm the black frame again.
    Follow(false);
    m_Posts.CancelAll();
    CancelBlackFrame();
    // The wall was built on m_Vpss, so it goes while that member still exists.
    m_VideoWall.reset();
}

// Subscribes or unsubscribes from the same tables. m_UnitMode is set only in the constructor, so
// the call in the destructor picks the same table and undoes exactly what was subscribed.
void ProcessingController::Follow(bool follow)
{
    auto apply = [&](const Followed& f) {
        if (follow)
            m_DataEngine.Subscribe(f.first, this, f.second);
        else
            m_DataEngine.Unsubscribe(f.first, this, f.second);
    };
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        for (const auto& f : FOLLOWED_RECEIVER)
            apply(f);
    } else {
        for (const auto& f : FOLLOWED_OTHER)
            apply(f);
    }
    apply(FOLLOWED_ALWAYS);
}

uint32_t ProcessingController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

// Loads the starting values with plain assignments instead of Store, because the commit is
// requested at the end in any case.
void ProcessingController::UpdateVars()
{
    m_ActiveSource = CommonInterface::GetActiveInputType(m_DataEngine);
    m_IpGroup = ReadVar("inputselectionIpGroup", ZERO);
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        m_TestMode = ReadVar("testmodedecodeEnable", ONE);
        m_InputFormat = ReadVar("videodecodeNativeFormat", ONE);
        m_OutputFormat1 = ReadVar("outputVideoFormat", ZERO);
        m_Chroma1 = ReadVar("outputVideoChromaFormat", ZERO);
        m_Depth1 = ReadVar("outputVideoColorDepth", ZERO);
        m_AspectRatioMode = ReadVar("videodecodeAspectRatioMode", ONE);
        m_SeamlessSwitching = ReadVar("inputselectionSeamlessSwitchingState", ZERO);
        m_OutputVideoMode = ReadVar("outputVideoMode", ZERO);
        m_OutputVideoModeTimeout = ReadVar("outputVideoModeTimeout", ZERO);
    } else {
        m_TestMode = ReadVar("testmodeencodeEnable", ONE);
        m_InputFormat = ReadVar("videoencodeInputFormat", ONE);
        m_OutputFormat1 = ReadVar("videoencodeOutputFormat", ONE);
        m_Chroma1 = ReadVar("videoencodeOutputChromaFormat", ONE);
        m_Depth1 = ReadVar("videoencodeOutputColorDepth", ONE);
        m_AspectRatioMode = ReadVar("videoencodeAspectRatioMode", ONE);
        // Only the receiver table follows the seamless switching label, so no event changes this 0
        // in the other unit modes.
        m_SeamlessSwitching = 0;
    }
    // Raised even if the values read equal the initial ones; otherwise the first commit would do
    // nothing.
    m_CommitPending = true;
}

// Swaps and compares in one atomic step and returns true only for a real change. With 5 stored,
// Store(7) returns true and a second Store(7) false, so of two threads bringing the same new value
// only one reports it.
bool ProcessingController::Store(std::atomic<uint32_t>& field, uint32_t value)
{
    return field.exchange(value) != value;
}

// Queues a member function with no delay. The handle goes into m_Posts so that the destructor can
// cancel tasks that have not run yet.
void ProcessingController::Post(void (ProcessingController::*task)())
{
    m_Posts.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, task), 0, false));
}

void ProcessingController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                       const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    // The field of an encoder output label by instance; nullptr for another.
    auto byOutput = [&inst](std::atomic<uint32_t>& one, std::atomic<uint32_t>& two) -> std::atomic<uint32_t>* {
        // An instance other than 1 or 2 yields nullptr, so its value is neither stored nor
        // committed.
        if (inst == ONE)
            return &one;
        if (inst == TWO)
            return &two;
        return nullptr;
    };
    std::atomic<uint32_t>* commitField = nullptr;
    // Labels that affect timing, clock, scaler or source go through commitField. An input timing
    // of 0 is dropped by leaving the pointer null, so the last known timing stays in use.
    if (label == "inputselectionActiveSrc")
        commitField = &m_ActiveSource;
    else if (label == "inputselectionIpGroup")
        commitField = &m_IpGroup;
    else if (label == "videodecodeNativeFormat" || label == "videoencodeInputFormat")
        commitField = &m_InputFormat;
    else if (label == "videodecodeNativeTimingStandard" || label == "videoencodeInputTimingStandard")
        commitField = value != 0 ? &m_InputTiming : nullptr;
    else if (label == "outputVideoFormat")
        commitField = &m_OutputFormat1;
    else if (label == "videoencodeOutputFormat")
        commitField = byOutput(m_OutputFormat1, m_OutputFormat2);
    else if (label == "outputVideoTimingStandard")
        commitField = &m_OutputTiming1;
    else if (label == "videoencodeOutputTimingStandard")
        commitField = byOutput(m_OutputTiming1, m_OutputTiming2);
    else if (label == "outputVideoChromaFormat")
        commitField = &m_Chroma1;
    else if (label == "videoencodeOutputChromaFormat")
        commitField = byOutput(m_Chroma1, m_Chroma2);
    else if (label == "outputVideoColorDepth")
        commitField = &m_Depth1;
    else if (label == "videoencodeOutputColorDepth")
        commitField = byOutput(m_Depth1, m_Depth2);
    else if (label == "videoencodeAspectRatioMode" || label == "videodecodeAspectRatioMode")
        commitField = &m_AspectRatioMode;
    else if (label == "testmodedecodeEnable" || label == "testmodeencodeEnable")
        commitField = &m_TestMode;
    else if (label == "inputselectionSeamlessSwitchingState")
        commitField = &m_SeamlessSwitching;
    else if (label == "outputVideoMode") {
        // Mode and timeout matter only to the black-frame decision, so they ask for a new
        // selection and not for a full commit.
        if (Store(m_OutputVideoMode, value))
            m_SelectionPending = true;
    } else if (label == "outputVideoModeTimeout") {
        if (Store(m_OutputVideoModeTimeout, value))
            m_SelectionPending = true;
    } else if (label == "inputselectionActiveInputStatus") {
        // A status of 0 is ignored and the previous status is kept.
        if (value != 0 && Store(m_ActiveInputStatus, value))
            m_StatusChanged = true;
        // A changed status asks for a full commit as well as the selection task below. Both run
        // ConfigVideoSelection, and whichever comes later first cancels the event the other may
        // have armed, so one timer remains.
        if (m_StatusChanged)
            m_CommitPending = true;
    }
    if (commitField && Store(*commitField, value))
        m_CommitPending = true;

    // The flag is tested here but cleared in CommitConfig. Several events before the commit may
    // post several tasks; the first does the work and the others return at once.
    if (m_CommitPending)
        Post(&ProcessingController::CommitConfig);
    // Both flags are taken before the test. Calling exchange inside the || would skip the second
    // one when the first is set, and the leftover flag would cause another selection at the next
    // event.
    const bool status = m_StatusChanged.exchange(false);
    const bool selection = m_SelectionPending.exchange(false);
    if (status || selection)
        Post(&ProcessingController::ConfigVideoSelection);
}

VideoProcessFpgaHal::VideoInputSelection_e ProcessingController::GetInputSource() const
{
    switch (m_ActiveSource.load()) {
    case INPUT_TYPE_HDMI:
    case INPUT_TYPE_USBC:
        return VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_HDMI_USBC;
    case INPUT_TYPE_IPMX:
        // Any group number other than 1, including 0, selects group 2.
        return m_IpGroup == 1 ? VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_IPMX_GROUP1
                              : VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_IPMX_GROUP2;
    default:
        return VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_IPMX_GROUP1;
    }
}

// Returns output 1 except on a transmitter whose output 1 is unset or equal to the input while
// output 2 differs from it. With input 4, output 1 at 4 and output 2 at 7, the result is format 7
// with the second timing; with output 1 at 7 and output 2 at 9 it is 7 with the first.
void ProcessingController::GetOutputVideoFormatAndTiming(DisplayType_e& format, VideoTimingStandard_e& timing) const
{
    // Each format is read once, so the tests and the result agree even if HandleEvent stores a new
    // value meanwhile.
    const uint32_t input = m_InputFormat;
    const uint32_t out1 = m_OutputFormat1;
    const uint32_t out2 = m_OutputFormat2;
    format = static_cast<DisplayType_e>(out1);
    timing = static_cast<VideoTimingStandard_e>(m_OutputTiming1.load());
    // A transmitter's path serves whichever encoder output needs scaling,
    // the first one first.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER && input != 0 && (out1 == 0 || out1 == input) && out2 != 0 &&
        out2 != input) {
        format = static_cast<DisplayType_e>(out2);
        timing = static_cast<VideoTimingStandard_e>(m_OutputTiming2.load());
    }
}

void ProcessingController::CommitConfig()
{
    // Cleared first: a change that lands during the commit commits again.
    if (!m_CommitPending.exchange(false))
        return;
    ConfigVideoProcess();
    // Repeated in each commit because the channel selection compares the input format with the
    // output formats.
    ConfigVideoSelection();
    // On a receiver the video wall gives m_Vpss its jobs; a job from here would replace the
    // wall's.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        ConfigVpss();
}

void ProcessingController::ConfigVideoProcess()
{
    DisplayType_e format = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e timing{};
    GetOutputVideoFormatAndTiming(format, timing);
    IpmxCommon::VideoTimingInfo_t info = IpmxCommon::GetVideoTimingInfo(format, timing);
    const uint16_t bits = static_cast<uint16_t>(
        IpmxCommon::GetTranslateColorDepth(static_cast<VideoColorDepth_e>(m_Depth1.load())));
    // Packs two values into one word: chroma in the low four bits, depth above it. A translated
    // depth of 10 with a chroma value of 2 gives 160 | 2 = 162.
    info.pixelFormat = IpmxCommon::GetTranslateChromaFormatValue(static_cast<VideoChromaFormat_e>(m_Chroma1.load())) |
                       (uint32_t(bits) << 4);
    m_Process.SetVideoParamRegister(info);

    const DisplayType_e input = static_cast<DisplayType_e>(m_InputFormat.load());
    // This start value stands while test mode is on, when the clock follows the output format
    // alone. With test mode off, a receiver, or a path whose output format equals the input, uses
    // the input clock as it is; other paths derive theirs from the input.
    VideoProcessFpgaHal::GenerateClockMode_e mode = VideoProcessFpgaHal::GENERATE_CLOCK_OUTPUT_FORMAT;
    if (m_TestMode == ENABLE_OFF) {
        if (m_UnitMode == UNIT_MODE_RECEIVER || format == input)
            mode = VideoProcessFpgaHal::GENERATE_CLOCK_EQUAL_INPUT;
        else
            mode = VideoProcessFpgaHal::GENERATE_CLOCK_FOLLOW_INPUT;
    }
    m_Process.SetClockGenerate(mode, input, format, static_cast<VideoTimingStandard_e>(m_InputTiming.load()), timing);

    // Only a receiver can skip the reset, and only if the output format is unchanged and seamless
    // switching is not off. m_LastOutputFormat starts as DISPLAY_TYPE_NONE, so the first real
    // format resets the generator.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER || format != m_LastOutputFormat || m_SeamlessSwitching == ENABLE_OFF)
        m_Process.ResetVideoGenerator();
    m_LastOutputFormat = format;
}

// Moves the handle out under the lock and cancels it after the lock is released, so m_EventLock is
// not held during Cancel. With nothing armed, Cancel runs on a default-constructed handle.
void ProcessingController::CancelBlackFrame()
{
    ZQ::CSchedule::CEvent event;
    {
        std::lock_guard<std::mutex> g(m_EventLock);
        std::swap(event, m_BlackFrameEvent);
    }
    event.Cancel();
}

void ProcessingController::ConfigVideoSelection()
{
    // An event armed for the earlier state must not fire on the new one. If the input is still
    // unlocked, the delay starts again from zero below.
    CancelBlackFrame();
    const VideoProcessFpgaHal::VideoInputSelection_e source = GetInputSource();
    if (m_TestMode == ENABLE_OFF) {
        m_Process.SetVideoInputSelection(source);
        if (m_UnitMode == UNIT_MODE_RECEIVER && m_ActiveInputStatus == LOCK_UNLOCKED &&
            m_OutputVideoMode != OUTPUT_VIDEO_MODE_KEEP) {
            // The delay is the timeout times 500 ms, so a timeout of 4 waits 2000 ms. The
            // black-frame setting is left as it is until the event fires.
            const ZQ::CSchedule::CEvent event =
                m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &ProcessingController::ConfigBlackFrame),
                                    m_OutputVideoModeTimeout * BLACK_FRAME_STEP_MS, false);
            std::lock_guard<std::mutex> g(m_EventLock);
            m_BlackFrameEvent = event;
        } else {
            // Lifts a black frame that an earlier loss of input may have switched on.
            m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_OFF);
        }
    } else {
        // ConfigBlackFrame may have left the generator in another mode, so the default is restored
        // before the path switches to the pattern.
        m_Process.SetTpgMode(VideoProcessFpgaHal::VIDEO_TPG_MODE_DEFAULT);
        m_Process.SetVideoInputSelection(VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_TEST_PATTERN);
        m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_OFF);
    }
    // The thumbnail keeps showing the real source, even while the test pattern feeds the path.
    m_Process.SetVideoThumbnailInputSelection(source);

    if (m_UnitMode != UNIT_MODE_TRANSMITTER)
        return;
    // Channel 0 serves encoder output 1, channel 1 encoder output 2.
    if (m_TestMode != ENABLE_OFF) {
        // The pattern enters through the processing path, so both channels take that path's output
        // and the format comparison below does not apply.
        m_Process.SetVideoOutputSelection(VideoProcessFpgaHal::VIDEO_OUTPUT_CHANNEL_0,
                                          VideoProcessFpgaHal::VIDEO_OUTPUT_SELECTION_SCALED);
        m_Process.SetVideoOutputSelection(VideoProcessFpgaHal::VIDEO_OUTPUT_CHANNEL_1,
                                          VideoProcessFpgaHal::VIDEO_OUTPUT_SELECTION_SCALED);
        return;
    }
    const uint32_t input = m_InputFormat;
    // Without a known input format there is nothing to compare, and the channels keep their last
    // selection.
    if (input == 0)
        return;
    const std::pair<VideoProcessFpgaHal::VideoOutputChannel_e, uint32_t> channels[] = {
        {VideoProcessFpgaHal::VIDEO_OUTPUT_CHANNEL_0, m_OutputFormat1.load()},
        {VideoProcessFpgaHal::VIDEO_OUTPUT_CHANNEL_1, m_OutputFormat2.load()},
    };
    // With input 4, an output at 4 takes the unscaled input and an output at 7 the scaled picture.
    // An output at 0 is not touched.
    for (const auto& c : channels)
        if (c.second != 0)
            m_Process.SetVideoOutputSelection(c.first, c.second == input
                                                           ? VideoProcessFpgaHal::VIDEO_OUTPUT_SELECTION_INPUT
                                                           : VideoProcessFpgaHal::VIDEO_OUTPUT_SELECTION_SCALED);
}

void ProcessingController::ConfigBlackFrame()
{
    // The input may have locked again, or test mode may have started, while the delay ran.
    if (m_ActiveInputStatus != LOCK_UNLOCKED || m_TestMode == ENABLE_ON)
        return;
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    switch (m_ActiveSource.load()) {
    case INPUT_TYPE_HDMI:
    case INPUT_TYPE_USBC: {
        unsigned format = fpga.Read(MIPI_PORT0_FORMAT_REG);
        // Port 1 is read only if port 0 reports no video; video on either port keeps the black
        // frame off.
        if (format == 0)
            format = fpga.Read(MIPI_PORT1_FORMAT_REG);
        if (format == 0)
            m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_ON);
        break;
    }
    case INPUT_TYPE_IPMX:
        // For a network source the generator's picture replaces the lost video, so the black frame
        // is switched off. The next ConfigVideoSelection puts the real source back.
        if (fpga.Read(NETWORK_VIDEO_REG) == 0) {
            m_Process.SetTpgMode(static_cast<VideoProcessFpgaHal::VideoTpgMode_e>(2));
            m_Process.SetVideoInputSelection(VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_TEST_PATTERN);
            m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_OFF);
        }
        break;
    default:
        break;
    }
}

void ProcessingController::ConfigVpss()
{
    DisplayType_e format = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e timing{};
    GetOutputVideoFormatAndTiming(format, timing);
    const DisplayType_e input = static_cast<DisplayType_e>(m_InputFormat.load());
    const IpmxCommon::VideoInfo_t in = IpmxCommon::GetTranslateVideoInfo(input);
    const IpmxCommon::VideoInfo_t out = IpmxCommon::GetTranslateVideoInfo(format);
    // Only the size counts: 1920x1080 at 60 to 1920x1080 at 30 leaves the scaler disabled.
    const bool differs = in.width != out.width || in.height != out.height;
    const IpmxCommon::VideoAspectRatioInfo_t aspect = IpmxCommon::GetTranslateVideoAspectRatioInfo(
        IpmxCommon::GetTranslateVideoResolution(input), IpmxCommon::GetTranslateVideoResolution(format));

    VpssController::VpssConfig_t job{};
    job.inputX = 0;
    job.inputY = 0;
    job.inputWidth = in.width;
    job.inputHeight = in.height;
    job.inputFrameRate = in.frameRate;
    job.chromaFormat = static_cast<VideoChromaFormat_e>(m_Chroma1.load());
    job.mode = differs ? VpssController::VPSS_MODE_SCALER : VpssController::VPSS_MODE_DISABLE;
    // The fitted size with its margins is used only when scaling takes place and the helper
    // returned a usable size; otherwise the picture fills the whole output.
    if (m_AspectRatioMode == ASPECT_RATIO_MODE_KEEP && differs && aspect.width != 0 && aspect.height != 0) {
        job.outputWidth = aspect.width;
        job.outputHeight = aspect.height;
        job.region = {ENABLE_ON, aspect.width, aspect.height, aspect.left, aspect.right, aspect.top, aspect.bottom};
    } else {
        job.outputWidth = out.width;
        job.outputHeight = out.height;
        job.region = {ENABLE_OFF, out.width, out.height, 0, 0, 0, 0};
    }
    job.outputFrameRate = out.frameRate;
    job.outputScanType = out.scanType;
    // A refusal is only logged. The pending flag is already cleared, so no new attempt is made
    // until another change requests a commit.
    if (!m_Vpss.Configure(job))
        m_Logger.error("%s scaler job refused (%ux%u to %ux%u)", "ConfigVpss", job.inputWidth, job.inputHeight,
                       job.outputWidth, job.outputHeight);
}
