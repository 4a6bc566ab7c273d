#pragma once
// A file handle. Paths are board paths, resolved under the system root.

#include <cstdint>
#include <string>

namespace ZQ {

class CFile {
public:
    enum OpenMode_e {
        MODE_READ = 0,            // existing file, read only
        MODE_READ_WRITE = 1,      // existing file, read and write (device nodes)
        MODE_APPEND = 2,          // create when missing, write at the end
        MODE_READ_WRITE_CREATE = 3, // create when missing, read and write
        MODE_WRITE_TRUNCATE = 4,  // create or truncate, write
        MODE_WRITE_CREATE = 5,    // create (truncating an existing file), write
        // Create or truncate, write; only a plain file: a link, device, pipe
        // or directory at the path is refused and left untouched.
        MODE_WRITE_TRUNCATE_PLAIN = 6,
    };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // access: permission bits for a created file are 0644 whatever is given
    // (kept for callers that pass one); sync: writes reach the device before
    // returning (O_SYNC).
    bool Open(const std::string& path, unsigned mode, unsigned access = 1, bool sync = false);
    bool IsOpen() const { return m_Fd >= 0; }
    void Close();

    // Bytes read or written; -1 on failure.
    long Read(void* buffer, size_t size);
    long Write(const void* buffer, size_t size);
    bool Flush();
    // Brings the file's data (not its times) to the device: fdatasync.
    bool SyncData();
    // Cuts or extends the file to size bytes.
    bool Truncate(int64_t size);
    bool Seek(int64_t offset);
    int64_t GetSize() const;
    // Reads the whole file from the start; false on failure, and (content
    // cleared) when it holds more than maxSize bytes.
    bool ReadAll(std::string& content, size_t maxSize = SIZE_MAX);

    int GetFd() const { return m_Fd; }
    // The resolved (host) path of the open file.
    const std::string& GetPath() const { return m_Path; }

private:
    int m_Fd = -1;
    std::string m_Path;
};

} // namespace ZQ
