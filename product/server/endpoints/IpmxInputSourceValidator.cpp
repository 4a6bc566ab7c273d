#include "endpoints/IpmxInputSourceValidator.h"

#include "endpoints/IpmxInputSource.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

IpmxInputSourceValidator::IpmxInputSourceValidator()
    : m_Logger(log4cpp::Category::getInstance("qrl.IpmxInputSourceValidator"))
{
}

TRM::CRet IpmxInputSourceValidator::ValidateOp(TRM::COpS& op, TRM::CTxnS&, const TRM::CParam& value,
                                               const TRM::CDataEngine& engine) const
{
    const ZQ::CIpAddress address = IpmxInputSource::InstToIp(op.GetInst());
    m_Logger.debug("%s() %d line, ipAddress %s", "ValidateOp", __LINE__, address.ToString().c_str());
    // The bound applies to new rows: a full list must stay deletable. The
    // engine asks before the new row exists, so 64 existing rows are full.
    const int32_t status = value.ToInt32(0);
    if (status == TRM::ROW_CREATE_AND_GO || status == TRM::ROW_CREATE_AND_WAIT) {
        const std::string label = "ipmxinputigmpRowStatus";
        const TRM::CParam rows = engine.GetVars("trm.server", {label}).GetValue()[label];
        if (rows.GetMemberNames().size() >= MAX_FILTER_ROWS)
            return TRM::CRet::Fail("Unit supports a maximum of 64 IGMP addresses.");
    }
    if (!address.IsUnicast())
        return TRM::CRet::Fail("Only Unicast addresses are allowed in the IGMP filter");
    return TRM::CRet::Ok();
}
