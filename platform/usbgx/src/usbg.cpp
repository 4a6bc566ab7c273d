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

struct usbg_udc {
    std::string name;
};

struct usbg_function {
    std::string path; // board path
};

struct usbg_config {
    std::string path;
};

struct usbg_gadget {
    usbg_state* state;
    std::string name;
    std::string path;
    usbg_udc udc;
};

struct usbg_state {
    std::string path; // "<configfs>/usb_gadget"
    std::vector<std::unique_ptr<usbg_gadget>> gadgets;
    std::vector<std::unique_ptr<usbg_config>> configs;
    std::vector<std::unique_ptr<usbg_function>> functions;
};

namespace {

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

int MakeDir(const std::string& boardPath)
{
    if (::mkdir(Sys::Path(boardPath).c_str(), 0755) != 0)
        return FromErrno(errno);
    if (Sys::IsSimulated())
        SimBoard::Sysfs::Made(boardPath);
    return USBG_SUCCESS;
}

int RemoveDir(const std::string& boardPath)
{
    if (Sys::IsSimulated())
        SimBoard::Sysfs::Removing(boardPath);
    if (::rmdir(Sys::Path(boardPath).c_str()) != 0)
        return FromErrno(errno);
    return USBG_SUCCESS;
}

int WriteAttr(const std::string& boardPath, const std::string& text)
{
    int fd = ::open(Sys::Path(boardPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int e = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0)
        return FromErrno(e);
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

std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// The names in a directory, without "." and "..", sorted.
std::vector<std::string> Entries(const std::string& boardPath)
{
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
    struct stat st;
    return ::lstat(Sys::Path(boardPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool ValidName(const char* name)
{
    if (!name || !*name)
        return false;
    std::string n = name;
    return n != "." && n != ".." && n.find('/') == std::string::npos;
}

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
    } else {
        return USBG_ERROR_NOT_SUPPORTED;
    }
    return r;
}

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
    if (::stat(Sys::Path(path).c_str(), &st) != 0)
        return FromErrno(errno);
    if (!S_ISDIR(st.st_mode))
        return USBG_ERROR_INVALID_PARAM;
    auto* s = new usbg_state;
    s->path = path;
    for (const std::string& name : Entries(path))
        AddGadget(s, name);
    *state = s;
    return USBG_SUCCESS;
}

void usbg_cleanup(usbg_state* s)
{
    delete s;
}

usbg_gadget* usbg_get_gadget(usbg_state* s, const char* name)
{
    if (!s || !name)
        return nullptr;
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
    if (!r && strs) {
        const std::string lang = path + "/strings/" + Hex(LANG_US_ENG, 4);
        r = MakeDir(lang);
        if (!r && strs->manufacturer) r = WriteAttr(lang + "/manufacturer", strs->manufacturer);
        if (!r && strs->product) r = WriteAttr(lang + "/product", strs->product);
        if (!r && strs->serial) r = WriteAttr(lang + "/serialnumber", strs->serial);
    }
    if (r) {
        usbg_rm_gadget(gadget, USBG_RM_RECURSE);
        return r;
    }
    *g = gadget;
    return USBG_SUCCESS;
}

int usbg_set_gadget_vendor_id(usbg_gadget* g, uint16_t id)
{
    return g ? WriteAttr(g->path + "/idVendor", Hex(id, 4)) : USBG_ERROR_INVALID_PARAM;
}

int usbg_set_gadget_product_id(usbg_gadget* g, uint16_t id)
{
    return g ? WriteAttr(g->path + "/idProduct", Hex(id, 4)) : USBG_ERROR_INVALID_PARAM;
}

int usbg_create_config(usbg_gadget* g, int id, const char* label, const usbg_config_attrs* a,
                       const usbg_config_strs* strs, usbg_config** c)
{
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
    const std::string path = g->path + "/functions/" + kind + "." + instance;
    int r = MakeDir(path);
    if (r)
        return r;
    r = WriteFunctionAttrs(path, type, f_attrs);
    if (r) {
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
    const std::string link = c->path + "/" + name;
    if (::symlink(Sys::Path(f->path).c_str(), Sys::Path(link).c_str()) != 0)
        return FromErrno(errno);
    return USBG_SUCCESS;
}

int usbg_enable_gadget(usbg_gadget* g, usbg_udc* udc)
{
    if (!g)
        return USBG_ERROR_INVALID_PARAM;
    std::string name;
    if (udc) {
        name = udc->name;
    } else {
        std::vector<std::string> udcs = Entries("/sys/class/udc");
        if (udcs.empty())
            return USBG_ERROR_NOT_FOUND;
        name = udcs.front();
    }
    int r = WriteAttr(g->path + "/UDC", name);
    if (r)
        return r;
    g->udc.name = name;
    return USBG_SUCCESS;
}

int usbg_disable_gadget(usbg_gadget* g)
{
    if (!g)
        return USBG_ERROR_INVALID_PARAM;
    int r = WriteAttr(g->path + "/UDC", "\n");
    if (!r)
        g->udc.name.clear();
    return r;
}

usbg_udc* usbg_get_gadget_udc(usbg_gadget* g)
{
    if (!g)
        return nullptr;
    g->udc.name = ReadAttr(g->path + "/UDC");
    return g->udc.name.empty() ? nullptr : &g->udc;
}

const char* usbg_get_udc_name(usbg_udc* u)
{
    return u ? u->name.c_str() : nullptr;
}

int usbg_rm_gadget(usbg_gadget* g, int opts)
{
    if (!g)
        return USBG_ERROR_INVALID_PARAM;
    if (opts & USBG_RM_RECURSE) {
        int r;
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
        for (const std::string& function : Entries(g->path + "/functions"))
            if ((r = RemoveDir(g->path + "/functions/" + function)))
                return r;
        for (const std::string& lang : Entries(g->path + "/strings"))
            if ((r = RemoveDir(g->path + "/strings/" + lang)))
                return r;
    }
    int r = RemoveDir(g->path);
    if (r)
        return r;
    ForgetGadget(g);
    return USBG_SUCCESS;
}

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
