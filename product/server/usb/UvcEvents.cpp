/*
 * Answers the control requests and stream events that reach the gadget's output node.
 * ProcessSinkEvents takes one event; a setup event runs down through ProcessSetupEvents and
 * ProcessClass to the control or streaming handler, which fills in the response. A streaming
 * SET_CUR takes two events: the setup stores the selector in m_PendingSelector, and
 * ProcessDataEvents reads it when the data arrives. Stream and disconnect events only raise flags,
 * which the owner polls and clears. Initialize must come first, as it supplies the descriptors,
 * formats and interface numbers.
 */
#include "usb/UvcEvents.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>

namespace {

constexpr uint8_t ENTITY_INTERFACE = 0;
constexpr uint8_t ENTITY_CAMERA_TERMINAL = 1;
constexpr uint8_t ENTITY_PROCESSING_UNIT = 2;
constexpr uint8_t CONTROL_SELECTOR = 2; // error code, auto-exposure mode, brightness
constexpr uint8_t PROBE_CONTROL = 1;
constexpr uint8_t COMMIT_CONTROL = 2;
constexpr uint8_t ERROR_NONE = 0;
constexpr uint8_t ERROR_INVALID_CONTROL = 6;
constexpr uint8_t ERROR_INVALID_REQUEST = 7;
constexpr uint8_t INFO_GET_SET = 3;
constexpr uint32_t MAX_PAYLOAD = 1024;
constexpr uint32_t FOURCC_MJPG = 'M' | ('J' << 8) | ('P' << 16) | (static_cast<uint32_t>('G') << 24);
constexpr size_t CONTROL_SIZE = sizeof(uvc_streaming_control); // 34

// One list serves subscribing and unsubscribing, so the two stay matched. A type added here also
// needs a case in ProcessSinkEvents, or the default branch answers it with a stall.
const uint32_t EVENT_TYPES[] = {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_SETUP,
                                UVC_EVENT_DATA,    UVC_EVENT_STREAMON,   UVC_EVENT_STREAMOFF};

// The bytes a data event really holds.
size_t DataLength(const UvcReqData_t& data)
{
    return data.length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(data.length), sizeof data.data);
}

