// Tests the AppKit editor on screen, through GNUstep under Xvfb: a small host
// of our own (an NSApplication and a window, whose content view it passes to
// effEditOpen, and an event loop it steps itself) loads the Quorvel.so built
// with the AppKit renderer and shows that the nine controls are native views
// with the editor's layout, that real clicks and drags (xdotool) change the
// plug-in's parameters, that the host's parameter changes reach the natives
// with and without idle calls (the renderer's timer firing in each of the
// common modes), that the root view follows the host's view as it resizes,
// that opening, closing and losing the window leave no native object alive
// (GNUstep's allocation counts), and that two copies of Quorvel.so loaded
// from two folders each make their own view class and drive their own
// plug-in. A screenshot is kept under the build tree. With
// no X server to start, every test is skipped.
#include <gtest/gtest.h>

// GNUstep declares its allocation counts only in builds without NDEBUG,
// though its library always has them.
#undef NDEBUG
#import <AppKit/AppKit.h>
#import <Foundation/NSDebug.h>
#include <objc/runtime.h>

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/plugin_host.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/temp_folder.h"
#include "tests/e2e/x_server.h"

// Xlib last: its macros (None, Bool) clash with the names above.
#include "tests/e2e/x_picture.h"

namespace {

using e2e::Instance;
using e2e::Module;

#define QV_STRING2(x) #x
#define QV_STRING(x) QV_STRING2(x)
// The renderer's view class: made at run time, one per loaded copy of the
// plug-in, named with the build's version and then the copy's own suffix.
const std::string kViewClassPrefix = "QVAppKitView" QV_STRING(QUORVEL_OBJC_SUFFIX) "_";
constexpr const char* kViewClasses = "the renderer's view classes";

bool isViewClass(const std::string& name) {
    return name.compare(0, kViewClassPrefix.size(), kViewClassPrefix) == 0;
}

constexpr double kWidth = 520, kHeight = 210;

// One process's application, on a private X server, made once: GNUstep's
// back end connects to one display for the life of the process. The private
// HOME (GNUstep keeps its defaults and service lists there) is set by main
// below before GNUstep starts, since GNUstep reads the environment as it loads.
struct Application {
    e2e::XServer x;
    bool ready = false;
    std::string why;

    static Application& get() {
        static Application app;
        return app;
    }

private:
    Application() {
        if (!x.startIn(140, 20)) {
            why = "no X server could be started (Xvfb)";
            return;
        }
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        GSDebugAllocationActive(YES);
        // GNUstep draws its windows' title bars itself (the test's window is
        // where it says it is), and shows no application icon window.
        NSDictionary* defaults =
            [NSDictionary dictionaryWithObjectsAndKeys:@"NO", @"GSX11HandlesWindowDecorations",
                                                       @"YES", @"GSSuppressAppIcon", nil];
        [[NSUserDefaults standardUserDefaults] registerDefaults:defaults];
        [NSApplication sharedApplication];
        [pool release];
        ready = true;
    }
};

// Handles the window events that are waiting, as a host's event loop does:
// one pass over the queue with no waiting.
void stepEvents() {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    for (int i = 0; i < 100; ++i) {
        NSEvent* event = [NSApp nextEventMatchingMask:NSAnyEventMask
                                            untilDate:[NSDate dateWithTimeIntervalSinceNow:0.002]
                                               inMode:NSDefaultRunLoopMode
                                              dequeue:YES];
        if (event == nil) break;
        [NSApp sendEvent:event];
    }
    [pool release];
}

// Live objects of each class the renderer makes, or that its controls make;
// the renderer's own views summed over every loaded copy's class.
std::map<std::string, int> liveObjects() {
    std::map<std::string, int> live;
    std::vector<Class> classes(std::size_t(objc_getClassList(nullptr, 0)) + 64);
    classes.resize(std::size_t(objc_getClassList(classes.data(), int(classes.size()))));
    live[kViewClasses] = 0;
    for (Class c : classes)
        if (isViewClass(class_getName(c))) live[kViewClasses] += GSDebugAllocationCount(c);
    for (const char* name :
         {"NSPopUpButton", "NSPopUpButtonCell", "NSButton", "NSButtonCell", "NSSlider",
          "NSSliderCell", "NSTextField", "NSTextFieldCell", "NSMenu", "NSMenuItem", "NSTimer"}) {
        Class c = NSClassFromString([NSString stringWithUTF8String:name]);
        live[name] = c == nil ? -1 : GSDebugAllocationCount(c);
    }
    return live;
}

std::string text(NSString* s) {
    return s == nil ? "(nil)" : [s UTF8String];
}

struct Frame {
    double x, y, width, height;
    bool operator==(const Frame&) const = default;
};
Frame frameOf(NSView* view) {
    const NSRect f = [view frame];
    return {f.origin.x, f.origin.y, f.size.width, f.size.height};
}
std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << f.x << "," << f.y << " " << f.width << "x" << f.height;
}

