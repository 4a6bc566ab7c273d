#include "lontium/LontiumFirmware.h"

#include "sys/Root.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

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
    std::sscanf(last.c_str(), image.pattern, &numbers[0], &numbers[1], &numbers[2]);
    std::vector<unsigned char> version;
    for (unsigned i = 0; i < image.fields && i < 3; ++i)
        version.push_back(static_cast<unsigned char>(numbers[i] & 0xFF));
    return version;
}

int LontiumFirmware::Update(DataConvertor& convertor, const Image_t& image, const Flash_t& flash)
{
    DIR* dir = opendir(Sys::Path(IMAGE_DIR).c_str());
    if (!dir)
        return NOT_FLASHED;
    bool found = false;
    int converted = 0;
    std::vector<unsigned char> version;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, std::strlen(image.prefix), image.prefix) != 0)
            continue;
        version = ParseVersion(image, name);
        converted = convertor.HexToBin(std::string(IMAGE_DIR) + name, image.binPath);
        found = true;
        break;
    }
    closedir(dir);
    if (!found)
        return NOT_FLASHED;

    const std::string bin = Sys::Path(image.binPath);
    int result = NOT_FLASHED;
    if (converted > 0 && access(bin.c_str(), F_OK) == 0)
        result = flash(image.binPath, version.data());
    unlink(bin.c_str());
    return result;
}
