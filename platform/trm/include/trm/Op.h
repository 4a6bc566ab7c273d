#pragma once
// Operations and transactions. A client's transaction is a list of
// operations (label, instance, value text). Owners see each operation as a
// COpS in ExecuteOp, row creations as a CRowS.

#include "trm/Oid.h"
#include "trm/Param.h"

#include <string>
#include <utility>
#include <vector>

namespace TRM {

class COp {
public:
    COp() = default;
    COp(const std::string& label, const COid& inst, const std::string& value)
        : m_Label(label), m_Inst(inst), m_Value(value) {}
    COp(const std::string& label, const COid& inst, const CParam& value)
        : m_Label(label), m_Inst(inst), m_Value(value) {}
    COp(const std::string& label, const COid& inst, std::string&& value)
        : m_Label(label), m_Inst(inst), m_Value(std::move(value)) {}
    // A text literal is a value text (it would otherwise fit both forms above).
    COp(const std::string& label, const COid& inst, const char* value)
        : m_Label(label), m_Inst(inst), m_Value(value) {}

    const std::string& GetLabel() const { return m_Label; }
    const COid& GetInst() const { return m_Inst; }
    // The value as a tree (a string for every client operation).
    const CParam& GetValue() const { return m_Value; }
    std::string GetValueText() const { return m_Value.ToString(); }

private:
    std::string m_Label;
    COid m_Inst;
    CParam m_Value;
};

// One operation as handed to its owner, with the owner's marks.
class COpS : public COp {
public:
    using COp::COp;
    COpS() = default;
    explicit COpS(const COp& op) : COp(op) {}
    explicit COpS(COp&& op) : COp(std::move(op)) {}

    void MarkExecuted(bool executed = true) { m_Executed = executed; }
    bool IsExecuted() const { return m_Executed; }
    void MarkRecorded(bool recorded = true) { m_Recorded = recorded; }
    bool IsRecorded() const { return m_Recorded; }

private:
    bool m_Executed = false;
    bool m_Recorded = false;
};

// Row status values of a list's "<list>RowStatus" variable.
enum RowStatus_e {
    ROW_ACTIVE = 1,
    ROW_NOT_IN_SERVICE = 2,
    ROW_NOT_READY = 3,
    ROW_CREATE_AND_GO = 4,
    ROW_CREATE_AND_WAIT = 5,
    ROW_DESTROY = 6,
};

// A row creation: the row-status operation (its instance is the row's) and
// the row's data (label -> value text) from the same transaction.
class CRowS {
public:
    CRowS() = default;
    CRowS(const COpS& rowStatusOp, const CParam& rowData) : m_RowStatusOp(rowStatusOp), m_RowData(rowData) {}

    COpS& GetRowStatusOp() { return m_RowStatusOp; }
    const COpS& GetRowStatusOp() const { return m_RowStatusOp; }
    const COid& GetInst() const { return m_RowStatusOp.GetInst(); }
    int32_t GetRowStatus() const { return m_RowStatusOp.GetValue().ToInt32(0); }
    const CParam& GetRowData() const { return m_RowData; }
    CParam& GetRowData() { return m_RowData; }

    void MarkExecuted(bool executed = true) { m_Executed = executed; }
    bool IsExecuted() const { return m_Executed; }
    void MarkRecorded(bool recorded = true) { m_Recorded = recorded; }
    bool IsRecorded() const { return m_Recorded; }

private:
    COpS m_RowStatusOp;
    CParam m_RowData;
    bool m_Executed = false;
    bool m_Recorded = false;
};

// A transaction: the user and its operations, in order. A default-built
// transaction is empty (used when a component calls a service's ExecuteOp
// directly).
class CTxnS {
public:
    // The most operations the engine carries out in one transaction.
    static constexpr size_t MAX_OPS = 1024;

    CTxnS() = default;
    explicit CTxnS(const std::string& user) : m_User(user) {}

    const std::string& GetUser() const { return m_User; }
    void AddOp(const COp& op) { m_Ops.emplace_back(op); }
    void AddOp(COp&& op) { m_Ops.emplace_back(std::move(op)); }
    // Room for count operations in all, so that adding them moves none.
    void ReserveOps(size_t count) { m_Ops.reserve(count); }
    std::vector<COpS>& GetOps() { return m_Ops; }
    const std::vector<COpS>& GetOps() const { return m_Ops; }

    // The value this transaction gives to (label, inst), the last one when
    // several operations write it; false when it writes none.
    bool GetPending(const std::string& label, const COid& inst, std::string& value) const
    {
        bool found = false;
        for (const auto& op : m_Ops) {
            if (op.GetLabel() == label && op.GetInst() == inst) {
                value = op.GetValueText();
                found = true;
            }
        }
        return found;
    }

private:
    std::string m_User;
    std::vector<COpS> m_Ops;
};

} // namespace TRM