// Where a view is on the X screen: pixels from the top-left corner.
struct Point {
    int x, y;
};
Point onScreen(NSView* view, double fx, double fy) {
    const NSRect inWindow = [view convertRect:[view bounds] toView:nil];
    const NSPoint corner = [[view window] convertBaseToScreen:inWindow.origin];
    const double screenHeight = [[NSScreen mainScreen] frame].size.height;
    return {int(std::lround(corner.x + fx * inWindow.size.width)),
            int(std::lround(screenHeight - (corner.y + fy * inWindow.size.height)))};
}

// The screen's pixels in `view`'s box, saved as a PNG.
void screenshot(NSView* view, const std::string& path) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Point corner = onScreen(view, 0, 1);
    e2e::savePng(e2e::grab(display, DefaultRootWindow(display), corner.x, corner.y,
                           int([view frame].size.width), int([view frame].size.height)),
                 path);
    XCloseDisplay(display);
}

class AppKitEditor : public ::testing::Test {
protected:
    void SetUp() override {
        Application& app = Application::get();
        if (!app.ready) GTEST_SKIP() << app.why;
        pool = [[NSAutoreleasePool alloc] init];
        ASSERT_NE(module.handle, nullptr) << dlerror();
        before = liveObjects();
        window = makeWindow(200);
        withWindow = liveObjects();
        plugin = std::make_unique<Instance>(module);
        plugin->setSampleRate(48000.0f);
    }
    void TearDown() override {
        plugin.reset();
        if (window != nil) {
            [window close];
            [window release];
        }
        [pool release];
    }

    static NSWindow* makeWindow(double bottom) {
        NSWindow* w = [[NSWindow alloc] initWithContentRect:NSMakeRect(100, bottom, kWidth, kHeight)
                                                  styleMask:NSTitledWindowMask
                                                    backing:NSBackingStoreBuffered
                                                      defer:NO];
        [w setReleasedWhenClosed:NO];
        [w makeKeyAndOrderFront:nil];
        return w;
    }
    void* content() const { return [window contentView]; }

    // The host's loop: events, then an idle call, `frames` times.
    void run(int frames, bool idle = true) {
        for (int i = 0; i < frames; ++i) {
            stepEvents();
            if (idle && plugin) plugin->dispatch(vst2::effEditIdle);
        }
    }
    // Runs the host's loop until `done` holds, for at most `frames` passes.
    bool runUntil(const std::function<bool()>& done, int frames = 500, bool idle = true) {
        for (int i = 0; i < frames; ++i) {
            if (done()) return true;
            run(1, idle);
        }
        return done();
    }
    bool xdotool(const std::vector<std::string>& arguments) {
        // GNUstep's task launcher (it starts gdnc and make_services) reaps
        // every child of the process on SIGCHLD, xdotool's exit with them.
        signal(SIGCHLD, SIG_DFL);
        return e2e::xdotool(arguments, [&] { run(1); });
    }
    bool click(Point p) {
        return xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
    }

