/*
 * Runs a video decoding pipeline of input, parser, engine and output. The input hands each
 * fragment to the parser and to the engine; the parser's stream report starts the output and
 * creates the engine, whose pictures go to the output. Settings are only stored and flagged when
 * they arrive, and CommitConfig applies them later from the schedule. m_PipelineLock guards
 * starting and stopping and is the outer lock: the stream-info, config and engine locks are taken
 * inside it, never the other way round. Notifications from the input's reader take it through
 * LockPipelineForReader, as a plain wait could block against StopInput.
 */
#include "codecs/AvcHevcDecoder.h"

#include "codecs/VcuDecoder.h"
#include "codecs/VcuDecoderInput.h"
#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <thread>

namespace {

// Shared by every decoder: the time of the last accepted stream change (µs).
std::atomic<uint64_t> g_LastStreamStoppedUs{0};

// How often a reader-thread notification looks whether the input it runs
// on is being stopped while it waits for the pipeline.
constexpr std::chrono::milliseconds READER_LOCK_POLL{1};

bool SameStream(const VideoStreamInfo_t& a, const VideoStreamInfo_t& b)
{
    return a.codecInfo == b.codecInfo && a.codec == b.codec && a.bFrames == b.bFrames &&
        a.iFrameFound == b.iFrameFound;
}

} // namespace

AvcHevcDecoder::AvcHevcDecoder(TRM::CTrmServer& server)
    : m_DataEngine(server.GetDataEngine())
    , m_Thread(m_DataEngine, "QRL-VcuDecoder", m_Schedule,
          ZQ::CThread::GetPriority())
    , m_Oid(1)
    , m_Input(std::make_unique<VcuDecoderInput>())
    , m_Output(std::make_unique<VcuDecoderOutput>())
    , m_Parser(std::make_unique<VideoStreamParser>())
    , m_Hal(std::make_unique<IpmxFpgaHal>(FpgaMemAdapter::Instance()))
    , m_Logger(log4cpp::Category::getInstance("qrl.vcuAvcHevcDecoder"))
{
    m_OutputConfig.latencyMode = 3;
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateList(LIST, TRM::COid(0), this);
    m_DataEngine.InsertRow(LIST, TRM::COid(0), m_Oid);
    // Raises the engine, input and output flags, so the first committed transaction runs
    // CommitConfig with its restart even if no setting was edited.
    UpdateVars();
    m_Hal->SetVcuRxRtpPayloadType(RTP_PAYLOAD_TYPE_HEVC);
    m_Thread.Run();

    // Fragments have two receivers: the parser, which finds out what the stream is, and
    // ForwardFragment, which feeds the engine once there is one. End of stream and codec changes
    // likewise go to both the parser and this class.
    m_Input->SubscribeFragment(VcuDecoderInput::FragmentFunctor(m_Parser.get(), &VideoStreamParser::ReceiveFragment));
    m_Input->SubscribeFragment(VcuDecoderInput::FragmentFunctor(this, &AvcHevcDecoder::ForwardFragment));
    m_Input->SubscribeVideoBitrate(VcuDecoderInput::BitrateFunctor(this, &AvcHevcDecoder::ReceiveInputBitrate));
    m_Input->SubscribeEndOfStream(VcuDecoderInput::EndOfStreamFunctor(this, &AvcHevcDecoder::ReceiveEndOfStream));
    m_Input->SubscribeEndOfStream(
        VcuDecoderInput::EndOfStreamFunctor(m_Parser.get(), &VideoStreamParser::ReceiveEndOfStream));
    m_Input->SubscribeStreamCodec(
        VcuDecoderInput::CodecFunctor(m_Parser.get(), &VideoStreamParser::ReceiveStreamCodec));
    m_Input->SubscribeStreamCodec(VcuDecoderInput::CodecFunctor(this, &AvcHevcDecoder::ReceiveStreamCodec));
    m_Parser->SubscribeStreamInfo(
        VideoStreamParser::StreamInfoFunctor(this, &AvcHevcDecoder::ReceiveStreamInfo));
}

