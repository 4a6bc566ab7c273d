#pragma once
// The NDI configuration tables: the lists "NdiInput" (sources to receive)
// and "NdiOutput" (streams to send) at their instance (".1"). Clients
// create, change and remove rows; the server stores them and builds no
// media path from them. Each table's validator refuses a transaction on its
// list while a row of the list lacks a required value.
//
// Threads: the validators and the row handlers run on the engine's thread;
// the objects keep no changing state.

#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <string>
#include <vector>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

// Refuses while a row of the list has an empty value in one of the columns
// (checked column by column, in order; the first empty value found gives
// that column's message).
class NdiRowValidator : public TRM::ITrmHandler {
public:
    struct Column_t {
        const char* label;
        const char* message;
    };

    TRM::CRet ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e condition,
                                   TRM::ActionOnInvalid_e action) override;

protected:
    explicit NdiRowValidator(std::vector<Column_t> columns) : m_Columns(std::move(columns)) {}

private:
    const std::vector<Column_t> m_Columns;
};

class NdiInputValidator : public NdiRowValidator {
public:
    static const char* const LIST;   // "NdiInput"
    static const char* const LOGGER; // "qrl.NdiInput"
    NdiInputValidator();
};

class NdiOutputValidator : public NdiRowValidator {
public:
    static const char* const LIST;   // "NdiOutput"
    static const char* const LOGGER; // "qrl.NdiOutput"
    NdiOutputValidator();
};

// The list of one table with its owner and validator; the validator is
// registered for the list and every registration ends with the object.
template <typename Validator>
class NdiTable : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    NdiTable(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule);
    ~NdiTable() override;
    NdiTable(const NdiTable&) = delete;
    NdiTable& operator=(const NdiTable&) = delete;

    // Nothing is followed and rows need nothing done.
    void HandleEvent(const std::string&, const TRM::COid&, const std::string&, const std::string&,
                     const TRM::CParam&) override
    {
    }
    void RecordRowDestroy(TRM::COpS&, TRM::CTxnS&, TRM::CServerDataEngine&) override {}
    void RecordRowCreate(TRM::CRowS&, TRM::CTxnS&, TRM::CServerDataEngine&) override {}
    void ExecuteRowDestroy(TRM::COpS&, TRM::CTxnS&, TRM::CServerDataEngine&) override {}
    void ExecuteRowCreate(TRM::CRowS&, TRM::CTxnS&, TRM::CServerDataEngine&) override {}

private:
    TRM::CServerDataEngine* m_Engine;
    ZQ::CSchedule& m_Schedule;
    const TRM::COid m_Instance;
    log4cpp::Category& m_Logger;
    Validator m_Validator;
};

class NdiInput : public NdiTable<NdiInputValidator> {
public:
    using NdiTable::NdiTable;
};

class NdiOutput : public NdiTable<NdiOutputValidator> {
public:
    using NdiTable::NdiTable;
};
