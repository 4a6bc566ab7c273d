// The database as a transaction would leave it, for op-dependency validators.

#include "trm/DataEngine.h"

#include "EngineCore.h"

namespace TRM {

// Overlays the transaction's operations on the values the engine returns now. The first pass adds
// defaults for rows being created, the second applies written values and row removals in operation
// order. If the engine query fails, found is left untouched.
CRet CDBImage::Query(const std::string& user, const std::vector<std::string>& patterns, CParam& found) const
{
    const CModel& model = m_Engine.GetModel();
    CRet ret = m_Engine.GetVars(user, patterns);
    if (!ret)
        return ret;
    found = ret.GetValue();
    // A row the transaction creates starts from its list's defaults.
    for (const auto& op : m_Txn.GetOps()) {
        // Operations on labels the model does not know are ignored in both passes.
        const VarDef_t* def = model.FindVar(op.GetLabel());
        if (!def || !IsRowStatusVar(*def))
            continue;
        const int32_t status = op.GetValue().ToInt32(0);
        const ContainerDef_t* list = model.FindContainer(def->container);
        if ((status != ROW_CREATE_AND_GO && status != ROW_CREATE_AND_WAIT) || !list)
            continue;
        // Defaults get a pass of their own so that they cannot overwrite a value the transaction
        // sets, even when that value comes before the row status operation.
        for (const auto& label : list->labels) {
            const VarDef_t* var = model.FindVar(label);
            if (!var || !var->hasDefault || var->container != def->container)
                continue;
            for (const auto& pattern : patterns) {
                if (MatchVarPattern(model, pattern, label, op.GetInst())) {
                    found[label][op.GetInst().OidStr()] = CParam(var->defaultValue);
                    // One matching pattern is enough; further matches would store the same value
                    // again.
                    break;
                }
            }
        }
    }
    for (const auto& op : m_Txn.GetOps()) {
        const VarDef_t* def = model.FindVar(op.GetLabel());
        if (!def)
            continue;
        // Row status operations end here either way, so the status written by the transaction is
        // not itself copied into the image.
        if (IsRowStatusVar(*def)) {
            // A destroyed row leaves the image.
            if (op.GetValue().ToInt32(0) != ROW_DESTROY)
                continue;
            const std::string row = op.GetInst().OidStr();
            // The row is taken out of every label of the same container, while labels of other
            // containers keep an instance with the same number.
            for (const auto& label : found.GetMemberNames()) {
                const VarDef_t* var = model.FindVar(label);
                if (var && var->container == def->container)
                    found[label].RemoveMember(row);
            }
            continue;
        }
        for (const auto& pattern : patterns) {
            if (MatchVarPattern(model, pattern, op.GetLabel(), op.GetInst())) {
                // A later operation on the same label and instance replaces an earlier one:
                // writing "1" and then "2" leaves "2".
                found[op.GetLabel()][op.GetInst().OidStr()] = CParam(op.GetValueText());
                break;
            }
        }
    }
    // Labels left without instances go, and so does an image without any.
    for (const auto& label : found.GetMemberNames())
        if (found[label].Length() == 0)
            found.RemoveMember(label);
    if (found.Length() == 0)
        found = CParam();
    return CRet::Ok();
}

} // namespace TRM
