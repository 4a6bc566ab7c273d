/*
 * Keeps a JPEG still of the current video on disk while the preview is switched on. A worker
 * thread captures one picture per cycle and gives it to the scaler; the scaler's callback feeds
 * the JPEG encoder, and the encoder's callback writes the image file. Engine events store new
 * settings and raise change flags, which the worker picks up at the start of a cycle, so after
 * construction the scaler and capturer are reconfigured from that thread only. Picture and output
 * settings are shared under one lock each, the input status and flags without a lock.
 */
#include "endpoints/VideoPreview.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "dlv/Plugin.h"
#include "hal/FpgaMemAdapter.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "zq/File.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <mutex>

namespace {

using Info = Dlv::PictureInfo_t;

const char* const PLUGIN_NAME = "ffmpeg";
const char* const IMAGE_NAME = "videopreview.jpeg";
// Lies in the same directory as the image, so replacing the image is a rename within one
// directory.
const char* const TEMP_NAME = "videopreview.temp";
constexpr unsigned DIR_MODE = 0755;

// Followed at ".1" after the input status label of the unit mode.
const char* const OWN_LABELS[] = {"videopreviewState", "videopreviewAspectLock", "videopreviewWidth",
                                  "videopreviewHeight"};

const char* StatusText(uint32_t status)
{
    return status == 1 ? "ok" : "failure";
}

} // namespace

VideoPreview::VideoPreview(TRM::CServerDataEngine& engine) : VideoPreview(engine, FpgaMemAdapter::Instance()) {}

VideoPreview::VideoPreview(TRM::CServerDataEngine& engine, IMemAdapter& mem, const ZQ::IClock* clock)
    : m_Engine(engine),
      m_Thread("QRL-Preview", ZQ::CThread::Body(this, &VideoPreview::EncodePicture), ZQ::CThread::GetPriority(),
               ZQ::CThread::GetPolicy()),
      m_ImagePath(std::string(DIR_PATH) + IMAGE_NAME),
      m_TempPath(std::string(DIR_PATH) + TEMP_NAME),
      m_Capturer(mem),
      m_Instance(1),
      m_Logger(log4cpp::Category::getInstance("qrl.videopreview")),
      m_Clock(clock),
      m_OnScaled(this, &VideoPreview::EncodeScaled),
      m_OnAccessUnit(this, &VideoPreview::WritePicture)
{
    m_Engine.CreateList("VideoPreview", m_Instance, this);
    m_Engine.InsertRow("VideoPreview", m_Instance, m_Instance);
    // Must be known before Follow, because the mode selects which status variable is subscribed.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Logger);
    // Subscribing before UpdateVars reads the current values means a change between the two steps
    // is still delivered.
    Follow(true);
    // An image left from an earlier run is deleted, so a stale picture is not offered before the
    // first new one is written. A directory just created has none.
    if (!ZQ::CFs::FsNodeExists(DIR_PATH))
        ZQ::CFs::MkDir(DIR_PATH, DIR_MODE);
    else if (ZQ::CFs::FsNodeExists(m_ImagePath))
        ZQ::CFs::DelFile(m_ImagePath);
    UpdateVars();
    InitVideoPreview();
}

VideoPreview::~VideoPreview()
{
    // The worker drives the scaler and encoder, so it is cancelled before their callbacks are
    // removed.
    m_Thread.Cancel();
    Follow(false);
    m_Engine.UnregHandler(this);
    if (m_Scaler)
        m_Scaler->Unsubscribe(m_OnScaled);
    m_EncodeChain.UnsubscribeAccessUnit(m_OnAccessUnit);
}

// A transmitter previews its selected input, other modes the decoded stream, so each takes its
// status from a different variable.
const char* VideoPreview::InputStatusLabel() const
{
    return m_UnitMode == UNIT_MODE_TRANSMITTER ? "inputselectionActiveInputStatus" : "videodecodeStatus";
}