    // The editor's views: the renderer's root in the content view, the
    // editor's own root view in it, and the nine controls in that.
    NSView* rendererRoot() const {
        NSArray* views = [[window contentView] subviews];
        return [views count] == 1 ? [views objectAtIndex:0] : nil;
    }
    NSArray* controls() const {
        NSView* root = rendererRoot();
        if (root == nil || [[root subviews] count] != 1) return nil;
        return [[[root subviews] objectAtIndex:0] subviews];
    }
    template <typename T>
    T* control(NSUInteger index) const {
        NSArray* all = controls();
        if (all == nil || index >= [all count]) return nil;
        id view = [all objectAtIndex:index];
        return [view isKindOfClass:[T class]] ? static_cast<T*>(view) : nil;
    }
    NSPopUpButton* deviceMenu() const { return control<NSPopUpButton>(1); }
    NSButton* refreshButton() const { return control<NSButton>(2); }
    NSPopUpButton* pairMenu() const { return control<NSPopUpButton>(4); }
    NSSlider* gainSlider() const { return control<NSSlider>(6); }
    NSTextField* gainValue() const { return control<NSTextField>(7); }
    NSTextField* statusLine() const { return control<NSTextField>(8); }

    float parameter(int index) const { return plugin->effect->getParameter(plugin->effect, index); }
    std::string artifact(const std::string& name) const {
        return std::string(QUORVEL_ARTIFACTS_DIR) + "/" + name;
    }
    // Every class back to its count at `baseline`: the autoreleased objects
    // of the test's steps go first, and the run loop's other modes run once
    // (GNUstep lets go of an invalidated timer when the mode it was in runs).
    void expectNothingLeft(const std::map<std::string, int>& baseline) {
        [pool release];
        pool = [[NSAutoreleasePool alloc] init];
        run(3, false);
        for (NSString* mode :
             {NSEventTrackingRunLoopMode, NSModalPanelRunLoopMode, NSRunLoopCommonModes})
            [[NSRunLoop currentRunLoop] runMode:mode beforeDate:[NSDate date]];
        EXPECT_EQ(liveObjects(), baseline);
    }

    Module module;
    std::unique_ptr<Instance> plugin;
    NSWindow* window = nil;
    NSAutoreleasePool* pool = nil;
    std::map<std::string, int> before;      // with no window
    std::map<std::string, int> withWindow;  // with the host's window, before any editor
};

TEST_F(AppKitEditor, TheNineControlsAreNativeViewsWithTheEditorsLayout) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3);
    NSView* root = rendererRoot();
    ASSERT_NE(root, nil);
    EXPECT_TRUE(isViewClass(text(NSStringFromClass([root class]))))
        << text(NSStringFromClass([root class]));
    EXPECT_EQ(frameOf(root), (Frame{0, 0, kWidth, kHeight}));
    EXPECT_FALSE([root isFlipped]) << "frames count from the bottom-left corner";
    NSArray* all = controls();
    ASSERT_NE(all, nil);
    ASSERT_EQ([all count], 9u);

    struct Row {
        const char* kind;
        Frame frame;
        const char* text;  // a text field's text, the button's title, a menu's selected item
    };
    const Row rows[] = {
        {"NSTextField", {20, 164, 100, 22}, "Audio Device"},
        {"NSPopUpButton", {120, 160, 280, 28}, "No stereo input devices"},
        {"NSButton", {410, 160, 90, 28}, "Refresh"},
        {"NSTextField", {20, 119, 100, 22}, "Input Pair"},
        {"NSPopUpButton",
         {120, 115, 130, 28},
         "1\xE2\x80\x93"
         "2"},
        {"NSTextField", {20, 74, 100, 22}, "Gain"},
        {"NSSlider", {120, 73, 280, 24}, nullptr},
        {"NSTextField", {410, 74, 90, 22}, "0.0 dB"},
        {"NSTextField", {20, 25, 480, 22}, "Stopped"},
    };
    for (NSUInteger i = 0; i < 9; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string("control ") + std::to_string(i) + ", " + row.kind);
        id view = [all objectAtIndex:i];
        EXPECT_EQ(text(NSStringFromClass([view class])), row.kind);
        EXPECT_EQ(frameOf(view), row.frame);
        if ([view isKindOfClass:[NSPopUpButton class]])
            EXPECT_EQ(text([view titleOfSelectedItem]), row.text);
        else if ([view isKindOfClass:[NSButton class]])
            EXPECT_EQ(text([view title]), row.text);
        else if ([view isKindOfClass:[NSTextField class]]) {
            EXPECT_EQ(text([view stringValue]), row.text);
            EXPECT_FALSE([view isEditable]);
            EXPECT_FALSE([view isBezeled]);
            EXPECT_FALSE([view drawsBackground]);
        }
        EXPECT_EQ([view target], root) << "actions go to the renderer";
    }
    // With no devices listed yet, both menus hold one item and are disabled.
    EXPECT_EQ([deviceMenu() numberOfItems], 1);
    EXPECT_FALSE([deviceMenu() isEnabled]);
    EXPECT_FALSE([deviceMenu() pullsDown]);
    EXPECT_EQ([pairMenu() numberOfItems], 1);
    EXPECT_FALSE([pairMenu() isEnabled]);
    EXPECT_EQ([refreshButton() bezelStyle], NSRoundedBezelStyle);
    EXPECT_TRUE([refreshButton() isEnabled]);
    EXPECT_EQ([gainSlider() minValue], -60.0);
    EXPECT_EQ([gainSlider() maxValue], 12.0);
    EXPECT_EQ([gainSlider() doubleValue], 0.0);
    EXPECT_TRUE([gainSlider() isContinuous]);
    EXPECT_EQ([gainValue() alignment], NSTextAlignmentRight);
    EXPECT_TRUE([[statusLine() textColor] isEqual:[NSColor secondaryLabelColor]]);
    EXPECT_TRUE([[control<NSTextField>(0) textColor] isEqual:[NSColor labelColor]]);
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    EXPECT_EQ([[[window contentView] subviews] count], 0u);
}

