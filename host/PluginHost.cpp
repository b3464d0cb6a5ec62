#include "host/PluginHost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace host {
namespace {

using EntryPoint = vst2::AEffect* (*)(vst2::audioMasterCallback);

// Hosts answer the version query with their VST version.
constexpr vst2::VstIntPtr kHostVstVersion = 2400;
constexpr std::size_t kTextBytes = 256;  // more than any text opcode writes

float choiceValue(int k, int count) { return count > 1 ? float(k) / float(count - 1) : 0.0f; }

// The ELF machine this program runs (the plug-in must match it), 0 if unknown.
constexpr unsigned kOwnMachine =
#if defined(__x86_64__)
    62;
#elif defined(__aarch64__)
    183;
#elif defined(__i386__)
    3;
#elif defined(__arm__)
    40;
#elif defined(__riscv)
    243;
#elif defined(__powerpc64__)
    21;
#else
    0;
#endif

std::string machineName(unsigned machine) {
    switch (machine) {
        case 3:
            return "x86 (32-bit)";
        case 8:
            return "MIPS";
        case 20:
            return "PowerPC";
        case 21:
            return "PowerPC 64";
        case 40:
            return "ARM (32-bit)";
        case 62:
            return "x86-64";
        case 183:
            return "AArch64 (ARM 64-bit)";
        case 243:
            return "RISC-V";
        default:
            return "machine number " + std::to_string(machine);
    }
}

// Why `path` cannot be loaded as a plug-in of this program (missing, a
// folder, not a regular file, unreadable, not a shared object, built for
// another word size or machine), or empty when it looks loadable.
std::string pluginFileProblem(const std::string& path) {
    const std::string cannot = "cannot load " + path + ": ";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return cannot + std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return cannot + "it is a folder, not a plug-in file";
    if (!S_ISREG(info.st_mode)) return cannot + "not a regular file";
    // Non-blocking: a FIFO put in its place since the stat must not hang us.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return cannot + std::strerror(errno);
    unsigned char header[20] = {};
    const ssize_t got = read(fd, header, sizeof(header));
    const int readError = errno;
    close(fd);
    if (got < 0) return cannot + std::strerror(readError);
    constexpr unsigned char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
    if (got < ssize_t(sizeof(header)) || std::memcmp(header, kElfMagic, 4) != 0)
        return cannot + "not a shared object (no ELF header)";
    const int bits = header[4] == 1 ? 32 : header[4] == 2 ? 64 : 0;
    if (bits != int(8 * sizeof(void*)))
        return cannot + "a " + (bits ? std::to_string(bits) + "-bit" : "malformed") +
               " object; this quorvel-host loads " + std::to_string(8 * sizeof(void*)) +
               "-bit plug-ins";
    // e_machine, in the file's own byte order.
    const unsigned machine = header[5] == 2 ? (unsigned(header[18]) << 8) | header[19]
                                            : (unsigned(header[19]) << 8) | header[18];
    if (kOwnMachine != 0 && machine != kOwnMachine)
        return cannot + "built for " + machineName(machine) + "; this quorvel-host loads " +
               machineName(kOwnMachine) + " plug-ins";
    return {};
}

// Where Quorvel.so is looked for when no plug-in is named, in this order:
// beside the executable, in ../lib/vst from it (where a package or
// cmake --install puts it), in ~/.vst, /usr/local/lib/vst and /usr/lib/vst.
std::vector<std::string> pluginSearchPath() {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        folders.push_back(self.parent_path());
        folders.push_back(self.parent_path() / ".." / "lib" / "vst");
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home != nullptr && *home != '\0') folders.push_back(fs::path(home) / ".vst");
    folders.push_back("/usr/local/lib/vst");
    folders.push_back("/usr/lib/vst");
    // An installed /usr/bin/quorvel-host has /usr/lib/vst as its ../lib/vst.
    std::vector<std::string> paths;
    for (const fs::path& folder : folders) {
        const std::string path = (folder / "Quorvel.so").lexically_normal().string();
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

}  // namespace

std::unique_ptr<PluginHost> PluginHost::load(const std::string& path, std::string& error) {
    // A bare name is a file in this folder, as the user means it: dlopen
    // would look for it on the library path instead.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // dlopen's own texts for these say little ("invalid ELF header", "wrong
    // ELF class"); ours say what the file is.
    error = pluginFileProblem(file);
    if (!error.empty()) return nullptr;
    std::unique_ptr<PluginHost> host(new PluginHost);
    host->module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (host->module == nullptr) {
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
        return nullptr;
    }
    auto entry = reinterpret_cast<EntryPoint>(dlsym(host->module, "VSTPluginMain"));
    if (entry == nullptr) entry = reinterpret_cast<EntryPoint>(dlsym(host->module, "main_macho"));
    if (entry == nullptr) {
        error = path + " is not a VST 2.4 plug-in: it exports no VSTPluginMain";
        return nullptr;
    }
    vst2::AEffect* effect = entry(&PluginHost::callback);
    if (effect == nullptr) {
        error = "the plug-in " + path + " declined to start (its entry point returned no effect)";
        return nullptr;
    }
    if (effect->magic != vst2::kEffectMagic) {
        error = path + " is not a VST 2.4 plug-in: its effect record has no VstP magic";
        return nullptr;  // nothing valid to close
    }
    // resvd1 is the host's own field of the record: it leads the callback back here.
    effect->resvd1 = reinterpret_cast<vst2::VstIntPtr>(host.get());
    host->instance = effect;
    host->dispatch(vst2::effOpen);
    return host;
}

PluginHost::~PluginHost() {
    if (instance != nullptr) {
        dispatch(vst2::effMainsChanged, 0, 0);
        dispatch(vst2::effClose);
    }
    if (module != nullptr) dlclose(module);
}

vst2::VstIntPtr PluginHost::callback(vst2::AEffect* effect, vst2::VstInt32 opcode, vst2::VstInt32,
                                     vst2::VstIntPtr, void*, float) {
    if (opcode == vst2::audioMasterVersion) return kHostVstVersion;
    auto* self = effect ? reinterpret_cast<PluginHost*>(effect->resvd1) : nullptr;
    if (self != nullptr && opcode == vst2::audioMasterUpdateDisplay) {
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->updates;
        }
        self->updated.notify_all();
        return 1;
    }
    return 0;
}

