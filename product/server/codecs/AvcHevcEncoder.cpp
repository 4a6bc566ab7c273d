// The pipeline of the AVC/HEVC encoder: commit, set-up and tear-down, the
// FPGA delay and payload type, the QoS script, the GOP-restart burst, the
// access-unit dump and the status. The settings catalogue and the
// correction rules are in AvcHevcEncoderSettings.cpp.

#include "codecs/AvcHevcEncoder.h"


#include "common/CommonInterface.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/codec_id.h>
}

// Turns the controller's stored settings into a running encoder and reports its status. The
// setters write into one settings record under a lock, and CommitConfig works from a copy of it:
// it tears the old pipeline down, computes bit rate, picture and delays, and hands over to
// SetUpCodec. There the capture input feeds pictures to the engine, whose fragments and access
// units go to the FPGA ring, the transport stream and the dump file, as far as each is switched
// on. Outputs are connected before the engine starts and the input starts last; the tear-down
// begins with the input and deletes the engine at the end.
std::atomic<uint32_t> AvcHevcEncoder::s_RestartGopCount{0};

namespace {

// Automatic bit rate in Mbit/s of display types 1 to 52.
constexpr uint8_t AUTO_BITRATE[52] = {
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,         // 1-11
    7, 7, 7, 7,                              // 12-15
    8, 8, 8, 8, 8,                           // 16-20
    10, 10, 10,                              // 21-23
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, // 24-34
    16, 16, 16, 16, 16,                      // 35-39
    20, 20, 20, 20, 20,                      // 40-44
    25, 25,                                  // 45-46
    22, 22, 22, 22, 22, 22,                  // 47-52
};
// Used for display types outside 1 to 52, so type 52 gives 22 Mbit/s but type 53 gives 25.
constexpr uint32_t AUTO_BITRATE_DEFAULT = 25;

// Automatic input delay in percent of a frame time of display types 18 to 68.
constexpr unsigned INPUT_DELAY_FIRST = 18;
// Indexed by type minus 18: type 40 is entry 22, which is 45 percent. A new entry must keep the
// order of the display types, because the position is the only link to the type.
constexpr uint8_t INPUT_DELAY[51] = {
    87, 80, 82, 71, 68, 68,                                 // 18-23
    80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80,     // 24-36
    75, 80, 68, 45, 35, 35,                                 // 37-42
    80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80,         // 43-54
    47, 80, 35, 35, 35, 35, 80, 80, 45, 80, 35, 35, 35, 35, // 55-68
};
constexpr uint32_t INPUT_DELAY_DEFAULT = 80;

// Base of the low-latency encode delay, µs.
constexpr uint32_t ENCODE_DELAY_BASE_AVC = 10000;
// The share of the frame time given by the input delay ratio is added to this base.
constexpr uint32_t ENCODE_DELAY_BASE_HEVC = 4000;

// Converts the encode delay in µs to the value written to the FPGA: 200 units per µs plus a fixed
// part worth another 2000 µs. For example, 23332 µs gives 4666400 + 400000 = 5066400.
uint32_t FpgaDelay(uint32_t encodeDelayUs)
{
    return encodeDelayUs * 200 + 400000;
}

} // namespace

// Type 1 maps to entry 0. The cast to unsigned sends a negative value past the upper bound, so it
// gets the default just as 0 does. Using sizeof as the entry count holds only while the table's
// elements are single bytes.
uint32_t AvcHevcEncoder::CaculateAutoBitrate(DisplayType_e format)
{
    const unsigned type = static_cast<unsigned>(format);
    return type >= 1 && type <= sizeof(AUTO_BITRATE) ? AUTO_BITRATE[type - 1] : AUTO_BITRATE_DEFAULT;
}

