// Finding, versioning and converting the bridge chips' firmware images.

#include "lontium/LontiumFirmware.h"

#include "Capture.h"
#include "HexRecords.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <dirent.h>

namespace {

using Version = std::vector<unsigned char>;

// Runs firmware updates against a temporary directory tree and a recording driver instead of a
// real chip. Update looks for the chip's image in /srv/lontium, converts the hex text to a binary
// under /tmp and hands its path and version to the driver callback. The helper copies what the
// callback receives into the fixture, where the tests compare it with the files they wrote. Call
// count and captured text tell whether an image was used and how often it was converted.
class Firmware : public ::testing::Test {
protected:
    // Writing a file makes /tmp exist under the temporary root, where the converted binary has to
    // go. /srv/lontium is left out, which the missing-directory case relies on.
    void SetUp() override { root.Write("/tmp/.keep", ""); }

    // Runs the update with a driver that records what it was given.
    int Update(const LontiumFirmware::Image_t& image, int driverResult = 0)
    {
        int result = 0;
        printed = CaptureLontium([&] {
            result = LontiumFirmware::Update(convertor, image, [&](const char* bin, const unsigned char* version) {
                ++calls;
                binPath = bin;
                // The content must be read inside the callback, because the binary is deleted
                // before Update returns.
                binContent = root.Read(bin);
                // The version comes as a bare pointer; its length is the number of fields of the
                // image type, two or three in these tests.
                given.assign(version, version + (image.fields));
                return driverResult;
            });
        });
        return result;
    }

    TestSupport::TempRoot root;
    DataConvertor convertor;
    int calls = 0;
    std::string binPath, binContent, printed;
    Version given;
};

} // namespace

TEST(FirmwareVersion, FromTheFileName)
{
    // Missing or non-numeric fields count as 0, and the directory part of a path does not matter.
    // Each field is kept in one byte, so V300 becomes 300 - 256 = 44.
    const struct {
        const LontiumFirmware::Image_t& image;
        const char* name;
        Version version;
    } cases[] = {
        {LontiumFirmware::LT86121EX_IMAGE, "LT86121EX_V1.2_release.hex", {1, 2}},
        {LontiumFirmware::LT8668SX_IMAGE, "LT8668SX.hex", {0, 0}},
        {LontiumFirmware::LT8668SX_IMAGE, "LT8668SX_HDMI+TypeC_To_2Port_DSI_V3.14_x.hex", {3, 14}},
        {LontiumFirmware::LT9611UXC_IMAGE, "LT9611UXC_DSI_V2.3.4_2024.hex", {2, 3, 4}},
        {LontiumFirmware::LT9611UXC_IMAGE, "LT9611UXC_DSI_V2.x.hex", {2, 0, 0}},
        {LontiumFirmware::LT86121EX_IMAGE, "/srv/lontium/LT86121EX_V300.2_a.hex", {44, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.version, LontiumFirmware::ParseVersion(c.image, c.name)) << c.name;
}

TEST_F(Firmware, ConvertedImageGoesToTheDriverAndIsDeletedAfterwards)
{
    root.Write("/srv/lontium/LT9611UXC_DSI_V2.3.4_a.hex", HexImage(Bytes(40)));
    root.Write("/srv/lontium/LT86121EX_V1.2_b.hex", HexImage(Bytes(8)));
    // The driver's result must come back unchanged, and the binary must be gone even when that
    // result is not 0.
    for (int driverResult : {0, 1, 2}) {
        calls = 0;
        EXPECT_EQ(driverResult, Update(LontiumFirmware::LT9611UXC_IMAGE, driverResult));
        EXPECT_EQ(1, calls);
        EXPECT_EQ("/tmp/lt9611uxc.bin", binPath);
        // 40 bytes identify the LT9611UXC image; the other chip's file holds 8.
        EXPECT_EQ(40u, binContent.size());
        EXPECT_EQ((Version{2, 3, 4}), given);
        EXPECT_FALSE(root.Exists("/tmp/lt9611uxc.bin"));
    }
}

TEST_F(Firmware, NothingIsFlashedWithoutAGoodImage)
{
    EXPECT_EQ(LontiumFirmware::NOT_FLASHED, Update(LontiumFirmware::LT8668SX_IMAGE)) << "no directory";
    root.Write("/srv/lontium/LT86121EX_V1.2_b.hex", HexImage(Bytes(8)));
    EXPECT_EQ(LontiumFirmware::NOT_FLASHED, Update(LontiumFirmware::LT8668SX_IMAGE)) << "no image of the chip";
    // This record carries data but no end record follows, so the conversion must be rejected
    // although bytes were decoded.
    root.Write("/srv/lontium/LT8668SX_bad.hex", HexRecord(0, 0, Bytes(4)));
    EXPECT_EQ(LontiumFirmware::NOT_FLASHED, Update(LontiumFirmware::LT8668SX_IMAGE)) << "no end record";
    // This overwrites the same file with a lone, valid end record: the format is right but the
    // image is empty.
    root.Write("/srv/lontium/LT8668SX_bad.hex", ":00000001FF\n");
    EXPECT_EQ(LontiumFirmware::NOT_FLASHED, Update(LontiumFirmware::LT8668SX_IMAGE)) << "no bytes";
    EXPECT_EQ(0, calls);
    EXPECT_FALSE(root.Exists("/tmp/lt8668sx.bin"));
}

TEST_F(Firmware, OnlyTheFirstImageInDirectoryOrderIsTaken)
{
    root.Write("/srv/lontium/LT9611UXC_DSI_V1.0.0_a.hex", HexImage(Bytes(10)));
    root.Write("/srv/lontium/LT9611UXC_DSI_V2.0.0_b.hex", HexImage(Bytes(20)));
    std::string first;
    // Directory order need not be name order, so the test finds the expected file by the same kind
    // of scan. No file is added between this scan and the update.
    DIR* dir = opendir(root.Host("/srv/lontium").c_str());
    while (dirent* e = readdir(dir))
        if (first.empty() && std::string(e->d_name).rfind("LT9611UXC", 0) == 0)
            first = e->d_name;
    closedir(dir);

    EXPECT_EQ(0, Update(LontiumFirmware::LT9611UXC_IMAGE));
    EXPECT_EQ(1, calls);
    // The two images differ in size, so the byte count shows which one was converted.
    EXPECT_EQ(first.find("V1.0.0") != std::string::npos ? 10u : 20u, binContent.size());
    EXPECT_EQ(1u, std::count(printed.begin(), printed.end(), '=')) << "one conversion: " << printed;
}