vst2::VstIntPtr PluginHost::dispatch(vst2::VstInt32 opcode, vst2::VstInt32 index,
                                     vst2::VstIntPtr value, void* ptr, float opt) {
    return instance->dispatcher(instance, opcode, index, value, ptr, opt);
}

std::string PluginHost::text(vst2::VstInt32 opcode, vst2::VstInt32 index) {
    char buffer[kTextBytes] = {};
    dispatch(opcode, index, 0, buffer);
    buffer[kTextBytes - 1] = '\0';
    return buffer;
}

bool PluginHost::parameterProperties(int index, vst2::VstParameterProperties& properties) {
    std::memset(&properties, 0, sizeof(properties));
    return dispatch(vst2::effGetParameterProperties, index, 0, &properties) != 0;
}

float PluginHost::getParameter(int index) { return instance->getParameter(instance, index); }
void PluginHost::setParameter(int index, float value) {
    instance->setParameter(instance, index, value);
}

int PluginHost::displayUpdates() {
    std::lock_guard<std::mutex> lock(mutex);
    return updates;
}

bool PluginHost::waitForDisplayUpdates(int count, int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return updated.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&] { return updates >= count; });
}

bool PluginHost::refreshDevices() {
    return andWait([&] { setParameter(1, 1.0f); });  // Refresh is a momentary switch
}

std::vector<DeviceChoice> PluginHost::devices() {
    std::vector<DeviceChoice> found;
    vst2::VstParameterProperties properties;
    if (parameterDisplay(0) == "No device" || !parameterProperties(0, properties)) return found;
    const int count = properties.maxInteger + 1;
    for (int k = 0; k < count; ++k) {
        setParameter(0, choiceValue(k, count));  // in order: each move is one step
        DeviceChoice device;
        device.name = parameterDisplay(0);
        device.mono = parameterDisplay(2) == "1 mono";
        if (parameterProperties(2, properties)) device.pairs = properties.maxInteger + 1;
        found.push_back(device);
    }
    return found;
}

// Moves parameter `index` to choice k of `count`, one choice at a time: the
// plug-in takes a move of 0.1 or less as one step up or down, so a direct jump
// between close values could land elsewhere. True when it ends on k.
bool PluginHost::moveTo(int index, int k, int count) {
    if (count < 2) return k == 0;
    int current = int(std::lround(getParameter(index) * float(count - 1)));
    while (current != k) {
        current += k > current ? 1 : -1;
        setParameter(index, choiceValue(current, count));
    }
    return int(std::lround(getParameter(index) * float(count - 1))) == k;
}

bool PluginHost::selectDevice(int position, int count) { return moveTo(0, position, count); }
bool PluginHost::selectPair(int pair, int count) { return moveTo(2, pair, count); }

bool PluginHost::setProcessing(bool on) {
    return andWait([&] { dispatch(vst2::effMainsChanged, 0, on ? 1 : 0); });
}

void PluginHost::process(float* left, float* right, int frames) {
    float* outputs[2] = {left, right};
    instance->processReplacing(instance, nullptr, outputs, frames);
}

std::string findPlugin(std::string& error) {
    const std::vector<std::string> paths = pluginSearchPath();
    std::string tried;
    for (const std::string& path : paths) {
        std::error_code failed;
        if (std::filesystem::exists(path, failed)) return path;
        tried += (tried.empty() ? "" : ", ") + path;
    }
    error = "no Quorvel.so found; looked for " + tried + " (name the plug-in with --plugin PATH)";
    return {};
}

}  // namespace host
