#pragma once
// The validator of the IPMX inputs' source-filter rows ("IpmxInputIgmp",
// registered as "quorlin.ipRowStatus"): at most 64 rows over both inputs and
// every stream, each source a unicast address.

#include "trm/Validator.h"

namespace log4cpp { class Category; }

class IpmxInputSourceValidator : public TRM::CValidator {
public:
    static constexpr size_t MAX_FILTER_ROWS = 64;

    IpmxInputSourceValidator();
    TRM::CRet ValidateOp(TRM::COpS& op, TRM::CTxnS& txn, const TRM::CParam& value,
                         const TRM::CDataEngine& engine) const override;

private:
    log4cpp::Category& m_Logger;
};
