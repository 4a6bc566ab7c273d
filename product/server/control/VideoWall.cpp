/*
 * Turns the wall settings and the decoder's state into one job for the scaler. Settings arrive
 * through ExecuteOp, decoder changes through HandleEvent; both store into atomics and raise
 * m_Changed, and HandleTrmEvent then posts CommitConfig to the schedule. The commit works out this
 * panel's crop, starts from a default job, adapts it to the wall mode and passes it to the scaler,
 * then publishes the crop and the chosen output format. The constructor runs one commit directly,
 * before any is posted.
 */
#include "control/VideoWall.h"

#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// The decoder's variables are read at instance 1, whatever instance the wall itself has.
const TRM::COid DECODER_OID(1);

// The decoder variables the wall follows, at the decoder's instance.
const char* const FOLLOWED[] = {"videodecodeNativeFormat", "videodecodeOutputFormat",
                                "videodecodeOutputChromaFormat", "videodecodeAspectRatioMode"};

struct Grid {
    unsigned columns;
    unsigned rows;
};

// Columns come first: 3X1 is three panels side by side, 1X3 three on top of each other. Unknown
// values give 1 by 1, so neither number is ever 0 and GetCropResolution can divide by them.
Grid GridOf(DisplayMatrix_e matrix)
{
    switch (matrix) {
    case DISPLAY_MATRIX_2X2: return {2, 2};
    case DISPLAY_MATRIX_3X3: return {3, 3};
    case DISPLAY_MATRIX_3X1: return {3, 1};
    case DISPLAY_MATRIX_1X3: return {1, 3};
    default: return {1, 1};
    }
}

// Modes 1 and 3 aim at the panel's format and may crop. Mode 2 scales the whole picture to the
// decoder's output format, and other modes leave the scaler disabled.
bool IsWallMode(uint32_t mode)
{
    return mode == 1 || mode == 3;
}

} // namespace