// Type 18 gives the first entry, 87, and type 68 the last, 35; types 17 and 69 fall outside and
// give 80. As with the bit rates, the bound relies on one-byte elements.
uint32_t AvcHevcEncoder::CaculateInputDelay(DisplayType_e format)
{
    const unsigned type = static_cast<unsigned>(format);
    return type >= INPUT_DELAY_FIRST && type < INPUT_DELAY_FIRST + sizeof(INPUT_DELAY)
               ? INPUT_DELAY[type - INPUT_DELAY_FIRST]
               : INPUT_DELAY_DEFAULT;
}

// The functors bound here keep their targets for the object's whole life, so subscribing and
// unsubscribing use the same objects. The two that lead to the engine are not bound here, since
// each set-up makes a new engine.
AvcHevcEncoder::AvcHevcEncoder(TRM::CTrmServer& server, ZQ::CSchedule& schedule, const TRM::COid& videoEncodeInst)
    : m_Server(server),
      m_Data(server.GetDataEngine()),
      m_Schedule(schedule),
      m_VideoEncodeInst(videoEncodeInst),
      m_Logger(log4cpp::Category::getInstance("qrl.vcuAvcHevcEncoder")),
      m_Hal(FpgaMemAdapter::Instance()),
      m_OnDelay(this, &AvcHevcEncoder::ReceiveEncodeDelay),
      m_OnAccessUnit(this, &AvcHevcEncoder::WriteAccessUnit),
      m_OnCodec(&m_FpgaOutput, &VcuEncoderOutput::ReceiveCodec),
      m_OnFragment(&m_FpgaOutput, &VcuEncoderOutput::ReceiveFragment),
      m_OnTsUnit(&m_TsOutput, &MpegIpOutput::ReceiveAccessUnit)
{
    m_Server.RegTrmEventHandler(this);
    m_Data.CreateList(LIST, m_ListInst, this);
    m_Data.InsertRow(LIST, m_ListInst, m_RowInst);
    UpdateVars();
    m_Logger.debug("construct");
}

AvcHevcEncoder::~AvcHevcEncoder()
{
    m_Logger.debug("destruct");
    m_Data.UnregHandler(this);
    std::vector<ZQ::CSchedule::CEvent> events;
    {
        // Nothing is armed after this; a task running now ends before its
        // Cancel returns.
        std::lock_guard<std::mutex> g(m_EventLock);
        m_Closing = true;
        events.swap(m_GopEvents);
        events.push_back(m_CommitEvent);
    }
    // Cancelled without m_EventLock held: a running GOP step takes that lock to re-arm itself, and
    // Cancel waits for the running step, so holding the lock here would deadlock.
    for (ZQ::CSchedule::CEvent& event : events)
        event.Cancel();
    // Comes after the cancels, so that none of the component's own scheduled tasks can still be
    // using the engine when it is deleted.
    TearDownCodec();
}

// Like the other marking setters, this only stores and passes the settings flag along; the
// pipeline changes at the next CommitConfig, which does nothing unless a flag is raised.
void AvcHevcEncoder::SetState(bool enabled)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.enabled, enabled);
}

void AvcHevcEncoder::SetCodec(VideoCodec_e codec)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.codec, codec);
}

void AvcHevcEncoder::SetInputChromaFormat(VideoChromaFormat_e chroma)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.sourceChroma, chroma);
}

void AvcHevcEncoder::SetInputColorDepth(VideoColorDepth_e depth)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.sourceDepth, depth);
}

void AvcHevcEncoder::SetColorMode(VideoColorMode_e mode)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.colorMode, mode);
}

void AvcHevcEncoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.manualChroma, chroma);
}

void AvcHevcEncoder::SetColorDepth(VideoColorDepth_e depth)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.manualDepth, depth);
}

void AvcHevcEncoder::SetBitrateMode(VideoBitrateMode_e mode)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.bitrateMode, mode);
}

void AvcHevcEncoder::SetBitsPerPixel(VideoBpp_e)
{
    // The codec unit is driven by a bit rate only.
}

// The stored rate counts only when the bit rate mode is not automatic; otherwise CommitConfig
// takes the rate from the table.
void AvcHevcEncoder::SetBitrate(int mbps)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.bitrate, mbps);
}