TEST_F(AppKitEditor, RealClicksAndDragsChangeTheParameters) {
    e2e::SoundServer sound;
    ASSERT_TRUE(sound.start()) << sound.log();
    for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
        ASSERT_GE(sound.load(std::string("module-null-sink sink_name=sink_") + name +
                             " channels=" + (name[0] == 'B' ? "4" : "2") +
                             " rate=48000 sink_properties=device.description=" + name),
                  0);
    }
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(10);
    // GNUstep loses the first click after launch: one on an empty spot.
    ASSERT_TRUE(click(onScreen(rendererRoot(), 0.5, 0.02)));
    run(5);

    const int updates = plugin->updates();
    ASSERT_TRUE(click(onScreen(refreshButton(), 0.5, 0.5)));
    ASSERT_TRUE(plugin->waitForUpdates(updates + 1)) << "the click on Refresh asked for a refresh";
    ASSERT_TRUE(runUntil([&] { return [deviceMenu() numberOfItems] == 3; }));
    EXPECT_TRUE([deviceMenu() isEnabled]);
    EXPECT_EQ(plugin->display(1), "3 devices");
    EXPECT_EQ(text([deviceMenu() titleOfSelectedItem]), "Monitor of Alpha (2 ch)");

    // Press on the menu, move down to the second item, let go. The open menu
    // puts the selected item over the button; items are as high as its view says.
    NSMenuView* items = static_cast<NSMenuView*>([[deviceMenu() menu] menuRepresentation]);
    const double itemHeight =
        [items rectOfItemAtIndex:1].origin.y - [items rectOfItemAtIndex:0].origin.y;
    ASSERT_GT(std::fabs(itemHeight), 10.0);
    const Point press = onScreen(deviceMenu(), 0.4, 0.5);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(press.x), std::to_string(press.y), "mousedown",
                         "1", "sleep", "0.3", "mousemove", std::to_string(press.x),
                         std::to_string(press.y + int(std::lround(std::fabs(itemHeight)))), "sleep",
                         "0.3", "mouseup", "1"}));
    ASSERT_TRUE(runUntil([&] { return parameter(0) == 0.5f; })) << "the second of three devices";
    EXPECT_EQ(plugin->display(0), "Monitor of Bravo");
    EXPECT_EQ([deviceMenu() indexOfSelectedItem], 1);
    ASSERT_TRUE(runUntil([&] { return [pairMenu() isEnabled]; })) << "Bravo's four channels";
    EXPECT_EQ([pairMenu() numberOfItems], 2);

    // Drag the gain knob (at 0 dB, five sixths along) past the right end.
    const Point knob = onScreen(gainSlider(), 60.0 / 72.0, 0.5);
    const Point end = onScreen(gainSlider(), 1.2, 0.5);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(knob.x), std::to_string(knob.y), "mousedown",
                         "1", "sleep", "0.1", "mousemove", std::to_string((knob.x + end.x) / 2),
                         std::to_string(knob.y), "sleep", "0.1", "mousemove", std::to_string(end.x),
                         std::to_string(end.y), "sleep", "0.1", "mouseup", "1"}));
    ASSERT_TRUE(runUntil([&] { return parameter(3) == 1.0f; }));
    EXPECT_EQ(plugin->display(3), "12.0");
    ASSERT_TRUE(runUntil([&] { return text([gainValue() stringValue]) == "12.0 dB"; }));
    EXPECT_EQ([gainSlider() doubleValue], 12.0);
    screenshot(rendererRoot(), artifact("editor-appkit.png"));
    EXPECT_TRUE(std::filesystem::exists(artifact("editor-appkit.png")));
}