// One routine subscribes and unsubscribes, which keeps the label and row pairs identical in both
// directions. Add a newly followed variable here or in OWN_LABELS, and handle it in HandleEvent.
void VideoPreview::Follow(bool follow)
{
    auto apply = [&](const char* label, const char* pattern) {
        if (follow)
            m_Engine.Subscribe(label, this, pattern);
        else
            m_Engine.Unsubscribe(label, this, pattern);
    };
    apply(InputStatusLabel(), m_UnitMode == UNIT_MODE_TRANSMITTER ? ".0" : ".1");
    apply("inputselectionActiveVideoFormat", ".0");
    apply("inputselectionActiveVideoChromaFormat", ".0");
    for (const char* label : OWN_LABELS)
        apply(label, ".1");
}

uint32_t VideoPreview::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_Engine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

// Loads the starting values without raising the change flags, since InitVideoPreview configures
// the scaler and capturer from them directly afterwards.
void VideoPreview::UpdateVars()
{
    const TRM::COid settings(0);
    UpdatePictureInfoWithDisplayType(static_cast<DisplayType_e>(ReadVar("inputselectionActiveVideoFormat", settings)));
    UpdatePictureInfoWithChromaFormat(
        static_cast<VideoChromaFormat_e>(ReadVar("inputselectionActiveVideoChromaFormat", settings)));
    UpdateOutputInfoAspectLockMode(static_cast<PreviewAspectLock_e>(ReadVar("videopreviewAspectLock", m_Instance)));
    UpdateOutputInfoWidth(ReadVar("videopreviewWidth", m_Instance));
    UpdateOutputInfoHeight(ReadVar("videopreviewHeight", m_Instance));
    m_InputStatus = m_UnitMode == UNIT_MODE_RECEIVER ? ReadVar("videodecodeStatus", TRM::COid(1))
                                                     : ReadVar("inputselectionActiveInputStatus", settings);
    m_Engine.UpdateVar("videopreviewStatus", m_Instance, std::to_string(m_InputStatus.load()));
    m_Logger.info("input status %s", StatusText(m_InputStatus));
    m_State = ReadVar("videopreviewState", m_Instance);
}

void VideoPreview::InitVideoPreview()
{
    Dlv::Plugin::Instance().Initialize(PLUGIN_NAME);
    m_Scaler = Dlv::PluginFactory<Dlv::PictureScaler>::Instance().Create(PLUGIN_NAME);
    // Without a scaler the thread is not started here, and HandleEvent tests the pointer again
    // before running it, so switching the preview on later has no effect either.
    if (!m_Scaler) {
        std::printf("No plugin found for %s\n", PLUGIN_NAME);
        std::fflush(stdout);
        m_Logger.error("%s() no picture scaler \"%s\": the preview stays off", __func__, PLUGIN_NAME);
        return;
    }
    // Both callbacks are connected before the thread can run, so the first captured picture
    // already finds the whole chain in place.
    m_Scaler->Subscribe(m_OnScaled);
    m_EncodeChain.SubscribeAccessUnit(m_OnAccessUnit);
    Dlv::VideoEncodeChain::Config_t config;
    config.codec = Dlv::VideoEncodeChain::CODEC_JPEG;
    m_EncodeChain.Configure(config);

    const PreviewOutInfo_t o = GetOutputInfo();
    Info p = GetPictureInfo();
    // Defaults fill only the missing fields, and only in the local copy: a 1920x1080 picture of
    // unknown chroma keeps its size and gets YUV422P. The stored picture info stays incomplete, so
    // a later change is checked against the real values.
    if (!IsPictureInfoValid(p)) {
        m_Logger.warn("set picture info to default");
        if (p.pixelFormat.format == Info::PIXEL_FORMAT_NONE)
            p.pixelFormat.format = Info::PIXEL_FORMAT_YUV422P;
        if (p.width == 0)
            p.width = 3840;
        if (p.height == 0)
            p.height = 2160;
    }
    // The first cycle sees no change flags, so the scaler and capturer have to be configured here
    // before the thread starts.
    ConfigureScalerOutput(p, o);
    m_Capturer.PreparePicture(p);
    if (m_State == ENABLE_ON)
        m_Thread.Run();
}