void AvcHevcEncoder::SetInputFormat(DisplayType_e format)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.sourceFormat, format);
}

// No flag is raised, so a new timing standard alone does not rebuild the pipeline. GetStatus
// copies the stored format on each call and so works with the new value without a commit.
void AvcHevcEncoder::SetInputTimingStd(VideoTimingStandard_e standard)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    m_Settings.format.sourceTimingStd = standard;
}

// A change of colorimetry alone causes no rebuild; the value is simply part of the copy that the
// next commit takes.
void AvcHevcEncoder::SetInputColorimetery(Colorimetry_e colorimetry)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    m_Settings.colorimetry = colorimetry;
}

void AvcHevcEncoder::SetFormatMode(ModeAutoManual_e mode)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.formatMode, mode);
}

void AvcHevcEncoder::SetManualFormat(DisplayType_e format)
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    SetAndMark(m_Flags.settings, m_Settings.format.manualFormat, format);
}

AvcHevcEncoder::Settings_t AvcHevcEncoder::GetSettings() const
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    return m_Settings;
}

// CommitConfig stores this configuration before it checks the picture format, so it can describe a
// format for which no pipeline was built. A commit that finds the encoder disabled leaves the
// previous one in place.
VcuEncodeConfig_t AvcHevcEncoder::GetEncodeConfig() const
{
    std::lock_guard<std::mutex> g(m_SettingsLock);
    return m_Config;
}

