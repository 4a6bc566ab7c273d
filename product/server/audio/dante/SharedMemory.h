#pragma once
// One POSIX shared-memory object of the Dante service, mapped whole for
// reading and writing. Results are 0 or a Linux error number. The name is
// the one the service gives (fewer than 32 characters); the object opened is
// Sys::IpcName of it.

#include <cstddef>
#include <memory>
#include <string>

namespace Dante {

class SharedMemory {
public:
    SharedMemory();
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // globalNamespace is not used. EINVAL for an empty name or one of 32
    // characters or more, EALREADY while mapped, EAGAIN for an object of size
    // 0, else the system's error of opening, sizing or mapping.
    int connect(const std::string& name, bool globalNamespace);
    void disconnect();
    // Maps the object again when the service has resized it (the address may
    // change); 0 when the mapping is current.
    int refresh();
    void* get() const;
    size_t size() const;

    // Writes "ERROR is <code>" to standard error and returns the system's text
    // for the code ("" for 0).
    static std::string getErrorMessage(int code);

    class Impl;

private:
    std::unique_ptr<Impl> m_Impl;
};

} // namespace Dante
