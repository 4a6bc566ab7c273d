#pragma once
// The hardware side's place in the assembly, beside the software
// controller; it holds nothing and does nothing yet.

namespace log4cpp { class Category; }

class HardwareController {
public:
    HardwareController();
    HardwareController(const HardwareController&) = delete;
    HardwareController& operator=(const HardwareController&) = delete;

private:
    log4cpp::Category& m_Logger;
};