// Without a raised flag the running pipeline is left alone. Otherwise encoding is interrupted even
// for a small change, because nothing is reconfigured in place. The settings lock is held only for
// short copies, so setters are not blocked while the pipeline is built.
void AvcHevcEncoder::CommitConfig()
{
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        if (!m_Flags.Any())
            return;
    }
    TearDownCodec();
    // Has to run before the copy is taken below, so that the pipeline is built from the corrected
    // settings.
    CorrectConfig();

    // Marked clean with the copy taken: a change stored while the pipeline
    // is built is committed by the next run. Where nothing is built, the
    // flags taken are raised again, so that the next commit tries again.
    Settings_t s;
    Flags_t taken;
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        s = m_Settings;
        taken = m_Flags;
        m_Flags = Flags_t();
    }
    // The flags are merged with OR, not assigned, because a setter may have raised another one
    // since the copy was taken and that one must survive.
    auto keepFlags = [&] {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        m_Flags.settings |= taken.settings;
        m_Flags.general |= taken.general;
        m_Flags.input |= taken.input;
        m_Flags.output |= taken.output;
    };
    // The old pipeline is already down at this point, so disabling the encoder takes effect
    // through the tear-down above.
    if (!s.enabled) {
        m_Logger.debug("encoder not enabled");
        keepFlags();
        return;
    }

    const VideoChromaFormat_e chroma = s.format.OutputChroma();
    const VideoColorDepth_e depth = s.format.OutputDepth();
    const DisplayType_e format = s.format.OutputFormat();
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    const unsigned frameRate = IpmxCommon::GetTranslateFrameRate(info.frameRate);

    VcuEncodeConfig_t config = s.config;
    if (!s.config.expertModeState) {
        config.gopEnabled = true;
        // The qualified name reaches the base class's gopSize, the engine's field; the plain name
        // is the expert setting stored in the derived structure. Without expert mode, GOP size,
        // profile and level are all reset here, so stored expert values have no effect.
        config.Dlv::VideoEncoder::VideoEncoderConfig_t::gopSize = 0;
        config.profile = Dlv::VideoCodecInfo_t::PROFILE_NONE;
        config.level = Dlv::VideoCodecInfo_t::LEVEL_NONE;
    } else {
        const bool avc = s.codec == VIDEO_CODEC_AVC;
        config.Dlv::VideoEncoder::VideoEncoderConfig_t::gopSize = s.config.gopSize;
        // The two codecs keep separate expert profiles and levels, and the engine has one field
        // for each, so the choice is made by codec here.
        config.profile = static_cast<Dlv::VideoCodecInfo_t::Profile_e>(avc ? s.config.avcProfile : s.config.hevcProfile);
        config.level = static_cast<Dlv::VideoCodecInfo_t::Level_e>(avc ? s.config.avcLevel : s.config.hevcLevel);
    }
    // In 64 bits: an expert rate above 4294 Mbit/s must not wrap, and a
    // negative one gives 0 bit/s, which the engine's settings check refuses.
    const int64_t mbps =
        s.bitrateMode == VIDEO_BITRATE_MODE_AUTO ? int64_t(CaculateAutoBitrate(format)) : int64_t(s.bitrate);
    const uint64_t bitrate = mbps > 0 ? uint64_t(mbps) * 1000000u : 0;
    config.targetBitrate = bitrate;
    // The maximum is limited to 32 bits: 5000 Mbit/s is 5000000000 bit/s and becomes 4294967295
    // here, while 25 Mbit/s passes unchanged as 25000000.
    config.maxBitrate = static_cast<uint32_t>(std::min<uint64_t>(bitrate, std::numeric_limits<uint32_t>::max()));

    Dlv::PictureInfo_t& picture = config.pictureInfo;
    // Starts from a default picture, so no field copied along with the expert settings remains in
    // it.
    picture = Dlv::PictureInfo_t();
    picture.width = info.width;
    picture.height = info.height;
    picture.frameRateNum = frameRate;
    picture.frameRateDen = 1;
    const IpmxCommon::PicturePixelFormat_t pixel = IpmxCommon::ConvertToPicturePixelFormat(chroma, depth, true);
    picture.pixelFormat.format = static_cast<Dlv::PictureInfo_t::PixelFormat_e>(pixel.format);
    picture.pixelFormat.hardware = pixel.hardware;
    picture.scanType = Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    m_Logger.debug("Configure format: %s", Dlv::GetPictureInfoString(picture).c_str());
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        m_Config = config;
    }
    if (picture.pixelFormat.format == Dlv::PictureInfo_t::PIXEL_FORMAT_NONE || picture.width == 0 ||
        picture.height == 0) {
        m_Logger.debug("Ignore unsupported config format");
        keepFlags();
        return;
    }

    // Only low-latency mode computes a delay. With AVC at 60 frames/s and a ratio of 80, a frame
    // is 16666 µs, its share 13332 µs and the encode delay 23332 µs; HEVC gives 17332 µs.
    if (config.latencyMode == VCU_LATENCY_MODE_LOW) {
        const bool autoDelay = s.inputDelayMode == 1;
        m_InputDelayRatio = autoDelay ? CaculateInputDelay(format) : s.inputDelayRatio;
        const uint32_t base = s.codec == VIDEO_CODEC_AVC ? ENCODE_DELAY_BASE_AVC : ENCODE_DELAY_BASE_HEVC;
        // A frame rate of 0 gives a frame time of 0 instead of a division by zero, leaving just
        // the codec's base delay.
        const uint32_t frameUs = frameRate ? 1000000u / frameRate : 0;
        const uint32_t encodeDelay = base + frameUs * m_InputDelayRatio / 100;
        m_EncodeDelayUs = encodeDelay;
        const uint32_t fpgaDelay = FpgaDelay(encodeDelay);
        m_Logger.debug("stream format %s, delay mode %s, input delay %d%%, encode delay %dus, fpga delay %d",
            CommonInterface::GetDisplayTypeString(format).c_str(), autoDelay ? "auto" : "manual",
            static_cast<int>(m_InputDelayRatio), static_cast<int>(encodeDelay), static_cast<int>(fpgaDelay));
        m_Hal.SetVcuVideoOutDelay(fpgaDelay);
    } else {
        m_Hal.SetVcuVideoOutDelay(0);
    }

    ConfigQos(format);
    SetUpCodec(s);
}