// The host sets the gain; its editor follows, on its idle calls or, for a
// host that sends none, on the renderer's timer in the host's run loop.
TEST_F(AppKitEditor, TheHostsParameterChangesShowInTheNativeControls) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3);
    struct Case {
        float value;
        bool idle;
        double slider;
        const char* text;
    };
    const Case cases[] = {{1.0f, true, 12.0, "12.0 dB"},
                          {0.0f, false, -60.0, "-60.0 dB"},
                          {0.5f, false, -24.0, "-24.0 dB"},
                          {0.5f, true, -24.0, "-24.0 dB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.idle ? " with idle calls" : " without idle calls"));
        plugin->effect->setParameter(plugin->effect, 3, c.value);
        // The run loop's timer fires every thirtieth of a second: at most a
        // few hundred passes of 2 ms.
        EXPECT_TRUE(
            runUntil([&] { return text([gainValue() stringValue]) == c.text; }, 500, c.idle));
        EXPECT_EQ([gainSlider() doubleValue], c.slider);
    }
}

// The renderer's timer is in the common modes: with no idle call and no pass
// of the default mode, as under a menu's or a slider's tracking loop or a
// modal panel, the controls still follow the host's parameter changes.
// GNUstep's run loop runs NSRunLoopCommonModes as a mode of its own, so the
// last row shows that the timer was added under that name.
TEST_F(AppKitEditor, TheTimerKeepsTheControlsCurrentInEachCommonMode) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3);
    struct Case {
        NSString* mode;
        float value;
        const char* text;
    };
    const Case cases[] = {{NSEventTrackingRunLoopMode, 1.0f, "12.0 dB"},
                          {NSModalPanelRunLoopMode, 0.0f, "-60.0 dB"},
                          {NSDefaultRunLoopMode, 0.5f, "-24.0 dB"},
                          {NSRunLoopCommonModes, 1.0f, "12.0 dB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.mode));
        plugin->effect->setParameter(plugin->effect, 3, c.value);
        // The timer fires every thirtieth of a second: two seconds is plenty.
        NSDate* end = [NSDate dateWithTimeIntervalSinceNow:2.0];
        while (text([gainValue() stringValue]) != c.text && [end timeIntervalSinceNow] > 0)
            [[NSRunLoop currentRunLoop] runMode:c.mode
                                     beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
        EXPECT_EQ(text([gainValue() stringValue]), c.text);
    }
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
}

// The renderer's root view fills the host's view as the host resizes it; the
// editor's own view keeps its size and its place at the bottom-left corner.
TEST_F(AppKitEditor, TheRootViewFollowsTheHostsViewSize) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3);
    NSView* root = rendererRoot();
    ASSERT_NE(root, nil);
    EXPECT_EQ([root autoresizingMask], NSUInteger(NSViewWidthSizable | NSViewHeightSizable));
    const Frame sizes[] = {{0, 0, kWidth + 120, kHeight + 40}, {0, 0, kWidth - 100, kHeight - 30}};
    for (const Frame& size : sizes) {
        [window setContentSize:NSMakeSize(size.width, size.height)];
        EXPECT_EQ(frameOf(root), size);
        EXPECT_EQ(frameOf([[root subviews] objectAtIndex:0]), (Frame{0, 0, kWidth, kHeight}));
    }
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
}

