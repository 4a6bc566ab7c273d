#pragma once
// The set-up of one imported camera's UVC gadget function: the camera's
// formats, frame sizes and intervals read through libuvc are announced by a
// configfs UVC function of the composite gadget; once the gadget is bound,
// the camera's V4L2 capture node and the function's V4L2 output node are
// looked up through udev.

#include "usb/GadgetController.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/UsbFunctionPath.h"

#include <string>

namespace log4cpp { class Category; }

class UvcCreater {
public:
    static constexpr const char* UVC_STREAM_FORMAT_UNCOMPRESSED = "uncompressed/u";
    static constexpr const char* UVC_STREAM_FORMAT_MJPEG = "mjpeg/m";
    static constexpr int LOOKUP_TRIES = 17;
    static constexpr unsigned LOOKUP_PAUSE_MS = 500;

    UvcCreater(const UsbDeviceId_t& id, GadgetController& controller, unsigned lookupPauseMs = LOOKUP_PAUSE_MS);

    // 0, or the negative code of libuvc or of the gadget library.
    int AddUvcFunctions();
    // One udev pass filling the node paths still missing; true when both are known.
    bool LookupSourceAndSinkDevices();
    // Capture node as device path, output node as function path.
    bool GetUvcFunctionPath(UsbFunctionPath_t& path);
    bool GetUvcFunctionId(std::string& id);

private:
    UsbDeviceId_t m_Id;
    std::string m_FunctionId;
    std::string m_CapturePath;
    std::string m_OutputPath;
    GadgetController& m_Controller;
    unsigned m_LookupPauseMs;
    log4cpp::Category& m_Logger;
};
