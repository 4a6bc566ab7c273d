#pragma once
// Control of the Dante service (DEP), which runs beside the server: start,
// stop and check through its init script, and the two entries of its
// configuration file that the unit decides (device-name prefix, network
// interface). The script runs as an argument vector through the command
// runner; each call blocks until the script ends. Not thread-safe: one
// owner calls it from one thread.

#include <string>

namespace log4cpp { class Category; }

class DanteDep {
public:
    static constexpr const char* SCRIPT = "/etc/init.d/dante";
    static constexpr const char* CONFIG_FILE = "/var/config/dante_data/capability/dante.json";

    struct Config_t {
        std::string devicePrefix;
        std::string interfaceName;
    };

    DanteDep();
    // The service keeps running.
    ~DanteDep() = default;
    DanteDep(const DanteDep&) = delete;
    DanteDep& operator=(const DanteDep&) = delete;

    // Starts the service unless this object started it already.
    void Start();
    // Stops the service if this object started it.
    void Stop();
    // Stop (only when this object started the service), then Start.
    void Restart();
    // The script's answer: exit 0 (or another code but 1) running; exit 1
    // stopped, an error only when this object started the service. A script
    // that cannot run (126, 127, no start) or ends by a signal says nothing
    // about the service and counts as not running.
    bool IsRunning() const;
    // Sets "product"."devicePrefix" and the first of a non-empty
    // "network"."interfaces" where present and writes the file back whole;
    // false (file untouched) when it cannot be read as JSON.
    bool UpdateConfigFile(const Config_t& config);

    bool IsStarted() const { return m_Started; }

private:
    bool m_Started = false;
    log4cpp::Category& m_Logger;
};
