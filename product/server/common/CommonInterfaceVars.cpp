// Look-ups that read variables: a port's MAC address and the active input type.

#include "common/CommonInterface.h"

#include "common/DbAuthUser.h"
#include "trm/DataEngine.h"

namespace {

// Reads a scalar variable as instance 0; a value that does not convert becomes 0, which
// GetActiveInputType treats as no active input.
uint32_t ReadUInt32(TRM::CServerDataEngine& engine, const char* label)
{
    return engine.GetVar(DB_AUTH_USER, label, TRM::COid(0)).GetValue().ToUInt32(0);
}

} // namespace

std::string CommonInterface::GetMacAddress(TRM::CServerDataEngine& engine, NetworkConnector_e connector)
{
    const TRM::CRet ret = engine.GetVars(DB_AUTH_USER, {"networkadapterIndex", "networkadapterMacAddress"});
    const TRM::CParam& vars = ret.GetValue();
    const TRM::CParam& indexes = vars["networkadapterIndex"];
    const TRM::CParam& macs = vars["networkadapterMacAddress"];
    // The two columns are joined by instance name, so the order of the rows does not matter.
    for (const std::string& inst : indexes.GetMemberNames()) {
        // Zero-based; a row without a readable index matches no port.
        const int64_t index = indexes[inst].ToInt64(-1);
        // Index 0 belongs to connector 1 and index 1 to connector 2. Connector 0 matches no row,
        // since negative indexes are refused first.
        if (index >= 0 && index + 1 == static_cast<int64_t>(connector))
            return macs[inst].ToString();
    }
    return "";
}

InputType_e CommonInterface::GetActiveInputType(TRM::CServerDataEngine& engine)
{
    // The selection is read first, and then only the type variable of the input it names.
    switch (ReadUInt32(engine, "inputSelectionActive")) {
    case 1: return static_cast<InputType_e>(ReadUInt32(engine, "inputselectionPrimary"));
    case 2: return static_cast<InputType_e>(ReadUInt32(engine, "inputselectionSecondary"));
    default: return INPUT_TYPE_NONE;
    }
}
