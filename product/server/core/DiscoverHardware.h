#pragma once
// Publishes what the unit is made of: the group `Unit` (model name and serial
// number) and the lists `HardwareTable` (one row per fitted board) and
// `ModelTable` (the catalogue modules that match a fitted board).

#include "core/SystemConfig.h"
#include "trm/Handler.h"

namespace TRM { class CServerDataEngine; }

class DiscoverHardware : public TRM::ITrmHandler {
public:
    static const char* const MODELS_FILE;
    static const char* const DEFAULT_MODEL_NAME;

    explicit DiscoverHardware(TRM::CServerDataEngine& engine);
    ~DiscoverHardware() override;
    DiscoverHardware(const DiscoverHardware&) = delete;
    DiscoverHardware& operator=(const DiscoverHardware&) = delete;

    // Serial number, hardware rows, model rows; once, late in start-up.
    void Initialize();
    void SetUnitSerial();
    void SetUnitModel();
    void UpdateHardwareTable();
    void UpdateModelTable();
    void DiscoverOptionCards() {}

private:
    SystemConfig m_SystemConfig;
    TRM::CServerDataEngine& m_DataEngine;
    log4cpp::Category& m_Logger;
};
