/*
 * Copies an imported camera's video formats into a gadget function and later finds the two video
 * nodes that a stream has to connect. AddUvcFunctions comes first: it reads the descriptors, hands
 * them to the gadget controller and keeps the function's id. GetUvcFunctionPath then repeats a
 * udev search, which needs that id to recognise the output node, until both nodes are known or the
 * tries run out. Nodes once found are kept for later passes and calls.
 */
#include "usb/UvcCreater.h"

#include "usb/UvcV4l2Ops.h"
#include "usb/udev_backend.h"
#include "usb/uvc_backend.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t VS_FORMAT_UNCOMPRESSED = 0x04;

// The configuration handed to the gadget library, owning every record it points to.
struct UvcConfig {
    // The gadget library takes plain pointers and terminated arrays; these vectors own what they
    // point to. The object must therefore outlive the call that receives attrs.
    std::vector<std::vector<int>> intervals;
    std::vector<std::unique_ptr<usbg_f_uvc_frame_attrs>> frames;
    std::vector<std::vector<usbg_f_uvc_frame_attrs*>> frameLists;
    std::vector<std::unique_ptr<usbg_f_uvc_format_attrs>> formats;
    std::vector<usbg_f_uvc_format_attrs*> formatList;
    usbg_f_uvc_attrs attrs{};

    explicit UvcConfig(const std::vector<UvcBackend::FormatDesc>& descs)
    {
        attrs.streaming_maxburst = 10;
        attrs.streaming_maxpacket = 3072;
        attrs.streaming_interval = 1;
        frameLists.reserve(descs.size());
        for (const auto& d : descs) {
            auto format = std::make_unique<usbg_f_uvc_format_attrs>();
            format->bmaControls = 0;
            format->bFormatIndex = d.formatIndex;
            format->bDefaultFrameIndex = d.defaultFrameIndex;
            format->bAspectRatioX = d.aspectRatioX;
            format->bAspectRatioY = d.aspectRatioY;
            format->bmInterlaceFlags = d.interlaceFlags;
            // Every subtype other than 0x04 is announced as MJPEG.
            format->format = d.subtype == VS_FORMAT_UNCOMPRESSED ? UvcCreater::UVC_STREAM_FORMAT_UNCOMPRESSED
                                                                  : UvcCreater::UVC_STREAM_FORMAT_MJPEG;
            frameLists.emplace_back();
            for (const auto& f : d.frames)
                frameLists.back().push_back(AddFrame(f));
            // The null ends the frame array. It is added before data() is taken, since a push_back
            // may move the array; the format list below follows the same order.
            frameLists.back().push_back(nullptr);
            format->frames = frameLists.back().data();
            // The raw pointer is taken before the move, which leaves the local pointer empty.
            formatList.push_back(format.get());
            formats.push_back(std::move(format));
        }
        formatList.push_back(nullptr);
        attrs.formats = formatList.data();
    }

    usbg_f_uvc_frame_attrs* AddFrame(const UvcBackend::FrameDesc& f)
    {
        // A continuous range is announced as its minimum, default and maximum.
        std::vector<int> list;
        // Interval type 0 marks a continuous range. With minimum 333333, default 666666 and
        // maximum 2000000 the list becomes 333333, 666666, 2000000, 0; otherwise the discrete
        // intervals are copied and the 0 added.
        if (f.frameIntervalType == 0)
            list = {static_cast<int>(f.minFrameInterval), static_cast<int>(f.defaultFrameInterval),
                    static_cast<int>(f.maxFrameInterval)};
        else
            list.assign(f.intervals.begin(), f.intervals.end());
        // The 0 tells the reader of the array where it ends, as no count is passed along.
        list.push_back(0);
        // Later growth of the outer vector moves the inner vectors but not their heap buffers, so
        // the pointers given to earlier frames stay valid.
        intervals.push_back(std::move(list));
        auto frame = std::make_unique<usbg_f_uvc_frame_attrs>();
        frame->bFrameIndex = f.frameIndex;
        frame->bmCapabilities = f.capabilities;
        frame->dwMinBitRate = static_cast<int>(f.minBitRate);
        frame->dwMaxBitRate = static_cast<int>(f.maxBitRate);
        frame->dwMaxVideoFrameBufferSize = static_cast<int>(f.maxVideoFrameBufferSize);
        frame->dwDefaultFrameInterval = static_cast<int>(f.defaultFrameInterval);
        frame->dwFrameInterval = 0;
        frame->dwFrameIntervals = intervals.back().data();
        frame->wWidth = f.width;
        frame->wHeight = f.height;
        frames.push_back(std::move(frame));
        return frames.back().get();
    }
};

} // namespace

// The controller is held by reference and has to outlive this object.
UvcCreater::UvcCreater(const UsbDeviceId_t& id, GadgetController& controller, unsigned lookupPauseMs)
    : m_Id(id),
      m_Controller(controller),
      m_LookupPauseMs(lookupPauseMs),
      m_Logger(log4cpp::Category::getInstance("qrl.usbuvccreater"))
{
}