AvcHevcDecoder::~AvcHevcDecoder()
{
    m_DataEngine.UnregHandler(this);
    {
        std::lock_guard<std::mutex> lock(m_EventLock);
        m_CommitEvent.Cancel();
        m_RestartEvent.Cancel();
    }
    // Cancelled with neither the event lock nor the pipeline lock held: the scheduled tasks take
    // the pipeline lock, so holding it here could block against a task that is still running.
    m_Thread.Cancel();
    {
        std::lock_guard<std::mutex> pipeline(m_PipelineLock);
        // The input stops first, so no new fragments arrive while the engine is drained. The
        // subscriptions are removed only after that, while parser, input and output all still
        // exist.
        StopInput();
        StopCodec();
    }
    m_Parser->UnsubscribeStreamInfo(
        VideoStreamParser::StreamInfoFunctor(this, &AvcHevcDecoder::ReceiveStreamInfo));
    m_Input->UnsubscribeStreamCodec(VcuDecoderInput::CodecFunctor(this, &AvcHevcDecoder::ReceiveStreamCodec));
    m_Input->UnsubscribeStreamCodec(
        VcuDecoderInput::CodecFunctor(m_Parser.get(), &VideoStreamParser::ReceiveStreamCodec));
    m_Input->UnsubscribeEndOfStream(
        VcuDecoderInput::EndOfStreamFunctor(m_Parser.get(), &VideoStreamParser::ReceiveEndOfStream));
    m_Input->UnsubscribeEndOfStream(VcuDecoderInput::EndOfStreamFunctor(this, &AvcHevcDecoder::ReceiveEndOfStream));
    m_Input->UnsubscribeVideoBitrate(VcuDecoderInput::BitrateFunctor(this, &AvcHevcDecoder::ReceiveInputBitrate));
    m_Input->UnsubscribeFragment(VcuDecoderInput::FragmentFunctor(this, &AvcHevcDecoder::ForwardFragment));
    m_Input->UnsubscribeFragment(
        VcuDecoderInput::FragmentFunctor(m_Parser.get(), &VideoStreamParser::ReceiveFragment));
}

uint32_t AvcHevcDecoder::ReadSetting(const char* label)
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, m_Oid).GetValue().ToUInt32(0);
}

void AvcHevcDecoder::UpdateVars()
{
    const auto readSigned = [this](const char* label) {
        return m_DataEngine.GetVar(DB_AUTH_USER, label, m_Oid).GetValue().ToInt32(-1);
    };
    std::lock_guard<std::mutex> config(m_ConfigLock);
    m_DecodeConfig.latencyMode = ReadSetting("vcudecodeLatencyMode");
    // One setting serves both the engine and the output, which is why ExecuteOp marks both when it
    // changes.
    m_OutputConfig.latencyMode = m_DecodeConfig.latencyMode;
    m_InputLogFreq = ReadSetting("vcudecodeInputLogFreq");
    m_OutputConfig.logFreq = ReadSetting("vcudecodeOutputLogFreq");
    m_OutputConfig.delay1 = readSigned("vcudecodeOutputDelay1");
    m_OutputConfig.delay2 = readSigned("vcudecodeOutputDelay2");
    m_OutputConfig.fifoLow = readSigned("vcudecodeOutputFifoLow");
    m_OutputConfig.fifoHigh = readSigned("vcudecodeOutputFifoHigh");
    m_DecoderChanged = true;
    m_InputChanged = true;
    m_OutputChanged = true;
}

