// The editor on screen under AppKit: the host hands effEditOpen an NSView*,
// and the toolkit tree of platform/ui is mirrored into native views inside it:
// an NSPopUpButton, NSButton, NSSlider or NSTextField per control, a plain view
// of our own per container. The natives are brought up to date from the
// toolkit objects on every redraw (effEditIdle) and on a run-loop timer, so a
// host that sends no idle calls still sees the controls follow; a native action
// becomes the control's user*() operation, so the editor and its controller
// never see AppKit.
//
// Manual retain/release (-fno-objc-arc), in the subset that Apple's AppKit and
// GNUstep both compile: no blocks, no literals (AppKitCompat.h maps the few
// names that differ). Main thread only: a call from another thread touches no
// AppKit object (see wrapHostWindow and the destructor).
#include "platform/ui/HostWindow.h"

#import <AppKit/AppKit.h>

#include <objc/runtime.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/AppKitCompat.h"
#include "platform/ui/MainQueue.h"

// The build's version in our class's name (see viewClass).
#ifndef QUORVEL_OBJC_SUFFIX
#define QUORVEL_OBJC_SUFFIX _dev
#endif
#define QV_STRING2(x) #x
#define QV_STRING(x) QV_STRING2(x)

namespace appkit {
class AppKitHostWindow;

// The root view's way back to its window, which may go first. The timer and
// the controls' actions reach the window only through it, under its mutex, so
// a window destroyed on another thread is never reached half gone.
struct Link {
    std::mutex mutex;
    AppKitHostWindow* owner = nullptr;  // null once the window has gone
};

void tick(Link& link);
void nativeAction(Link& link, id sender);

namespace {

// The one class of ours, an NSView: the root view in the host's view (with
// the link, the target of every native control and of the timer), and every
// plain container view of the toolkit tree (which paints its background
// colour).
//
// Every plug-in in a host shares one Objective-C class namespace, and the
// runtime keeps one class of a name. A class compiled into the image would
// have the same name in every copy of this build, and a host that scans the
// same version in two folders loads two images defining it. So the class is
// made at run time, once per loaded image, under a name no other image has
// (see viewClass), and the rest of the renderer reaches it only through
// viewClass() and fields(). It is never disposed of: see viewClass.
struct ViewFields {
    Link* link;           // root only; owned, freed in quorvelDismantle
    NSColor* background;  // retained, or nil: transparent
    NSTimer* timer;       // root only; retained
};

// The selectors of our methods carry our prefix, so that none of them
// overrides a method of NSView's that AppKit keeps to itself.
SEL actionSelector() {
    return @selector(quorvelAction:);
}
SEL tickSelector() {
    return @selector(quorvelTick:);
}
SEL dismantleSelector() {
    return @selector(quorvelDismantle);
}

struct ViewClass {
    Class cls = Nil;  // Nil: the runtime refused it, and no editor opens
    std::ptrdiff_t fieldsOffset = 0;
};
const ViewClass& viewClass();

// Zeroed with the rest of the object when it is allocated.
ViewFields& fields(id view) {
    return *reinterpret_cast<ViewFields*>(reinterpret_cast<char*>(view) + viewClass().fieldsOffset);
}

void viewDrawRect(id self, SEL, NSRect dirty) {
    if (NSColor* background = fields(self).background) {
        [background set];
        NSRectFill(dirty);
    }
}

void viewAction(id self, SEL, id sender) {
    if (Link* link = fields(self).link) nativeAction(*link, sender);
}

void viewTick(id self, SEL, id) {
    if (Link* link = fields(self).link) tick(*link);
}

// On the main thread, after the window has gone: the timer stops, the root
// view leaves the host's view, and what it holds is released.
void viewDismantle(id self, SEL) {
    ViewFields& f = fields(self);
    [f.timer invalidate];
    [f.timer release];
    f.timer = nil;
    [self removeFromSuperview];
    delete f.link;
    f.link = nullptr;
    [self release];  // the window's reference, handed over
}

// A function as a method's implementation, and back: IMP is declared
// differently by Apple's runtime and GCC's, and the way through a function of
// no arguments is the one that every compiler takes without a warning.
template <typename Function>
IMP toImp(Function* function) {
    return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}
template <typename Function>
Function* fromImp(IMP imp) {
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(imp));
}

void viewDealloc(id self, SEL cmd) {
    [fields(self).background release];
    fromImp<void(id, SEL)>(class_getMethodImplementation([NSView class], cmd))(self, cmd);
}

// Something of this image alone: its address, unique among the images loaded
// in the process, names this image's class.
const char kImageMark = 0;
// Names tried after this image's own is found taken.
constexpr int kClassNameTries = 16;

// Our methods and fields on a class under construction.
bool define(Class cls) {
    Method draw = class_getInstanceMethod([NSView class], @selector(drawRect:));
    Method dealloc = class_getInstanceMethod([NSView class], @selector(dealloc));
    if (draw == nullptr || dealloc == nullptr) return false;
    unsigned char alignment = 0;
    while ((std::size_t(1) << alignment) < alignof(ViewFields)) ++alignment;
    return class_addIvar(cls, "quorvelFields", sizeof(ViewFields), alignment,
                         @encode(ViewFields)) &&
           class_addMethod(cls, @selector(drawRect:), toImp(viewDrawRect),
                           method_getTypeEncoding(draw)) &&
           class_addMethod(cls, @selector(dealloc), toImp(viewDealloc),
                           method_getTypeEncoding(dealloc)) &&
           class_addMethod(cls, actionSelector(), toImp(viewAction), "v@:@") &&
           class_addMethod(cls, tickSelector(), toImp(viewTick), "v@:@") &&
           class_addMethod(cls, dismantleSelector(), toImp(viewDismantle), "v@:");
}

// The class, made on first use (on the main thread, by the first editor to
// open) and kept for the life of the process. Its name is the build's
// version and this image's address (QVAppKitView_1_0_7_7f3a10c4e2b0), so
// two copies of one version loaded from two folders each get their own; a
// name already taken (an image unloaded, and another loaded where it was)
// gets a number after it, so no image ever takes a class whose methods are
// another's. It is never disposed of: a view may outlive the editor (a close
// from another thread leaves the root view to the main thread, and the host
// may hold views of ours after the close), Apple's runtime may dispose of a
// class only when no instance is left and GCC's does nothing with a
// registered class, and the image that holds its methods stays loaded once
// the class is made (ui::keepImageLoaded).
ViewClass makeViewClass() {
    ui::keepImageLoaded();
    std::string base = std::string("QVAppKitView") + QV_STRING(QUORVEL_OBJC_SUFFIX) + "_";
    char address[2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(address, sizeof address, "%" PRIxPTR,
                  reinterpret_cast<std::uintptr_t>(&kImageMark));
    base += address;
    for (int n = 1; n <= kClassNameTries; ++n) {
        const std::string name = n == 1 ? base : base + "_" + std::to_string(n);
        if (objc_lookUpClass(name.c_str()) != Nil) continue;
        Class cls = objc_allocateClassPair([NSView class], name.c_str(), 0);
        if (cls == Nil) continue;  // Apple's runtime: the name is taken
        if (!define(cls)) {
            objc_disposeClassPair(cls);
            return {};
        }
        objc_registerClassPair(cls);
        // GCC's runtime finds a taken name only here, and keeps the other.
        if (objc_lookUpClass(name.c_str()) != cls) continue;
        return {cls, ivar_getOffset(class_getInstanceVariable(cls, "quorvelFields"))};
    }
    return {};
}

const ViewClass& viewClass() {
    static const ViewClass made = makeViewClass();
    return made;
}

constexpr double kTickSeconds = 1.0 / 30.0;

// The run-loop modes of the timer: the common modes, which a Mac's run loop
// runs while a menu tracks, a slider drags or a modal panel is up (and any
// mode the host adds to them), so the controls stay current then too.
// GNUstep's run loop (base 1.28) takes NSRunLoopCommonModes as a mode of its
// own, run only by a caller that names it: there the timer also goes into
// the modes that Apple's common set holds.
NSArray* timerModes() {
#ifdef GNUSTEP
    return [NSArray arrayWithObjects:NSRunLoopCommonModes, NSDefaultRunLoopMode,
                                     NSEventTrackingRunLoopMode, NSModalPanelRunLoopMode, nil];
#else
    return [NSArray arrayWithObject:NSRunLoopCommonModes];
#endif
}

// Collects the autoreleased objects of one entry point: a host's call may
// come without a pool of its own.
class Pool {
public:
    Pool() : pool([[NSAutoreleasePool alloc] init]) {}
    ~Pool() { [pool release]; }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    NSAutoreleasePool* pool;
};

NSRect toNative(ui::Rect r) {
    return NSMakeRect(r.x, r.y, r.width, r.height);
}

// UTF-8 into an autoreleased NSString; bytes that are not UTF-8 are read as
// Latin-1, so a bad name still shows rather than vanishing.
NSString* toNative(const std::string& text) {
    NSString* s = [NSString stringWithUTF8String:text.c_str()];
    if (s != nil) return s;
    return [[[NSString alloc] initWithBytes:text.data()
                                     length:text.size()
                                   encoding:NSISOLatin1StringEncoding] autorelease];
}

// The platform's named colours where the toolkit uses them, so a Mac's
// appearance (dark mode) follows; any other colour as given.
NSColor* toNative(ui::Color c) {
    if (c == ui::Color::windowBackground()) return [NSColor windowBackgroundColor];
    if (c == ui::Color::label()) return [NSColor labelColor];
    if (c == ui::Color::secondaryLabel()) return [NSColor secondaryLabelColor];
    return [NSColor colorWithCalibratedRed:c.red green:c.green blue:c.blue alpha:c.alpha];
}

NSTextAlignment toNative(ui::TextAlignment a) {
    switch (a) {
        case ui::TextAlignment::Left:
            return NSTextAlignmentLeft;
        case ui::TextAlignment::Center:
            return NSTextAlignmentCenter;
        case ui::TextAlignment::Right:
            return NSTextAlignmentRight;
        case ui::TextAlignment::Natural:
            break;
    }
    return NSTextAlignmentNatural;
}

std::string number(double value) {
    return std::to_string(value);
}
std::string colour(ui::Color c) {
    return number(c.red) + "," + number(c.green) + "," + number(c.blue) + "," + number(c.alpha);
}

// Everything of a view that its native shows, as text: when it differs from
// what was last applied, the native is brought up to date.
std::string appearance(const ui::View& view) {
    std::string key;
    if (auto background = view.backgroundColor()) key += "b" + colour(*background);
    if (const auto* control = dynamic_cast<const ui::Control*>(&view))
        key += control->isEnabled() ? "|e" : "|d";
    if (const auto* popup = dynamic_cast<const ui::PopUpButton*>(&view)) {
        for (const std::string& title : popup->itemTitles())
            key += "|" + std::to_string(title.size()) + ":" + title;
        key += "|s" + std::to_string(popup->indexOfSelectedItem());
    } else if (const auto* button = dynamic_cast<const ui::Button*>(&view)) {
        key += "|" + std::to_string(int(button->bezelStyle())) + button->title();
    } else if (const auto* slider = dynamic_cast<const ui::Slider*>(&view)) {
        key += "|" + number(slider->minValue()) + "|" + number(slider->maxValue()) + "|" +
               number(slider->doubleValue()) + (slider->isContinuous() ? "c" : "-");
    } else if (const auto* field = dynamic_cast<const ui::TextField*>(&view)) {
        key += "|" + std::to_string(field->isEditable()) + std::to_string(field->isSelectable()) +
               std::to_string(field->isBordered()) + std::to_string(field->drawsBackground()) +
               std::to_string(int(field->alignment())) + colour(field->textColor()) + "|" +
               field->stringValue();
    }
    return key;
}

// A new native view for `view`, retained, with its frame; controls send
// their action to `target`.
NSView* makeNative(const ui::View& view, id target) {
    const NSRect frame = toNative(view.frame());
    NSControl* control = nil;
    if (dynamic_cast<const ui::PopUpButton*>(&view) != nullptr)
        control = [[NSPopUpButton alloc] initWithFrame:frame pullsDown:NO];
    else if (dynamic_cast<const ui::Button*>(&view) != nullptr)
        control = [[NSButton alloc] initWithFrame:frame];
    else if (dynamic_cast<const ui::Slider*>(&view) != nullptr)
        control = [[NSSlider alloc] initWithFrame:frame];
    else if (dynamic_cast<const ui::TextField*>(&view) != nullptr)
        control = [[NSTextField alloc] initWithFrame:frame];
    else
        return [[viewClass().cls alloc] initWithFrame:frame];
    [control setTarget:target];
    [control setAction:actionSelector()];
    return control;
}

void applyPopUp(NSPopUpButton* native, const ui::PopUpButton& popup) {
    // Item by item through the menu: NSPopUpButton's own addItemWithTitle:
    // drops an item of the same title, and the toolkit keeps both.
    const std::vector<std::string>& titles = popup.itemTitles();
    bool same = std::size_t([native numberOfItems]) == titles.size();
    for (std::size_t i = 0; same && i < titles.size(); ++i)
        same = [[native itemTitleAtIndex:NSInteger(i)] isEqualToString:toNative(titles[i])];
    if (!same) {
        [native removeAllItems];
        NSMenu* menu = [native menu];
        for (const std::string& title : titles)
            [menu addItemWithTitle:toNative(title) action:NULL keyEquivalent:@""];
    }
    const long selected = popup.indexOfSelectedItem();
    if (selected == ui::PopUpButton::kNoSelection)
        [native selectItem:nil];
    else
        [native selectItemAtIndex:NSInteger(selected)];
}

void applyButton(NSButton* native, const ui::Button& button) {
    [native setTitle:toNative(button.title())];
    if (button.bezelStyle() == ui::BezelStyle::Push) {
        [native setBordered:YES];
        [native setBezelStyle:NSBezelStyleRounded];
    } else {
        [native setBordered:NO];
    }
}

void applySlider(NSSlider* native, const ui::Slider& slider) {
    [native setMinValue:slider.minValue()];
    [native setMaxValue:slider.maxValue()];
    [native setContinuous:slider.isContinuous() ? YES : NO];
    if ([native doubleValue] != slider.doubleValue()) [native setDoubleValue:slider.doubleValue()];
}

void applyTextField(NSTextField* native, const ui::TextField& field) {
    [native setStringValue:toNative(field.stringValue())];
    [native setEditable:field.isEditable() ? YES : NO];
    [native setSelectable:field.isSelectable() ? YES : NO];
    // The toolkit's border is AppKit's bezel: off, the text stands alone.
    [native setBezeled:field.isBordered() ? YES : NO];
    [native setBordered:NO];
    [native setDrawsBackground:field.drawsBackground() ? YES : NO];
    [native setTextColor:toNative(field.textColor())];
    [native setAlignment:toNative(field.alignment())];
}

// Brings `native` up to date with everything of `view` it shows.
void apply(NSView* native, const ui::View& view) {
    if (const auto* popup = dynamic_cast<const ui::PopUpButton*>(&view))
        applyPopUp(static_cast<NSPopUpButton*>(native), *popup);
    else if (const auto* button = dynamic_cast<const ui::Button*>(&view))
        applyButton(static_cast<NSButton*>(native), *button);
    else if (const auto* slider = dynamic_cast<const ui::Slider*>(&view))
        applySlider(static_cast<NSSlider*>(native), *slider);
    else if (const auto* field = dynamic_cast<const ui::TextField*>(&view))
        applyTextField(static_cast<NSTextField*>(native), *field);
    if (const auto* control = dynamic_cast<const ui::Control*>(&view)) {
        [static_cast<NSControl*>(native) setEnabled:control->isEnabled() ? YES : NO];
    } else {
        ViewFields& plain = fields(native);
        NSColor* background = view.backgroundColor() ? toNative(*view.backgroundColor()) : nil;
        [background retain];
        [plain.background release];
        plain.background = background;
        [native setNeedsDisplay:YES];
    }
}

// One toolkit view and its native.
struct Mirror {
    std::weak_ptr<ui::View> view;
    const ui::View* address = nullptr;  // for comparing trees; never dereferenced
    const ui::View* parent = nullptr;   // likewise
    NSView* native = nil;               // retained
    std::string applied;                // appearance() when last applied
};

}  // namespace

class AppKitHostWindow final : public ui::HostWindow {
public:
    static std::unique_ptr<AppKitHostWindow> create(void* nativeParent, ui::Rect size) {
        // AppKit only on the main thread: an editor opened from another one
        // is refused, and the host shows its own controls.
        if (nativeParent == nullptr || ![NSThread isMainThread]) return nullptr;
        if (viewClass().cls == Nil) return nullptr;
        Pool pool;
        id parent = static_cast<id>(nativeParent);
        if (![parent isKindOfClass:[NSView class]]) return nullptr;
        return std::unique_ptr<AppKitHostWindow>(new AppKitHostWindow(parent, size));
    }

