#pragma once
// The host's UVC class requests to one UVC gadget function, as this unit
// answers them. VideoControl: the request-error-code control (entity 0), the
// auto-exposure mode of the camera terminal (entity 1) and the brightness of
// the processing unit (entity 2, applied to the camera). VideoStreaming:
// probe and commit; a commit sets the camera's format, frame size and frame
// rate. Stream on, stream off and disconnect events raise request flags for
// the function's thread.

#include "usb/UvcFunctionParam.h"
#include "usb/UvcV4l2Ops.h"

#include <linux/usb/video.h>

#include <atomic>
#include <cstdint>

namespace log4cpp { class Category; }

class UvcEvents {
public:
    static constexpr uint8_t PU_BRIGHTNESS_MIN = 0;
    static constexpr uint8_t PU_BRIGHTNESS_MAX = 255;
    static constexpr uint8_t PU_BRIGHTNESS_STEP = 1;
    static constexpr uint8_t PU_BRIGHTNESS_DEFAULT = 127;
    static constexpr int32_t STALL_LENGTH = -51;

    UvcEvents();
    UvcEvents(const UvcEvents&) = delete;
    UvcEvents& operator=(const UvcEvents&) = delete;

    void Initialize(int captureFd, int outputFd, const UvcFunctionParam_t& param);
    void Uninitialize();
    // Takes one event from the output node and handles it.
    void ProcessSinkEvents();

    bool IsStreamStartRequest() const { return m_StartRequest; }
    bool IsStreamStopRequest() const { return m_StopRequest; }
    bool IsStreamShutdownRequst() const { return m_ShutdownRequest; }
    void ClearStreamStartFlag() { m_StartRequest = false; }
    void ClearStreamStopFlag() { m_StopRequest = false; }
    void ClearStreamShutdownFlag() { m_ShutdownRequest = false; }

    void ProcessSetupEvents(const usb_ctrlrequest& setup, UvcReqData_t& response);
    void ProcessClass(const usb_ctrlrequest& setup, UvcReqData_t& response);
    void ProcessControl(uint8_t request, uint8_t selector, uint8_t entity, uint16_t length, UvcReqData_t& response);
    void ProcessStreaming(uint8_t request, uint8_t selector, UvcReqData_t& response);
    // 0, or negative when the data is refused (nothing changed).
    int ProcessDataEvents(const UvcReqData_t& data);
    int ProcessControlData(uint8_t selector, uint8_t entity, const UvcReqData_t& data);
    // Positions count from 0; -1 is the last. False (structure unchanged)
    // when a position lies outside the lists.
    bool FillControl(uvc_streaming_control& control, int framePosition, int formatPosition) const;

    const uvc_streaming_control& Probe() const { return m_Probe; }
    const uvc_streaming_control& Commit() const { return m_Commit; }
    uint16_t Brightness() const { return m_Brightness; }
    uint8_t RequestErrorCode() const { return m_RequestErrorCode; }

private:
    // Whether a data event can be applied: it holds the bytes its pending
    // SET_CUR needs and, for probe and commit, there is a frame to choose.
    bool CanTakeData(const UvcReqData_t& data) const;
    // The format and frame positions a probe or commit asks for.
    bool ChooseFrame(const UvcReqData_t& data, size_t& format, size_t& frame) const;

    int m_CaptureFd = -1;
    int m_OutputFd = -1;
    uint32_t m_ControlInterface = 0;
    uint32_t m_StreamingInterface = 1;
    uint8_t m_RequestErrorCode = 0;
    uint16_t m_Brightness = PU_BRIGHTNESS_DEFAULT;
    uint8_t m_PendingSelector = 0;
    uvc_streaming_control m_Probe{};
    uvc_streaming_control m_Commit{};
    std::vector<UvcStreamFormatInfo_t> m_Formats;
    std::atomic<bool> m_StartRequest{false};
    std::atomic<bool> m_StopRequest{false};
    std::atomic<bool> m_ShutdownRequest{false};
    log4cpp::Category& m_Logger;
};