// Stores one edited setting and notes which part of the pipeline it concerns; an unknown label
// changes nothing. Nothing is applied here: the flags wait for the commit event, so several edits
// in one transaction cause one restart.
void AvcHevcDecoder::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    m_Logger.debug("%s label %s, inst %s", "ExecuteOp", label.c_str(), op.GetInst().OidStr().c_str());
    const uint32_t u = op.GetValue().ToUInt32(0);
    const int32_t i = op.GetValue().ToInt32(0);
    bool decoder = false, input = false, output = false;
    {
        std::lock_guard<std::mutex> config(m_ConfigLock);
        if (label == "vcudecodeLatencyMode") {
            SetAndMark(decoder, m_DecodeConfig.latencyMode, u);
            SetAndMark(output, m_OutputConfig.latencyMode, u);
        } else if (label == "vcudecodeLogFreq") {
            SetAndMark(decoder, m_DecodeConfig.logFreq, u);
        } else if (label == "vcudecodeInputLogFreq") {
            SetAndMark(input, m_InputLogFreq, u);
        } else if (label == "vcudecodeOutputLogFreq") {
            SetAndMark(output, m_OutputConfig.logFreq, u);
        } else if (label == "vcudecodeOutputDelay1") {
            SetAndMark(output, m_OutputConfig.delay1, i);
        } else if (label == "vcudecodeOutputDelay2") {
            SetAndMark(output, m_OutputConfig.delay2, i);
        } else if (label == "vcudecodeOutputFifoLow") {
            SetAndMark(output, m_OutputConfig.fifoLow, i);
        } else if (label == "vcudecodeOutputFifoHigh") {
            SetAndMark(output, m_OutputConfig.fifoHigh, i);
        }
    }
    // Flags are raised after the value is stored. CommitConfig clears a flag before it reads the
    // values, so an edit that comes in between is either read at once or leaves its flag up for
    // the next run.
    if (decoder)
        m_DecoderChanged = true;
    if (input)
        m_InputChanged = true;
    if (output)
        m_OutputChanged = true;
}

void AvcHevcDecoder::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED || !(m_DecoderChanged || m_InputChanged || m_OutputChanged))
        return;
    std::lock_guard<std::mutex> lock(m_EventLock);
    // Replaces an event that is still pending, so commits in quick succession do not queue up
    // restarts. The work goes to the schedule so that the committing thread does not wait for the
    // pipeline to stop.
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &AvcHevcDecoder::CommitConfig), 0, false);
}

void AvcHevcDecoder::Stop() {}

// Only records the wish; the input is started or stopped by CommitConfig. Setting the state it
// already has raises no flag and so causes no restart.
void AvcHevcDecoder::SetState(bool enabled)
{
    m_Logger.debug("set state %d", enabled);
    bool changed = false;
    {
        std::lock_guard<std::mutex> config(m_ConfigLock);
        SetAndMark(changed, m_Enabled, enabled);
    }
    if (changed)
        m_StateChanged = true;
}

bool AvcHevcDecoder::GetState()
{
    std::lock_guard<std::mutex> config(m_ConfigLock);
    return m_Enabled;
}

namespace {

// Stores a format setting under the lock and tells whether it changed.
template <typename T>
bool StoreSetting(std::mutex& lock, T& stored, T value)
{
    std::lock_guard<std::mutex> guard(lock);
    bool changed = false;
    SetAndMark(changed, stored, value);
    return changed;
}

} // namespace

// Raises m_VideoChanged, on which CommitConfig writes the video parameters and QoS again without
// stopping input or codec.
void AvcHevcDecoder::SetNativeChromaFormat(VideoChromaFormat_e chroma)
{
    if (StoreSetting(m_ConfigLock, m_Format.sourceChroma, chroma))
        m_VideoChanged = true;
}

void AvcHevcDecoder::SetNativeColorDepth(VideoColorDepth_e depth)
{
    if (StoreSetting(m_ConfigLock, m_Format.sourceDepth, depth))
        m_VideoChanged = true;
}

void AvcHevcDecoder::SetNativeFormat(DisplayType_e format)
{
    if (StoreSetting(m_ConfigLock, m_Format.sourceFormat, format))
        m_VideoChanged = true;
}

void AvcHevcDecoder::SetNativeTimingStd(VideoTimingStandard_e standard)
{
    if (StoreSetting(m_ConfigLock, m_Format.sourceTimingStd, standard))
        m_StateChanged = true;
}

// Raises no change flag, like the four setters after it. The value lands in m_Format, which
// GetStatus passes to FillOutput on each call.
void AvcHevcDecoder::SetColorMode(VideoColorMode_e mode)
{
    StoreSetting(m_ConfigLock, m_Format.colorMode, mode);
}

void AvcHevcDecoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    StoreSetting(m_ConfigLock, m_Format.manualChroma, chroma);
}

