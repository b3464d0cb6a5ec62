// quorvel-host: a small VST 2.4 host of our own for Quorvel (or any VST 2.4
// plug-in's identity), driving the plug-in only through the VST 2.4 interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Capture.h"
#include "host/PluginHost.h"
#include "quorvel/version.h"

namespace {

// The ranges here are plain text that main() repeats in its needNumber() calls, so the two must be
// changed together.
constexpr const char* kUsage =
    "usage: quorvel-host COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  info [PLUGIN]     the plug-in's identity and parameters\n"
    "  devices           the input devices Quorvel offers\n"
    "  capture           record the plug-in's output into a file\n"
    "  gui               show the plug-in's editor in a window while it streams\n"
    "  --version         the version of quorvel-host\n"
    "\n"
    "options of devices, capture and gui:\n"
    "  --plugin PATH     the plug-in (default: the first Quorvel.so beside this program,\n"
    "                    in ../lib/vst from it, ~/.vst, /usr/local/lib/vst, /usr/lib/vst)\n"
    "options of capture:\n"
    "  --device D        a position from 'devices' or a part of the name (default: 1)\n"
    "  --pair N          1 for channels 1-2, 2 for 3-4, ... (default: 1)\n"
    "  --gain DB         -60 to 12 (default: 0)\n"
    "  --rate HZ         the host's rate (default: the device's own)\n"
    "  --block FRAMES    frames per process call (default: 256)\n"
    "  --seconds S       how long (default: until Ctrl-C)\n"
    "  --out FILE        .wav or .flac (capture's default: capture.wav)\n"
    "options of gui: those of capture (no file unless --out is given), and\n"
    "  --monitor         play the output on the default output device\n";

// Prints the problem and the help to stderr, or only the help to stdout when problem is null. The
// result is 2 in both cases, so that main() can return it directly; failures at run time return 1
// instead.
int usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "quorvel-host: %s\n\n", problem);
    std::fputs(kUsage, problem != nullptr ? stderr : stdout);
    return 2;
}

