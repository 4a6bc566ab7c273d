#pragma once
// The unit's model name: what `unitModel` reports and what the NMOS device
// resource names as its model.

inline constexpr const char* UNIT_MODEL_NAME = "T-QRX-7";