void AvcHevcDecoder::SetColorDepth(VideoColorDepth_e depth)
{
    StoreSetting(m_ConfigLock, m_Format.manualDepth, depth);
}

void AvcHevcDecoder::SetFormatMode(ModeAutoManual_e mode)
{
    StoreSetting(m_ConfigLock, m_Format.formatMode, mode);
}

void AvcHevcDecoder::SetManualFormat(DisplayType_e format)
{
    StoreSetting(m_ConfigLock, m_Format.manualFormat, format);
}

// Applies what was flagged since the last run. A change of state, input or output stops the whole
// pipeline and, if enabled, starts only the input; the codec comes back when the parser reports
// the stream. An engine change alone restarts nothing: the next SetUpCodec copies the new
// configuration.
void AvcHevcDecoder::CommitConfig()
{
    const bool state = m_StateChanged.exchange(false);
    const bool input = m_InputChanged.exchange(false);
    const bool output = m_OutputChanged.exchange(false);
    if (state || input || output) {
        // Covered by this restart, since the next engine is configured from the whole of
        // m_DecodeConfig.
        m_DecoderChanged = false;
        const bool enabled = GetState();
        std::lock_guard<std::mutex> pipeline(m_PipelineLock);
        StopInput();
        StopCodec();
        if (enabled)
            StartInput();
    }
    if (m_VideoChanged.exchange(false)) {
        ConfigVideo();
        ConfigQos();
    }
}

// Second half of ReceiveEndOfStream and ReceiveStreamStopped, which have stopped the input
// already. If CommitConfig started the input again in the meantime, StartInput ignores the second
// start.
void AvcHevcDecoder::ResetDecoder()
{
    std::lock_guard<std::mutex> pipeline(m_PipelineLock);
    StopCodec();
    StartInput();
}

// The caller holds m_PipelineLock, which guards m_InputRunning; the same goes for StopInput,
// StartCodec and StopCodec. The log frequency is passed on before Start, so a new value needs a
// stop and a start.
void AvcHevcDecoder::StartInput()
{
    if (m_InputRunning) {
        m_Logger.debug("ignore starting input");
        return;
    }
    unsigned logFreq;
    {
        std::lock_guard<std::mutex> config(m_ConfigLock);
        logFreq = m_InputLogFreq;
    }
    m_Input->ConfigureLogFreq(logFreq);
    m_Input->Start();
    m_InputRunning = true;
}

void AvcHevcDecoder::StopInput()
{
    if (!m_InputRunning)
        return;
    // Raised before Stop, so that a reader notification polling for the pipeline lock gives up.
    // Without it, Stop could wait for the reader while the reader waits for the lock held here.
    m_InputStopping = true;
    m_Input->Stop();
    m_InputRunning = false;
    m_InputStopping = false;
}

// Needs the stream's codec and bFrames in m_StreamInfo, and bFrames in m_OutputConfig, before the
// call. The output is started before the engine exists, so it is ready for the first picture.
void AvcHevcDecoder::StartCodec()
{
    if (m_CodecRunning) {
        m_Logger.debug("ignore starting codec");
        return;
    }
    VcuDecodeOutputConfig_t config;
    {
        std::lock_guard<std::mutex> guard(m_ConfigLock);
        config = m_OutputConfig;
    }
    m_Output->Configure(config);
    m_Output->Start();
    SetUpCodec();
    // Set even if SetUpCodec refused the codec: the output is running by now, and StopCodec stops
    // it only when this is true.
    m_CodecRunning = true;
}

void AvcHevcDecoder::StopCodec()
{
    if (!m_CodecRunning) {
        m_Logger.debug("ignore stoping codec");
        return;
    }
    m_Output->Stop();
    TearDownCodec();
    m_CodecRunning = false;
}