// Settings are stored first and their flag raised afterwards; in the reverse order the worker
// could consume the flag and still read the old value. Only the preview state acts at once, by
// running or pausing the thread.
void VideoPreview::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                               const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    if (label == "videopreviewState") {
        m_State = value;
        if (value == ENABLE_ON) {
            if (m_Scaler)
                m_Thread.Run();
        } else {
            m_Thread.Pause();
        }
    } else if (label == "inputselectionActiveVideoFormat") {
        UpdatePictureInfoWithDisplayType(static_cast<DisplayType_e>(value));
        m_PictureChanged = true;
    } else if (label == "inputselectionActiveVideoChromaFormat") {
        UpdatePictureInfoWithChromaFormat(static_cast<VideoChromaFormat_e>(value));
        m_PictureChanged = true;
    } else if (label == "videopreviewAspectLock") {
        UpdateOutputInfoAspectLockMode(static_cast<PreviewAspectLock_e>(value));
        m_OutputChanged = true;
    } else if (label == "videopreviewWidth") {
        UpdateOutputInfoWidth(value);
        m_OutputChanged = true;
    } else if (label == "videopreviewHeight") {
        UpdateOutputInfoHeight(value);
        m_OutputChanged = true;
    } else if (label == "videodecodeStatus" || label == "inputselectionActiveInputStatus") {
        m_InputStatus = value;
        m_InputStatusChanged = true;
    }
}

// ---- the cycle ----

void VideoPreview::WaitCycle()
{
    m_Thread.SleepWhileActive(CYCLE_PAUSE_MS, m_Clock);
}

// One cycle of the worker. The checks run in order and stop at the first that fails, so picture
// and output changes stay flagged while there is no input and are applied once it returns. Each
// way out waits for the cycle pause, which keeps a failing cycle from spinning.
bool VideoPreview::EncodePicture()
{
    if (!ProcessInputDebouncing() || !ProcessInputStatus() || !ProcessPictureInfo()) {
        WaitCycle();
        return true;
    }
    Dlv::Picture picture;
    // If no picture is obtained, the cycle ends without touching the image, and the last one stays
    // on disk.
    if (m_Capturer.RequestPicture(picture) && m_Scaler)
        m_Scaler->PutPicture(picture);
    WaitCycle();
    return true;
}

// Holds a status change back for one cycle. The first cycle that sees the flag sets m_Debounced
// and returns false; the next finds both set, clears m_Debounced and lets ProcessInputStatus take
// the change. A status going 1, 0, 1 within the wait is thus published once, as 1.
bool VideoPreview::ProcessInputDebouncing()
{
    if (m_InputStatusChanged && !m_Debounced) {
        m_Logger.debug("wait some time for debouncing");
        m_Debounced = true;
        return false;
    }
    m_Debounced = false;
    return true;
}

bool VideoPreview::ProcessInputStatus()
{
    // The flag is taken before the status is read, so a change arriving after the exchange raises
    // it again and is handled in a later cycle.
    if (m_InputStatusChanged.exchange(false)) {
        const uint32_t status = m_InputStatus;
        // This runs on the preview's own thread, which attaches itself to the engine for the
        // update and detaches afterwards.
        m_Engine.AttachThread();
        m_Engine.UpdateVar("videopreviewStatus", m_Instance, std::to_string(status));
        m_Engine.DetachThread();
        m_Logger.info("input source %s", StatusText(status));
    }
    // Tested on each call, not just after a change, so capturing stays off for as long as the
    // input is not ok.
    return m_InputStatus == 1;
}

