/*
 * Reduces a display format to a two-way size class and passes it to the script; a failed run is
 * only logged, so callers get no sign of it.
 */
#include "codecs/VcuQos.h"

#include "common/IpmxCommon.h"
#include "sys/CommandRunner.h"

#include <log4cpp/Category.hh>

#include <string>

void RunVcuQos(unsigned side, DisplayType_e format, log4cpp::Category& logger)
{
    logger.debug("configure qos");
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    // Both limits must hold: 3840x2160 gives "0" because its width is below 4096, while 4096x2160
    // gives "1".
    const bool large = info.width >= 4096 && info.height >= 2160;
    const Sys::Argv command{VCU_QOS_SCRIPT, std::to_string(side), large ? "1" : "0"};
    if (Sys::CommandRunner::Run(command) != 0)
        logger.error("%s()%d: Failed to run command:%s", __func__, __LINE__,
            Sys::CommandRunner::ToText(command).c_str());
}