// Two copies of the same build, as a host finds them in two folders (the
// user's and the system's plug-ins): each loaded image makes its own view
// class, whose methods are that image's code, and each editor's controls
// drive their own copy's plug-in.
TEST_F(AppKitEditor, TwoCopiesOfThePlugInEachHaveTheirOwnViewClass) {
    e2e::TempFolder folder("quorvel-copies");
    ASSERT_FALSE(folder.path.empty());
    struct Copy {
        std::string path;
        std::unique_ptr<Module> module;
        std::unique_ptr<Instance> plugin;
        NSWindow* window = nil;
        NSView* root() const {
            NSArray* views = [[window contentView] subviews];
            return [views count] == 1 ? [views objectAtIndex:0] : nil;
        }
        NSSlider* gain() const {
            NSArray* all = [[[root() subviews] lastObject] subviews];
            NSSlider* slider = [all count] == 9 ? [all objectAtIndex:6] : nil;
            return [slider isKindOfClass:[NSSlider class]] ? slider : nil;
        }
        float gainParameter() const { return plugin->effect->getParameter(plugin->effect, 3); }
    };
    Copy copies[2];
    for (int i = 0; i < 2; ++i) {
        Copy& copy = copies[i];
        const std::string dir = folder.path + "/" + (i == 0 ? "user" : "system");
        std::filesystem::create_directory(dir);
        copy.path = dir + "/Quorvel.so";
        std::filesystem::copy_file(QUORVEL_MODULE_PATH, copy.path);
        copy.module = std::make_unique<Module>(copy.path.c_str());
        ASSERT_NE(copy.module->handle, nullptr) << dlerror();
        ASSERT_NE(copy.module->handle, module.handle);
        copy.plugin = std::make_unique<Instance>(*copy.module);
        copy.window = makeWindow(i == 0 ? 200 : 450);
        ASSERT_EQ(copy.plugin->dispatch(vst2::effEditOpen, 0, 0, [copy.window contentView]), 1);
    }
    ASSERT_NE(copies[0].module->handle, copies[1].module->handle);
    for (int i = 0; i < 5; ++i) {
        stepEvents();
        for (Copy& copy : copies) copy.plugin->dispatch(vst2::effEditIdle);
    }

    std::string names[2];
    for (int i = 0; i < 2; ++i) {
        Copy& copy = copies[i];
        SCOPED_TRACE(copy.path);
        ASSERT_NE(copy.root(), nil);
        ASSERT_NE(copy.gain(), nil);
        names[i] = text(NSStringFromClass([copy.root() class]));
        EXPECT_TRUE(isViewClass(names[i])) << names[i];
        EXPECT_EQ([copy.gain() target], copy.root());
        // The action's method is this copy's code.
        IMP action = class_getMethodImplementation([copy.root() class], [copy.gain() action]);
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(action), &info), 0);
        EXPECT_EQ(std::filesystem::canonical(info.dli_fname),
                  std::filesystem::canonical(copy.path));
    }
    EXPECT_NE(names[0], names[1]);

    // A gain change in one copy's slider moves that copy's gain alone.
    struct Case {
        int copy;
        double dB;
        float gains[2];  // both copies' gain parameters after it
    };
    const float unity = 60.0f / 72.0f;  // 0 dB on the -60 to +12 dB scale
    const Case cases[] = {
        {0, 12.0, {1.0f, unity}}, {1, -60.0, {1.0f, 0.0f}}, {0, -24.0, {0.5f, 0.0f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("copy " + std::to_string(c.copy) + " to " + std::to_string(c.dB) + " dB");
        NSSlider* slider = copies[c.copy].gain();
        [slider setDoubleValue:c.dB];
        [slider sendAction:[slider action] to:[slider target]];
        for (int i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(copies[i].gainParameter(), c.gains[i]) << i;
    }

    for (Copy& copy : copies) {
        EXPECT_EQ(copy.plugin->dispatch(vst2::effEditClose), 1);
        EXPECT_EQ([[[copy.window contentView] subviews] count], 0u);
        copy.plugin.reset();
        [copy.window close];
        [copy.window release];
    }
    expectNothingLeft(withWindow);
}

TEST_F(AppKitEditor, TheStatusLineFollowsTheStreamWithoutIdleCalls) {
    // A host that never sends effEditIdle: the renderer's timer runs the
    // editor's idle work, so the status line says when the stream starts
    // and stops.
    e2e::SoundServer sound;
    ASSERT_TRUE(sound.start()) << sound.log();
    ASSERT_GE(sound.load("module-null-sink sink_name=sink_Alpha channels=2 rate=48000 "
                         "sink_properties=device.description=Alpha"),
              0);
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3, false);
    ASSERT_EQ(text([statusLine() stringValue]), "Stopped");
    plugin->effect->setParameter(plugin->effect, 1, 1.0f);  // Refresh: the devices are listed
    ASSERT_TRUE(runUntil([&] { return [deviceMenu() numberOfItems] == 1; }, 2500, false));
    plugin->dispatch(vst2::effMainsChanged, 0, 1);
    EXPECT_TRUE(runUntil(
        [&] { return text([statusLine() stringValue]) == "Streaming stereo audio"; }, 2500, false))
        << text([statusLine() stringValue]);
    plugin->dispatch(vst2::effMainsChanged, 0, 0);
    EXPECT_TRUE(
        runUntil([&] { return text([statusLine() stringValue]) == "Stopped"; }, 2500, false))
        << text([statusLine() stringValue]);
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
}

TEST_F(AppKitEditor, OpenAndCloseCyclesAndTwoInstancesLeaveNoNativeObject) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
        run(2);
        ASSERT_EQ([controls() count], 9u);
        EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    }
    EXPECT_EQ([[[window contentView] subviews] count], 0u);
    expectNothingLeft(withWindow);

    NSWindow* other = makeWindow(450);
    {
        Instance second(module);
        ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
        ASSERT_EQ(second.dispatch(vst2::effEditOpen, 0, 0, [other contentView]), 1);
        for (int i = 0; i < 10; ++i) {
            run(1);
            second.dispatch(vst2::effEditIdle);
        }
        EXPECT_EQ([[[window contentView] subviews] count], 1u);
        EXPECT_EQ([[[other contentView] subviews] count], 1u);
        plugin->effect->setParameter(plugin->effect, 3, 1.0f);
        EXPECT_TRUE(runUntil([&] { return text([gainValue() stringValue]) == "12.0 dB"; }));
        NSTextField* otherGain = [[[[[[[other contentView] subviews] objectAtIndex:0] subviews]
            objectAtIndex:0] subviews] objectAtIndex:7];
        EXPECT_EQ(text([otherGain stringValue]), "0.0 dB") << "each editor shows its own plug-in";
        second.close();  // effClose with its editor open
        run(2);
        EXPECT_EQ([[[other contentView] subviews] count], 0u);
    }
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    [other close];
    [other release];
    expectNothingLeft(withWindow);
}

