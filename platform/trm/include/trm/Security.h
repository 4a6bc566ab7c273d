#pragma once
// The framework's security service: owns the group "Security" at ".0".

#include "trm/Handler.h"

namespace TRM {

class CServerDataEngine;

class CSecurity : public ITrmHandler {
public:
    explicit CSecurity(CServerDataEngine& engine);
    ~CSecurity() override;

private:
    CServerDataEngine& m_Engine;
};

} // namespace TRM