bool VideoPreview::ProcessPictureInfo()
{
    if (!m_PictureChanged && !m_OutputChanged)
        return true;
    const PreviewOutInfo_t o = GetOutputInfo();
    const Info p = GetPictureInfo();
    // Returning here leaves the flags set, so the check is repeated each cycle and nothing is
    // captured until the picture info becomes valid.
    if (!IsPictureInfoValid(p)) {
        m_Logger.warn("can't encode invalid picture");
        return false;
    }
    // Cleared before the settings are read back into the scaler: a change
    // arriving meanwhile sets them again and is applied next cycle.
    m_OutputChanged = false;
    // A changed preview size reconfigures the scaler alone. A changed picture needs the capturer
    // prepared too, and the scaler as well, because a locked size and the output pixel format
    // depend on the source.
    const bool pictureChanged = m_PictureChanged.exchange(false);
    ConfigureScalerOutput(p, o);
    if (pictureChanged) {
        m_Logger.debug("update picture info: %s", Dlv::GetPictureInfoString(p).c_str());
        m_Capturer.PreparePicture(p);
    }
    return true;
}

// The locked side is used as given and the other follows the source's shape, rounded up to an even
// number as subsampled chroma needs. With the width locked at 400, a 3840x2160 source gives 400 *
// 2160 / 3840 = 225, raised to 226. Without a lock, or when the source side to divide by is 0,
// both sides are used as set.
void VideoPreview::GetScaledSize(const Info& p, const PreviewOutInfo_t& o, uint64_t& width, uint64_t& height)
{
    width = o.width;
    height = o.height;
    if (o.aspectLock == PREVIEW_ASPECT_LOCK_WIDTH && p.width != 0) {
        height = width * p.height / p.width;
        height += height % 2;
    } else if (o.aspectLock == PREVIEW_ASPECT_LOCK_HEIGHT && p.height != 0) {
        width = height * p.width / p.height;
        width += width % 2;
    }
}

void VideoPreview::ConfigureScalerOutput(const Info& p, const PreviewOutInfo_t& o)
{
    uint64_t w = 0;
    uint64_t h = 0;
    GetScaledSize(p, o, w, h);
    if (m_Scaler)
        m_Scaler->SetOutput(w, h, {o.pixelFormat, o.pixelFormatFlag});
    m_Logger.debug("scale preview from %lux%lu to %lux%lu", static_cast<unsigned long>(p.width),
                   static_cast<unsigned long>(p.height), static_cast<unsigned long>(w), static_cast<unsigned long>(h));
}

bool VideoPreview::IsPictureInfoValid(const Info& p)
{
    const bool valid = p.width != 0 && p.height != 0 && p.pixelFormat.format != Info::PIXEL_FORMAT_NONE;
    m_Logger.warn(valid ? "picture info: %s" : "unsupported picture info: %s", Dlv::GetPictureInfoString(p).c_str());
    return valid;
}

// ---- picture and output info ----

Info::PixelFormat_e VideoPreview::GetPixelFormat(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_RGB: return Info::PIXEL_FORMAT_RGB24;
    case VIDEO_CHROMA_FORMAT_YCBCR420: return Info::PIXEL_FORMAT_YUV420P;
    case VIDEO_CHROMA_FORMAT_YCBCR422: return Info::PIXEL_FORMAT_YUV422P;
    case VIDEO_CHROMA_FORMAT_YCBCR444: return Info::PIXEL_FORMAT_YUV444P;
    // An unlisted chroma value fails IsPictureInfoValid, so such a change holds the preview until
    // a usable format is reported.
    default: return Info::PIXEL_FORMAT_NONE;
    }
}

// Returns a copy, so the worker keeps one consistent set of values while the engine's thread may
// be changing the original.
Info VideoPreview::GetPictureInfo()
{
    ZQ::CAutoLock g(m_PictureLock);
    return m_PictureInfo;
}