bool AvcHevcDecoder::SetUpCodec()
{
    HcCodec_e codec;
    bool bFrames;
    {
        // Codec and bFrames are copied under one lock, so both come from the same report.
        std::lock_guard<std::recursive_mutex> info(m_StreamInfoLock);
        codec = m_StreamInfo.codec;
        bFrames = m_StreamInfo.bFrames;
    }
    VcuDecodeConfig_t config;
    {
        std::lock_guard<std::mutex> guard(m_ConfigLock);
        m_DecodeConfig.bFrames = bFrames;
        config = m_DecodeConfig;
    }
    // Stays NONE for an unsupported codec, so a later notification of AVC or HEVC differs from it
    // and ReceiveStreamCodec stops the codec to make way for a new set-up.
    m_RunningCodec = HC_CODEC_NONE;
    if (codec != HC_CODEC_AVC && codec != HC_CODEC_HEVC) {
        m_Logger.warn("Ignore Set Up unsupported codec %d", static_cast<int>(codec));
        return false;
    }
    m_RunningCodec = codec;
    auto decoder = std::make_unique<VcuDecoder>(codec == HC_CODEC_AVC ? Vcu::CODEC_AVC : Vcu::CODEC_HEVC);
    decoder->Configure(config);
    decoder->Subscribe(ZQ::CFunctor<void(const Dlv::Picture&)>(m_Output.get(), &VcuDecoderOutput::ReceivePicture));
    {
        // The engine is configured and subscribed before it is published here, so ForwardFragment
        // cannot feed a half-prepared one. The swap keeps the lock short, and a replaced engine is
        // destroyed after the lock is released.
        std::lock_guard<std::mutex> engine(m_EngineLock);
        std::swap(m_Decoder, decoder);
    }
    decoder.reset(); // a previous engine
    m_Logger.debug("set up codec %u", static_cast<unsigned>(codec));
    return true;
}

void AvcHevcDecoder::TearDownCodec()
{
    std::unique_ptr<VcuDecoder> decoder;
    {
        std::lock_guard<std::mutex> engine(m_EngineLock);
        // From here on ForwardFragment finds no engine and drops its fragments. Draining happens
        // outside the engine lock, so the reader is not held up by it.
        decoder = std::move(m_Decoder);
    }
    if (decoder) {
        // Unsubscribed before the drain, so pictures flushed out by Drain do not reach the output,
        // which StopCodec has already stopped.
        decoder->Unsubscribe(
            ZQ::CFunctor<void(const Dlv::Picture&)>(m_Output.get(), &VcuDecoderOutput::ReceivePicture));
        decoder->Drain();
        decoder.reset();
    }
    std::lock_guard<std::recursive_mutex> info(m_StreamInfoLock);
    // Forgets the stream; otherwise SameStream would take the next report of an unchanged stream
    // for a repeat and the codec would not start again.
    m_StreamInfo = VideoStreamInfo_t();
}

bool AvcHevcDecoder::HasEngine()
{
    std::lock_guard<std::mutex> engine(m_EngineLock);
    return m_Decoder != nullptr;
}

// Returns a copy, as do the two getters below, because ExecuteOp may change the stored values as
// soon as the lock is released.
VcuDecodeConfig_t AvcHevcDecoder::GetDecodeConfig()
{
    std::lock_guard<std::mutex> config(m_ConfigLock);
    return m_DecodeConfig;
}

VcuDecodeOutputConfig_t AvcHevcDecoder::GetOutputConfig()
{
    std::lock_guard<std::mutex> config(m_ConfigLock);
    return m_OutputConfig;
}

uint32_t AvcHevcDecoder::GetInputLogFreq()
{
    std::lock_guard<std::mutex> config(m_ConfigLock);
    return m_InputLogFreq;
}

// The engine lock is held through PutFragment, so TearDownCodec cannot take the engine away in the
// middle of a call. Fragments that arrive before the parser's first report find no engine and are
// dropped.
void AvcHevcDecoder::ForwardFragment(const Dlv::Fragment& fragment)
{
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (m_Decoder)
        m_Decoder->PutFragment(fragment);
}

// The value is kept under its own lock, so GetStatus has it even when no engine exists and need
// not wait for one. An engine created later learns the bitrate from the next notification.
void AvcHevcDecoder::ReceiveInputBitrate(unsigned long bitrate)
{
    {
        std::lock_guard<std::mutex> lock(m_BitrateLock);
        m_InputBitrate = bitrate;
    }
    std::lock_guard<std::mutex> engine(m_EngineLock);
    if (m_Decoder)
        m_Decoder->ReceiveInputBitrate(bitrate);
}

