#pragma once
// Access to sysfs attribute files at board paths (resolved below the system
// root). Each access opens the file and closes it again; texts are written
// without a line end. On the simulated board a successful write is reported
// to the simulated kernel side (SimBoard::Sysfs), which acts on it as the
// kernel would inside write(2).

#include <cstddef>
#include <string>

namespace SysfsFile {

// 0, or -1 when the file cannot be opened or the text is not taken whole.
int Write(const std::string& boardPath, const std::string& text);
// Up to max bytes of the file; 0, or -1 when it cannot be opened or read.
int Read(const std::string& boardPath, std::string& text, size_t max);
// True when the directory can be opened.
bool IsDirectory(const std::string& boardPath);

} // namespace SysfsFile
