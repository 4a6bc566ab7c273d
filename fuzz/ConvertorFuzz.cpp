// The bridge chips' image converters (Intel HEX and hexadecimal text to a
// binary image) on any bytes; the first input byte chooses the converter.

#include "FuzzRoot.h"
#include "lontium/DataConvertor.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Setup();
    if (size == 0)
        return 0;
    DataConvertor convertor;
    const bool hex = data[0] & 1;
    const std::string path = Fuzz::WriteInput(hex ? "/image.hex" : "/image.txt", data + 1, size - 1);
    const int result = hex ? convertor.HexToBin(path, "/image.bin") : convertor.TxtToBin(path, "/image.bin");
    const size_t bound = hex ? DataConvertor::HEX_IMAGE_MAX : DataConvertor::TXT_IMAGE_MAX;
    if (result > static_cast<int>(bound))
        __builtin_trap(); // an image never passes its bound
    return 0;
}
