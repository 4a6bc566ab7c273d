/*
 * Finds a bridge chip's firmware image by the beginning of its file name, converts it to a binary
 * file and hands that to the flash driver passed in by the caller. Update runs the steps in order:
 * FindImage, ParseVersion, HexToBin, driver, delete. What differs between chips sits in the
 * Image_t constants, where the field count must agree with the numbers in the pattern.
 */
#include "lontium/LontiumFirmware.h"

#include "zq/Directory.h"
#include "zq/Fs.h"

#include <cstdio>
#include <cstring>

const LontiumFirmware::Image_t LontiumFirmware::LT8668SX_IMAGE = {
    "LT8668SX", "LT8668SX_HDMI+TypeC_To_2Port_DSI_V%d.%d_%*[^_]", 2, "/tmp/lt8668sx.bin"};
const LontiumFirmware::Image_t LontiumFirmware::LT86121EX_IMAGE = {
    "LT86121EX", "LT86121EX_V%d.%d_%*[^_]", 2, "/tmp/lt86121ex.bin"};
const LontiumFirmware::Image_t LontiumFirmware::LT9611UXC_IMAGE = {
    "LT9611UXC", "LT9611UXC_DSI_V%d.%d.%d_%*[^_]", 3, "/tmp/lt9611uxc.bin"};

std::vector<unsigned char> LontiumFirmware::ParseVersion(const Image_t& image, const std::string& name)
{
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    int numbers[3] = {0, 0, 0};
    // Numbers that sscanf does not reach keep their 0. With the LT9611UXC pattern,
    // LT9611UXC_DSI_V1.2.3_a.hex gives {1, 2, 3}; a two-field pattern leaves the third pointer
    // unused.
    std::sscanf(last.c_str(), image.pattern, &numbers[0], &numbers[1], &numbers[2]);
    std::vector<unsigned char> version;
    for (unsigned i = 0; i < image.fields && i < 3; ++i)
        version.push_back(static_cast<unsigned char>(numbers[i] & 0xFF));
    return version;
}

std::string LontiumFirmware::FindImage(const Image_t& image)
{
    ZQ::CDirectory dir;
    if (!dir.Open(IMAGE_DIR))
        return "";
    for (std::string name = dir.GetNextEntry(); !name.empty(); name = dir.GetNextEntry())
        if (name.compare(0, std::strlen(image.prefix), image.prefix) == 0)
            return name;
    return "";
}

int LontiumFirmware::Update(DataConvertor& convertor, const Image_t& image, const Flash_t& flash)
{
    const std::string name = FindImage(image);
    if (name.empty())
        return NOT_FLASHED;
    const std::vector<unsigned char> version = ParseVersion(image, name);
    const int converted = convertor.HexToBin(std::string(IMAGE_DIR) + name, image.binPath);

    int result = NOT_FLASHED;
    if (converted > 0 && ZQ::CFs::FsNodeExists(image.binPath))
        result = flash(image.binPath, version.data());
    // Runs after a failed conversion too, so that a partly written file does not stay behind.
    ZQ::CFs::DelFile(image.binPath);
    return result;
}
