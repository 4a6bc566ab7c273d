#pragma once
// One socket descriptor and its owner: -1 while there is none. The number
// is closed at most once (by close() or by the destructor); closing a
// holder that holds nothing touches no descriptor, so a second close never
// hits a number the system has since handed to someone else.

#include <atomic>

class FileDescriptor {
public:
    FileDescriptor() = default;
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // Takes ownership of fd; a descriptor held before is closed.
    void set(int fd);
    int get() const { return m_Fd.load(); }
    bool isOpen() const { return m_Fd.load() >= 0; }
    // Closes the held descriptor: 0 (also when none was held), or -1 with
    // errno set. The holder is empty afterwards either way.
    int close();

private:
    std::atomic<int> m_Fd{-1};
};
