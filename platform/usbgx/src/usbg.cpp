/*
 * Builds, binds and removes USB gadgets by making directories, attribute files and symbolic links
 * in configfs. usbg_init adopts the gadgets already present; a caller then creates a gadget, its
 * configurations and functions, links the functions into a configuration and binds the gadget to a
 * controller. Public calls check their arguments and pass board paths to small helpers, which
 * resolve them with Sys::Path and turn errno into usbg codes. On the simulated board the helpers
 * also consult the board's model, which can refuse a step. Removal runs in the opposite direction,
 * because configfs refuses to drop a directory that is still linked or filled.
 */
#include "usbgx/usbg.h"

#include "simboard/GadgetConfigfs.h"
#include "simboard/SysfsGpio.h"
#include "sys/Backend.h"
#include "sys/Root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Lives inside its gadget, so a usbg_udc pointer is valid just as long as that gadget's handle.
struct usbg_udc {
    std::string name;
};

// Holds only the path: the kind and instance can be read from its last component, such as
// "hid.usb0".
struct usbg_function {
    std::string path; // board path
};

struct usbg_config {
    std::string path;
};

// state points back to the owner without owning it; ForgetGadget needs it to find the list that
// holds this handle. udc.name is a cached copy of the UDC attribute, refreshed by
// usbg_get_gadget_udc.
struct usbg_gadget {
    usbg_state* state;
    std::string name;
    std::string path;
    usbg_udc udc;
};

// The lists hold unique_ptr, so the raw handles given to callers stay valid when a vector grows.
struct usbg_state {
    std::string path; // "<configfs>/usb_gadget"
    std::vector<std::unique_ptr<usbg_gadget>> gadgets;
    std::vector<std::unique_ptr<usbg_config>> configs;
    std::vector<std::unique_ptr<usbg_function>> functions;
};

