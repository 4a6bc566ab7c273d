#pragma once
// Update archives for tests, made with the packaged tools: tar, gzip and
// md5sum for well-formed archives, python3's tarfile for hostile ones
// (links, names that leave the tree).

#include <map>
#include <string>
#include <vector>

namespace TestSupport {

// Runs a program (argv[0] searched in PATH, no shell) in a directory;
// returns its exit status and collects its standard output.
int RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::string* output = nullptr);

struct UpdateImage {
    std::string version = "2.0.0";
    std::string productId = "T-QRX-7";
    std::string directory = "image-b";
    // When set, the whole text of the archive's "version" member (the image
    // keeps the fields above).
    std::string versionText;
    bool versionMember = true;
    bool script = true;       // "update.sh"
    bool imageArchive = true; // "<directory>.tgz"
    bool digestMismatch = false; // an image file changes after its digest
    // When set, the image's own etc/version (its digest matches).
    std::string imageVersionText;
    // When set, the whole digest list; digestListEnd is appended to it.
    bool replaceDigestList = false;
    std::string digestList;
    std::string digestListEnd;
    // Further files of the image directory (relative names) and content.
    std::map<std::string, std::string> files;
    // Hostile members added to the image archive (see TarMember).
    struct Extra {
        std::string kind, name, data;
    };
    std::vector<Extra> imageExtras;
};

// Writes an update archive (a host path).
void WriteUpdateArchive(const std::string& hostPath, const UpdateImage& image);

// One member of a hand-made archive: kind "file" (data: content), "zeros"
// (data: the number of zero bytes, streamed: compress to keep it small),
// "sparse" (a sparse member of 10 GiB whose data, the content, ends a hole;
// "sparse:N" one of N bytes),
// "dir", "symlink" or "hardlink" (data: the link's target).
struct TarMember {
    std::string kind, name, data;
};
// Writes a tar archive (gzip-compressed when gzip) with python3's tarfile,
// which stores any name and link as given.
void WriteTar(const std::string& hostPath, const std::vector<TarMember>& members, bool gzip);

} // namespace TestSupport
