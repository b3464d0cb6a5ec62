// `quorvel-host gui`: a top-level window of the editor's size with the
// plug-in's editor opened into it, idle calls at about 30 Hz on this (the
// main) thread, and the plug-in streaming as with `capture`.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include "host/Capture.h"
#include "host/Streamer.h"

namespace host {
namespace {

constexpr auto kIdlePeriod = std::chrono::milliseconds(33);

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

int gui(const CaptureOptions& options) {
    // Declared before the plug-in so that it is destroyed after it: on each return below, the
    // connection closes only once the plug-in is gone.
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "quorvel-host: no X display to show the editor on (is DISPLAY set?)\n");
        return 1;
    }
    std::unique_ptr<PluginHost> plugin;
    double rate = 0;
    DeviceChoice device;
    // Processing is on from here. The early returns below need not switch it off, as the
    // PluginHost destructor does.
    if (int status = prepareStreaming(options, plugin, rate, device)) return status;

    // Stays null if the plug-in fills in no rectangle; the window is then 520 by 210.
    vst2::ERect* rect = nullptr;
    plugin->dispatch(vst2::effEditGetRect, 0, 0, &rect);
    const int width = rect ? rect->right - rect->left : 520;
    const int height = rect ? rect->bottom - rect->top : 210;
    Display* d = display.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, unsigned(width),
                                              unsigned(height), 0, 0,
                                              WhitePixel(d, DefaultScreen(d)));
    const std::string title = "Quorvel - " + device.name;
    XStoreName(d, window, title.c_str());
    // Asks the window manager for a message when the user closes the window. Without it the
    // connection would be cut, and Xlib would end the process before the file is finished.
    Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, window, &deleteWindow, 1);
    XSizeHints hints{};
    // Equal minimum and maximum sizes ask the window manager to keep the window at the editor's
    // size.
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    XSetWMNormalHints(d, window, &hints);
    XSelectInput(d, window, StructureNotifyMask);
    XMapWindow(d, window);
    // Waits until the server has created the window, so its id is valid whichever connection the
    // editor uses.
    XSync(d, False);
    if (plugin->dispatch(vst2::effEditOpen, 0, 0, reinterpret_cast<void*>(window)) == 0) {
        std::fprintf(stderr, "quorvel-host: the plug-in's editor did not open\n");
        XDestroyWindow(d, window);
        return 1;
    }

    // 2.5 s at 48000 Hz gives 120000 frames; 0 s gives 0, which sets no limit.
    const auto frames = std::uint64_t(std::llround(options.seconds * rate));
    Streamer streamer(*plugin, rate, options.block, frames);
    std::string error;
    if ((!options.out.empty() && !streamer.record(options.out, error)) ||
        (options.monitor && !streamer.monitor(error))) {
        std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
        plugin->dispatch(vst2::effEditClose);
        XDestroyWindow(d, window);
        return 1;
    }
    InterruptGuard guard;  // until the file is finished
    streamer.start();
    std::printf("streaming '%s' at %.0f Hz%s%s; close the window or press Ctrl-C to stop\n",
                device.name.c_str(), rate, options.monitor ? ", playing it" : "",
                options.out.empty() ? "" : (", recording into " + options.out).c_str());
    std::fflush(stdout);
    bool open = true;
    while (open && streamer.running()) {
        // XNextEvent blocks on an empty queue, which would hold up the idle calls, so only events
        // already pending are taken.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == deleteWindow)
                open = false;
        }
        plugin->dispatch(vst2::effEditIdle);
        if (interrupted.load()) open = false;
        std::this_thread::sleep_for(kIdlePeriod);
    }
    // The editor goes before the window that contains it, while audio still streams.
    plugin->dispatch(vst2::effEditClose);
    XDestroyWindow(d, window);
    // Makes the window vanish now rather than after finishStreaming, which may take a while.
    XSync(d, False);
    if (int status = finishStreaming(streamer, *plugin)) return status;
    // Read only after the threads have finished, so the figures are final.
    const Meter total = streamer.total();
    std::printf("streamed %.2f s; delivered %llu frames, %llu filled with silence%s\n",
                double(total.frames) / rate, static_cast<unsigned long long>(streamer.delivered()),
                static_cast<unsigned long long>(streamer.silent()),
                options.out.empty() ? "" : (" into " + options.out).c_str());
    return 0;
}

}  // namespace host
