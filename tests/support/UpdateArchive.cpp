/*
 * Builds tar archives for tests by running real programs as child processes. RunProgram is the
 * base: WriteTar hands a member list to a Python script through it, and WriteUpdateArchive uses it
 * for md5sum, tar and gzip. WriteUpdateArchive works inward out: it fills an image directory,
 * lists the digests, packs both into a compressed image archive, then packs that with the version
 * and script into the outer one. A nonzero status from a tool ends the build with an exception.
 */
#include "UpdateArchive.h"

#include "Python.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TestSupport {

namespace {

// Takes the output path, the mode and then triples of kind, name and data. Zeros makes its bytes
// on demand, so a huge member needs no matching memory. For "sparse:1000" with data "end",
// kind[7:] gives 1000, the map reads one segment at offset 997 of length 3, and its 8 bytes are
// padded to 512; the stored size is 515 while the header claims 1000. Plain "sparse" leaves
// kind[7:] empty and falls back to 10 GiB.
const char* const TARFILE_SCRIPT = R"(
import sys, tarfile, io
class Zeros:
    def read(self, n=-1):
        return bytes(n)
out, mode, args = sys.argv[1], sys.argv[2], sys.argv[3:]
with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as tar:
    for i in range(0, len(args), 3):
        kind, name, data = args[i], args[i + 1], args[i + 2]
        info = tarfile.TarInfo(name)
        if kind == "file":
            payload = data.encode()
            info.size = len(payload)
            tar.addfile(info, io.BytesIO(payload))
            continue
        if kind == "zeros":
            info.size = int(data)
            tar.addfile(info, Zeros())
            continue
        if kind.startswith("sparse"):
            # GNU sparse 1.0: the map leads the data; the content ends a hole.
            payload, real = data.encode(), int(kind[7:] or 10 * 2**30)
            head = b"1\n%d\n%d\n" % (real - len(payload), len(payload))
            head += bytes(-len(head) % 512)
            info = tarfile.TarInfo("GNUSparseFile.0/" + name)
            info.size = len(head) + len(payload)
            info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": name,
                                "GNU.sparse.realsize": str(real)}
            tar.addfile(info, io.BytesIO(head + payload))
            continue
        info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE}[kind]
        info.linkname = data
        info.mode = 0o755 if kind == "dir" else 0o777
        tar.addfile(info)
)";

// Turns a nonzero status into an exception, so that a broken fixture stops the test at its cause
// and not at a later check.
void Must(int status, const std::string& what)
{
    if (status != 0)
        throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

// Only standard output goes into the pipe; standard error stays the caller's. The result is -1
// when no child could be started, 126 when the directory cannot be entered and 127 when the
// program cannot be executed.
int RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::string* output)
{
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The pointers lead into argv,
        // which outlives the call.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never report the end of the output.
    // Reading comes before waitpid because a child that fills the pipe blocks until someone drains
    // it.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = out;
    // A child ended by a signal has no exit status, so it is reported as the shell does: signal 9
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void WriteTar(const std::string& hostPath, const std::vector<TarMember>& members, bool gzip)
{
    // With -c, Python puts "-c" in sys.argv[0], so the path and mode land at 1 and 2. Each member
    // must add exactly three arguments, as the script steps by three.
    std::vector<std::string> argv{Python(), "-c", TARFILE_SCRIPT, hostPath, gzip ? "w:gz" : "w"};
    for (const auto& m : members) {
        argv.push_back(m.kind);
        argv.push_back(m.name);
        argv.push_back(m.data);
    }
    Must(RunProgram(argv, ""), "python3 tarfile");
}

void WriteUpdateArchive(const std::string& hostPath, const UpdateImage& image)
{
    std::string pattern = (fs::temp_directory_path() / "qrl-fixture-XXXXXX").string();
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    const fs::path work = pattern;
    // img holds the tree that goes into the image archive, out the members of the update archive.
    const fs::path img = work / "img";
    const fs::path out = work / "out";
    const std::string versionText =
        "version=" + image.version + "\nproductId=" + image.productId + "\nquorlinDir=" + image.directory + "\n";

    // The image directory and its digest list.
    const fs::path dir = img / image.directory;
    WriteText(dir / "etc/version", image.imageVersionText.empty() ? versionText : image.imageVersionText);
    WriteText(dir / "boot/lite_receive.bit", "receive " + image.version);
    WriteText(dir / "boot/lite_transmit.bit", "transmit " + image.version);
    fs::create_directories(dir / "var");
    // Written after the standard files, so an entry such as "etc/version" replaces the one made
    // above. This must precede the digest run to be listed.
    for (const auto& f : image.files)
        WriteText(dir / f.first, f.second);
    // Runs inside img so that the listed names are relative to it, like "image-b/etc/version". The
    // empty var directory gets no line, since regular files alone are digested.
    std::vector<std::string> md5sum{"md5sum"};
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            md5sum.push_back(fs::relative(e.path(), img).string());
    std::string digests;
    Must(RunProgram(md5sum, img.string(), &digests), "md5sum");
    // The separate flag lets a test ask for an empty list, which an empty digestList alone could
    // not express.
    WriteText(img / "md5s", (image.replaceDigestList ? image.digestList : digests) + image.digestListEnd);
    if (image.digestMismatch)
        std::ofstream(dir / "etc/version", std::ios::app) << "changed=after the digest\n";

    // The image archive: tar, then gzip.
    fs::create_directories(out);
    const std::string tgz = image.directory + ".tgz";
    if (image.imageArchive) {
        const std::string tar = (work / "image.tar").string();
        Must(RunProgram({"tar", "-cf", tar, "-C", img.string(), "md5s", image.directory}, ""), "tar");
        if (!image.imageExtras.empty()) {
            // Re-made with the hostile members added (python3 keeps any name).
            std::vector<TarMember> members;
            // Walks img, so md5s is carried over along with the tree. The extras come last, after
            // the regular members they may collide with.
            for (const auto& e : fs::recursive_directory_iterator(img)) {
                const std::string name = fs::relative(e.path(), img).string();
                if (e.is_directory())
                    members.push_back({"dir", name, ""});
                else {
                    std::ifstream in(e.path(), std::ios::binary);
                    members.push_back({"file", name, std::string(std::istreambuf_iterator<char>(in), {})});
                }
            }
            for (const auto& x : image.imageExtras)
                members.push_back({x.kind, x.name, x.data});
            WriteTar(tar, members, false);
        }
        // gzip replaces image.tar by image.tar.gz, which is then moved under its final name; -n
        // keeps the file name and time out of the header.
        Must(RunProgram({"gzip", "-n", "-f", tar}, ""), "gzip");
        fs::rename(tar + ".gz", out / tgz);
    }

    // The update archive.
    std::vector<std::string> tarArgs{"tar", "-cf", hostPath, "-C", out.string()};
    if (image.versionMember) {
        WriteText(out / "version", image.versionText.empty() ? versionText : image.versionText);
        tarArgs.push_back("version");
    }
    if (image.imageArchive)
        tarArgs.push_back(tgz);
    if (image.script) {
        WriteText(out / "update.sh", "#!/bin/sh\nexit 0\n");
        fs::permissions(out / "update.sh", fs::perms(0755));
        tarArgs.push_back("update.sh");
    }
    // Five entries are the bare command with no member chosen. tar refuses to create an empty
    // archive, so an unrelated file stands in.
    if (tarArgs.size() == 5) {
        WriteText(out / "readme", "no member of an update\n");
        tarArgs.push_back("readme");
    }
    Must(RunProgram(tarArgs, ""), "tar");
    fs::remove_all(work);
}

} // namespace TestSupport