VideoWall::VideoWall(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, VpssController& vpss)
    : m_Logger(log4cpp::Category::getInstance("qrl.videowall"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Vpss(vpss)
    , m_Oid(oid)
{
    server.RegTrmEventHandler(this);
    // The group comes before UpdateVars, which reads the wall's own variables at m_Oid.
    m_DataEngine.CreateGroup("VideoWall", m_Oid, this);
    for (const char* label : FOLLOWED)
        m_DataEngine.Subscribe(label, this, DECODER_OID.OidStr());
    // Also raises m_Changed, without which the direct commit below would return at once.
    UpdateVars();
    // The scaler is programmed before the server runs.
    CommitConfig();
}

VideoWall::~VideoWall()
{
    // No callback of the engine after this, then no commit.
    for (const char* label : FOLLOWED)
        m_DataEngine.Unsubscribe(label, this, DECODER_OID.OidStr());
    m_DataEngine.UnregHandler(this);
    // Comes last because a callback running before the handler was removed could still have added
    // a task.
    m_Commits.CancelAll();
}

uint32_t VideoWall::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

// Returns true only if the value differs from the stored one, so writing the same setting again
// causes no commit.
bool VideoWall::Store(std::atomic<uint32_t>& field, uint32_t value)
{
    return field.exchange(value) != value;
}

void VideoWall::UpdateVars()
{
    m_Mode = ReadVar("videowallMode", m_Oid);
    m_Matrix = ReadVar("videowallMatrix", m_Oid);
    m_PanelId = ReadVar("videowallPanelId", m_Oid);
    m_CropX = ReadVar("videowallCropX", m_Oid);
    m_CropY = ReadVar("videowallCropY", m_Oid);
    m_CropWidth = ReadVar("videowallCropWidth", m_Oid);
    m_CropHeight = ReadVar("videowallCropHeight", m_Oid);
    m_Top = ReadVar("videowallTopPixels", m_Oid);
    m_Bottom = ReadVar("videowallBottomPixels", m_Oid);
    m_Left = ReadVar("videowallLeftPixels", m_Oid);
    m_Right = ReadVar("videowallRightPixels", m_Oid);
    m_NativeFormat = ReadVar("videodecodeNativeFormat", DECODER_OID);
    m_DecoderOutputFormat = ReadVar("videodecodeOutputFormat", DECODER_OID);
    m_PanelRotation = ReadVar("videowallPanelRotation", m_Oid);
    m_DecoderOutputChroma = ReadVar("videodecodeOutputChromaFormat", DECODER_OID);
    // Resolution and frame rate are two variables but are kept as one combined format, the form
    // GetVpssConfig needs.
    m_PanelFormat = IpmxCommon::GetTranslateVideoFormat(
        static_cast<VideoResolution_e>(ReadVar("videowallPanelResolution", m_Oid)),
        static_cast<VideoFrameRate_e>(ReadVar("videowallPanelFrameRate", m_Oid)));
    m_AspectRatioMode = ReadVar("videodecodeAspectRatioMode", DECODER_OID);
    m_Logger.debug("%s panelRotation:[%u]", "UpdateVars", unsigned(m_PanelRotation));
    m_Changed = true;
}

// Only stores values and raises the flag. The scaler is left alone until the transaction commits,
// so several settings changed together lead to one job and not to a series of half-updated ones.
void VideoWall::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    const uint32_t value = op.GetValue().ToUInt32(0);
    bool changed = false;
    // Panel resolution and frame rate share m_PanelFormat: the one being set is combined with the
    // other as read from the engine.
    if (label == "videowallMode")
        changed = Store(m_Mode, value);
    else if (label == "videowallMatrix")
        changed = Store(m_Matrix, value);
    else if (label == "videowallPanelId")
        changed = Store(m_PanelId, value);
    else if (label == "videowallPanelResolution")
        changed = Store(m_PanelFormat,
                        IpmxCommon::GetTranslateVideoFormat(static_cast<VideoResolution_e>(value),
                            static_cast<VideoFrameRate_e>(ReadVar("videowallPanelFrameRate", m_Oid))));
    else if (label == "videowallPanelFrameRate")
        changed = Store(m_PanelFormat,
                        IpmxCommon::GetTranslateVideoFormat(
                            static_cast<VideoResolution_e>(ReadVar("videowallPanelResolution", m_Oid)),
                            static_cast<VideoFrameRate_e>(value)));
    else if (label == "videowallTopPixels")
        changed = Store(m_Top, value);
    else if (label == "videowallLeftPixels")
        changed = Store(m_Left, value);
    else if (label == "videowallBottomPixels")
        changed = Store(m_Bottom, value);
    else if (label == "videowallRightPixels")
        changed = Store(m_Right, value);
    if (changed)
        m_Changed = true;
    // Reached for every op, including those that change nothing or match no branch above.
    op.MarkExecuted();
}

// Acts only on a committed transaction, and only if something changed. The flag is left set
// because CommitConfig clears it.
void VideoWall::HandleTrmEvent(TrmEvent_e event)
{
    if (event == TRM_EVENT_TXN_COMMITTED && m_Changed)
        m_Commits.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &VideoWall::CommitConfig), 0, false));
}

void VideoWall::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                            const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    std::atomic<uint32_t>* field = nullptr;
    if (label == "videodecodeNativeFormat")
        field = &m_NativeFormat;
    else if (label == "videodecodeOutputFormat")
        field = &m_DecoderOutputFormat;
    else if (label == "videodecodeOutputChromaFormat")
        field = &m_DecoderOutputChroma;
    else if (label == "videodecodeAspectRatioMode")
        field = &m_AspectRatioMode;
    if (!field)
        return;
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    // A decoder value of 0 is dropped, so the wall keeps working with the last known format.
    if (value == 0)
        return;
    if (Store(*field, value))
        m_Changed = true;
    // A decoder change is not one of the wall's own settings, so the commit step is called from
    // here; it posts nothing if m_Changed is not set.
    HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

// Size of one cell of the wall: 3840x2160 on a 3X3 matrix gives 1280x720. The division drops
// remainders, so 1280 pixels over three columns give 426 each and the last two pixels belong to no
// cell.
void VideoWall::GetCropResolution(DisplayType_e format, DisplayMatrix_e matrix, unsigned& width, unsigned& height)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    const Grid grid = GridOf(matrix);
    width = info.width / grid.columns;
    height = info.height / grid.rows;
}

