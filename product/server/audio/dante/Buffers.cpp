/*
 * Maps the service's shared memory and turns the offsets in its header into channel pointers.
 * connect maps the main object, then the split pair if the header's flag asks for it, and builds
 * the tables last; refresh takes the same path over the mappings already held. A mapping that
 * fails in connect goes through disconnect, so nothing half connected is left. Channel offsets are
 * checked against the object's size before a pointer is made from them.
 */
#include "audio/dante/Buffers.h"

#include <cerrno>
#include <cstring>

namespace Dante {

namespace {

bool IsSplit(const Header* header)
{
    return (load(header->flags) & SPLIT_FLAG) != 0;
}

// The table of one direction: every buffer inside the object, else empty.
bool FillTable(std::vector<int32_t*>& table, const SharedMemory& object, uint32_t offset, uint32_t count,
               uint32_t stride, uint32_t length)
{
    table.clear();
    // A direction without channels succeeds with an empty table, even when its object is not
    // mapped.
    if (count == 0)
        return true;
    if (!object.get())
        return false;
    // Two ends are checked, since the stride may be shorter or longer than a buffer. With offset
    // 1000, stride 256, 2 channels and 32 samples, the last buffer ends at 1000 + 256 + 128 = 1384
    // and the whole area at 1000 + 512 = 1512; both must fit.
    const uint64_t last = uint64_t(offset) + uint64_t(stride) * (count - 1) + uint64_t(length) * sizeof(int32_t);
    const uint64_t all = uint64_t(offset) + uint64_t(stride) * count;
    if (last > object.size() || all > object.size())
        return false;
    uint8_t* base = static_cast<uint8_t*>(object.get()) + offset;
    table.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        table[i] = reinterpret_cast<int32_t*>(base + size_t(stride) * i);
    return true;
}

} // namespace

int Buffers::connect(const std::string& name, bool globalNamespace)
{
    if (m_Header)
        return EALREADY;
    m_GlobalNamespace = globalNamespace;
    int err = m_Main.connect(name, globalNamespace);
    if (err != 0) {
        disconnect();
        return err;
    }
    m_Name = name;
    m_Header = static_cast<const Header*>(m_Main.get());
    // Checked before any header word is read.
    if (m_Main.size() < sizeof(Header)) {
        disconnect();
        return ERANGE;
    }
    findTimingSubheader();
    if (IsSplit(m_Header) && (err = connectSplit()) != 0) {
        disconnect();
        return err;
    }
    // Channels that do not fit are no connect failure: the tables stay empty and 0 is returned,
    // while refresh reports ERANGE for them.
    buildTables();
    return 0;
}

int Buffers::connectSplit()
{
    int err = m_TxObject.connect(m_Name + "Tx", m_GlobalNamespace);
    if (err == 0)
        err = m_RxObject.connect(m_Name + "Rx", m_GlobalNamespace);
    return err;
}

// A subheader is used only when it and its zero-terminated name lie inside
// the main object.
void Buffers::findTimingSubheader()
{
    m_TimingSubheader = nullptr;
    const uint32_t offset = load(m_Header->timingOffset);
    // At least one byte of the name must fit. The name starts 8 bytes in, so in an object of 4096
    // bytes an offset of 4088 is refused, and 4087 leaves one byte, which must be the zero.
    if (offset == 0 || uint64_t(offset) + TIMING_NAME_OFFSET >= m_Main.size())
        return;
    const char* base = static_cast<const char*>(m_Main.get());
    if (!std::memchr(base + offset + TIMING_NAME_OFFSET, 0, m_Main.size() - offset - TIMING_NAME_OFFSET))
        return;
    m_TimingSubheader = reinterpret_cast<const timing_object_subheader*>(base + offset);
}

int Buffers::buildTables()
{
    const Header* h = m_Header;
    const bool split = IsSplit(h);
    const uint32_t stride = load(h->stride);
    const uint32_t length = load(h->bufferLength);
    const bool tx = FillTable(m_Tx, split ? m_TxObject : m_Main, load(h->txOffset), load(h->txChannels), stride, length);
    const bool rx = FillTable(m_Rx, split ? m_RxObject : m_Main, load(h->rxOffset), load(h->rxChannels), stride, length);
    if (tx && rx)
        return 0;
    // One direction that does not fit empties both tables.
    m_Tx.clear();
    m_Rx.clear();
    return ERANGE;
}

int Buffers::refresh()
{
    if (!m_Header)
        return EINVAL;
    int err = m_Main.refresh();
    if (err == 0) {
        // The main object may have been mapped again, so the header pointer is taken anew before
        // the flag is read through it.
        m_Header = static_cast<const Header*>(m_Main.get());
        findTimingSubheader();
        if (!IsSplit(m_Header)) {
            m_TxObject.disconnect();
            m_RxObject.disconnect();
        } else if (!m_TxObject.get() || !m_RxObject.get()) {
            // One half may still be mapped after an earlier failure; both are dropped so that
            // connectSplit starts from nothing.
            m_TxObject.disconnect();
            m_RxObject.disconnect();
            err = connectSplit();
        } else if ((err = m_TxObject.refresh()) == 0) {
            err = m_RxObject.refresh();
        }
    }
    if (err != 0) {
        // The old pointers may lead into a mapping that is gone, so none may be handed out.
        m_Tx.clear();
        m_Rx.clear();
        return err;
    }
    return buildTables();
}

void Buffers::disconnect()
{
    m_Main.disconnect();
    m_TxObject.disconnect();
    m_RxObject.disconnect();
    m_Header = nullptr;
    m_TimingSubheader = nullptr;
    m_Tx.clear();
    m_Rx.clear();
    m_Name.clear();
}

} // namespace Dante