TEST_F(AppKitEditor, BadParentsAndCallsOutOfOrderAreRefusedOrHarmless) {
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1) << "close with nothing open";
    EXPECT_EQ(plugin->dispatch(vst2::effEditIdle), 1);
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, nullptr), 0);
    NSObject* notAView = [[[NSObject alloc] init] autorelease];
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, notAView), 0);
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, window), 0) << "a window is not a view";
    // From a thread that is not the main thread nothing of AppKit is touched.
    vst2::VstIntPtr offMain = -1;
    std::thread([&] { offMain = plugin->dispatch(vst2::effEditOpen, 0, 0, content()); }).join();
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ([[[window contentView] subviews] count], 0u);

    // Open twice without a close: one editor in the window, and it works.
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(2);
    EXPECT_EQ([[[window contentView] subviews] count], 1u);
    EXPECT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, nullptr), 0);
    EXPECT_EQ([[[window contentView] subviews] count], 1u)
        << "a refused open leaves the open editor";
    plugin->effect->setParameter(plugin->effect, 3, 1.0f);
    EXPECT_TRUE(runUntil([&] { return text([gainValue() stringValue]) == "12.0 dB"; }));
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    EXPECT_EQ([[[window contentView] subviews] count], 0u);
    expectNothingLeft(withWindow);

    // An idle call from another thread does nothing there; the controls still
    // follow the parameters on the main thread.
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(2);
    plugin->effect->setParameter(plugin->effect, 3, 0.0f);
    vst2::VstIntPtr idled = -1;
    std::thread([&] { idled = plugin->dispatch(vst2::effEditIdle); }).join();
    EXPECT_EQ(idled, 1);
    EXPECT_TRUE(runUntil([&] { return text([gainValue() stringValue]) != "12.0 dB"; }))
        << "the controls stopped following the parameters";

    // A close from another thread leaves the views to the main thread, which
    // takes them down at its next pass of the run loop.
    vst2::VstIntPtr closed = -1;
    std::thread([&] { closed = plugin->dispatch(vst2::effEditClose); }).join();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(runUntil([&] { return [[[window contentView] subviews] count] == 0; }));
    expectNothingLeft(withWindow);
}

