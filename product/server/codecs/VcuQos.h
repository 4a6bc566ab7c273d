#pragma once
// The codec unit's quality-of-service script, run by the AVC/HEVC encoder
// and decoder components for the video format they work on.

#include "common/MediaTypes.h"

namespace log4cpp { class Category; }

constexpr const char* VCU_QOS_SCRIPT = "/etc/init.d/vcu_qos";

// Runs VCU_QOS_SCRIPT with the side (0 encoder, 1 decoder) and 1 for a
// format at least 4096 wide and 2160 high, else 0; a non-zero exit status
// is logged as an error.
void RunVcuQos(unsigned side, DisplayType_e format, log4cpp::Category& logger);