// Expects the pipeline to be torn down and m_Config to be freshly stored by CommitConfig. The
// payload type is written before any output starts, so that the stream does not begin under the
// other codec's type.
void AvcHevcEncoder::SetUpCodec(const Settings_t& s)
{
    m_Logger.debug("Set Up VCU encoder");
    Vcu::Codec_e engineCodec;
    AVCodecID tsCodec;
    switch (s.codec) {
    case VIDEO_CODEC_AVC:
        m_Hal.SetVcuTxRtpPayloadType(RTP_PAYLOAD_TYPE_AVC);
        engineCodec = Vcu::CODEC_AVC;
        tsCodec = AV_CODEC_ID_H264;
        break;
    case VIDEO_CODEC_HEVC:
        m_Hal.SetVcuTxRtpPayloadType(RTP_PAYLOAD_TYPE_HEVC);
        engineCodec = Vcu::CODEC_HEVC;
        tsCodec = AV_CODEC_ID_HEVC;
        break;
    default:
        m_Logger.warn("Ignore Set Up unsupported codec %d", static_cast<int>(s.codec));
        return;
    }
    // Takes the computed configuration, not s.config, which holds the expert fields without the
    // computed bit rate and picture.
    VcuEncodeConfig_t config;
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        config = m_Config;
    }

    // Deletes an old engine before the new one is constructed; the next line alone would construct
    // the new one first and have both exist for a moment.
    m_Engine.reset();
    m_Engine.reset(new VcuEncoder(engineCodec));

    if (s.fpgaOutput) {
        m_Logger.debug("Open fpga output");
        m_Engine->SubscribeCodec(m_OnCodec);
        m_Engine->SubscribeFragment(m_OnFragment);
        m_FpgaOutput.ConfigureLogFreq(s.outputLogFreq);
        m_FpgaOutput.Start();
        // The open flags record what this set-up connected. The tear-down goes by them, because
        // the stored settings may have changed by then.
        m_FpgaOutputOpen = true;
    }
    if (s.tsOutput) {
        m_Logger.debug("Open mpegip output: %s", s.tsUrl.c_str());
        m_Engine->Subscribe(m_OnTsUnit);
        m_TsOutput.Configure(config, tsCodec);
        m_TsOutput.OpenOutput(s.tsUrl);
        m_TsOutputOpen = true;
    }
    if (s.fileOutput) {
        m_Logger.debug("Open file output: %s", s.filePath.c_str());
        // The counters belong to one pipeline. They can be reset without a lock because the engine
        // that delivers the units has not started yet.
        m_AuCount = 0;
        m_AuMaxSize = 0;
        m_DumpLogFreq = config.logFreq;
        m_Engine->Subscribe(m_OnAccessUnit);
        OpenDumpFile(s.filePath);
        // Set even when OpenDumpFile refused the path, because the subscription made above must
        // still be undone; WriteAccessUnit checks for itself whether the file is open.
        m_FileOutputOpen = true;
    }

    // Must be cleared before the engine starts, or its first delay report would be taken for a
    // repeated one and dropped.
    m_DelayReported = false;
    m_Engine->Configure(config);
    m_Engine->SubscribeDelay(m_OnDelay);
    m_Engine->Start();

    // Bound anew each time, since both functors hold the address of the engine just created.
    m_OnRequest = ZQ::CFunctor<Dlv::Picture()>(m_Engine.get(), &VcuEncoder::RequestPicture);
    m_OnPicture = ZQ::CFunctor<void(const Dlv::Picture&)>(m_Engine.get(), &VcuEncoder::PutPicture);
    m_Input.SubscribeRequestPicture(m_OnRequest);
    m_Input.Subscribe(m_OnPicture);
    m_Input.Configure(config.pictureInfo);
    m_Input.ConfigureLatencyMode(config.latencyMode);
    m_Input.ConfigureDelay(m_InputDelayRatio);
    m_Input.ConfigureLogFreq(s.inputLogFreq);
    // Started last: the input requests pictures from the engine and puts them back filled, so the
    // engine has to be running by now.
    m_Input.Start();
}