// More than a getter: it also refreshes the stored output pixel format from the current picture.
// The two locks are taken one after the other, not nested, so there is no lock order to keep.
VideoPreview::PreviewOutInfo_t VideoPreview::GetOutputInfo()
{
    Info::PixelFormat_t picture;
    {
        ZQ::CAutoLock g(m_PictureLock);
        picture = m_PictureInfo.pixelFormat;
    }
    ZQ::CAutoLock g(m_OutputLock);
    // JPEG normally stores YCbCr, so RGB is converted to full-range 4:4:4, which keeps the chroma
    // at full resolution. Other formats keep their own subsampling.
    if (picture.format == Info::PIXEL_FORMAT_RGB24) {
        m_OutputInfo.pixelFormat = Info::PIXEL_FORMAT_YUVJ444P;
    } else {
        m_OutputInfo.pixelFormat = picture.format;
        m_OutputInfo.pixelFormatFlag = picture.hardware;
    }
    return m_OutputInfo;
}

void VideoPreview::UpdatePictureInfoWithDisplayType(DisplayType_e type)
{
    const IpmxCommon::VideoInfo_t video = IpmxCommon::GetTranslateVideoInfo(type);
    unsigned numerator = 0;
    unsigned denominator = 1;
    IpmxCommon::GetTranslateFrameRateRatio(video.frameRate, numerator, denominator);
    // The translation is done before locking. All fields of the format are then set under one
    // lock, so a reader cannot combine the new width with the old height.
    ZQ::CAutoLock g(m_PictureLock);
    m_PictureInfo.width = video.width;
    m_PictureInfo.height = video.height;
    m_PictureInfo.scanType = video.scanType == VIDEO_SCAN_TYPE_INTERLACED ? Info::SCAN_TYPE_INTERLACED
                                                                          : Info::SCAN_TYPE_PROGRESSIVE;
    m_PictureInfo.frameRateNum = numerator;
    m_PictureInfo.frameRateDen = denominator;
}

void VideoPreview::UpdatePictureInfoWithChromaFormat(VideoChromaFormat_e chroma)
{
    ZQ::CAutoLock g(m_PictureLock);
    // Changes only the pixel format; size and scan type come from the display type, which arrives
    // as a separate event.
    m_PictureInfo.pixelFormat = {GetPixelFormat(chroma), false};
}

void VideoPreview::UpdateOutputInfoAspectLockMode(PreviewAspectLock_e lock)
{
    ZQ::CAutoLock g(m_OutputLock);
    m_OutputInfo.aspectLock = lock;
}

void VideoPreview::UpdateOutputInfoWidth(unsigned long width)
{
    ZQ::CAutoLock g(m_OutputLock);
    m_OutputInfo.width = width;
}

void VideoPreview::UpdateOutputInfoHeight(unsigned long height)
{
    ZQ::CAutoLock g(m_OutputLock);
    m_OutputInfo.height = height;
}

// ---- the image ----

void VideoPreview::EncodeScaled(const Dlv::Picture& picture)
{
    // Called by the scaler with the scaled picture; the finished JPEG comes back through
    // WritePicture.
    m_EncodeChain.PutPicture(picture);
}

void VideoPreview::WritePicture(const Dlv::VideoAccessUnit& unit)
{
    // A failure is only logged: the previous image stays, and a later cycle writes a new one.
    if (!ReplaceImage(unit.GetData()))
        m_Logger.error("write preview failed");
}

// Writes the data beside the image and renames it into place, so a reader opening the image gets a
// complete JPEG, old or new.
bool VideoPreview::ReplaceImage(const ZQ::CSlice<uint8_t>& data)
{
    ZQ::CFile file;
    // A plain file only: a link or anything else at the name is left alone.
    if (!file.Open(m_TempPath, ZQ::CFile::MODE_WRITE_TRUNCATE_PLAIN))
        return false;
    // Both a short write, for example on a full disk, and a failed flush count as failure. The
    // rename is then skipped, and the partial temporary file is truncated at the next attempt.
    const bool written =
        file.Write(data.Data(), data.Length()) == static_cast<long>(data.Length()) && file.Flush();
    // Closed before the rename, so the file is finished when it appears under the image's name.
    file.Close();
    return written && ZQ::CFs::MoveFile(m_TempPath, m_ImagePath);
}