namespace {

// Serves both errno from system calls and the refusal codes of the simulated board, so callers see
// one set of errors. Codes without a case, such as EROFS, become USBG_ERROR_OTHER_ERROR.
int FromErrno(int e)
{
    switch (e) {
    case ENOMEM: return USBG_ERROR_NO_MEM;
    case EACCES:
    case EPERM: return USBG_ERROR_NO_ACCESS;
    case ENOENT:
    case ENOTDIR: return USBG_ERROR_NOT_FOUND;
    case EINVAL: return USBG_ERROR_INVALID_PARAM;
    case EEXIST: return USBG_ERROR_EXIST;
    case ENODEV: return USBG_ERROR_NO_DEV;
    case EBUSY: return USBG_ERROR_BUSY;
    case ENOTEMPTY: return USBG_ERROR_NOT_EMPTY;
    case ENAMETOOLONG: return USBG_ERROR_PATH_TOO_LONG;
    case EIO: return USBG_ERROR_IO;
    default: return USBG_ERROR_OTHER_ERROR;
    }
}

// Making a configfs directory creates a kernel object, and its attribute files appear with it. The
// simulated board is therefore asked before the mkdir, where it can still refuse, and told after
// it, once the directory exists.
int MakeDir(const std::string& boardPath)
{
    if (Sys::IsSimulated())
        if (int refused = SimBoard::Sysfs::Making(boardPath))
            return FromErrno(refused);
    if (::mkdir(Sys::Path(boardPath).c_str(), 0755) != 0)
        return FromErrno(errno);
    if (Sys::IsSimulated())
        SimBoard::Sysfs::Made(boardPath);
    return USBG_SUCCESS;
}

int RemoveDir(const std::string& boardPath)
{
    // The model is told before the rmdir here, while MakeDir reports to Made after the mkdir.
    if (Sys::IsSimulated())
        SimBoard::Sysfs::Removing(boardPath);
    if (::rmdir(Sys::Path(boardPath).c_str()) != 0)
        return FromErrno(errno);
    return USBG_SUCCESS;
}

int WriteAttr(const std::string& boardPath, const std::string& text)
{
    // No O_CREAT: attributes come into being with their directory, so a name the kernel does not
    // offer fails with USBG_ERROR_NOT_FOUND instead of leaving a stray file.
    int fd = ::open(Sys::Path(boardPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // Saved now because close may overwrite errno.
    const int e = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0)
        return FromErrno(e);
    // A short write counts as an error and the rest is not sent in a second call, since the kernel
    // takes an attribute's value as one piece.
    if (n != static_cast<ssize_t>(text.size()))
        return USBG_ERROR_IO;
    if (Sys::IsSimulated()) {
        // The simulated kernel may refuse the write as the real one would.
        const int refused = SimBoard::Sysfs::Written(boardPath, text);
        if (refused)
            return FromErrno(refused);
    }
    return USBG_SUCCESS;
}

// A file that cannot be opened reads as an empty string, the same as an empty attribute. Trailing
// newlines and spaces are dropped, as the kernel ends attribute text with a newline.
std::string ReadAttr(const std::string& boardPath)
{
    std::string text;
    FILE* f = std::fopen(Sys::Path(boardPath).c_str(), "re");
    if (!f)
        return text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// digits is a minimum width, padded with zeros: Hex(0x46, 4) gives "0x0046". Even a full 32-bit
// value takes 10 characters, which fits the buffer.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// The names in a directory, without "." and "..", sorted.
std::vector<std::string> Entries(const std::string& boardPath)
{
    // A directory that cannot be opened gives an empty list, so the removal code can walk trees
    // that were only partly built.
    std::vector<std::string> names;
    DIR* d = ::opendir(Sys::Path(boardPath).c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool IsLink(const std::string& boardPath)
{
    // lstat looks at the link itself, where stat would follow it to the target directory. A path
    // that does not exist is not a link.
    struct stat st;
    return ::lstat(Sys::Path(boardPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Accepts a name only if it is a single path component, so that joining it to a parent path cannot
// lead to another directory.
bool ValidName(const char* name)
{
    if (!name || !*name)
        return false;
    std::string n = name;
    return n != "." && n != ".." && n.find('/') == std::string::npos;
}

// The names are those under which the kernel registers its functions, and their spelling counts:
// "Loopback" has a capital, and the serial and subset kinds are "gser" and "geth". A value outside
// the enum gives null, which usbg_create_function rejects.
const char* KindName(usbg_function_type type)
{
    switch (type) {
    case USBG_F_SERIAL: return "gser";
    case USBG_F_ACM: return "acm";
    case USBG_F_OBEX: return "obex";
    case USBG_F_ECM: return "ecm";
    case USBG_F_SUBSET: return "geth";
    case USBG_F_NCM: return "ncm";
    case USBG_F_EEM: return "eem";
    case USBG_F_RNDIS: return "rndis";
    case USBG_F_PHONET: return "phonet";
    case USBG_F_FFS: return "ffs";
    case USBG_F_MASS_STORAGE: return "mass_storage";
    case USBG_F_MIDI: return "midi";
    case USBG_F_LOOPBACK: return "Loopback";
    case USBG_F_HID: return "hid";
    case USBG_F_UAC1: return "uac1";
    case USBG_F_UAC2: return "uac2";
    case USBG_F_UVC: return "uvc";
    default: return nullptr;
    }
}

int MakeLink(const std::string& boardLink, const std::string& boardTarget)
{
    // Both ends go through Sys::Path, because the target must resolve on the host too, also when
    // the system root is not "/".
    if (::symlink(Sys::Path(boardTarget).c_str(), Sys::Path(boardLink).c_str()) != 0)
        return FromErrno(errno);
    return USBG_SUCCESS;
}

int WriteUvcFrame(const std::string& path, const usbg_f_uvc_frame_attrs& f)
{
    std::string intervals;
    // The list wins over the single interval. The values go one to a line: {333333, 666666, 0}
    // becomes "333333\n666666", the 0 only ending the list.
    if (f.dwFrameIntervals) {
        for (const int* i = f.dwFrameIntervals; *i; ++i)
            intervals += (intervals.empty() ? "" : "\n") + std::to_string(*i);
    } else if (f.dwFrameInterval) {
        intervals = std::to_string(f.dwFrameInterval);
    }
    // The bit rates and the buffer size are int in the record but unsigned in the kernel, so the
    // casts keep large values from being printed with a minus sign: -1 is written as 4294967295.
    const std::pair<const char*, std::string> values[] = {
        {"bmCapabilities", std::to_string(f.bmCapabilities)},
        {"dwMinBitRate", std::to_string(static_cast<unsigned>(f.dwMinBitRate))},
        {"dwMaxBitRate", std::to_string(static_cast<unsigned>(f.dwMaxBitRate))},
        {"dwMaxVideoFrameBufferSize", std::to_string(static_cast<unsigned>(f.dwMaxVideoFrameBufferSize))},
        {"dwDefaultFrameInterval", std::to_string(f.dwDefaultFrameInterval)},
        {"dwFrameInterval", intervals},
        {"wWidth", std::to_string(f.wWidth)},
        {"wHeight", std::to_string(f.wHeight)}};
    int r = USBG_SUCCESS;
    // The first failure stops further writes and is the code returned.
    for (const auto& v : values)
        if (!r) r = WriteAttr(path + "/" + v.first, v.second);
    return r;
}

// The formats below "streaming", each with its frames, linked into the
// streaming header "h"; the header linked into every speed's class
// directory; the control header likewise.
int WriteUvcFormats(const std::string& path, usbg_f_uvc_format_attrs* const* formats)
{
    const std::string streaming = path + "/streaming";
    const std::string control = path + "/control";
    // The header must exist before the loop, which links each finished format into it. From here
    // on r carries the first error, and the later steps are skipped once it is set.
    int r = MakeDir(streaming + "/header/h");
    std::vector<std::string> groups;
    for (int position = 0; !r && formats[position]; ++position) {
        const usbg_f_uvc_format_attrs& f = *formats[position];
        const std::string name = f.format ? f.format : "";
        // "mjpeg/m" splits into kind "mjpeg" and group "m". A name without a slash leaves group
        // empty, which ValidName refuses.
        const size_t slash = name.find('/');
        const std::string kind = name.substr(0, slash);
        std::string group = slash == std::string::npos ? "" : name.substr(slash + 1);
        // Returning here can leave earlier formats in place; usbg_create_function clears them with
        // RemoveUvcFormats.
        if ((kind != "uncompressed" && kind != "mjpeg") || !ValidName(group.c_str()))
            return USBG_ERROR_INVALID_PARAM;
        // Groups are compared across both kinds, because their links share the directory header/h.
        // With "uncompressed/a" first and "mjpeg/a" second, position is 1 and the second group
        // becomes "a2".
        if (std::find(groups.begin(), groups.end(), group) != groups.end())
            group += std::to_string(position + 1);
        groups.push_back(group);
        const std::string dir = streaming + "/" + kind + "/" + group;
        r = MakeDir(dir);
        const std::pair<const char*, int> values[] = {{"bmaControls", f.bmaControls},
                                                      {"bDefaultFrameIndex", f.bDefaultFrameIndex},
                                                      {"bAspectRatioX", f.bAspectRatioX},
                                                      {"bAspectRatioY", f.bAspectRatioY},
                                                      {"bmInterlaceFlags", f.bmInterlaceFlags}};
        for (const auto& v : values)
            if (!r) r = WriteAttr(dir + "/" + v.first, std::to_string(v.second));
        for (int frame = 0; !r && f.frames && f.frames[frame]; ++frame) {
            // The directory number comes from the place in the list, starting at 1, and not from
            // bFrameIndex.
            const std::string frameDir = dir + "/frame." + std::to_string(frame + 1);
            r = MakeDir(frameDir);
            if (!r) r = WriteUvcFrame(frameDir, *f.frames[frame]);
        }
        // Linked only after its frames are written, so the header takes in a complete format.
        if (!r) r = MakeLink(streaming + "/header/h/" + group, dir);
    }
    // The class links come after the formats, because the kernel builds its streaming descriptors
    // from the header at the moment it is linked here.
    for (const char* speed : {"fs", "hs", "ss"})
        if (!r) r = MakeLink(streaming + "/class/" + speed + "/h", streaming + "/header/h");
    if (!r) r = MakeDir(control + "/header/h");
    // The kernel's control class has no "hs" directory, so there are two links here against three
    // for streaming.
    for (const char* speed : {"fs", "ss"})
        if (!r) r = MakeLink(control + "/class/" + speed + "/h", control + "/header/h");
    return r;
}

// Takes down what WriteUvcFormats made, links first, as configfs wants.
int RemoveUvcFormats(const std::string& path)
{
    int r;
    for (const char* part : {"/streaming", "/control"}) {
        const std::string base = path + part;
        // The header is held by its class links and in turn holds the formats, so the order is
        // class links, format links, then the header itself.
        for (const std::string& speed : Entries(base + "/class"))
            if (IsLink(base + "/class/" + speed + "/h") && ::unlink(Sys::Path(base + "/class/" + speed + "/h").c_str()))
                return FromErrno(errno);
        for (const std::string& link : Entries(base + "/header/h"))
            if (IsLink(base + "/header/h/" + link) && ::unlink(Sys::Path(base + "/header/h/" + link).c_str()))
                return FromErrno(errno);
        // The header may be missing, as when the function was made without formats; that is not an
        // error.
        if (::access(Sys::Path(base + "/header/h").c_str(), F_OK) == 0 && (r = RemoveDir(base + "/header/h")))
            return r;
    }
    for (const char* kind : {"/streaming/uncompressed", "/streaming/mjpeg"})
        for (const std::string& group : Entries(path + kind)) {
            const std::string dir = path + kind + "/" + group;
            // A format directory also lists its attribute files, which the kernel removes itself;
            // only the "frame." directories are taken out by hand, and they must go before their
            // format.
            for (const std::string& frame : Entries(dir))
                if (frame.compare(0, 6, "frame.") == 0 && (r = RemoveDir(dir + "/" + frame)))
                    return r;
            if ((r = RemoveDir(dir)))
                return r;
        }
    return USBG_SUCCESS;
}

// type decides how attrs is cast, so the caller must pass the record belonging to that kind. Kinds
// other than HID, UAC1 and UVC are accepted only with null attrs, which keeps the kernel's
// defaults.
int WriteFunctionAttrs(const std::string& path, usbg_function_type type, const void* attrs)
{
    if (!attrs)
        return USBG_SUCCESS;
    int r = USBG_SUCCESS;
    if (type == USBG_F_HID) {
        const auto* a = static_cast<const usbg_f_hid_attrs*>(attrs);
        if (a->report_desc.len > 0 && !a->report_desc.desc)
            return USBG_ERROR_INVALID_PARAM;
        if (!r) r = WriteAttr(path + "/protocol", std::to_string(a->protocol));
        if (!r) r = WriteAttr(path + "/subclass", std::to_string(a->subclass));
        if (!r) r = WriteAttr(path + "/report_length", std::to_string(a->report_length));
        // The descriptor is binary and may contain zero bytes, so the string is built with its
        // length and not up to the first zero.
        if (!r) r = WriteAttr(path + "/report_desc", std::string(a->report_desc.desc ? a->report_desc.desc : "",
                                                                   a->report_desc.len));
    } else if (type == USBG_F_UAC1) {
        const auto* a = static_cast<const usbg_f_uac1_attrs*>(attrs);
        const std::pair<const char*, int> values[] = {
            {"c_chmask", a->c_chmask}, {"c_srate", a->c_srate}, {"c_ssize", a->c_ssize}, {"p_chmask", a->p_chmask},
            {"p_srate", a->p_srate},   {"p_ssize", a->p_ssize}, {"req_number", a->req_number}};
        for (const auto& v : values)
            if (!r) r = WriteAttr(path + "/" + v.first, std::to_string(v.second));
    } else if (type == USBG_F_UVC) {
        const auto* a = static_cast<const usbg_f_uvc_attrs*>(attrs);
        if (!r) r = WriteAttr(path + "/streaming_maxpacket", std::to_string(a->streaming_maxpacket));
        if (!r) r = WriteAttr(path + "/streaming_maxburst", std::to_string(a->streaming_maxburst));
        if (!r) r = WriteAttr(path + "/streaming_interval", std::to_string(a->streaming_interval));
        // With null formats only the three streaming attributes are written, and no header or
        // class link is made.
        if (!r && a->formats) r = WriteUvcFormats(path, a->formats);
    } else {
        return USBG_ERROR_NOT_SUPPORTED;
    }
    return r;
}

// Records a handle only; the directory must already exist, found by usbg_init or made by
// usbg_create_gadget.
usbg_gadget* AddGadget(usbg_state* s, const std::string& name)
{
    s->gadgets.push_back(std::unique_ptr<usbg_gadget>(new usbg_gadget{s, name, s->path + "/" + name, {}}));
    return s->gadgets.back().get();
}

void ForgetGadget(usbg_gadget* g)
{
    auto& list = g->state->gadgets;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == g) {
            // Erasing destroys the gadget and invalidates the iterator, hence the immediate
            // return. g must not be used afterwards.
            list.erase(it);
            return;
        }
}

} // namespace

int usbg_init(const char* configfs_path, usbg_state** state)
{
    if (!configfs_path || !state)
        return USBG_ERROR_INVALID_PARAM;
    const std::string path = std::string(configfs_path) + "/usb_gadget";
    struct stat st;
    // A missing usb_gadget directory gives USBG_ERROR_NOT_FOUND, for example when configfs is not
    // mounted at the given path.
    if (::stat(Sys::Path(path).c_str(), &st) != 0)
        return FromErrno(errno);
    if (!S_ISDIR(st.st_mode))
        return USBG_ERROR_INVALID_PARAM;
    auto* s = new usbg_state;
    s->path = path;
    // Gadgets left by an earlier run get handles, so they can be found, unbound and removed. No
    // handles are made for their configurations and functions.
    for (const std::string& name : Entries(path))
        AddGadget(s, name);
    *state = s;
    return USBG_SUCCESS;
}

// Frees memory only: the gadgets stay in configfs, and a bound one stays bound. Every handle
// obtained from s becomes invalid.
void usbg_cleanup(usbg_state* s)
{
    delete s;
}

usbg_gadget* usbg_get_gadget(usbg_state* s, const char* name)
{
    if (!s || !name)
        return nullptr;
    // Searches the handles and not the directory, so a gadget made by another process after
    // usbg_init is not found.
    for (const auto& g : s->gadgets)
        if (g->name == name)
            return g.get();
    return nullptr;
}

int usbg_create_gadget(usbg_state* s, const char* name, const usbg_gadget_attrs* a, const usbg_gadget_strs* strs,
                       usbg_gadget** g)
{
    if (!s || !ValidName(name) || !g)
        return USBG_ERROR_INVALID_PARAM;
    if (usbg_get_gadget(s, name))
        return USBG_ERROR_EXIST;
    const std::string path = s->path + "/" + name;
    int r = MakeDir(path);
    if (r)
        return r;
    // Registered before the attributes are written, so that the failure path below can hand it to
    // usbg_rm_gadget.
    usbg_gadget* gadget = AddGadget(s, name);
    if (a) {
        const std::pair<const char*, std::string> values[] = {
            {"bcdUSB", Hex(a->bcdUSB, 4)},
            {"bDeviceClass", Hex(a->bDeviceClass, 2)},
            {"bDeviceSubClass", Hex(a->bDeviceSubClass, 2)},
            {"bDeviceProtocol", Hex(a->bDeviceProtocol, 2)},
            {"bMaxPacketSize0", Hex(a->bMaxPacketSize0, 2)},
            {"idVendor", Hex(a->idVendor, 4)},
            {"idProduct", Hex(a->idProduct, 4)},
            {"bcdDevice", Hex(a->bcdDevice, 4)}};
        for (const auto& v : values)
            if (!r) r = WriteAttr(path + "/" + v.first, v.second);
    }
    // Strings live in a directory named after their language, here "strings/0x0409", which has to
    // be made first. Null strings are skipped.
    if (!r && strs) {
        const std::string lang = path + "/strings/" + Hex(LANG_US_ENG, 4);
        r = MakeDir(lang);
        if (!r && strs->manufacturer) r = WriteAttr(lang + "/manufacturer", strs->manufacturer);
        if (!r && strs->product) r = WriteAttr(lang + "/product", strs->product);
        if (!r && strs->serial) r = WriteAttr(lang + "/serialnumber", strs->serial);
    }
    if (r) {
        // Undoes the partial gadget and frees its handle. The caller gets the first error, not the
        // result of the removal, and *g is left untouched.
        usbg_rm_gadget(gadget, USBG_RM_RECURSE);
        return r;
    }
    *g = gadget;
    return USBG_SUCCESS;
}

int usbg_set_gadget_vendor_id(usbg_gadget* g, uint16_t id)
{
    // Changes the attribute of an existing gadget, in the same four-digit form that
    // usbg_create_gadget writes.
    return g ? WriteAttr(g->path + "/idVendor", Hex(id, 4)) : USBG_ERROR_INVALID_PARAM;
}

int usbg_set_gadget_product_id(usbg_gadget* g, uint16_t id)
{
    return g ? WriteAttr(g->path + "/idProduct", Hex(id, 4)) : USBG_ERROR_INVALID_PARAM;
}

int usbg_create_config(usbg_gadget* g, int id, const char* label, const usbg_config_attrs* a,
                       const usbg_config_strs* strs, usbg_config** c)
{
    // The directory is named label.id, so a dot inside the label is refused to keep the split
    // clear: label "c" with id 1 gives "configs/c.1".
    if (!g || id <= 0 || !ValidName(label) || std::string(label).find('.') != std::string::npos || !c)
        return USBG_ERROR_INVALID_PARAM;
    const std::string path = g->path + "/configs/" + label + "." + std::to_string(id);
    int r = MakeDir(path);
    if (r)
        return r;
    if (a) {
        r = WriteAttr(path + "/bmAttributes", Hex(a->bmAttributes, 2));
        if (!r) r = WriteAttr(path + "/MaxPower", std::to_string(a->bMaxPower));
    }
    if (!r && strs && strs->configuration) {
        const std::string lang = path + "/strings/" + Hex(LANG_US_ENG, 4);
        r = MakeDir(lang);
        if (!r) r = WriteAttr(lang + "/configuration", strs->configuration);
    }
    if (r)
        return r;
    // The handle is made only once every write has succeeded, so *c is not set on failure.
    g->state->configs.push_back(std::unique_ptr<usbg_config>(new usbg_config{path}));
    *c = g->state->configs.back().get();
    return USBG_SUCCESS;
}

int usbg_create_function(usbg_gadget* g, usbg_function_type type, const char* instance, const void* f_attrs,
                         usbg_function** f)
{
    const char* kind = KindName(type);
    if (!g || !kind || !ValidName(instance) || !f)
        return USBG_ERROR_INVALID_PARAM;
    // Kind and instance form the name the kernel parses: USBG_F_HID with "usb0" gives
    // "functions/hid.usb0".
    const std::string path = g->path + "/functions/" + kind + "." + instance;
    int r = MakeDir(path);
    if (r)
        return r;
    r = WriteFunctionAttrs(path, type, f_attrs);
    if (r) {
        // UVC attributes may have created directories and links below the function, which would
        // keep it from being removed. The error returned remains that of the failed write.
        if (type == USBG_F_UVC)
            RemoveUvcFormats(path);
        RemoveDir(path);
        return r;
    }
    g->state->functions.push_back(std::unique_ptr<usbg_function>(new usbg_function{path}));
    *f = g->state->functions.back().get();
    return USBG_SUCCESS;
}

int usbg_add_config_function(usbg_config* c, const char* name, usbg_function* f)
{
    if (!c || !f || !ValidName(name))
        return USBG_ERROR_INVALID_PARAM;
    // In configfs the link is what adds the function to the configuration. name is only the link's
    // own name and may differ from the instance.
    return MakeLink(c->path + "/" + name, f->path);
}

int usbg_enable_gadget(usbg_gadget* g, usbg_udc* udc)
{
    if (!g)
        return USBG_ERROR_INVALID_PARAM;
    std::string name;
    if (udc) {
        name = udc->name;
    } else {
        // Entries is sorted, so with several controllers the first by name is taken, the same one
        // on each call.
        std::vector<std::string> udcs = Entries("/sys/class/udc");
        if (udcs.empty())
            return USBG_ERROR_NOT_FOUND;
        name = udcs.front();
    }
    int r = WriteAttr(g->path + "/UDC", name);
    if (r)
        return r;
    // Cached only after the write has succeeded, so a refused binding leaves the old name.
    g->udc.name = name;
    return USBG_SUCCESS;
}

int usbg_disable_gadget(usbg_gadget* g)
{
    if (!g)
        return USBG_ERROR_INVALID_PARAM;
    // A lone newline is what unbinds: the kernel strips it and sees an empty name, while an empty
    // string would be a write of zero bytes that carries nothing to the attribute.
    int r = WriteAttr(g->path + "/UDC", "\n");
    if (!r)
        g->udc.name.clear();
    return r;
}

usbg_udc* usbg_get_gadget_udc(usbg_gadget* g)
{
    if (!g)
        return nullptr;
    // Reads the attribute again instead of relying on the cached name, so a binding changed
    // elsewhere is noticed. An unreadable attribute also counts as unbound.
    g->udc.name = ReadAttr(g->path + "/UDC");
    return g->udc.name.empty() ? nullptr : &g->udc;
}

const char* usbg_get_udc_name(usbg_udc* u)
{
    // The text belongs to the usbg_udc and may become invalid when its gadget is next queried,
    // bound or unbound.
    return u ? u->name.c_str() : nullptr;
}

// Removal stops at the first error, and the gadget's handle then remains valid. On success only
// that handle is freed; those of its configurations and functions stay in the state until
// usbg_cleanup, although their directories are gone.
int usbg_rm_gadget(usbg_gadget* g, int opts)
{
    if (!g)
        return USBG_ERROR_INVALID_PARAM;
    if (opts & USBG_RM_RECURSE) {
        int r;
        // Configurations go first, since their links hold the functions. Within each, the links
        // and language directories must be gone before its own directory can be removed.
        for (const std::string& config : Entries(g->path + "/configs")) {
            const std::string cpath = g->path + "/configs/" + config;
            for (const std::string& entry : Entries(cpath))
                if (IsLink(cpath + "/" + entry) && ::unlink(Sys::Path(cpath + "/" + entry).c_str()) != 0)
                    return FromErrno(errno);
            for (const std::string& lang : Entries(cpath + "/strings"))
                if ((r = RemoveDir(cpath + "/strings/" + lang)))
                    return r;
            if ((r = RemoveDir(cpath)))
                return r;
        }
        for (const std::string& function : Entries(g->path + "/functions")) {
            // Only UVC functions have a tree of directories made below them, recognised by the
            // "uvc." that KindName put in front.
            if (function.compare(0, 4, "uvc.") == 0 && (r = RemoveUvcFormats(g->path + "/functions/" + function)))
                return r;
            if ((r = RemoveDir(g->path + "/functions/" + function)))
                return r;
        }
        for (const std::string& lang : Entries(g->path + "/strings"))
            if ((r = RemoveDir(g->path + "/strings/" + lang)))
                return r;
    }
    // Without USBG_RM_RECURSE this is the only removal tried, and it fails while configurations,
    // functions or strings made below the gadget remain.
    int r = RemoveDir(g->path);
    if (r)
        return r;
    ForgetGadget(g);
    return USBG_SUCCESS;
}

// Returns string literals, which the caller must not free. USBG_ERROR_OTHER_ERROR and unknown
// values share the default.
const char* usbg_error_name(int e)
{
    switch (e) {
    case USBG_SUCCESS: return "USBG_SUCCESS";
    case USBG_ERROR_NO_MEM: return "USBG_ERROR_NO_MEM";
    case USBG_ERROR_NO_ACCESS: return "USBG_ERROR_NO_ACCESS";
    case USBG_ERROR_INVALID_PARAM: return "USBG_ERROR_INVALID_PARAM";
    case USBG_ERROR_NOT_FOUND: return "USBG_ERROR_NOT_FOUND";
    case USBG_ERROR_IO: return "USBG_ERROR_IO";
    case USBG_ERROR_EXIST: return "USBG_ERROR_EXIST";
    case USBG_ERROR_NO_DEV: return "USBG_ERROR_NO_DEV";
    case USBG_ERROR_BUSY: return "USBG_ERROR_BUSY";
    case USBG_ERROR_NOT_SUPPORTED: return "USBG_ERROR_NOT_SUPPORTED";
    case USBG_ERROR_PATH_TOO_LONG: return "USBG_ERROR_PATH_TOO_LONG";
    case USBG_ERROR_INVALID_FORMAT: return "USBG_ERROR_INVALID_FORMAT";
    case USBG_ERROR_MISSING_TAG: return "USBG_ERROR_MISSING_TAG";
    case USBG_ERROR_INVALID_TYPE: return "USBG_ERROR_INVALID_TYPE";
    case USBG_ERROR_INVALID_VALUE: return "USBG_ERROR_INVALID_VALUE";
    case USBG_ERROR_NOT_EMPTY: return "USBG_ERROR_NOT_EMPTY";
    default: return "USBG_ERROR_OTHER_ERROR";
    }
}

// The texts for people, as against the constant names of usbg_error_name; a new error code needs a
// case in both.
const char* usbg_strerror(int e)
{
    switch (e) {
    case USBG_SUCCESS: return "Success";
    case USBG_ERROR_NO_MEM: return "Insufficient memory";
    case USBG_ERROR_NO_ACCESS: return "Access denied (insufficient permissions)";
    case USBG_ERROR_INVALID_PARAM: return "Invalid parameter";
    case USBG_ERROR_NOT_FOUND: return "Not found (file or directory removed)";
    case USBG_ERROR_IO: return "Input/output error";
    case USBG_ERROR_EXIST: return "Already exist";
    case USBG_ERROR_NO_DEV: return "No such device (illegal device name)";
    case USBG_ERROR_BUSY: return "Busy (gadget enabled)";
    case USBG_ERROR_NOT_SUPPORTED: return "Function not supported";
    case USBG_ERROR_PATH_TOO_LONG: return "Created path was too long to process it";
    case USBG_ERROR_INVALID_FORMAT: return "Given file has incompatible format";
    case USBG_ERROR_MISSING_TAG: return "One of mandatory tags is missing";
    case USBG_ERROR_INVALID_TYPE: return "One of attributes has incompatible type";
    case USBG_ERROR_INVALID_VALUE: return "Incorrect value provided as attribute";
    case USBG_ERROR_NOT_EMPTY: return "Entity is not empty";
    default: return "Other error";
    }
}