// Takes the pipeline lock for a notification on the reader thread without blocking for good. The
// result may own nothing, so each caller must test owns_lock(). If CommitConfig holds the lock and
// calls StopInput, the flag is seen at the next poll, about 1 ms later, and the notification gives
// up.
std::unique_lock<std::mutex> AvcHevcDecoder::LockPipelineForReader()
{
    std::unique_lock<std::mutex> pipeline(m_PipelineLock, std::try_to_lock);
    while (!pipeline.owns_lock()) {
        if (m_InputStopping)
            return pipeline;
        std::this_thread::sleep_for(READER_LOCK_POLL);
        pipeline.try_lock();
    }
    // The input may have been stopped while this thread slept. After this test, owning the lock
    // means that the input is running and that nobody else can stop it until the lock is released.
    if (!m_InputRunning || m_InputStopping)
        pipeline.unlock();
    return pipeline;
}

void AvcHevcDecoder::ReceiveStreamInfo(const VideoStreamInfo_t& info)
{
    {
        std::lock_guard<std::recursive_mutex> stored(m_StreamInfoLock);
        m_Logger.debug("recieve codec info: %s, codec %d, bf %d",
            Dlv::GetVideoCodecInfoString(info.codecInfo).c_str(), static_cast<int>(info.codec), info.bFrames);
        if (SameStream(info, m_StreamInfo))
            return;
        m_StreamInfo = info;
        const Dlv::PictureInfo_t& picture = info.codecInfo.pictureInfo;
        if (picture.width == 0 || picture.height == 0 ||
            picture.pixelFormat.format == Dlv::PictureInfo_t::PIXEL_FORMAT_NONE)
            m_Logger.debug("unsupport codec info");
    }
    // The stream-info lock is not held here: a tear-down takes it inside the
    // pipeline lock.
    std::unique_lock<std::mutex> pipeline = LockPipelineForReader();
    // Taken inside the pipeline lock, the same order as in TearDownCodec.
    std::unique_lock<std::recursive_mutex> stored(m_StreamInfoLock);
    if (!pipeline.owns_lock()) {
        // The input is being stopped: the report belongs to the stream that
        // goes, and the next probe reports anew.
        m_StreamInfo = VideoStreamInfo_t();
        return;
    }
    // A reset in between forgot the stream; it is still the one on the ring.
    m_StreamInfo = info;
    stored.unlock();
    {
        std::lock_guard<std::mutex> config(m_ConfigLock);
        // Must be stored before StartCodec, which copies m_OutputConfig for the output.
        m_OutputConfig.bFrames = info.bFrames;
    }
    StartCodec();
    if (info.iFrameFound)
        m_Output->SetOutputEnable(true);
}

void AvcHevcDecoder::ReceiveStreamCodec(const HcCodec_e& codec)
{
    std::unique_lock<std::mutex> pipeline = LockPipelineForReader();
    if (!pipeline.owns_lock() || !m_CodecRunning || codec == m_RunningCodec)
        return;
    // The payload type changed without an end of stream: the engine of the
    // old codec goes before the new stream reaches it, and the probe's report
    // of the new stream sets up the engine of its codec.
    m_Logger.debug("codec changed from %d to %d", static_cast<int>(m_RunningCodec), static_cast<int>(codec));
    // Only the codec stops and the input runs on. The tear-down also clears m_StreamInfo, so the
    // coming report is not taken for a repeat.
    StopCodec();
}

// Stops the input at once but leaves the engine to ResetDecoder on the schedule. The pipeline lock
// is released before ScheduleReset, so the event lock is not taken inside it.
void AvcHevcDecoder::ReceiveEndOfStream()
{
    m_Logger.debug("recieve EOB");
    {
        std::unique_lock<std::mutex> pipeline = LockPipelineForReader();
        if (!pipeline.owns_lock())
            return; // whoever stops the input decides what follows
        StopInput();
    }
    ScheduleReset();
}