// With the directory /dev/shm/, the path /dev/shm/a.264 leaves the name a.264 and is accepted,
// while /dev/shm/x/a.264 still contains a slash and /tmp/a.264 leaves an empty name. A refusal is
// only logged; the encoder runs on without a dump.
void AvcHevcEncoder::OpenDumpFile(const std::string& path)
{
    // Only a plain file directly in the dump directory: the path is a
    // client's setting, and the server writes as root.
    const std::string dir = DUMP_DIR;
    const std::string name = path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : std::string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        !m_DumpFile.Open(path, ZQ::CFile::MODE_WRITE_TRUNCATE_PLAIN)) {
        m_Logger.error("cannot write the access units to \"%s\": only a plain file in %s is written", path.c_str(),
            DUMP_DIR);
    }
}

// Does nothing without an engine, so it may be called repeatedly, as the commit and the destructor
// do. The order follows the data: stop the input, drain the engine, close the outputs, delete the
// engine.
void AvcHevcEncoder::TearDownCodec()
{
    m_Logger.debug("Tear Down VCU encoder");
    if (!m_Engine)
        return;
    // These functors point into the engine, so they must be taken off the input before the engine
    // is deleted.
    m_Input.UnsubscribeRequestPicture(m_OnRequest);
    m_Input.Unsubscribe(m_OnPicture);
    m_Input.Stop();

    m_Engine->UnsubscribeDelay(m_OnDelay);
    // The outputs are still subscribed here, so whatever the engine delivers while draining
    // reaches them. The delay report is already disconnected and cannot write to the FPGA any
    // more.
    m_Engine->Drain();

    if (m_FpgaOutputOpen) {
        m_Logger.debug("Close fpga output");
        m_Engine->UnsubscribeCodec(m_OnCodec);
        m_Engine->UnsubscribeFragment(m_OnFragment);
        m_FpgaOutput.Stop();
        m_FpgaOutputOpen = false;
    }
    if (m_TsOutputOpen) {
        m_Logger.debug("Close mpegip output");
        m_Engine->Unsubscribe(m_OnTsUnit);
        m_TsOutput.CloseOutput();
        m_TsOutputOpen = false;
    }
    if (m_FileOutputOpen) {
        m_Logger.debug("Close file output");
        // Unsubscribed before the file is closed, so that no access unit arrives for a closed
        // file.
        m_Engine->Unsubscribe(m_OnAccessUnit);
        m_DumpFile.Close();
        m_FileOutputOpen = false;
    }
    m_Engine.reset();
}

void AvcHevcEncoder::ConfigQos(DisplayType_e format)
{
    RunVcuQos(0, format, m_Logger);
}

void AvcHevcEncoder::RestartGop()
{
    // Every step runs on the schedule's thread, the only one that builds and
    // deletes the engine.
    std::lock_guard<std::mutex> g(m_EventLock);
    AddGopStepLocked(0);
}

// The caller holds m_EventLock, which is not recursive, so it must not be taken again here. Once
// m_Closing is set nothing is added, which ends a chain whose step is running during destruction.
void AvcHevcEncoder::AddGopStepLocked(uint32_t delayMs)
{
    if (m_Closing)
        return;
    // Steps that ran are forgotten; the one running now stays until the next.
    m_GopEvents.erase(std::remove_if(m_GopEvents.begin(), m_GopEvents.end(),
                          [](const ZQ::CSchedule::CEvent& e) { return !e.IsActive(); }),
        m_GopEvents.end());
    m_GopEvents.push_back(
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &AvcHevcEncoder::RestartGopStep), delayMs, false));
}