// Reads the formats into local records, builds the configuration from them and adds the function.
// Each failure releases what was acquired so far and leaves m_FunctionId unchanged.
int UvcCreater::AddUvcFunctions()
{
    uvc_context_t* context = nullptr;
    uvc_error_t r = UvcBackend::Init(&context);
    if (r < 0) {
        m_Logger.error("uvc_init failed: %s", UvcBackend::StrError(r));
        return r;
    }
    uvc_device_t* device = nullptr;
    r = UvcBackend::FindDevice(context, m_Id.vendorId, m_Id.productId, nullptr, &device);
    if (r < 0) {
        m_Logger.error("uvc_find_device failed: %s", UvcBackend::StrError(r));
        UvcBackend::Exit(context);
        return r;
    }
    // The descriptors are read without opening the camera for streaming.
    std::vector<UvcBackend::FormatDesc> descs;
    r = UvcBackend::GetFormatDescs(device, &descs);
    // Released before the result is checked, so success and failure share one release; the
    // descriptions are held in the local vector.
    UvcBackend::UnrefDevice(device);
    if (r < 0) {
        m_Logger.error("uvc_open failed: %s", UvcBackend::StrError(r));
        UvcBackend::Exit(context);
        return r;
    }
    UvcConfig config(descs);
    std::string instance;
    const int added = m_Controller.AddFunction(&config.attrs, USBG_F_UVC, m_Id, instance, USB_DEVICE_TYPE_VIDEO);
    UvcBackend::Exit(context);
    if (added < 0) {
        m_Logger.error("add uvc function failed");
        return added;
    }
    // AddFunction gets the instance name by reference; with "cam0" in it the id becomes
    // "uvc.cam0". The node search compares this id with the function_name attribute.
    m_FunctionId = "uvc." + instance;
    return 0;
}

// Walks the video4linux devices once, filling whichever path is still empty. A pass that finds one
// node keeps it and returns false, so the next pass looks just for the other.
bool UvcCreater::LookupSourceAndSinkDevices()
{
    udev* context = UdevBackend::New();
    if (!context) {
        m_Logger.error("Create pUdevCtx context failed");
        return false;
    }
    udev_enumerate* enumerate = UdevBackend::EnumerateNew(context);
    if (!enumerate) {
        m_Logger.error("Create pUdevEnumerate context failed");
        UdevBackend::Unref(context);
        return false;
    }
    UdevBackend::EnumerateAddMatchSubsystem(enumerate, "video4linux");
    UdevBackend::EnumerateScanDevices(enumerate);
    udev_list_entry* entry = UdevBackend::EnumerateGetListEntry(enumerate);
    if (!entry)
        m_Logger.error("Failed to get device list.\n");
    // Stops early once both paths are set. Each device object is released at the end of its turn,
    // after its strings have been copied.
    for (; entry && (m_CapturePath.empty() || m_OutputPath.empty()); entry = UdevBackend::ListEntryGetNext(entry)) {
        udev_device* device = UdevBackend::DeviceNewFromSyspath(context, UdevBackend::ListEntryGetName(entry));
        if (!device)
            continue;
        const char* node = UdevBackend::DeviceGetDevnode(device);
        const char* function = UdevBackend::DeviceGetSysattrValue(device, "function_name");
        // The output node is recognised by the gadget function's name, the capture node below by
        // the camera's USB ids.
        if (node && m_OutputPath.empty() && function && m_FunctionId == function) {
            m_OutputPath = node;
            m_Logger.debug("Found output video device %s with function %s", node, function);
        } else if (node && m_CapturePath.empty()) {
            const char* modalias = UdevBackend::DeviceGetSysattrValue(device, "device/modalias");
            unsigned short vendor = 0, product = 0;
            char kind = 0;
            // For "usb:v1234p5678d0100" the scan gives vendor 0x1234, product 0x5678 and kind 'd',
            // three conversions. Requiring the 'd' proves that the product field ended where
            // expected.
            if (modalias && std::sscanf(modalias, "usb:v%4hxp%4hx%c", &vendor, &product, &kind) == 3 &&
                kind == 'd' && vendor == m_Id.vendorId && product == m_Id.productId) {
                // One camera can own several video nodes with the same ids, for example one for
                // metadata, so the ids alone do not identify the capture node.
                if (UvcV4l2Ops::IsCaptureVideoDevice(node)) {
                    m_CapturePath = node;
                    m_Logger.debug("Found capture video device %s with id %04x:%04x", node, vendor, product);
                } else {
                    m_Logger.debug("Found non-capture  device %s with id %04x:%04x", node, vendor, product);
                }
            }
        }
        UdevBackend::DeviceUnref(device);
    }
    UdevBackend::EnumerateUnref(enumerate);
    UdevBackend::Unref(context);
    return !m_CapturePath.empty() && !m_OutputPath.empty();
}

// Waits for the nodes, which may appear some time after the gadget is bound, and blocks the caller
// meanwhile. On failure the path is left untouched.
bool UvcCreater::GetUvcFunctionPath(UsbFunctionPath_t& path)
{
    if (m_CapturePath.empty() || m_OutputPath.empty()) {
        int failed = 0;
        while (!LookupSourceAndSinkDevices()) {
            // The 17th failed pass gives up without another pause, so the default 500 ms adds up
            // to 16 pauses, or 8 seconds, besides the searches themselves.
            if (++failed == LOOKUP_TRIES) {
                m_Logger.error("Setup stream path failed");
                return false;
            }
            ZQ::CThread::Sleep(m_LookupPauseMs);
        }
        m_Logger.debug("Have tried %d times to lookup the video devices", failed);
    }
    path.devicePath = m_CapturePath;
    path.functionPath = m_OutputPath;
    m_Logger.debug("Will setup a video stream path from %s to %s", m_CapturePath.c_str(), m_OutputPath.c_str());
    return true;
}

// Returns true in every case; the id is empty until AddUvcFunctions has succeeded.
bool UvcCreater::GetUvcFunctionId(std::string& id)
{
    id = m_FunctionId;
    return true;
}
