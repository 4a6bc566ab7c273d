#pragma once
// The framework's date-time service: owns the group "DateTime" at ".0"
// (`datetimeTimeZone` and the date-time status variables). Applying the time
// zone to the system is the server's job (it follows `datetimeTimeZone`).
// `datetimeCurrentTime` reads the system clock (UTC) when it is read.

#include "trm/Handler.h"

#include <cstdint>

namespace TRM {

class CServerDataEngine;

class CDateTime : public ITrmHandler {
public:
    // features: bit mask of the parts of the service in use (all bits: all).
    CDateTime(CServerDataEngine& engine, uint32_t features);
    ~CDateTime() override;
    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;
    CParam GetVolatileVal(const std::string& label, const COid& inst, CDataEngine& engine) override;

private:
    CServerDataEngine& m_Engine;
    uint32_t m_Features;
};

} // namespace TRM
