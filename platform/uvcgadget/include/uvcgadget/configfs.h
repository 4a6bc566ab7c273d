#pragma once
// A UVC gadget function as configfs describes it: the interface numbers the
// kernel gave it and, in index order, its formats (V4L2 pixel format from
// guidFormat, "MJPG" for MJPEG) with their frames and frame intervals. Read
// from "/sys/kernel/config/usb_gadget/<gadget>/functions/<name>" below the
// system root, in the first gadget that has the function.

#include <string>
#include <vector>

struct uvc_function_config_frame {
    unsigned int index = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<unsigned int> intervals; // 100 ns units, as configfs lists them
};

struct uvc_function_config_format {
    unsigned int index = 0;
    unsigned int fcc = 0;
    std::vector<uvc_function_config_frame> frames;
};

struct uvc_function_config {
    std::string name; // "uvc.<instance>"
    unsigned int control_interface = 0;
    unsigned int streaming_interface = 0;
    std::vector<uvc_function_config_format> formats;
};

// The function's description, or null when there is no such function or an
// attribute cannot be read. Released with configfs_free_uvc_function.
uvc_function_config* configfs_parse_uvc_function(const char* function);
void configfs_free_uvc_function(uvc_function_config* fc);
