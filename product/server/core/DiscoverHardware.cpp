/*
 * Publishes the unit's model name, serial number, boards and matching catalogue models through the
 * data engine. The constructor creates the lists and the group and sets the model name;
 * Initialize, called afterwards, adds the serial number and the rows. Both table methods walk the
 * same board indexes of m_SystemConfig, which keeps their row numbers aligned.
 */
#include "core/DiscoverHardware.h"

#include "common/UnitModelName.h"

#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

const char* const DiscoverHardware::MODELS_FILE = "/usr/share/oem/models.json";
const char* const DiscoverHardware::DEFAULT_MODEL_NAME = UNIT_MODEL_NAME;

namespace {
const TRM::COid LIST_INST(0);

TRM::CParam TextValue()
{
    return TRM::CParam(TRM::CParam::TYPE_STRING);
}
} // namespace

DiscoverHardware::DiscoverHardware(TRM::CServerDataEngine& engine)
    : m_DataEngine(engine)
    , m_Logger(log4cpp::Category::getInstance("qrl.DiscoverHardware"))
{
    // The lists and the group come first because SetUnitModel below already writes into the group.
    m_DataEngine.CreateList("ModelTable", LIST_INST, this);
    m_DataEngine.CreateList("HardwareTable", LIST_INST, this);
    m_DataEngine.CreateGroup("Unit", LIST_INST, this);
    SetUnitModel();
}

DiscoverHardware::~DiscoverHardware()
{
    // The engine was given this object as handler by the three Create calls, so it has to let go
    // of it before the object is gone.
    m_DataEngine.UnregHandler(this);
}

void DiscoverHardware::Initialize()
{
    SetUnitSerial();
    UpdateHardwareTable();
    UpdateModelTable();
}

void DiscoverHardware::SetUnitSerial()
{
    std::string serial;
    // Without a serial number the variable is not written; the failure is only logged and start-up
    // goes on.
    if (m_SystemConfig.GetUnitSerial(serial))
        m_DataEngine.UpdateVar("unitSerialNumber", LIST_INST, serial, false, TextValue(), true);
    else
        m_Logger.debug("%s Get unit seriral number failed", "SetUnitSerial");
}

void DiscoverHardware::SetUnitModel()
{
    m_DataEngine.UpdateVar("unitModel", LIST_INST, DEFAULT_MODEL_NAME, false, TextValue(), true);
}

void DiscoverHardware::UpdateHardwareTable()
{
    const unsigned count = m_SystemConfig.GetBoardCount();
    for (unsigned i = 0; i < count; ++i) {
        SystemConfig::Hardware_t hw;
        // A board that cannot be read leaves a gap instead of moving the others up: if index 1 of
        // three fails, the rows are 1 and 3.
        if (!m_SystemConfig.GetHwInfoAtIndex(i, hw))
            continue;
        TRM::CParam row;
        row["hardwareAssembly"] = hw.assembly;
        row["hardwareBcs"] = hw.bcs;
        row["hardwareName"] = hw.board;
        row["hardwarePI"] = hw.pi;
        row["hardwareRev"] = hw.rev;
        row["hardwareRun"] = hw.run;
        row["hardwareSerial"] = hw.serial;
        row["hardwareLocation"] = hw.location;
        m_Logger.debug("%s: Adding new hardware %s into HardwareTable", "UpdateHardwareTable", hw.board.c_str());
        m_DataEngine.InsertRow("HardwareTable", LIST_INST, TRM::COid(i + 1), row);
    }
}

void DiscoverHardware::UpdateModelTable()
{
    // Loaded once before the loop, so all boards are matched against the same catalogue contents.
    TRM::CTrmFile catalogue(MODELS_FILE);
    const TRM::CParam& modules = catalogue.Body()["Modules"];
    const unsigned count = m_SystemConfig.GetBoardCount();
    for (unsigned i = 0; i < count; ++i) {
        SystemConfig::Hardware_t hw;
        if (!m_SystemConfig.GetHwInfoAtIndex(i, hw))
            continue;
        for (size_t m = 0; m < modules.Length(); ++m) {
            const TRM::CParam& module = modules[m];
            // The catalogue's hardware id is matched against the board name by exact text. A board
            // with no matching module gets no model row.
            if (module["HardwareId"].ToString("") != hw.board)
                continue;
            TRM::CParam row;
            row["modelId"] = module["Key"];
            row["modelName"] = module["Model"];
            row["modelType"] = module["Description"];
            m_Logger.debug("%s: Adding new model %s into ModelTable", "UpdateModelTable",
                           module["Key"].ToString("").c_str());
            // The row takes the board's number, not a running count, so row 2 here belongs to the
            // board in row 2 of HardwareTable.
            m_DataEngine.InsertRow("ModelTable", LIST_INST, TRM::COid(i + 1), row);
        }
    }
}
