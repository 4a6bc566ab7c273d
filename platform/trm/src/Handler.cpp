// The defaults of the handler interface: nothing happens, validation
// succeeds, volatile values are empty.

#include "trm/Handler.h"

namespace TRM {

void ITrmHandler::HandleTrmEvent(TrmEvent_e) {}

// Success lets RunValidators go on to the next validator, so a handler that does not override this
// refuses nothing.
CRet ITrmHandler::ValidateOpDependency(CDBImage&, ValidateCondition_e, ActionOnInvalid_e)
{
    return CRet::Ok();
}

// Leaves the operation unmarked: when no record handler does more than this, DestroyRow reports
// that the row was not destroyed. RecordRowCreate behaves alike for CreateRow.
void ITrmHandler::RecordRowDestroy(COpS&, CTxnS&, CServerDataEngine&) {}
void ITrmHandler::RecordRowCreate(CRowS&, CTxnS&, CServerDataEngine&) {}
void ITrmHandler::ExecuteRowDestroy(COpS&, CTxnS&, CServerDataEngine&) {}
void ITrmHandler::ExecuteRowCreate(CRowS&, CTxnS&, CServerDataEngine&) {}
void ITrmHandler::ExecuteTxn(CTxnS&, CServerDataEngine&) {}
void ITrmHandler::CommitTxn(CTxnS&, CServerDataEngine&) {}
// An owner that keeps this default does not prevent the write: RunTxnSteps stores the value after
// the call.
void ITrmHandler::ExecuteOp(COpS&, CTxnS&, CServerDataEngine&) {}

CParam ITrmHandler::GetVolatileVal(const std::string&, const COid&, CDataEngine&)
{
    return CParam();
}

void ITrmHandler::AddSysCondition(const std::string&, const COid&, const CParam&) {}
void ITrmHandler::RemoveSysCondition(const std::string&, const COid&) {}
void ITrmHandler::AddSysEvent(const std::string&, const COid&, const CParam&) {}
void ITrmHandler::InitRow(const std::string&, const COid&, CParam&) {}
void ITrmHandler::ProcessSavedVars(const std::string&, const COid&, CParam&) {}
void ITrmHandler::MigrateSavedVars(const std::string&, const COid&, CParam&) {}

} // namespace TRM