// One step of a burst: it forces a GOP, counts it and arms the next step. Counts 0 to 149 each
// restart a GOP, 10 ms apart; the step that finds 150 sets the count back to 0 and ends the chain,
// about 1.5 s after the start. A step that finds no engine ends the chain too.
void AvcHevcEncoder::RestartGopStep()
{
    if (!m_Engine)
        return;
    uint32_t count = s_RestartGopCount.load();
    if (count >= GOP_RESTARTS) {
        s_RestartGopCount = 0;
        return;
    }
    if (count == 0)
        m_Logger.debug("Restart gop countIndex %u", count);
    s_RestartGopCount = count + 1;
    m_Engine->RestartGop();
    std::lock_guard<std::mutex> g(m_EventLock);
    AddGopStepLocked(GOP_RESTART_PERIOD_MS);
}

// The exchange lets only the first report of each pipeline through. The reported figure is just
// logged; the value written to the FPGA comes from the delay CommitConfig computed, which is
// atomic because this runs on the engine's thread.
void AvcHevcEncoder::ReceiveEncodeDelay(const unsigned long& delayUs)
{
    if (m_DelayReported.exchange(true))
        return;
    m_Logger.debug("set encode delay %luus", delayUs);
    m_Hal.SetVcuVideoOutDelay(FpgaDelay(m_EncodeDelayUs.load()));
}

// A unit larger than all before it in this pipeline is logged at any log frequency. Others are
// logged by count: a frequency of 100 logs units 100 and 200, while 90 or less logs none, which
// also keeps a zero out of the modulo.
void AvcHevcEncoder::WriteAccessUnit(const Dlv::VideoAccessUnit& unit)
{
    ++m_AuCount;
    const size_t size = unit.GetData().Length();
    if (size > m_AuMaxSize) {
        m_AuMaxSize = size;
        m_Logger.debug("%zu: Write AU Complete. Size: %zu(MAX)\t PTS: %lu\t DTS: %lu\n", m_AuCount, size,
            static_cast<unsigned long>(unit.GetPts().GetValue()), static_cast<unsigned long>(unit.GetDts().GetValue()));
    } else if (m_DumpLogFreq > DUMP_LOG_MIN_FREQ && m_AuCount % m_DumpLogFreq == 0) {
        m_Logger.debug("%zu: Write AU Complete. Size: %zu\t PTS: %lu\t DTS: %lu\n", m_AuCount, size,
            static_cast<unsigned long>(unit.GetPts().GetValue()), static_cast<unsigned long>(unit.GetDts().GetValue()));
    }
    // The file is closed when its path was refused; units are then still counted and logged but
    // not written.
    if (m_DumpFile.IsOpen())
        m_DumpFile.Write(unit.GetData().Data(), size);
}

void AvcHevcEncoder::GetStatus(Status_t& status)
{
    IpmxFpgaHal::EncoderStatus_t rates{};
    m_Hal.GetVcuEncoderStatus(rates);
    status.inBitrate = rates.inputRate;
    status.outBitrate = rates.outputRate;
    // An output rate of exactly 100000 bit/s already counts as encoding.
    status.status = rates.outputRate >= RUNNING_MIN_BITRATE ? 1 : 2;
    CodecFormat_t format;
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        format = m_Settings.format;
    }
    // Has to come first, as the output format and timing standard it fills in select the timing
    // and frame rate looked up below.
    format.FillOutput(status);
    const IpmxCommon::VideoTimingInfo_t timing =
        IpmxCommon::GetVideoTimingInfo(status.outputFormat, status.outputTimingStandard);
    const unsigned frameRate =
        IpmxCommon::GetTranslateFrameRate(IpmxCommon::GetTranslateVideoInfo(status.outputFormat).frameRate);
    // The pixel clock including blanking: 2200 x 1125 total pixels at 60 frames/s give 148500000.
    status.outputMeasuredClock = timing.hTotal * timing.vTotal * frameRate;
    // Emptied because the caller's structure may still hold text from an earlier use.
    status.outputProfile.clear();
    status.outputLevel.clear();
    status.outputSublevel.clear();
}
