/*
 * Opens an existing shared-memory object and maps its full size. Impl holds descriptor, address
 * and size together: connect fills them, refresh replaces the mapping when the size has changed,
 * and disconnect clears them. The outer class only forwards to Impl, so a pointer from get() holds
 * only until the next refresh that remaps, or until disconnect.
 */
#include "audio/dante/SharedMemory.h"

#include "sys/IpcName.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Dante {

namespace {
// The longest accepted name has 31 characters.
constexpr size_t NAME_LIMIT = 32;
}

class SharedMemory::Impl {
public:
    ~Impl() { disconnect(); }

    // Needs m_Fd open. Address and size are written only on success, so after a failure the
    // earlier mapping is still described correctly, which refresh relies on.
    int map(size_t size)
    {
        void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_Fd, 0);
        if (address == MAP_FAILED)
            return errno;
        m_Address = address;
        m_Size = size;
        return 0;
    }

    int connect(const std::string& name)
    {
        if (name.empty() || name.size() >= NAME_LIMIT)
            return EINVAL;
        if (m_Address)
            return EALREADY;
        // Without O_CREAT an absent object is an error and is not created, and the mode 0666 has
        // no effect.
        const int fd = shm_open(Sys::IpcName(name).c_str(), O_RDWR, 0666);
        if (fd < 0)
            return errno;
        if (m_Fd > 0)
            close(m_Fd);
        m_Fd = fd;
        m_Name = name;
        struct stat st{};
        if (fstat(m_Fd, &st) != 0 || st.st_size == 0) {
            const int err = st.st_size == 0 ? EAGAIN : errno;
            disconnect();
            return err;
        }
        const int err = map(static_cast<size_t>(st.st_size));
        if (err != 0)
            disconnect();
        return err;
    }

    void disconnect()
    {
        if (m_Address)
            munmap(m_Address, m_Size);
        m_Address = nullptr;
        m_Size = 0;
        if (m_Fd != 0) {
            if (m_Fd > 0)
                close(m_Fd);
            m_Fd = -1;
        }
        m_Name.clear();
    }

    int refresh()
    {
        if (!m_Address)
            return EINVAL;
        struct stat st{};
        if (fstat(m_Fd, &st) != 0)
            return errno;
        if (st.st_size == 0)
            return EAGAIN;
        const size_t size = static_cast<size_t>(st.st_size);
        if (size == m_Size)
            return 0;
        // The new mapping is made before the old one goes. When the object grows from 4096 to 8192
        // bytes and mmap fails, the 4096-byte mapping stays usable and the error is returned.
        void* old = m_Address;
        const size_t oldSize = m_Size;
        const int err = map(size);
        if (err != 0)
            return err;
        munmap(old, oldSize);
        return 0;
    }

    std::string m_Name;
    int m_Fd = 0;
    size_t m_Size = 0;
    void* m_Address = nullptr;
};

SharedMemory::SharedMemory() : m_Impl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
SharedMemory::~SharedMemory() = default;

int SharedMemory::connect(const std::string& name, bool) { return m_Impl->connect(name); }
void SharedMemory::disconnect() { m_Impl->disconnect(); }
int SharedMemory::refresh() { return m_Impl->refresh(); }
void* SharedMemory::get() const { return m_Impl->m_Address; }
size_t SharedMemory::size() const { return m_Impl->m_Size; }

std::string SharedMemory::getErrorMessage(int code)
{
    std::fprintf(stderr, "ERROR is %d\n", code);
    return code == 0 ? std::string() : std::string(std::strerror(code));
}

} // namespace Dante
