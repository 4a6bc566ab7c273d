/*
 * Registers an NDI list with the data engine and checks its rows for empty required values. The
 * two validator classes supply only the columns, messages, list name and logger name;
 * NdiRowValidator does the checking and NdiTable the registration, for both tables alike.
 */
#include "endpoints/NdiTables.h"

#include "common/DbAuthUser.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

const char* const NdiInputValidator::LIST = "NdiInput";
const char* const NdiInputValidator::LOGGER = "qrl.NdiInput";
const char* const NdiOutputValidator::LIST = "NdiOutput";
const char* const NdiOutputValidator::LOGGER = "qrl.NdiOutput";

NdiInputValidator::NdiInputValidator()
    : NdiRowValidator({{"ndiinputName", "The ndi input name cannot be empty"},
                       {"ndiinputSourceUrl", "The ndi input source url cannot be empty"}})
{
}

// The vector type is spelled out because a lone pair of string literals in braces could also match
// the vector's iterator-range constructor.
NdiOutputValidator::NdiOutputValidator()
    : NdiRowValidator(std::vector<Column_t>{{"ndioutputStreamName", "The ndi output stream name cannot be empty"}})
{
}

TRM::CRet NdiRowValidator::ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e,
                                                TRM::ActionOnInvalid_e)
{
    std::vector<std::string> patterns;
    for (const Column_t& c : m_Columns)
        patterns.push_back(std::string(c.label) + ".%");
    TRM::CParam found;
    // A failed query refuses the operation, as the rows could not be checked.
    if (!image.Query(DB_AUTH_USER, patterns, found))
        return TRM::CRet::Fail("Could not query database in validator.");
    // No matching values at all, as with an empty table, counts as valid.
    if (found.IsNull())
        return TRM::CRet::Ok();
    const TRM::CParam& table = found;
    // The column order decides the message: if one input row lacks its url and another its name,
    // the name message is returned, because that column comes first.
    for (const Column_t& c : m_Columns) {
        const TRM::CParam& rows = table[c.label];
        for (const std::string& row : rows.GetMemberNames())
            if (rows[row].ToString("").empty())
                return TRM::CRet::Fail("%s", c.message);
    }
    return TRM::CRet::Ok();
}

template <typename Validator>
NdiTable<Validator>::NdiTable(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule)
    : m_Engine(&server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_Logger(log4cpp::Category::getInstance(Validator::LOGGER + instance.OidStr()))
{
    m_Engine->CreateList(Validator::LIST, m_Instance, this);
    // The engine records the rows itself (no record handler): clients' rows
    // are stored as they are made.
    m_Engine->RegRowCreateHandler(Validator::LIST, m_Instance, this);
    m_Engine->RegRowDestroyHandler(Validator::LIST, m_Instance, this);
    m_Engine->RegOpDependencyValidator(&m_Validator, Validator::LIST);
}

template <typename Validator>
NdiTable<Validator>::~NdiTable()
{
    // Both handlers are withdrawn in the destructor body, before m_Validator is destroyed as a
    // member, so the engine keeps no pointer to it.
    m_Engine->UnregHandler(&m_Validator);
    m_Engine->UnregHandler(this);
}

// The template's member definitions are visible only in this file, so each validator type needs an
// explicit instantiation here or its table fails to link.
template class NdiTable<NdiInputValidator>;
template class NdiTable<NdiOutputValidator>;