// Panel ids run down each column, four to a column whatever the matrix is. Id 2 is column 0, row
// 1; id 5 is column 1, row 0; id 6 is column 1, row 1, which with 1920x1080 cells starts at
// 1920,1080. Id 1 and ids out of range give the top left corner.
void VideoWall::GetCropCoordinates(PanelId_e panel, unsigned width, unsigned height, unsigned& x, unsigned& y)
{
    unsigned column = 0;
    unsigned row = 0;
    if (panel >= 2 && panel <= PANEL_ID_16) {
        column = (panel - 1) / 4;
        row = (panel - 1) % 4;
    }
    x = width * column;
    y = height * row;
}

// Works out the part of the picture this panel shows, less its bezels. For 3840x2160 on 2X2, panel
// 6, 20 pixels left and right and 10 top and bottom, the cell is 1920x1080 at 1920,1080 and the
// crop 1880x1060 at 1940,1090.
void VideoWall::UpdateInputConfig()
{
    unsigned cellWidth = 0;
    unsigned cellHeight = 0;
    GetCropResolution(static_cast<DisplayType_e>(m_NativeFormat.load()),
                      static_cast<DisplayMatrix_e>(m_Matrix.load()), cellWidth, cellHeight);
    unsigned x0 = 0;
    unsigned y0 = 0;
    GetCropCoordinates(static_cast<PanelId_e>(m_PanelId.load()), cellWidth, cellHeight, x0, y0);
    const uint32_t left = m_Left, right = m_Right, top = m_Top, bottom = m_Bottom;
    // Bezels wider than the cell leave the cell's size; the origin moves all
    // the same. What lies outside the picture the scaler refuses.
    m_CropWidth = cellWidth >= left + right ? cellWidth - (left + right) : cellWidth;
    m_CropHeight = cellHeight >= top + bottom ? cellHeight - (top + bottom) : cellHeight;
    m_CropX = x0 + left;
    m_CropY = y0 + top;
    // Published in every mode, even if the job will not crop. These labels match no branch of
    // ExecuteOp and are not in FOLLOWED, so publishing them cannot trigger another commit.
    Publish("videowallCropX", m_CropX);
    Publish("videowallCropY", m_CropY);
    Publish("videowallCropWidth", m_CropWidth);
    Publish("videowallCropHeight", m_CropHeight);
}

// GetVpssConfig overwrites each field set here except mode, which it leaves alone when the wall
// mode is not 1, 2 or 3. The disabled mode given here is what then applies.
VpssController::VpssConfig_t VideoWall::DefaultJob()
{
    VpssController::VpssConfig_t job{};
    job.inputX = 0;
    job.inputY = 0;
    job.inputWidth = 3840;
    job.inputHeight = 2160;
    job.inputFrameRate = VIDEO_FRAME_RATE_60;
    job.chromaFormat = VIDEO_CHROMA_FORMAT_YCBCR422;
    job.outputWidth = 3840;
    job.outputHeight = 2160;
    job.outputFrameRate = VIDEO_FRAME_RATE_60;
    job.outputScanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
    job.mode = VpssController::VPSS_MODE_DISABLE;
    job.region = {ENABLE_OFF, 3840, 2160, 0, 0, 0, 0};
    return job;
}