// Names the bits it knows, in table order: 4128 is 32 + 4096 and gives "program chunks, double
// replacing". Other bits are left out, so "none" can also stand for a non-zero value; info()
// prints the hexadecimal number beside it for that reason.
std::string flagsText(vst2::VstInt32 flags) {
    std::string text;
    const std::pair<vst2::VstInt32, const char*> names[] = {
        {vst2::effFlagsHasEditor, "editor"},
        {vst2::effFlagsCanReplacing, "replacing"},
        {vst2::effFlagsIsSynth, "synth"},
        {32, "program chunks"},
        {4096, "double replacing"}};
    for (const auto& [bit, name] : names)
        if (flags & bit) text += std::string(text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

// Reads the id as four characters, the most significant byte first: 0x41424344 gives "ABCD". Bytes
// outside printable ASCII become '?', so that a odd id cannot put control characters on the
// terminal.
std::string fourChars(vst2::VstInt32 id) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((std::uint32_t(id) >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// A vendor version as major.minor.patch, read the common way (1007 is 1.0.7).
std::string versionText(long number) {
    // Split into digits, a negative number would carry its sign into several parts, so it is
    // printed whole.
    if (number < 0) return std::to_string(number);
    // The last part keeps two digits: 1234 gives 1, then 12 % 10 = 2, then 34, so "1.2.34".
    return std::to_string(number / 1000) + "." + std::to_string(number / 100 % 10) + "." +
           std::to_string(number % 100);
}

// Loads the plug-in and prints what it says about itself, partly from the fields of its AEffect
// and partly from dispatcher calls. Returns 1 when the plug-in does not load.
int info(const std::string& path) {
    std::string error;
    auto plugin = host::PluginHost::load(path, error);
    if (!plugin) {
        std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
        return 1;
    }
    vst2::AEffect* e = plugin->effect();
    std::printf("plug-in      %s\n", path.c_str());
    std::printf("effect name  %s\n", plugin->text(vst2::effGetEffectName).c_str());
    std::printf("vendor       %s\n", plugin->text(vst2::effGetVendorString).c_str());
    std::printf("product      %s\n", plugin->text(vst2::effGetProductString).c_str());
    std::printf("unique id    '%s' (%d)\n", fourChars(e->uniqueID).c_str(), e->uniqueID);
    const long vendorVersion = long(plugin->dispatch(vst2::effGetVendorVersion));
    std::printf("version      %s (version %d, vendor version %ld)\n",
                versionText(vendorVersion).c_str(), e->version, vendorVersion);
    std::printf("VST version  %ld\n", long(plugin->dispatch(vst2::effGetVstVersion)));
    const long category = long(plugin->dispatch(vst2::effGetPlugCategory));
    std::printf("category     %ld%s\n", category, category == 11 ? " (generator)" : "");
    std::printf("flags        0x%X (%s)\n", unsigned(e->flags), flagsText(e->flags).c_str());
    std::printf("inputs       %d\noutputs      %d\n", e->numInputs, e->numOutputs);
    std::printf("programs     %d\n", e->numPrograms);
    // Starts as null so that a plug-in which leaves the pointer alone, having no editor for
    // instance, just gets no editor line.
    vst2::ERect* rect = nullptr;
    plugin->dispatch(vst2::effEditGetRect, 0, 0, &rect);
    if (rect != nullptr)
        std::printf("editor       %d x %d\n", rect->right - rect->left, rect->bottom - rect->top);
    std::printf("parameters   %d\n", e->numParams);
    for (int i = 0; i < e->numParams; ++i) {
        std::printf("  %d. %-12s value %.4f  display '%s'  label '%s'%s\n", i,
                    plugin->parameterName(i).c_str(), plugin->getParameter(i),
                    plugin->parameterDisplay(i).c_str(), plugin->parameterLabel(i).c_str(),
                    plugin->dispatch(vst2::effCanBeAutomated, i) ? "  automatable" : "");
        // The properties line is printed only for parameters whose query succeeds.
        vst2::VstParameterProperties p;
        if (plugin->parameterProperties(i, p))
            std::printf("     properties: flags 0x%X, integers %d to %d step %d/%d, label '%s'\n",
                        unsigned(p.flags), p.minInteger, p.maxInteger, p.stepInteger,
                        p.largeStepInteger, p.label);
    }
    return 0;
}

// Lists the inputs the plug-in offers. The refresh has to finish before the list is read, and an
// empty list counts as a failure with status 1, so a script can tell it from a real listing.
int devices(const std::string& path) {
    std::string error;
    auto plugin = host::PluginHost::load(path, error);
    if (!plugin) {
        std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
        return 1;
    }
    if (!plugin->refreshDevices()) {
        std::fprintf(stderr, "quorvel-host: the plug-in did not finish its device refresh\n");
        return 1;
    }
    const std::vector<host::DeviceChoice> found = plugin->devices();
    if (found.empty()) {
        std::fprintf(stderr,
                     "quorvel-host: no input device found: no sound server answered, or it has "
                     "no sources (is PulseAudio or PipeWire running?)\n");
        return 1;
    }
    // Printed positions start at 1, as --device expects them: the entry at index 0 is "1.".
    for (std::size_t k = 0; k < found.size(); ++k) {
        const host::DeviceChoice& d = found[k];
        const std::string pairs = d.mono ? "mono" : std::to_string(d.pairs) +
                                                        (d.pairs == 1 ? " pair" : " pairs");
        std::printf("%zu. %s (%s)\n", k + 1, d.name.c_str(), pairs.c_str());
    }
    return 0;
}

// Accepts text only if strtod() uses all of it: "1e3" gives 1000, while "48k" stops at the k and
// "" converts nothing, so both fail. out is written even on failure, so the result must be checked
// first.
bool number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("no command given");
    const std::string command = argv[1];
    // The comma operator discards usage()'s 2, because help that was asked for is a success.
    if (command == "-h" || command == "--help" || command == "help") return usage(nullptr), 0;
    if (command == "--version" || command == "version") {
        std::printf("quorvel-host %s\n", quorvel::kVersionText);
        return 0;
    }
    host::CaptureOptions options;
    std::vector<std::string> positional;
    // Options start after the command word. When one is repeated, the last value wins.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        double value = 0;
        // Reads the next argument as a number within low and high, both included, and steps over
        // it only on success. The range test is negated as a whole because strtod() also reads
        // "nan", which fails both comparisons and is refused this way.
        auto needNumber = [&](double low, double high) {
            if (!hasValue || !number(argv[i + 1], value) || !(value >= low && value <= high))
                return false;
            ++i;
            return true;
        };
        if (arg == "--plugin") {
            // An empty path is refused because an empty options.plugin means "search for one"
            // further down.
            if (!hasValue || *argv[i + 1] == '\0')
                return usage("--plugin takes the plug-in's path");
            options.plugin = argv[++i];
        } else if (arg == "--device" && hasValue) options.device = argv[++i];
        else if (arg == "--out" && hasValue) options.out = argv[++i];
        else if (arg == "--monitor") options.monitor = true;
        else if (arg == "--pair") {
            // The cast drops any fraction, so 2.5 becomes 2 and is refused, while 2.0 passes. The
            // range is tested first, which keeps the conversion to int from overflowing.
            if (!needNumber(1, 1024) || value != double(int(value))) return usage("--pair takes 1, 2, ...");
            options.pair = int(value);
        } else if (arg == "--gain") {
            if (!needNumber(-60, 12)) return usage("--gain takes decibels from -60 to 12");
            options.gainDb = value;
        } else if (arg == "--rate") {
            if (!needNumber(1000, 768000)) return usage("--rate takes a rate in Hz");
            options.rate = value;
        } else if (arg == "--block") {
            if (!needNumber(1, 8192) || value != double(int(value))) return usage("--block takes 1 to 8192 frames");
            options.block = int(value);
        } else if (arg == "--seconds") {
            if (!needNumber(0.001, 1e7)) return usage("--seconds takes a positive number");
            options.seconds = value;
        } else if (arg.rfind("--", 0) == 0) {
            return usage(("unknown option " + arg).c_str());
        } else {
            // Words with a single dash land here too, since only "--" marks an option.
            positional.push_back(arg);
        }
    }
    const bool known =
        command == "info" || command == "devices" || command == "capture" || command == "gui";
    // Tested after the options, so a bad option is reported before an unknown command.
    if (!known) return usage(("unknown command " + command).c_str());
    if (command == "info" && positional.size() > 1) return usage("info takes at most one plug-in");
    if (command != "info" && !positional.empty())
        return usage(("unexpected argument " + positional[0]).c_str());
    if (command == "info" && !positional.empty()) {
        // The path given as an argument replaces one from --plugin.
        options.plugin = positional[0];
        // Without this test an empty argument would start the search below instead of being
        // reported.
        if (options.plugin.empty()) return usage("info takes the plug-in's path");
    }
    if (options.plugin.empty()) {
        std::string error;
        // An empty result means that nothing was found, and error then says why.
        options.plugin = host::findPlugin(error);
        if (options.plugin.empty()) {
            std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
            return 1;
        }
    }
    if (command == "info") return info(options.plugin);
    if (command == "devices") return devices(options.plugin);
    if (command == "capture") return host::capture(options);
    // Only gui is left here, as the test of known has turned away other words; a new command needs
    // both an entry there and a branch above this line.
    return host::gui(options);
}
