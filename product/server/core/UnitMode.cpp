// The unit mode: the variable unitMode and the FPGA image link "system.bit"
// that the board boots from. The link is relative and holds the bare image
// name; any other content names no mode.

#include "common/CommonInterface.h"

#include "common/DbAuthUser.h"
#include "sys/CommandRunner.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "zq/Fs.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

const char* const CommonInterface::BOOT_DIR = "/rfs/active/boot/";
const char* const CommonInterface::SYSTEM_BIT_LINK = "/rfs/active/boot/system.bit";

namespace {

bool IsRefused(uint32_t mode)
{
    return mode == UNIT_MODE_NONE || mode == UNIT_MODE_INVALID;
}

// The FPGA image of a unit mode; "" for a value without one.
std::string ImageName(uint32_t mode)
{
    switch (mode) {
    case UNIT_MODE_RECEIVER: return "lite_receive.bit";
    case UNIT_MODE_TRANSMITTER: return "lite_transmit.bit";
    default: return "";
    }
}

} // namespace

bool CommonInterface::SetUnitMode(const std::string& value, log4cpp::Category& logger)
{
    const uint32_t mode = TRM::TextToNumber<uint32_t>(value);
    if (IsRefused(mode)) {
        logger.error("%s(%u) invalid unit mode", __func__, unsigned(__LINE__));
        return false;
    }
    const std::string image = ImageName(mode);
    if (!image.empty() && GetSoftLinkFileName(SYSTEM_BIT_LINK) == image) {
        logger.debug("%s(%u) The current and updated unit mode are the same, skip it", __func__, unsigned(__LINE__));
        return true;
    }
    const std::string target = image.empty() ? "" : BOOT_DIR + image;
    if (target.empty() || !ZQ::CFs::FsNodeExists(target)) {
        logger.error("%s(%u): The %s file is not exist.", __func__, unsigned(__LINE__), target.c_str());
        return false;
    }
    // In one step: the link never goes missing (the failing step is logged by ZQ).
    if (!ZQ::CFs::ReplaceLink(image, SYSTEM_BIT_LINK)) {
        logger.error("%s(%u): cannot point %s at %s", __func__, unsigned(__LINE__), SYSTEM_BIT_LINK,
            image.c_str());
        return false;
    }
    if (GetSoftLinkFileName(SYSTEM_BIT_LINK) != image) {
        logger.error("%s(%u) The unitMode is not match with system.bit", __func__, unsigned(__LINE__));
        return false;
    }
    if (Sys::CommandRunner::Run({"sync"}) != 0) {
        logger.error("%s(%u): system() call sync failed.", __func__, unsigned(__LINE__));
        return false;
    }
    ZQ::CThread::Sleep(500);
    return true;
}

UnitMode_e CommonInterface::GetUnitMode(TRM::CServerDataEngine& engine, log4cpp::Category& logger)
{
    const uint32_t mode = engine.GetVar(DB_AUTH_USER, "unitMode", TRM::COid(0)).GetValue().ToUInt32(0);
    if (IsRefused(mode)) {
        logger.error("%s(%u) invalid unit mode", __func__, unsigned(__LINE__));
        return UNIT_MODE_NONE;
    }
    const std::string image = ImageName(mode);
    if (image.empty() || GetSoftLinkFileName(SYSTEM_BIT_LINK) != image) {
        logger.error("%s(%u) The unitMode is not match with system.bit", __func__, unsigned(__LINE__));
        return UNIT_MODE_NONE;
    }
    return static_cast<UnitMode_e>(mode);
}