// Adapts a job from DefaultJob to the current mode and sets m_SelectedFormat, which CommitConfig
// checks afterwards. Needs the crop fields from UpdateInputConfig, so it must run after that.
void VideoWall::GetVpssConfig(VpssController::VpssConfig_t& job)
{
    // Read once, so the output format and the scaler mode are chosen for the same wall mode.
    const uint32_t mode = m_Mode;
    const DisplayType_e native = static_cast<DisplayType_e>(m_NativeFormat.load());
    m_SelectedFormat = static_cast<DisplayType_e>(IsWallMode(mode) ? m_PanelFormat.load() : m_DecoderOutputFormat.load());
    const IpmxCommon::VideoInfo_t in = IpmxCommon::GetTranslateVideoInfo(native);
    const IpmxCommon::VideoInfo_t out = IpmxCommon::GetTranslateVideoInfo(m_SelectedFormat);
    const bool differs = in.width != out.width || in.height != out.height;
    const VpssController::VpssMode_e scale = differs ? VpssController::VPSS_MODE_SCALER : VpssController::VPSS_MODE_DISABLE;
    // A 1X1 wall has nothing to cut out and scales only if the sizes differ. Larger walls always
    // crop, even when input and panel have the same size.
    if (IsWallMode(mode))
        job.mode = m_Matrix == DISPLAY_MATRIX_1X1 ? scale : VpssController::VPSS_MODE_CROP_AND_SCALER;
    else if (mode == 2)
        job.mode = scale;

    const IpmxCommon::VideoAspectRatioInfo_t aspect = IpmxCommon::GetTranslateVideoAspectRatioInfo(
        IpmxCommon::GetTranslateVideoResolution(native), IpmxCommon::GetTranslateVideoResolution(m_SelectedFormat));
    // Keeping the aspect ratio applies only when the whole picture is scaled; a cropped cell fills
    // its panel so that neighbouring panels join up.
    if (m_AspectRatioMode == ASPECT_RATIO_MODE_KEEP && job.mode == VpssController::VPSS_MODE_SCALER &&
        aspect.width != 0 && aspect.height != 0) {
        job.inputX = 0;
        job.inputY = 0;
        job.inputWidth = in.width;
        job.inputHeight = in.height;
        job.outputWidth = aspect.width;
        job.outputHeight = aspect.height;
        job.region = {ENABLE_ON, aspect.width, aspect.height, aspect.left, aspect.right, aspect.top, aspect.bottom};
    } else {
        if (job.mode == VpssController::VPSS_MODE_CROP_AND_SCALER) {
            job.inputX = m_CropX;
            job.inputY = m_CropY;
            job.inputWidth = m_CropWidth;
            job.inputHeight = m_CropHeight;
        } else {
            job.inputX = 0;
            job.inputY = 0;
            job.inputWidth = in.width;
            job.inputHeight = in.height;
        }
        job.outputWidth = out.width;
        job.outputHeight = out.height;
        job.region = {ENABLE_OFF, out.width, out.height, 0, 0, 0, 0};
    }
    job.inputFrameRate = in.frameRate;
    // The scaler's input chroma is fixed; the decoder's output chroma only
    // triggers a commit.
    job.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
    job.outputFrameRate = out.frameRate;
    job.outputScanType = out.scanType;
}

void VideoWall::CommitConfig()
{
    // Cleared first: a change that lands during the commit commits again.
    if (!m_Changed.exchange(false))
        return;
    // Must precede GetVpssConfig, which copies the crop into the job.
    UpdateInputConfig();
    VpssController::VpssConfig_t job = DefaultJob();
    GetVpssConfig(job);
    // With no output format the scaler keeps its last job. A refused job is logged and the format
    // is still published; the next change brings the next attempt.
    if (m_SelectedFormat != DISPLAY_TYPE_NONE && !m_Vpss.Configure(job))
        m_Logger.error("%s scaler job refused (crop %u,%u %ux%u, output %ux%u)", "CommitConfig", job.inputX,
                       job.inputY, job.inputWidth, job.inputHeight, job.outputWidth, job.outputHeight);
    Publish("videowallVideoOutputFormat", m_SelectedFormat);
    DumpConfig();
}

void VideoWall::Publish(const char* label, uint32_t value)
{
    m_DataEngine.UpdateVar(label, m_Oid, TRM::NumberToText(value), false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// The settings are read again here, so a change that lands during the commit can show up in the
// log before it reaches the scaler.
void VideoWall::DumpConfig()
{
    const char* f = "DumpConfig";
    m_Logger.debug("%s", f);
    m_Logger.debug("%s  videowallMode:[%d]", f, int(m_Mode.load()));
    m_Logger.debug("%s  displayMatrix:[%d]", f, int(m_Matrix.load()));
    m_Logger.debug("%s  cropX:[%d]", f, int(m_CropX));
    m_Logger.debug("%s  cropY:[%d]", f, int(m_CropY));
    m_Logger.debug("%s  cropWidth:[%d]", f, int(m_CropWidth));
    m_Logger.debug("%s  cropHeight:[%d]", f, int(m_CropHeight));
    m_Logger.debug("%s  displayFormat:[%d]", f, int(m_PanelFormat.load()));
    m_Logger.debug("%s  panelRotation:[%d]", f, int(m_PanelRotation));
}