void AvcHevcDecoder::ReceiveStreamStopped()
{
    m_Logger.debug("recieve stream changed");
    const uint64_t now = ZQ::Time::GetTicks1M();
    // A call within the debounce time does nothing and does not move the stored time, so the
    // window runs from the last accepted change, not from the last call.
    if (now - g_LastStreamStoppedUs.load() < STREAM_STOPPED_DEBOUNCE_US)
        return;
    g_LastStreamStoppedUs = now;
    {
        // A plain lock without the reader's way out, unlike in ReceiveEndOfStream: a call from the
        // input's reader thread could block against StopInput.
        std::lock_guard<std::mutex> pipeline(m_PipelineLock);
        StopInput();
    }
    ScheduleReset();
}

void AvcHevcDecoder::ScheduleReset()
{
    std::lock_guard<std::mutex> lock(m_EventLock);
    // Keeps at most one reset pending: an end of stream followed closely by a stream change leads
    // to one restart if the first has not begun. m_EventLock guards both event handles, as callers
    // come from different threads.
    m_RestartEvent.Cancel();
    m_RestartEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &AvcHevcDecoder::ResetDecoder), 0, false);
}

// The timing is worked out under the config lock and written to the hardware after its release, so
// setters do not wait for the register access.
void AvcHevcDecoder::ConfigVideo()
{
    IpmxCommon::VideoTimingInfo_t timing;
    {
        std::lock_guard<std::mutex> config(m_ConfigLock);
        m_Logger.debug("configure video stream format %s params %d %d %d to fpga",
            CommonInterface::GetDisplayTypeString(m_Format.sourceFormat).c_str(),
            static_cast<int>(m_Format.sourceTimingStd), static_cast<int>(m_Format.sourceChroma),
            static_cast<int>(m_Format.sourceDepth));
        timing = m_Format.SourceVideoTiming();
    }
    m_Hal->SetVcuVideoParamRegister(timing);
}

void AvcHevcDecoder::ConfigQos()
{
    DisplayType_e format;
    {
        std::lock_guard<std::mutex> config(m_ConfigLock);
        format = m_Format.sourceFormat;
    }
    RunVcuQos(1, format, m_Logger);
}

// Copies each group of values under its own lock, one after the other, so the result is not a
// single snapshot: the bitrate may be newer than the picture size.
void AvcHevcDecoder::GetStatus(Status_t& status)
{
    VideoStreamInfo_t info;
    {
        std::lock_guard<std::recursive_mutex> stored(m_StreamInfoLock);
        info = m_StreamInfo;
    }
    uint64_t bitrate;
    {
        std::lock_guard<std::mutex> lock(m_BitrateLock);
        bitrate = m_InputBitrate;
    }
    const Dlv::PictureInfo_t& picture = info.codecInfo.pictureInfo;
    // Judged by the last reported bitrate alone, not by whether an engine exists; a bitrate of
    // exactly RUNNING_BITRATE gives 1.
    status.status = bitrate >= RUNNING_BITRATE ? 1 : 2;
    status.codec = info.codec == HC_CODEC_AVC ? VIDEO_CODEC_AVC
        : info.codec == HC_CODEC_HEVC         ? VIDEO_CODEC_HEVC
                                              : VIDEO_CODEC_NONE;
    status.width = static_cast<uint32_t>(picture.width);
    status.height = static_cast<uint32_t>(picture.height);
    status.chromaFormat =
        IpmxCommon::ConvertPictureChromaToIpmxChroma(static_cast<int>(Dlv::GetPictureChroma(picture.pixelFormat)));
    status.colorDepth =
        IpmxCommon::GetTranslateColorDepth(static_cast<uint16_t>(Dlv::GetPictureBitDepth(picture.pixelFormat)));
    status.scanType = IpmxCommon::ConvertPictureScanTypeToIpmxScanType(static_cast<int>(picture.scanType));
    status.inBitrate = static_cast<uint32_t>(bitrate);
    status.outBitrate = 0;
    std::lock_guard<std::mutex> config(m_ConfigLock);
    m_Format.FillOutput(status);
}
