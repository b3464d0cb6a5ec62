// Tests the editor on screen, as a user of a Linux DAW meets it: the built
// Quorvel.so opens its editor into a test parent window under Xvfb, and real
// clicks and drags from xdotool refresh the devices, pick one from the open
// pop-up menu and move the gain slider, seen through the plug-in's parameters
// and the window's pixels. Screenshots are kept under the build tree.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/e2e/plugin_host.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/x_server.h"

#include "tests/e2e/x_picture.h"

namespace {

using e2e::Instance;
using e2e::Module;

constexpr int kWidth = 520;
constexpr int kHeight = 210;

// A control's box in window pixels, from its frame in points with y up.
struct Box {
    int x, y, width, height;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
};
constexpr Box fromFrame(int x, int y, int width, int height) {
    return {x, kHeight - (y + height), width, height};
}
constexpr Box kDeviceMenu = fromFrame(120, 160, 280, 28);
constexpr Box kRefresh = fromFrame(410, 160, 90, 28);
constexpr Box kPairMenu = fromFrame(120, 115, 130, 28);
constexpr Box kSlider = fromFrame(120, 73, 280, 24);
constexpr Box kGainValue = fromFrame(410, 74, 90, 22);

using e2e::Picture;

// Copies a window's pixels; with `path`, also saves them as a PNG.
Picture snap(Display* display, Window window, int width, int height, const std::string& path = "") {
    Picture p = e2e::grab(display, window, 0, 0, width, height);
    if (!path.empty()) e2e::savePng(p, path);
    return p;
}

// The process's open file descriptors: an X connection is one of them.
int openDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

int childCount(Display* display, Window window) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XSync(display, False);
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return -1;
    if (children != nullptr) XFree(children);
    return int(count);
}

class EditorOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.start()) << "Xvfb did not start";
        ASSERT_TRUE(sound.start()) << sound.log();
        for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
            const std::string sink = std::string("sink_") + name;
            ASSERT_GE(sound.load("module-null-sink sink_name=" + sink + " channels=" +
                                 (name[0] == 'B' ? "4" : "2") +
                                 " rate=48000 sink_properties=device.description=" + name),
                      0);
        }
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0,
                                     0, BlackPixel(display, 0));
        XMapWindow(display, parent);
        XSync(display, False);
        ASSERT_NE(module.handle, nullptr) << dlerror();
        plugin = std::make_unique<Instance>(module);
        plugin->setSampleRate(48000.0f);
    }
    void TearDown() override {
        plugin.reset();
        if (display != nullptr) {
            if (parent != 0) XDestroyWindow(display, parent);
            XCloseDisplay(display);
        }
    }
    void idle() { plugin->dispatch(vst2::effEditIdle); }
    // Idle calls for a while, as a host sends them at its own pace.
    void idleFor(int milliseconds) {
        for (int i = 0; i < milliseconds / 10; ++i) {
            idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool click(const Box& b) {
        return e2e::xdotool({"mousemove", "--window", std::to_string(parent), std::to_string(b.centerX()),
                             std::to_string(b.centerY()), "click", "1"},
                            [&] { idle(); });
    }
    std::string artifact(const std::string& name) const {
        return std::string(QUORVEL_ARTIFACTS_DIR) + "/" + name;
    }
    void* handle() const { return reinterpret_cast<void*>(parent); }

    e2e::XServer x;
    e2e::SoundServer sound;
    Module module;
    std::unique_ptr<Instance> plugin;
    Display* display = nullptr;
    Window parent = 0;
};

TEST_F(EditorOnScreen, RefreshPickAndDragWithRealInput) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 1);
    EXPECT_EQ(childCount(display, parent), 1);
    idleFor(100);
    const Picture before = snap(display, parent, kWidth, kHeight);

    // Refresh: the worker lists the devices, and its refresh task fills the menu.
    const int updates = plugin->updates();
    ASSERT_TRUE(click(kRefresh));
    ASSERT_TRUE(plugin->waitForUpdates(updates + 1));
    idleFor(200);
    EXPECT_EQ(plugin->display(1), "3 devices");
    const Picture listed = snap(display, parent, kWidth, kHeight, artifact("editor.png"));
    EXPECT_NE(listed.sum(kDeviceMenu), before.sum(kDeviceMenu)) << "the device menu shows a device";

    // The menu opens as a window of its own; Escape, or a click elsewhere,
    // closes it and changes nothing.
    const int topLevels = childCount(display, DefaultRootWindow(display));
    const auto openMenu = [&] {
        return e2e::xdotool({"mousemove", "--window", std::to_string(parent),
                             std::to_string(kDeviceMenu.centerX()), std::to_string(kDeviceMenu.centerY()),
                             "mousedown", "1", "mouseup", "1"},
                            [&] { idle(); });
    };
    ASSERT_TRUE(openMenu());
    idleFor(100);
    EXPECT_EQ(childCount(display, DefaultRootWindow(display)), topLevels + 1);
    ASSERT_TRUE(e2e::xdotool({"key", "Escape"}, [&] { idle(); }));
    idleFor(100);
    EXPECT_EQ(childCount(display, DefaultRootWindow(display)), topLevels);
    ASSERT_TRUE(openMenu());
    idleFor(100);
    ASSERT_TRUE(e2e::xdotool({"mousemove", "700", "600", "click", "1"}, [&] { idle(); }));
    idleFor(100);
    EXPECT_EQ(childCount(display, DefaultRootWindow(display)), topLevels);
    EXPECT_EQ(plugin->effect->getParameter(plugin->effect, 0), 0.0f);

    // Open it again and keep a picture of it, then pick the second item.
    ASSERT_TRUE(openMenu());
    idleFor(150);
    snap(display, DefaultRootWindow(display), kWidth, kHeight + 120, artifact("editor-menu.png"));
    // Items are 22 pixels high below a 4-pixel margin, the menu just under the button.
    const int secondItemY = kDeviceMenu.y + kDeviceMenu.height + 4 + 22 + 11;
    ASSERT_TRUE(e2e::xdotool({"mousemove", std::to_string(kDeviceMenu.x + 60), std::to_string(secondItemY),
                              "click", "1"},
                             [&] { idle(); }));
    idleFor(200);
    EXPECT_EQ(plugin->effect->getParameter(plugin->effect, 0), 0.5f) << "the second of three devices";
    EXPECT_EQ(plugin->display(0), "Monitor of Bravo");
    const Picture picked = snap(display, parent, kWidth, kHeight);
    EXPECT_NE(picked.sum(kPairMenu), listed.sum(kPairMenu)) << "Bravo's four channels enable the pair menu";
    EXPECT_NE(picked.sum(kDeviceMenu), listed.sum(kDeviceMenu));

    // Drag the gain knob (at 0 dB, five sixths along) past the right end.
    const int knob = kSlider.x + 7 + int((kSlider.width - 14) * 60.0 / 72.0);
    ASSERT_TRUE(e2e::xdotool({"mousemove", "--window", std::to_string(parent), std::to_string(knob),
                              std::to_string(kSlider.centerY()), "mousedown", "1", "mousemove",
                              "--window", std::to_string(parent), std::to_string(kSlider.x + 200),
                              std::to_string(kSlider.centerY()), "mousemove", "--window",
                              std::to_string(parent), std::to_string(kSlider.x + kSlider.width + 40),
                              std::to_string(kSlider.centerY()), "mouseup", "1"},
                             [&] { idle(); }));
    idleFor(150);
    EXPECT_EQ(plugin->effect->getParameter(plugin->effect, 3), 1.0f);
    EXPECT_EQ(plugin->display(3), "12.0");
    const Picture dragged = snap(display, parent, kWidth, kHeight, artifact("editor-gain.png"));
    EXPECT_NE(dragged.sum(kGainValue), picked.sum(kGainValue)) << "the value text follows";

    // Close and open again: one window each time, none left behind.
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    EXPECT_EQ(childCount(display, parent), 0);
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 1);
    idleFor(100);
    EXPECT_EQ(childCount(display, parent), 1);
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    EXPECT_EQ(childCount(display, parent), 0);
}