    ~AppKitHostWindow() override {
        stop();
        Pool pool;  // the other thread may have none
        if ([NSThread isMainThread]) {
            removeNatives();
            viewDismantle(root, dismantleSelector());
        } else {
            // Off the main thread nothing of AppKit is touched: the natives
            // stay in the root view, and the root view is taken down on the
            // main thread, with everything in it.
            for (Mirror& m : mirrors)  // the root view holds them too
                [m.native performSelectorOnMainThread:@selector(release)
                                           withObject:nil
                                        waitUntilDone:NO];
            [root performSelectorOnMainThread:dismantleSelector() withObject:nil waitUntilDone:NO];
        }
    }

    ui::ParentView& parentView() override { return parent; }

    bool onItsThread() const override { return [NSThread isMainThread]; }

    // Waits for a timer tick or an action under way, which holds the link.
    void stop() override {
        Link& link = *fields(root).link;
        std::lock_guard<std::mutex> lock(link.mutex);
        link.owner = nullptr;  // no timer or action reaches us from here on
    }

    // AppKit delivers the events to the native controls itself, through the
    // host's run loop.
    void processEvents() override {}

    void redraw() override {
        if ([NSThread isMainThread]) sync();
    }

    void setIdleWork(std::function<void()> work) override { idleWork = std::move(work); }

