#pragma once
// The start-up firmware update that each bridge-chip class runs from its
// UpdateFirmware(): the chip's image is the first entry of "/srv/lontium/"
// (directory order) whose name begins with the chip's prefix; its version is
// read from the name, it is converted to the chip's binary file under "/tmp"
// and handed to the chip's flash driver. The binary file is deleted after
// each attempt. The caller pulses the chip's reset line when the result is 0.

#include "lontium/DataConvertor.h"

#include <functional>
#include <string>
#include <vector>

class LontiumFirmware {
public:
    struct Image_t {
        const char* prefix;  // beginning of the image's file name
        const char* pattern; // scanf pattern of the version in the name
        unsigned fields;     // version numbers in the pattern
        const char* binPath; // converted image
    };

    static constexpr const char* IMAGE_DIR = "/srv/lontium/";
    static const Image_t LT8668SX_IMAGE;
    static const Image_t LT86121EX_IMAGE;
    static const Image_t LT9611UXC_IMAGE;
    // Update's result when no driver was called.
    static constexpr int NOT_FLASHED = -1;

    // The flash driver: (binary path, version bytes) -> 0 flashed and verified,
    // 1 failure, 2 already current.
    using Flash_t = std::function<int(const char* binPath, const unsigned char* version)>;

    // The name of the chip's image: the first entry of IMAGE_DIR (directory
    // order) that begins with the prefix; "" when there is none.
    static std::string FindImage(const Image_t& image);

    // The version bytes of a file name: the low byte of each number, 0 for the
    // numbers the name does not carry.
    static std::vector<unsigned char> ParseVersion(const Image_t& image, const std::string& name);

    // The driver's result, or NOT_FLASHED when there is no image or its
    // conversion gave no bytes.
    static int Update(DataConvertor& convertor, const Image_t& image, const Flash_t& flash);
};
