#pragma once
// The framework's utility service: owns the group "Utility" at ".0";
// `utilityResetSettings` = 1 clears the persisted settings (the unit starts
// with its defaults at the next start).

#include "trm/Handler.h"

namespace TRM {

class CServerDataEngine;

class CUtility : public ITrmHandler {
public:
    explicit CUtility(CServerDataEngine& engine);
    ~CUtility() override;
    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;

private:
    CServerDataEngine& m_Engine;
};

} // namespace TRM
