#pragma once
// The data model: which groups and lists exist and which variables they hold.
// It is read from JSON model files (one per subsystem or group), every file
// of a directory merged:
//
//   {
//     "groups": {
//       "Unit": {
//         "variables": {
//           "unitMode":   { "kind": "setting", "default": "0" },
//           "unitStatus": { "kind": "status", "default": "1" },
//           "unitUidLed": { "kind": "setting", "default": "2", "persist": false },
//           "updateStart":{ "kind": "command" }
//         }
//       }
//     },
//     "lists": {
//       "IpmxInputIgmp": {
//         "rowStatus": true,        // clients create/destroy rows through
//                                   // "<list in lower case>RowStatus"
//         "persistRows": true,      // client-made rows are made again at start
//         "maxRows": 64,            // clients' transactions fill it to at most
//                                   // 64 rows (default DEFAULT_MAX_ROWS)
//         "variables": { "ipmxinputigmpSourceIp": { "kind": "setting", "validator": "quorlin.ipRowStatus" } }
//       }
//     }
//   }
//
// kind: "setting" (clients write it; persisted unless "persist": false),
// "status" (only the server writes it), "command" (clients write it; never
// persisted). The persisted settings of a list row are saved once one of them
// is written, whoever made the row, and come back when the row is inserted
// again. "default": the value an instance starts with (absent: the
// instance has no value until written). "volatile": true: reads are answered
// by the owner's GetVolatileVal. "validator": a registered validator name.
// "secret": true: the value (a password, a URL with credentials) reaches the
// owner's ExecuteOp only; the engine stores, shows and passes on "" instead.
//
// The values a variable takes, where declared (a write of another value is
// refused with a message naming the allowed ones); a value is allowed when
// it is one of "values", a whole number (plain decimal text) in "range", or
// of "format":
//   "values": ["1", "2"]      the texts themselves
//   "range": [0, 100]         lowest and highest number, both included
//   "format": "ipv4"          a dotted IPv4 address ("192.168.1.10")

#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

namespace TRM {

enum VarKind_e { VAR_SETTING, VAR_STATUS, VAR_COMMAND };

// The declared values of a variable; nothing declared: any text.
struct ValueSet_t {
    std::vector<std::string> values;
    bool hasRange = false;
    int64_t min = 0;
    int64_t max = 0;
    std::string format; // "", "ipv4" or "bool" (1, 0, true or false in any case)

    bool IsDeclared() const { return !values.empty() || hasRange || !format.empty(); }
    bool Allows(const std::string& text) const;
    // "1, 2", "a whole number from 0 to 100", "an IPv4 address", "a boolean
    // (1, 0, true or false)", joined by " or ".
    std::string Describe() const;
};

struct VarDef_t {
    std::string label;
    std::string container;   // group or list name
    bool inList = false;
    VarKind_e kind = VAR_STATUS;
    bool hasDefault = false;
    std::string defaultValue;
    bool persist = false;
    bool isVolatile = false;
    bool secret = false;     // the value reaches its owner only; "" is stored and shown
    std::string validator;
    ValueSet_t allowed;
};

struct ContainerDef_t {
    std::string name;
    bool isList = false;
    bool rowStatus = false;
    bool persistRows = false;
    size_t maxRows = 0;              // a list's bound for clients' transactions
    std::vector<std::string> labels; // in model order
};

class CModel {
public:
    CModel() = default;
    CModel(const CModel& other);
    CModel& operator=(const CModel& other);

    // The row bound of a list whose definition names none.
    static constexpr size_t DEFAULT_MAX_ROWS = 1024;

    // Loads every "*.json" file of a directory (a path of this machine, not a
    // board path), in name order. False when a file is not valid; the other
    // files still load. A label defined twice keeps its first definition.
    bool LoadDir(const std::string& dir);
    // Loads one model text (source names it in log lines).
    bool LoadText(const std::string& text, const std::string& source = "model");

    const VarDef_t* FindVar(const std::string& label) const;
    const ContainerDef_t* FindContainer(const std::string& name) const;
    // The variables whose labels start with prefix, in model order (by
    // container name, then as defined), found without walking the others.
    std::vector<const VarDef_t*> FindVarsByPrefix(const std::string& prefix) const;
    const std::map<std::string, ContainerDef_t>& Containers() const { return m_Containers; }

    // The row-status variable of a list: the list name in lower case followed
    // by "RowStatus" ("ipmxinputigmpRowStatus").
    static std::string RowStatusLabel(const std::string& list);

private:
    void IndexVars();

    std::map<std::string, VarDef_t> m_Vars;
    // label -> its definition in m_Vars: the lookup of every operation.
    std::unordered_map<std::string, const VarDef_t*> m_VarIndex;
    std::map<std::string, ContainerDef_t> m_Containers;
};

} // namespace TRM
