#pragma once
// Still pictures of the video the unit handles: about every 3 s the thread
// "QRL-Preview" captures one frame from the FPGA's preview writer, scales it
// to the configured size (the media framework's "ffmpeg" scaler), encodes it
// as one JPEG image and replaces "/rfs/active/preview/videopreview.jpeg".
// Owns the list "VideoPreview" with the row ".1": `videopreviewState` (1 on),
// `videopreviewAspectLock`, `videopreviewWidth`, `videopreviewHeight` set
// by clients, `videopreviewStatus` the input status last published.
// Follows the active input's format and its health (the input status in
// transmitter mode, the decoder status otherwise). Held by the input
// controller.
//
// Threads: HandleEvent runs on the engine's threads and only stores values
// (under the picture or output lock, flags as atomics) and runs or pauses
// the thread; a cycle runs on "QRL-Preview". An image is written to a
// temporary file beside it (never through a link), brought to the disk and
// renamed over the image, so readers see the old or the new image whole.

#include "common/MediaTypes.h"
#include "dlv/AccessUnit.h"
#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"
#include "dlv/PictureScaler.h"
#include "dlv/VideoEncodeChain.h"
#include "hal/PreviewCapturer.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Clock.h"
#include "zq/Mutex.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class IMemAdapter;
namespace TRM { class CServerDataEngine; }
namespace log4cpp { class Category; }

class VideoPreview : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr const char* DIR_PATH = "/rfs/active/preview/";
    static constexpr uint32_t CYCLE_PAUSE_MS = 3000;

    enum PreviewAspectLock_e : uint32_t {
        PREVIEW_ASPECT_LOCK_NONE = 0,
        PREVIEW_ASPECT_LOCK_WIDTH = 1,  // keep the width, derive the height
        PREVIEW_ASPECT_LOCK_HEIGHT = 2, // keep the height, derive the width
    };

    struct PreviewOutInfo_t {
        PreviewAspectLock_e aspectLock = PREVIEW_ASPECT_LOCK_NONE;
        uint64_t width = 0;
        uint64_t height = 0;
        Dlv::PictureInfo_t::PixelFormat_e pixelFormat = Dlv::PictureInfo_t::PIXEL_FORMAT_NONE;
        bool pixelFormatFlag = false;
    };

    // On the FPGA window and the machine's clock.
    explicit VideoPreview(TRM::CServerDataEngine& engine);
    // On a register window of the caller's; the pauses between cycles run on
    // the clock given (the machine's when null).
    VideoPreview(TRM::CServerDataEngine& engine, IMemAdapter& mem, const ZQ::IClock* clock = nullptr);
    ~VideoPreview() override;
    VideoPreview(const VideoPreview&) = delete;
    VideoPreview& operator=(const VideoPreview&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // One cycle of the thread; always true. The pause that ends a cycle
    // returns at once while the thread is paused, so a caller of its own
    // (a test, with the preview off) runs single cycles.
    bool EncodePicture();

    // The output size for a picture: aspect lock 1 derives the height from
    // the width, 2 the width from the height (truncated, then made even by
    // adding 1 to an odd result); any other lock keeps both.
    static void GetScaledSize(const Dlv::PictureInfo_t& p, const PreviewOutInfo_t& o, uint64_t& width,
                              uint64_t& height);
    static Dlv::PictureInfo_t::PixelFormat_e GetPixelFormat(VideoChromaFormat_e chroma);

    Dlv::PictureInfo_t GetPictureInfo();
    PreviewOutInfo_t GetOutputInfo();
    // The scaler exists (the "ffmpeg" plug-in set provides it).
    bool HasScaler() const { return static_cast<bool>(m_Scaler); }
    bool IsRunning() const { return m_Thread.IsRunning(); }

    // Steps of a cycle.
    bool ProcessInputDebouncing();
    bool ProcessInputStatus();
    bool ProcessPictureInfo();

private:
    void InitVideoPreview();
    void UpdateVars();
    void Follow(bool follow);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;
    void ConfigureScalerOutput(const Dlv::PictureInfo_t& p, const PreviewOutInfo_t& o);
    bool IsPictureInfoValid(const Dlv::PictureInfo_t& p);
    void UpdatePictureInfoWithDisplayType(DisplayType_e type);
    void UpdatePictureInfoWithChromaFormat(VideoChromaFormat_e chroma);
    void UpdateOutputInfoAspectLockMode(PreviewAspectLock_e lock);
    void UpdateOutputInfoWidth(unsigned long width);
    void UpdateOutputInfoHeight(unsigned long height);
    // The scaler's output into the encode chain.
    void EncodeScaled(const Dlv::Picture& picture);
    void WritePicture(const Dlv::VideoAccessUnit& unit);
    // Writes the image beside the published one and renames it over it.
    bool ReplaceImage(const ZQ::CSlice<uint8_t>& data);
    // The pause at the end of a cycle.
    void WaitCycle();
    const char* InputStatusLabel() const;

    TRM::CServerDataEngine& m_Engine;
    ZQ::CThread m_Thread;
    Dlv::VideoEncodeChain m_EncodeChain;
    std::unique_ptr<Dlv::PictureScaler> m_Scaler;
    Dlv::PictureInfo_t m_PictureInfo;
    PreviewOutInfo_t m_OutputInfo;
    std::atomic<bool> m_PictureChanged{false};
    std::atomic<bool> m_OutputChanged{false};
    std::atomic<bool> m_InputStatusChanged{false};
    std::atomic<uint32_t> m_State{ENABLE_NONE};
    ZQ::CMutex m_PictureLock;
    ZQ::CMutex m_OutputLock;
    const std::string m_ImagePath;
    const std::string m_TempPath;
    PreviewCapturer m_Capturer;
    std::atomic<uint32_t> m_InputStatus{0};
    // The thread has waited one cycle after an input status change.
    std::atomic<bool> m_Debounced{false};
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    const TRM::COid m_Instance;
    log4cpp::Category& m_Logger;
    const ZQ::IClock* m_Clock;
    Dlv::PictureScaler::PictureFunctor m_OnScaled;
    ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)> m_OnAccessUnit;
};