TEST_F(EditorOnScreen, AParentThatIsNoWindowOrNoDisplayGivesZero) {
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, reinterpret_cast<void*>(std::uintptr_t(0x7ffff0))), 0);
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, nullptr), 0);
    const std::string saved = getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 0);
    setenv("DISPLAY", saved.c_str(), 1);
    // The plug-in goes on working.
    idle();
    ASSERT_TRUE(plugin->refresh());
    EXPECT_EQ(plugin->display(1), "3 devices");
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 1);
}

TEST_F(EditorOnScreen, TwoInstancesWithEditorsOpenAndCloseWithTheEditorOpen) {
    const int descriptors = openDescriptors();
    Instance second(module);
    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 300, kWidth,
                                             kHeight, 0, 0, BlackPixel(display, 0));
    XMapWindow(display, other);
    XSync(display, False);
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 1);
    ASSERT_EQ(second.dispatch(vst2::effEditOpen, 0, 0, reinterpret_cast<void*>(other)), 1);
    for (int i = 0; i < 20; ++i) {
        idle();
        second.dispatch(vst2::effEditIdle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(childCount(display, parent), 1);
    EXPECT_EQ(childCount(display, other), 1);
    second.close();  // effClose with its editor open
    EXPECT_EQ(childCount(display, other), 0);
    idle();
    EXPECT_EQ(childCount(display, parent), 1);
    plugin->close();
    EXPECT_EQ(childCount(display, parent), 0);
    XDestroyWindow(display, other);
    EXPECT_EQ(openDescriptors(), descriptors) << "no X connection left behind";
}

TEST_F(EditorOnScreen, TheHostDestroysItsWindowBeforeClosingTheEditor) {
    // Our window goes with the host's; the requests we make on it afterwards
    // fail, and those errors must not reach a handler that ends the process.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 1);
        idleFor(30);
        XDestroyWindow(display, parent);
        XFlush(display);
        plugin->effect->setParameter(plugin->effect, 3, float(round) / 5.0f);  // something to draw
        idleFor(50);
        EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
        parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0,
                                     0, BlackPixel(display, 0));
        XMapWindow(display, parent);
        XSync(display, False);
    }
    ASSERT_TRUE(plugin->refresh());  // still alive and well
    EXPECT_EQ(plugin->display(1), "3 devices");
}

TEST_F(EditorOnScreen, HostsThatHandOverEventsThroughXEventProc) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, handle()), 1);
    Window root, up, *children = nullptr;
    unsigned count = 0;
    XSync(display, False);
    ASSERT_TRUE(XQueryTree(display, parent, &root, &up, &children, &count));
    ASSERT_EQ(count, 1u);
    const Window child = children[0];
    XFree(children);
    // The property holds the function's address as two 32-bit halves, low first.
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const Atom proc = XInternAtom(display, "_XEventProc", False);
    ASSERT_EQ(XGetWindowProperty(display, child, proc, 0, 2, False, AnyPropertyType, &type, &format,
                                 &items, &after, &data),
              Success);
    ASSERT_EQ(items, 2u);
    const long* halves = reinterpret_cast<const long*>(data);
    const auto address = (std::uintptr_t(halves[1]) << 32) | (std::uintptr_t(halves[0]) & 0xFFFFFFFFu);
    XFree(data);
    auto eventProc = reinterpret_cast<void (*)(XEvent*)>(address);
    ASSERT_NE(eventProc, nullptr);
    // An old host hands over an expose (and sends no idle call): the editor draws.
    XEvent expose{};
    expose.type = Expose;
    expose.xexpose.window = child;
    expose.xexpose.width = kWidth;
    expose.xexpose.height = kHeight;
    eventProc(&expose);
    const Picture drawn = snap(display, parent, kWidth, kHeight);
    EXPECT_NE(drawn.sum(kRefresh), 0u) << "the Refresh button is drawn";
    XEvent unrelated{};
    unrelated.type = Expose;
    unrelated.xexpose.window = parent;  // not ours: ignored
    eventProc(&unrelated);
    eventProc(nullptr);
}

}  // namespace
