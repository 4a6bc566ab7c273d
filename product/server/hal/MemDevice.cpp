/*
 * Opens the physical-memory device, or on the simulated board a regular file in its place, and
 * creates that file. CreateSim has to run before Open there unless the file already exists, since
 * Open does not make it.
 */
#include "hal/MemDevice.h"

#include "sys/Backend.h"
#include "sys/Root.h"
#include "zq/File.h"

#include <log4cpp/Category.hh>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace MemDevice {

const char* const MEM_DEV = "/dev/mem";

namespace {
log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("quorlin.memdevice");
}
} // namespace

bool Open(ZQ::CFile& file)
{
    if (Sys::IsSimulated()) {
        const std::string path = Sys::Path(MEM_DEV);
        std::error_code ec;
        // symlink_status does not follow links, so a link under the root that points to the real
        // device is refused as well.
        if (path == MEM_DEV || !fs::is_regular_file(fs::symlink_status(path, ec))) {
            Logger().error("%s() %s is not a simulated device file; the simulated board never maps the host's memory",
                __func__, path.c_str());
            return false;
        }
    }
    if (!file.Open(MEM_DEV, ZQ::CFile::MODE_READ_WRITE, 1, true)) {
        Logger().error("%s() cannot open %s", __func__, Sys::Path(MEM_DEV).c_str());
        return false;
    }
    return true;
}

bool CreateSim(uint64_t size)
{
    const std::string path = Sys::Path(MEM_DEV);
    if (!Sys::IsSimulated() || path == MEM_DEV) {
        Logger().error("%s() refused: no system root of a simulated board", __func__);
        return false;
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Only a missing file is created, because opening an existing one this way would truncate it.
    if (!fs::exists(path, ec))
        std::ofstream(path, std::ios::binary);
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        Logger().error("%s() cannot create %s", __func__, path.c_str());
        return false;
    }
    // The file only grows, never shrinks. If file_size fails it returns the largest value and sets
    // ec, so the resize is skipped and the error is reported below.
    if (fs::file_size(path, ec) < size && !ec)
        fs::resize_file(path, size, ec);
    if (ec) {
        Logger().error("%s() cannot size %s: %s", __func__, path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

} // namespace MemDevice