// Reads up to four bytes, lowest first, whatever the processor's byte order: 15 16 05 00 (hex)
// gives 0x00051615, which is 333333. Fewer bytes leave the upper part zero.
uint32_t Le32(const uint8_t* p, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

void Put(UvcReqData_t& response, int32_t length, uint32_t value)
{
    response.length = length;
    for (int32_t i = 0; i < length && i < 4; ++i)
        response.data[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

UvcEvents::UvcEvents() : m_Logger(log4cpp::Category::getInstance("qrl.usbuvcevents")) {}

void UvcEvents::Initialize(int captureFd, int outputFd, const UvcFunctionParam_t& param)
{
    m_CaptureFd = captureFd;
    m_OutputFd = outputFd;
    m_Formats = param.formats;
    m_ControlInterface = param.controlInterface;
    m_StreamingInterface = param.streamingInterface;
    for (uint32_t type : EVENT_TYPES)
        UvcV4l2Ops::SubscribeEvent(m_OutputFd, type);
    // Both start as the first frame of the first format, so a GET_CUR before any SET_CUR has an
    // answer. With no formats they keep their previous contents.
    FillControl(m_Probe, 0, 0);
    FillControl(m_Commit, 0, 0);
}

void UvcEvents::Uninitialize()
{
    for (uint32_t type : EVENT_TYPES)
        UvcV4l2Ops::UnsubscribeEvent(m_OutputFd, type);
}

void UvcEvents::ProcessSinkEvents()
{
    v4l2_event event{};
    if (UvcV4l2Ops::DequeEvent(m_OutputFd, event) < 0)
        return;
    uvc_event uvc{};
    std::memcpy(&uvc, event.u.data, std::min(sizeof uvc, sizeof event.u.data));
    UvcReqData_t response{};
    // Stall is the preset answer: a handler that returns without setting a length has refused the
    // request.
    response.length = STALL_LENGTH;
    switch (event.type) {
    case UVC_EVENT_CONNECT:
        m_Logger.debug("Connect event");
        return;
    case UVC_EVENT_DISCONNECT:
        m_Logger.debug("Disconnect event");
        m_ShutdownRequest = true;
        return;
    case UVC_EVENT_STREAMON:
        m_Logger.debug("Start streaming request from host");
        m_StartRequest = true;
        return;
    case UVC_EVENT_STREAMOFF:
        m_Logger.debug("Stop streaming request from host");
        m_StopRequest = true;
        return;
    case UVC_EVENT_SETUP:
        ProcessSetupEvents(uvc.req, response);
        UvcV4l2Ops::SendResponse(m_OutputFd, response);
        return;
    case UVC_EVENT_DATA:
        // Data the pending request cannot take is refused with a stall.
        if (ProcessDataEvents(uvc.data) < 0 && !CanTakeData(uvc.data))
            UvcV4l2Ops::SendResponse(m_OutputFd, response);
        return;
    default:
        UvcV4l2Ops::SendResponse(m_OutputFd, response);
        return;
    }
}

void UvcEvents::ProcessSetupEvents(const usb_ctrlrequest& setup, UvcReqData_t& response)
{
    // Each setup drops the selector of the one before, so a data event is matched only with the
    // latest request. Zero sends the data down the brightness path of ProcessDataEvents.
    m_PendingSelector = 0;
    if ((setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS)
        ProcessClass(setup, response);
}

void UvcEvents::ProcessClass(const usb_ctrlrequest& setup, UvcReqData_t& response)
{
    if ((setup.bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE)
        return;
    // wIndex holds the interface in its low byte and the entity in its high byte; the selector is
    // the high byte of wValue. With control interface 0, wIndex 0x0200 and wValue 0x0200 mean
    // entity 2, selector 2: brightness.
    const uint16_t index = le16toh(setup.wIndex);
    const uint16_t value = le16toh(setup.wValue);
    const uint8_t interface = index & 0xff;
    if (interface == m_ControlInterface)
        ProcessControl(setup.bRequest, value >> 8, index >> 8, le16toh(setup.wLength), response);
    else if (interface == m_StreamingInterface)
        ProcessStreaming(setup.bRequest, value >> 8, response);
}

// The error code outlives the request: a refused request stalls and stores its reason, which the
// host reads back with a later request to entity 0. An accepted request to the terminal or the
// processing unit resets it to ERROR_NONE.
void UvcEvents::ProcessControl(uint8_t request, uint8_t selector, uint8_t entity, uint16_t length,
                               UvcReqData_t& response)
{
    m_Logger.debug("control request (req %02x cs %02x)", request, selector);
    if (entity == ENTITY_INTERFACE) {
        if (selector == CONTROL_SELECTOR)
            Put(response, 1, m_RequestErrorCode);
        else
            m_RequestErrorCode = ERROR_INVALID_CONTROL;
        return;
    }
    if ((entity != ENTITY_CAMERA_TERMINAL && entity != ENTITY_PROCESSING_UNIT) || selector != CONTROL_SELECTOR) {
        m_RequestErrorCode = ERROR_INVALID_CONTROL;
        return;
    }
    m_RequestErrorCode = ERROR_NONE;
    if (entity == ENTITY_CAMERA_TERMINAL) {
        switch (request) {
        case UVC_SET_CUR: Put(response, 1, 1); return;
        case UVC_GET_INFO: Put(response, 1, INFO_GET_SET); return;
        case UVC_GET_CUR:
        case UVC_GET_DEF:
        case UVC_GET_RES: Put(response, 1, 2); return;
        default: m_RequestErrorCode = ERROR_INVALID_REQUEST; return;
        }
    }
    switch (request) {
    case UVC_SET_CUR:
        // Accepts the data stage with the length the host announced. The value itself comes with
        // the next data event, and as m_PendingSelector is still 0 it ends up in
        // ProcessControlData.
        response.length = length;
        std::memset(response.data, 0, sizeof response.data);
        return;
    case UVC_GET_CUR: Put(response, 2, m_Brightness); return;
    case UVC_GET_MIN: Put(response, 2, PU_BRIGHTNESS_MIN); return;
    case UVC_GET_MAX: Put(response, 2, PU_BRIGHTNESS_MAX); return;
    case UVC_GET_RES: Put(response, 2, PU_BRIGHTNESS_STEP); return;
    case UVC_GET_DEF: Put(response, 2, PU_BRIGHTNESS_DEFAULT); return;
    case UVC_GET_INFO: Put(response, 1, INFO_GET_SET); return;
    default: m_RequestErrorCode = ERROR_INVALID_REQUEST; return;
    }
}

void UvcEvents::ProcessStreaming(uint8_t request, uint8_t selector, UvcReqData_t& response)
{
    m_Logger.debug("streaming request (req %02x cs %02x)", request, selector);
    if (selector != PROBE_CONTROL && selector != COMMIT_CONTROL)
        return;
    // Stays all zero for SET_CUR, whose real values follow in the data event, and for GET_RES.
    uvc_streaming_control control{};
    switch (request) {
    case UVC_SET_CUR:
        m_PendingSelector = selector;
        break;
    case UVC_GET_CUR:
        control = selector == PROBE_CONTROL ? m_Probe : m_Commit;
        break;
    case UVC_GET_MIN:
    case UVC_GET_DEF:
        if (!FillControl(control, 0, 0))
            return; // nothing to offer: stall
        break;
    case UVC_GET_MAX:
        if (!FillControl(control, -1, -1))
            return;
        break;
    case UVC_GET_RES:
        break;
    case UVC_GET_LEN:
        Put(response, 2, CONTROL_SIZE);
        return;
    case UVC_GET_INFO:
        Put(response, 1, INFO_GET_SET);
        return;
    default:
        return;
    }
    response.length = CONTROL_SIZE;
    std::memcpy(response.data, &control, CONTROL_SIZE);
}

bool UvcEvents::FillControl(uvc_streaming_control& control, int framePosition, int formatPosition) const
{
    if (m_Formats.empty())
        return false;
    const size_t format = formatPosition == -1 ? m_Formats.size() - 1 : static_cast<size_t>(formatPosition);
    if (formatPosition < -1 || format >= m_Formats.size())
        return false;
    const auto& frames = m_Formats[format].frames;
    if (frames.empty())
        return false;
    const size_t frame = framePosition == -1 ? frames.size() - 1 : static_cast<size_t>(framePosition);
    if (framePosition < -1 || frame >= frames.size())
        return false;
    const UvcStreamFrameInfo_t& f = frames[frame];
    control = uvc_streaming_control{};
    control.bmHint = 1;
    // The host counts formats and frames from 1, the vectors from 0. These numbers come from the
    // position in the list, not from the formatIndex and frameIndex read from configfs.
    control.bFormatIndex = static_cast<uint8_t>(format + 1);
    control.bFrameIndex = static_cast<uint8_t>(frame + 1);
    control.dwFrameInterval = f.intervals.empty() ? 0 : f.intervals.front();
    // Room for two bytes per pixel: 1280 x 720 gives 1843200.
    control.dwMaxVideoFrameSize = f.width * f.height * 2;
    control.dwMaxPayloadTransferSize = MAX_PAYLOAD;
    control.bmFramingInfo = 3;
    control.bPreferedVersion = 1;
    control.bMaxVersion = 1;
    return true;
}

bool UvcEvents::ChooseFrame(const UvcReqData_t& data, size_t& format, size_t& frame) const
{
    if (DataLength(data) < 8 || m_Formats.empty())
        return false;
    // Index 1 becomes position 0. Index 0 wraps round to 4294967295 and so, like an index past the
    // end, is replaced by the last position: with two formats, 0 and 3 both pick position 1.
    format = static_cast<size_t>(static_cast<uint32_t>(data.data[2]) - 1);
    if (format >= m_Formats.size())
        format = m_Formats.size() - 1;
    const auto& frames = m_Formats[format].frames;
    if (frames.empty())
        return false;
    frame = static_cast<size_t>(static_cast<uint32_t>(data.data[3]) - 1);
    if (frame >= frames.size())
        frame = frames.size() - 1;
    return true;
}

// Uses the same frame choice as ProcessDataEvents, so probe or commit data refused there is
// refused here too and gets its stall.
bool UvcEvents::CanTakeData(const UvcReqData_t& data) const
{
    size_t format, frame;
    if (m_PendingSelector == PROBE_CONTROL || m_PendingSelector == COMMIT_CONTROL)
        return ChooseFrame(data, format, frame);
    return DataLength(data) > 0;
}

int UvcEvents::ProcessDataEvents(const UvcReqData_t& data)
{
    uvc_streaming_control* target;
    if (m_PendingSelector == PROBE_CONTROL) {
        m_Logger.debug("setting probe control, length = %d", data.length);
        target = &m_Probe;
    } else if (m_PendingSelector == COMMIT_CONTROL) {
        m_Logger.debug("setting commit control, length = %d", data.length);
        target = &m_Commit;
    } else {
        m_Logger.error("setting unknown control, length = %d", data.length);
        // Without a pending selector the data is taken as brightness. The value is checked before
        // anything is stored: 2C 01 (hex) is 300, above 255, and is refused.
        if (!CanTakeData(data) || Le32(data.data, DataLength(data)) > PU_BRIGHTNESS_MAX)
            return -EINVAL;
        return ProcessControlData(CONTROL_SELECTOR, ENTITY_PROCESSING_UNIT, data);
    }
    size_t format, frame;
    if (!ChooseFrame(data, format, frame)) {
        m_Logger.error("streaming control data refused, length = %d", data.length);
        return -EINVAL;
    }
    const UvcStreamFormatInfo_t& fmt = m_Formats[format];
    const UvcStreamFrameInfo_t& frm = fmt.frames[frame];
    // An interval the host asks for counts only if the frame lists exactly that value; otherwise
    // the first listed one is used. With 333333 and 666666 listed, a wish for 400000 gives 333333.
    uint32_t interval = frm.intervals.empty() ? 0 : frm.intervals.front();
    const uint32_t wanted = Le32(data.data + 4, 4);
    if (std::find(frm.intervals.begin(), frm.intervals.end(), wanted) != frm.intervals.end())
        interval = wanted;
    // Stores the values chosen, not those asked for, so the GET_CUR that follows tells the host
    // what it gets.
    target->bFormatIndex = static_cast<uint8_t>(format + 1);
    target->bFrameIndex = static_cast<uint8_t>(frame + 1);
    target->dwFrameInterval = interval;
    target->dwMaxVideoFrameSize = frm.width * frm.height * 2;
    // A probe only records the negotiated values; the camera is touched at commit.
    if (target == &m_Commit) {
        v4l2_format v4l2{};
        v4l2.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2.fmt.pix.width = frm.width;
        v4l2.fmt.pix.height = frm.height;
        v4l2.fmt.pix.pixelformat = fmt.pixelFormat;
        if (fmt.pixelFormat == FOURCC_MJPG)
            v4l2.fmt.pix.sizeimage = frm.width * frm.height * 2;
        UvcV4l2Ops::SetFormat(m_CaptureFd, v4l2);
        // The rate is a fraction, 10000000 units of 100 ns over the interval: 333333 gives about
        // 30 frames per second.
        UvcV4l2Ops::SetFrameRate(m_CaptureFd, v4l2_fract{10000000, interval});
    }
    return 0;
}

int UvcEvents::ProcessControlData(uint8_t selector, uint8_t entity, const UvcReqData_t& data)
{
    if (selector == CONTROL_SELECTOR && entity == ENTITY_PROCESSING_UNIT) {
        if (data.length == 2) {
            m_Brightness = static_cast<uint16_t>(data.data[0] | (data.data[1] << 8));
            UvcV4l2Ops::SetControl(m_CaptureFd, m_Brightness, UvcV4l2Ops::V4L2_BRIGHTNESS_ID);
        } else {
            m_Logger.error("brightness ctrl length %d error, sholud be 2", data.length);
        }
    }
    m_Logger.error("Control Request data phase (cs %02x entity %02x)", selector, entity);
    return 0;
}