    // The main queue's tasks and the editor's idle work (a host that never
    // sends effEditIdle still gets its refreshes and status line), then the
    // natives brought up to date.
    void tick() {
        ui::mainQueue().runPending();
        if (idleWork) idleWork();
        sync();
    }

    void action(id sender) {
        Pool pool;
        // A pop-up's action comes from the pop-up, or from the item picked
        // in its menu.
        const bool item = [sender isKindOfClass:[NSMenuItem class]];
        auto found = std::find_if(mirrors.begin(), mirrors.end(), [&](const Mirror& m) {
            if (!item) return m.native == sender;
            return [m.native isKindOfClass:[NSPopUpButton class]] &&
                   [static_cast<NSPopUpButton*>(m.native) menu] == [sender menu];
        });
        if (found == mirrors.end()) return;
        found->applied.clear();  // what the user did is shown as the toolkit takes it
        std::shared_ptr<ui::View> view = found->view.lock();
        if (!view) return;
        if (auto* popup = dynamic_cast<ui::PopUpButton*>(view.get()))
            popup->userSelects(
                long([static_cast<NSPopUpButton*>(found->native) indexOfSelectedItem]));
        else if (auto* button = dynamic_cast<ui::Button*>(view.get()))
            button->userClicks();
        else if (auto* slider = dynamic_cast<ui::Slider*>(view.get())) {
            slider->userDrags([static_cast<NSSlider*>(found->native) doubleValue]);
            // A slider that is not continuous sends its action on release,
            // which is when AppKit sends it.
            if (!slider->isContinuous()) slider->userReleases();
        }
        view.reset();
        sync();  // the controller's answer (the gain's text) shows at once
    }

private:
    AppKitHostWindow(NSView* host, ui::Rect size) : parent(size) {
        root = [[viewClass().cls alloc] initWithFrame:toNative(size)];
        ViewFields& f = fields(root);
        f.link = new Link;
        f.link->owner = this;
        // The root fills the host's view as the host resizes it; the editor's
        // controls keep their places from its bottom-left corner.
        [root setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
        [host addSubview:root];
        timer = [[NSTimer timerWithTimeInterval:kTickSeconds
                                         target:root
                                       selector:tickSelector()
                                       userInfo:nil
                                        repeats:YES] retain];
        for (NSString* mode in timerModes())
            [[NSRunLoop currentRunLoop] addTimer:timer forMode:mode];
        f.timer = timer;
    }

    // The toolkit's tree under the parent, in order, parents before children.
    void collect(const ui::View& under, std::vector<std::shared_ptr<ui::View>>& out) {
        for (const std::shared_ptr<ui::View>& child : under.subviews()) {
            out.push_back(child);
            collect(*child, out);
        }
    }

    void sync() {
        Pool pool;
        std::vector<std::shared_ptr<ui::View>> views;
        collect(parent, views);
        bool sameTree = views.size() == mirrors.size();
        for (std::size_t i = 0; sameTree && i < views.size(); ++i)
            sameTree = mirrors[i].address == views[i].get() && !mirrors[i].view.expired() &&
                       mirrors[i].parent == views[i]->superview();
        if (!sameTree) rebuild(views);
        for (std::size_t i = 0; i < views.size(); ++i) {
            std::string key = appearance(*views[i]);
            if (key == mirrors[i].applied) continue;
            apply(mirrors[i].native, *views[i]);
            mirrors[i].applied = std::move(key);
        }
    }

    // The tree changed (the editor opened or closed): every native is made
    // anew, each in its parent's native, in the toolkit's order.
    void rebuild(const std::vector<std::shared_ptr<ui::View>>& views) {
        removeNatives();
        for (const std::shared_ptr<ui::View>& view : views) {
            NSView* container = root;
            for (const Mirror& m : mirrors)
                if (m.address == view->superview()) container = m.native;
            NSView* native = makeNative(*view, root);
            [container addSubview:native];
            mirrors.push_back({view, view.get(), view->superview(), native, {}});
        }
    }

    void removeNatives() {
        // Children first, each from its own container.
        for (auto m = mirrors.rbegin(); m != mirrors.rend(); ++m) {
            [m->native removeFromSuperview];
            [m->native release];
        }
        mirrors.clear();
    }

    ui::ParentView parent;
    NSView* root = nil;    // of viewClass(), retained, handed to viewDismantle at the end
    NSTimer* timer = nil;  // the root view holds it
    std::vector<Mirror> mirrors;
    std::function<void()> idleWork;
};

void tick(Link& link) {
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.owner != nullptr) link.owner->tick();
}

void nativeAction(Link& link, id sender) {
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.owner != nullptr) link.owner->action(sender);
}

}  // namespace appkit

namespace ui {

std::unique_ptr<HostWindow> wrapHostWindow(void* nativeParent, Rect size) {
    return appkit::AppKitHostWindow::create(nativeParent, size);
}

bool hasRenderer() {
    return true;
}

}  // namespace ui
