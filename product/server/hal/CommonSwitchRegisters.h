#pragma once
// Shared switch registers: an FPGA switch register driven by several
// components, each a named owner with a flag. The register holds the
// default value while every owner's flag equals it, else the opposite value
// (default 0: the OR of the flags; default 1: their AND).
//
// Only the bookkeeping; FpgaMemAdapter writes the register and guards the
// table with the window mutex.

#include <map>
#include <optional>
#include <string>

class CommonSwitchRegisters {
public:
    // Lists the owner (flag false) unless it is listed already (its flag is
    // kept) and sets the register's default value.
    void Register(unsigned offset, const std::string& owner, bool defaultValue);

    // Stores a listed owner's flag (an unlisted owner changes no flag) and
    // gives the value the register must now hold; nothing for a register
    // that was never registered.
    std::optional<bool> Update(unsigned offset, const std::string& owner, bool flag);

private:
    std::map<unsigned, std::map<std::string, bool>> m_Owners;
    std::map<unsigned, bool> m_Defaults;
};