TEST_F(AppKitEditor, AHostThatDestroysItsWindowBeforeTheCloseIsSafe) {
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3);
    [window close];
    [window release];
    window = nil;
    [pool release];  // the window and its content view go now
    pool = [[NSAutoreleasePool alloc] init];
    run(20);  // idle calls and timer ticks on natives no longer on screen
    plugin->effect->setParameter(plugin->effect, 3, 1.0f);
    run(20);
    EXPECT_EQ(plugin->dispatch(vst2::effEditClose), 1);
    expectNothingLeft(before);
    // And the plug-in opens into a new window.
    window = makeWindow(200);
    ASSERT_EQ(plugin->dispatch(vst2::effEditOpen, 0, 0, content()), 1);
    run(3);
    EXPECT_EQ(text([gainValue() stringValue]), "12.0 dB");
}

}  // namespace

// GNUstep's configuration for the tests: the system's folders as installed,
// and every folder of the user's own inside `home`. GNUstep takes the user's
// folders from the account, not from HOME, unless the configuration names them.
bool writeConfiguration(const std::string& home, const std::string& path) {
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    if (FILE* in = fopen("/etc/GNUstep/GNUstep.conf", "r")) {
        char line[1024];
        while (fgets(line, sizeof line, in) != nullptr)
            if (std::strncmp(line, "GNUSTEP_USER", 12) != 0) fputs(line, out);
        fclose(in);
    }
    const std::string user = home + "/GNUstep";
    fprintf(out, "GNUSTEP_USER_CONFIG_FILE=%s/GNUstep.user.conf\n", home.c_str());
    fprintf(out, "GNUSTEP_USER_DEFAULTS_DIR=%s/Defaults\n", user.c_str());
    for (const char* dir : {"APPS", "ADMIN_APPS", "WEB_APPS", "TOOLS", "ADMIN_TOOLS", "LIBRARY",
                            "HEADERS", "LIBRARIES", "DOC", "DOC_MAN", "DOC_INFO"})
        fprintf(out, "GNUSTEP_USER_DIR_%s=%s/%s\n", dir, user.c_str(), dir);
    return fclose(out) == 0;
}

// Ends the helpers that GNUstep started for this process (its distributed
// notification server, gdnc, which it launches as a daemon): each carries our
// private HOME's unique name in its environment.
void endOurHelpers(const std::string& marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stoi(name));
        if (pid == getpid()) continue;
        FILE* in = fopen((entry.path() / "environ").c_str(), "r");
        if (in == nullptr) continue;
        std::string environment;
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;)
            environment.append(buffer, n);
        fclose(in);
        if (environment.find(marker + '\0') != std::string::npos) kill(pid, SIGTERM);
    }
}

// Runs the tests with a private HOME and GNUstep configuration: a child
// process runs them with both set from its start (GNUstep reads the
// environment as it loads), and this one waits for it, then ends GNUstep's
// helpers and removes the folder, also when the child crashed.
int main(int argc, char** argv) {
    const char* const kPrivateHome = "QUORVEL_TEST_PRIVATE_HOME";
    if (getenv(kPrivateHome) != nullptr) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    char folder[] = "/tmp/quorvel-gnustep-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string configuration = std::string(folder) + "/GNUstep.conf";
    if (!writeConfiguration(folder, configuration)) return 1;
    setenv("HOME", folder, 1);
    setenv("GNUSTEP_CONFIG_FILE", configuration.c_str(), 1);
    setenv(kPrivateHome, folder, 1);
    const pid_t child = fork();
    if (child == 0) {
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    endOurHelpers(std::string(kPrivateHome) + "=" + folder);
    std::filesystem::remove_all(folder);
    if (child < 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
