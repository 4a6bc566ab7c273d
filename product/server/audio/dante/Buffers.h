#pragma once
// The Dante service's shared memory as the server sees it: the main object
// with the header, the split "Tx"/"Rx" objects when the header says so, the
// timing subheader and the addresses of the channel buffers of both
// directions. Results are 0 or a Linux error number.
//
// The channel tables are built at connect and again by refresh, which a
// bridge calls after every layout change: a channel table is built only
// when every buffer of that direction lies inside its object (else it stays
// empty), and a channel index outside its table gives null.

#include "audio/dante/Header.h"
#include "audio/dante/SharedMemory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Dante {

class Buffers {
public:
    Buffers() = default;
    ~Buffers() { disconnect(); }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    // EALREADY while connected; else the code of the first object that cannot
    // be mapped, with nothing left mapped.
    int connect(const std::string& name, bool globalNamespace);
    void disconnect();
    // Follows the header after a layout change: maps objects again that the
    // service resized, connects or drops the split objects, rebuilds both
    // tables. ERANGE (tables empty) when the channels do not fit.
    int refresh();

    bool isGlobalNamespace() const { return m_GlobalNamespace; }
    const Header* getHeader() const { return m_Header; }
    const timing_object_subheader* getTimingObjectSubheader() const { return m_TimingSubheader; }
    int32_t* getDanteTxChannel(unsigned index) const { return index < m_Tx.size() ? m_Tx[index] : nullptr; }
    int32_t* getDanteRxChannel(unsigned index) const { return index < m_Rx.size() ? m_Rx[index] : nullptr; }
    unsigned getTxChannelCount() const { return static_cast<unsigned>(m_Tx.size()); }
    unsigned getRxChannelCount() const { return static_cast<unsigned>(m_Rx.size()); }

private:
    int connectSplit();
    void findTimingSubheader();
    int buildTables();

    bool m_GlobalNamespace = false;
    std::string m_Name;
    SharedMemory m_Main, m_TxObject, m_RxObject;
    const Header* m_Header = nullptr;
    const timing_object_subheader* m_TimingSubheader = nullptr;
    std::vector<int32_t*> m_Tx;
    std::vector<int32_t*> m_Rx;
};

} // namespace Dante
