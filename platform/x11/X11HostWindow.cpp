// The editor on screen under X11: a child window of the host's window on a
// display connection of our own, drawn with cairo and pango from the widget
// objects of platform/ui, with a pop-up menu window, a push button and a
// slider that follows a drag. Everything runs on the host's editor thread,
// pumped from effEditIdle with a zero timeout; XInitThreads is never called.
//
// Xlib reports errors asynchronously through one process-wide handler. We
// install ours only around calls on our own connection that may fail (checking
// the host's window), sync, and put the host's handler back at once.
// The toolkit first: Xlib's headers define macros (None, Bool, Status) that
// would otherwise clash with its names.
#include "platform/ui/HostWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace x11 {
namespace {

constexpr double kItemHeight = 22.0;
constexpr double kMenuPadding = 4.0;
constexpr double kKnobRadius = 7.0;
constexpr const char* kFont = "Sans 9";

// ---- Error trap -------------------------------------------------------------

Display* trappedDisplay = nullptr;
bool trappedError = false;
int trapDepth = 0;
int (*hostHandler)(Display*, XErrorEvent*) = nullptr;

int trapError(Display* display, XErrorEvent* error) {
    if (display == trappedDisplay) {
        trappedError = true;
        return 0;
    }
    return hostHandler != nullptr ? hostHandler(display, error) : 0;
}

// Catches the errors of our connection while it lives; every other
// connection's errors still go to the host's handler, which gets its place back
// at the end. Everything we send to the server runs inside one, so that an
// error of ours (the host destroyed its window, and ours with it) never
// reaches a handler that would end the host's process. Nests.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display(display) {
        if (trapDepth++ == 0) {
            trappedDisplay = display;
            hostHandler = XSetErrorHandler(trapError);
        }
        XSync(display, False);  // errors of earlier requests of ours end here too
        trappedError = false;
    }
    ~ErrorTrap() {
        XSync(display, False);
        if (--trapDepth == 0) {
            XSetErrorHandler(hostHandler);
            trappedDisplay = nullptr;
        }
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Whether any request since the trap was set failed.
    bool failed() {
        XSync(display, False);
        return trappedError;
    }

private:
    Display* display;
};

// ---- Geometry ------------------------------------------------------------------

struct Box {
    double x = 0, y = 0, width = 0, height = 0;  // X11 pixels, y down
    bool contains(double px, double py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};

// A view of the tree with its place in the window.
struct Placed {
    std::shared_ptr<ui::View> view;
    Box box;
};

// Flattens the tree under `parent` into window boxes, bottom to top. Frames are
// in the parent's coordinates with y up; the window's y points down.
void place(const ui::View& parent, double left, double bottom, double windowHeight,
           std::vector<Placed>& out) {
    for (const std::shared_ptr<ui::View>& child : parent.subviews()) {
        const ui::Rect f = child->frame();
        const double x = left + f.x;
        const double y = bottom + f.y;
        out.push_back({child, {x, windowHeight - (y + f.height), f.width, f.height}});
        place(*child, x, y, windowHeight, out);
    }
}

void setColor(cairo_t* cr, ui::Color c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

void roundedRect(cairo_t* cr, Box b, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, b.x + b.width - r, b.y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, b.x + b.width - r, b.y + b.height - r, r, 0, M_PI / 2);
    cairo_arc(cr, b.x + r, b.y + b.height - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, b.x + r, b.y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

enum class Align { Left, Center, Right };

// One line of UTF-8 text in `b`, vertically centred, cut with an ellipsis
// when too long; pango falls back to other fonts for characters `kFont` lacks.
void drawText(cairo_t* cr, const std::string& text, Box b, ui::Color color, Align align) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kFont);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    pango_layout_set_width(layout, int(b.width * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_alignment(layout, align == Align::Left     ? PANGO_ALIGN_LEFT
                                       : align == Align::Center ? PANGO_ALIGN_CENTER
                                                                : PANGO_ALIGN_RIGHT);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    setColor(cr, color);
    cairo_move_to(cr, b.x, b.y + (b.height - height) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

double textWidth(cairo_t* cr, const std::string& text) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kFont);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
}

ui::Color dimmed(ui::Color c, bool enabled) {
    if (!enabled) c.alpha *= 0.4f;
    return c;
}

constexpr ui::Color kControlFill = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr ui::Color kPressedFill = {0.82f, 0.82f, 0.84f, 1.0f};
constexpr ui::Color kBorder = {0.0f, 0.0f, 0.0f, 0.25f};
constexpr ui::Color kAccent = {0.0f, 0.45f, 0.9f, 1.0f};
constexpr ui::Color kTrack = {0.0f, 0.0f, 0.0f, 0.15f};
constexpr ui::Color kHighlight = {0.0f, 0.45f, 0.9f, 1.0f};
constexpr ui::Color kHighlightText = {1.0f, 1.0f, 1.0f, 1.0f};

double sliderFraction(const ui::Slider& s) {
    const double span = s.maxValue() - s.minValue();
    return span > 0 ? (s.doubleValue() - s.minValue()) / span : 0.0;
}

void drawControl(cairo_t* cr, const ui::View& view, Box b, bool pressed) {
    if (const auto* popup = dynamic_cast<const ui::PopUpButton*>(&view)) {
        Box face{b.x + 0.5, b.y + 2.5, b.width - 1, b.height - 5};
        roundedRect(cr, face, 5);
        setColor(cr, pressed ? kPressedFill : kControlFill);
        cairo_fill_preserve(cr);
        setColor(cr, kBorder);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        const bool on = popup->isEnabled();
        drawText(cr, popup->titleOfSelectedItem(), {face.x + 8, face.y, face.width - 30, face.height},
                 dimmed(ui::Color::label(), on), Align::Left);
        drawText(cr, "\u25BE", {face.x + face.width - 20, face.y, 14, face.height},
                 dimmed(ui::Color::label(), on), Align::Center);
    } else if (const auto* button = dynamic_cast<const ui::Button*>(&view)) {
        Box face{b.x + 0.5, b.y + 2.5, b.width - 1, b.height - 5};
        if (button->bezelStyle() == ui::BezelStyle::Push) {
            roundedRect(cr, face, 5);
            setColor(cr, pressed ? kPressedFill : kControlFill);
            cairo_fill_preserve(cr);
            setColor(cr, kBorder);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
        }
        drawText(cr, button->title(), face, dimmed(ui::Color::label(), button->isEnabled()),
                 Align::Center);
    } else if (const auto* slider = dynamic_cast<const ui::Slider*>(&view)) {
        const double left = b.x + kKnobRadius, right = b.x + b.width - kKnobRadius;
        const double mid = b.y + b.height / 2.0;
        const double knob = left + sliderFraction(*slider) * (right - left);
        cairo_set_line_width(cr, 4);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        setColor(cr, kTrack);
        cairo_move_to(cr, left, mid);
        cairo_line_to(cr, right, mid);
        cairo_stroke(cr);
        setColor(cr, dimmed(kAccent, slider->isEnabled()));
        cairo_move_to(cr, left, mid);
        cairo_line_to(cr, knob, mid);
        cairo_stroke(cr);
        cairo_arc(cr, knob, mid, kKnobRadius, 0, 2 * M_PI);
        setColor(cr, pressed ? kPressedFill : kControlFill);
        cairo_fill_preserve(cr);
        setColor(cr, kBorder);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    } else if (const auto* field = dynamic_cast<const ui::TextField*>(&view)) {
        if (field->drawsBackground()) {
            cairo_rectangle(cr, b.x, b.y, b.width, b.height);
            setColor(cr, kControlFill);
            cairo_fill(cr);
        }
        if (field->isBordered()) {
            cairo_rectangle(cr, b.x + 0.5, b.y + 0.5, b.width - 1, b.height - 1);
            setColor(cr, kBorder);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
        }
        const ui::TextAlignment a = field->alignment();
        const Align align = a == ui::TextAlignment::Right    ? Align::Right
                            : a == ui::TextAlignment::Center ? Align::Center
                                                             : Align::Left;
        drawText(cr, field->stringValue(), {b.x + 2, b.y, b.width - 4, b.height},
                 dimmed(field->textColor(), field->isEnabled()), align);
    } else if (view.backgroundColor()) {
        cairo_rectangle(cr, b.x, b.y, b.width, b.height);
        setColor(cr, *view.backgroundColor());
        cairo_fill(cr);
    }
}

// What a control looks like, as text: when it differs from the last drawn
// one, the control's box is drawn again.
std::string appearance(const ui::View& view, bool pressed) {
    std::string key = pressed ? "p" : "-";
    if (auto background = view.backgroundColor())
        key += std::to_string(background->red) + std::to_string(background->green) +
               std::to_string(background->blue);
    if (const auto* control = dynamic_cast<const ui::Control*>(&view))
        key += control->isEnabled() ? "e" : "d";
    if (const auto* popup = dynamic_cast<const ui::PopUpButton*>(&view))
        key += popup->titleOfSelectedItem();
    else if (const auto* button = dynamic_cast<const ui::Button*>(&view))
        key += button->title();
    else if (const auto* slider = dynamic_cast<const ui::Slider*>(&view))
        key += std::to_string(std::lround(sliderFraction(*slider) * 10000));
    else if (const auto* field = dynamic_cast<const ui::TextField*>(&view)) {
        const ui::Color c = field->textColor();
        key += field->stringValue() + "|" + std::to_string(int(field->alignment())) +
               std::to_string(c.red + 2 * c.green + 4 * c.blue + 8 * c.alpha);
    }
    return key;
}

class X11HostWindow;
std::vector<X11HostWindow*> openWindows;  // main thread only
void eventProc(XEvent* event);

// ---- The pop-up menu ---------------------------------------------------------------

struct Menu {
    Window window = 0;
    int rootX = 0, rootY = 0;  // where it stands on the screen
    std::weak_ptr<ui::View> owner;  // the PopUpButton it belongs to
    std::vector<std::string> items;
    long selected = -1;
    long hover = -1;
    double width = 0;
};

// ---- The editor's window --------------------------------------------------------------

class X11HostWindow final : public ui::HostWindow {
public:
    static std::unique_ptr<X11HostWindow> create(void* nativeParent, ui::Rect size) {
        const auto parentWindow = Window(reinterpret_cast<std::uintptr_t>(nativeParent));
        if (parentWindow == 0) return nullptr;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return nullptr;
        std::unique_ptr<X11HostWindow> self(new X11HostWindow(display, size));
        if (!self->createWindow(parentWindow)) return nullptr;
        openWindows.push_back(self.get());
        return self;
    }

    ~X11HostWindow() override {
        openWindows.erase(std::remove(openWindows.begin(), openWindows.end(), this),
                          openWindows.end());
        {
            // The host may have destroyed its window, and ours with it, first.
            ErrorTrap trap(display);
            closeMenu();
            if (surface != nullptr) cairo_surface_destroy(surface);
            if (window != 0) XDestroyWindow(display, window);
        }
        XCloseDisplay(display);
    }

    ui::ParentView& parentView() override { return parent; }

    bool owns(Window w) const { return w == window || (menu && w == menu->window); }

    void processEvents() override {
        ErrorTrap trap(display);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        if (trap.failed()) lost();
    }

    // Our window is gone (with the host's, most likely): nothing is drawn any more.
    void lost() {
        closeMenu();
        window = 0;
    }

    void handleTrapped(const XEvent& event) {
        ErrorTrap trap(display);
        handle(event);
        if (trap.failed()) lost();
    }

    void handle(const XEvent& event) {
        // While the menu is open it has the pointer and the keyboard: every
        // click and key is its own, wherever it lands.
        const bool input = event.type == ButtonPress || event.type == ButtonRelease ||
                           event.type == MotionNotify || event.type == KeyPress;
        if (menu && (event.xany.window == menu->window || input)) return handleMenu(event);
        switch (event.type) {
            case Expose:
                exposed = true;  // merged: drawn once per pump
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) press(event.xbutton.x, event.xbutton.y);
                break;
            case MotionNotify:
                if (auto slider = dragging.lock())
                    static_cast<ui::Slider&>(*slider).userDrags(sliderValue(*slider, event.xmotion.x));
                break;
            case ButtonRelease:
                if (event.xbutton.button == Button1) release(event.xbutton.x, event.xbutton.y);
                break;
            case DestroyNotify:
                if (event.xdestroywindow.window == window) lost();  // gone with the host's
                break;
            case UnmapNotify:
                closeMenu();  // the host hid the editor: give the pointer back
                break;
            default:
                break;
        }
    }

    void redraw() override {
        if (window == 0) return;
        ErrorTrap trap(display);
        draw();
        if (trap.failed()) lost();
    }

    void draw() {
        std::vector<Placed> views;
        place(parent, 0, 0, size.height, views);
        std::vector<Box> dirty;
        std::vector<std::string> keys;
        for (const Placed& p : views) keys.push_back(appearance(*p.view, isPressed(*p.view)));
        const bool everything = exposed || keys.size() != drawnKeys.size();
        for (std::size_t i = 0; i < views.size() && !everything; ++i)
            if (keys[i] != drawnKeys[i]) dirty.push_back(views[i].box);
        if (!everything && dirty.empty()) {
            if (menu) drawMenu();
            return;
        }
        cairo_t* cr = cairo_create(surface);
        if (!everything) {
            for (const Box& b : dirty) cairo_rectangle(cr, b.x, b.y, b.width, b.height);
            cairo_clip(cr);
        }
        cairo_push_group(cr);  // drawn off screen, shown at once: no flicker
        setColor(cr, ui::Color::windowBackground());
        cairo_paint(cr);
        for (const Placed& p : views) {
            cairo_save(cr);
            cairo_rectangle(cr, p.box.x, p.box.y, p.box.width, p.box.height);
            cairo_clip(cr);
            drawControl(cr, *p.view, p.box, isPressed(*p.view));
            cairo_restore(cr);
        }
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        drawnKeys = std::move(keys);
        exposed = false;
        if (menu) drawMenu();
        XFlush(display);
    }

    Window windowId() const { return window; }

private:
    X11HostWindow(Display* display, ui::Rect size)
        : display(display), size(size), parent(ui::Rect{0, 0, size.width, size.height}) {}

    bool createWindow(Window parentWindow) {
        ErrorTrap trap(display);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, parentWindow, &attributes) || trap.failed())
            return false;  // not a window of this display
        // The screen's default visual, whatever the parent's: cairo draws with it.
        const int screen = DefaultScreen(display);
        XSetWindowAttributes set{};
        set.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         KeyPressMask | StructureNotifyMask;
        set.background_pixel = WhitePixel(display, screen);
        set.border_pixel = 0;
        set.colormap = DefaultColormap(display, screen);
        window = XCreateWindow(display, parentWindow, 0, 0, unsigned(size.width),
                               unsigned(size.height), 0, DefaultDepth(display, screen),
                               InputOutput, DefaultVisual(display, screen),
                               CWEventMask | CWBackPixel | CWBorderPixel | CWColormap, &set);
        if (trap.failed() || window == 0) {
            window = 0;
            return false;
        }
        // Some older hosts read events on their own connection and hand them to
        // the plug-in through the function whose address this property holds,
        // as two 32-bit halves, low half first.
        const Atom procAtom = XInternAtom(display, "_XEventProc", False);
        const auto address = reinterpret_cast<std::uintptr_t>(&eventProc);
        long halves[2] = {long(address & 0xFFFFFFFFu), long(address >> 32)};
        XChangeProperty(display, window, procAtom, procAtom, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(halves), 2);
        XSizeHints hints{};
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = int(size.width);
        hints.min_height = hints.max_height = int(size.height);
        XSetWMNormalHints(display, window, &hints);
        surface = cairo_xlib_surface_create(display, window, DefaultVisual(display, DefaultScreen(display)),
                                            int(size.width), int(size.height));
        XMapWindow(display, window);
        // Flushed now so that the host sees the child while it embeds it.
        XFlush(display);
        return !trap.failed() && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    }

    std::shared_ptr<ui::View> controlAt(double x, double y, Box* box = nullptr) {
        std::vector<Placed> views;
        place(parent, 0, 0, size.height, views);
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if (dynamic_cast<ui::Control*>(it->view.get()) == nullptr) continue;
            if (!it->box.contains(x, y)) continue;
            if (box != nullptr) *box = it->box;
            return it->view;
        }
        return nullptr;
    }

    bool isPressed(const ui::View& view) const {
        return pressed.lock().get() == &view || dragging.lock().get() == &view;
    }

    double sliderValue(const ui::View& view, double x) {
        const auto& slider = static_cast<const ui::Slider&>(view);
        const double left = sliderBox.x + kKnobRadius, right = sliderBox.x + sliderBox.width - kKnobRadius;
        const double fraction = std::clamp((x - left) / std::max(1.0, right - left), 0.0, 1.0);
        return slider.minValue() + fraction * (slider.maxValue() - slider.minValue());
    }

    void press(int x, int y) {
        Box box;
        std::shared_ptr<ui::View> view = controlAt(x, y, &box);
        auto* control = dynamic_cast<ui::Control*>(view.get());
        if (control == nullptr || !control->isEnabled()) return;
        if (auto* popup = dynamic_cast<ui::PopUpButton*>(control)) {
            if (popup->numberOfItems() > 0) openMenu(view, *popup, box);
        } else if (dynamic_cast<ui::Button*>(control) != nullptr) {
            pressed = view;
        } else if (auto* slider = dynamic_cast<ui::Slider*>(control)) {
            dragging = view;
            sliderBox = box;
            slider->userDrags(sliderValue(*slider, x));
        }
    }

    void release(int x, int y) {
        if (auto slider = dragging.lock()) {
            dragging.reset();
            static_cast<ui::Slider&>(*slider).userReleases();
            return;
        }
        std::shared_ptr<ui::View> button = pressed.lock();
        pressed.reset();
        if (button && controlAt(x, y) == button) static_cast<ui::Button&>(*button).userClicks();
    }

    // ---- Menu ----

    void openMenu(const std::shared_ptr<ui::View>& owner, const ui::PopUpButton& popup, Box box) {
        closeMenu();
        auto m = std::make_unique<Menu>();
        m->owner = owner;
        m->items = popup.itemTitles();
        m->selected = popup.indexOfSelectedItem();
        m->hover = m->selected;
        cairo_t* measure = cairo_create(surface);
        m->width = box.width;
        for (const std::string& item : m->items)
            m->width = std::max(m->width, textWidth(measure, item) + 40);
        cairo_destroy(measure);
        const double height = double(m->items.size()) * kItemHeight + 2 * kMenuPadding;
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), int(box.x),
                              int(box.y + box.height), &rootX, &rootY, &child);
        XSetWindowAttributes set{};
        set.override_redirect = True;
        set.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         KeyPressMask | LeaveWindowMask;
        set.background_pixel = WhitePixel(display, DefaultScreen(display));
        m->rootX = rootX;
        m->rootY = rootY;
        m->window = XCreateWindow(display, DefaultRootWindow(display), rootX, rootY,
                                  unsigned(m->width), unsigned(height), 1, CopyFromParent,
                                  InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWEventMask | CWBackPixel, &set);
        XMapRaised(display, m->window);
        XSync(display, False);
        menuSurface = cairo_xlib_surface_create(display, m->window,
                                                DefaultVisual(display, DefaultScreen(display)),
                                                int(m->width), int(height));
        menu = std::move(m);
        // Clicks anywhere come to the menu, so a click elsewhere closes it. A
        // menu that cannot have the pointer (another client holds it) does not
        // stay open over other windows. Keys are welcome, not required.
        if (XGrabPointer(display, menu->window, True,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime) != GrabSuccess) {
            closeMenu();
            return;
        }
        XGrabKeyboard(display, menu->window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
        drawMenu();
    }

    void closeMenu() {
        if (!menu) return;
        XUngrabPointer(display, CurrentTime);
        XUngrabKeyboard(display, CurrentTime);
        if (menuSurface != nullptr) cairo_surface_destroy(menuSurface);
        menuSurface = nullptr;
        XDestroyWindow(display, menu->window);
        XFlush(display);
        menu.reset();
    }

    // The item under a pointer event's screen position, or -1.
    long itemAt(int rootX, int rootY) const {
        const int x = rootX - menu->rootX, y = rootY - menu->rootY;
        if (x < 0 || x >= int(menu->width) || y < kMenuPadding) return -1;
        const long index = long((y - kMenuPadding) / kItemHeight);
        return index < long(menu->items.size()) ? index : -1;
    }

    void pick(long index) {
        std::shared_ptr<ui::View> owner = menu->owner.lock();
        const std::vector<std::string> shown = std::move(menu->items);
        closeMenu();
        if (!owner || index < 0) return;
        auto& popup = static_cast<ui::PopUpButton&>(*owner);
        // A refresh may have replaced the items while the menu was open: an
        // index into the old list would pick another device.
        if (popup.itemTitles() == shown) popup.userSelects(index);
    }

    void handleMenu(const XEvent& event) {
        switch (event.type) {
            case Expose:
                drawMenu();
                break;
            case MotionNotify: {
                const long hover = itemAt(event.xmotion.x_root, event.xmotion.y_root);
                if (hover != menu->hover) {
                    menu->hover = hover;
                    drawMenu();
                }
                break;
            }
            case ButtonRelease: {
                // A press opened the menu; its release over an item picks it,
                // as does a later click. A release outside keeps the menu open.
                const long index = itemAt(event.xbutton.x_root, event.xbutton.y_root);
                if (index >= 0) pick(index);
                break;
            }
            case ButtonPress:
                if (itemAt(event.xbutton.x_root, event.xbutton.y_root) < 0) closeMenu();  // elsewhere
                break;
            case KeyPress: {
                const KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
                if (key == XK_Escape) closeMenu();
                else if (key == XK_Return || key == XK_KP_Enter) pick(menu->hover);
                else if (key == XK_Down || key == XK_Up) {
                    const long n = long(menu->items.size());
                    menu->hover = std::clamp(menu->hover + (key == XK_Down ? 1 : -1), 0L, n - 1);
                    drawMenu();
                }
                break;
            }
            default:
                break;
        }
    }

    void drawMenu() {
        if (!menu || menuSurface == nullptr) return;
        cairo_t* cr = cairo_create(menuSurface);
        cairo_push_group(cr);
        setColor(cr, kControlFill);
        cairo_paint(cr);
        for (std::size_t i = 0; i < menu->items.size(); ++i) {
            const Box row{0, kMenuPadding + double(i) * kItemHeight, menu->width, kItemHeight};
            const bool hover = long(i) == menu->hover;
            if (hover) {
                cairo_rectangle(cr, row.x, row.y, row.width, row.height);
                setColor(cr, kHighlight);
                cairo_fill(cr);
            }
            const ui::Color text = hover ? kHighlightText : ui::Color::label();
            if (long(i) == menu->selected)
                drawText(cr, "\u2713", {row.x + 6, row.y, 14, row.height}, text, Align::Left);
            drawText(cr, menu->items[i], {row.x + 22, row.y, row.width - 28, row.height}, text,
                     Align::Left);
        }
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(menuSurface);
        XFlush(display);
    }

    Display* display;
    ui::Rect size;
    ui::ParentView parent;
    Window window = 0;
    cairo_surface_t* surface = nullptr;
    cairo_surface_t* menuSurface = nullptr;
    std::unique_ptr<Menu> menu;
    std::weak_ptr<ui::View> pressed;   // a push button held down
    std::weak_ptr<ui::View> dragging;  // a slider being dragged
    Box sliderBox;
    bool exposed = true;
    std::vector<std::string> drawnKeys;
};

// Events an older host hands over for our windows; our own connection is
// pumped too, and what changed is drawn.
void eventProc(XEvent* event) {
    if (event == nullptr) return;
    for (X11HostWindow* w : openWindows) {
        if (!w->owns(event->xany.window)) continue;
        w->handleTrapped(*event);
        w->processEvents();
        w->redraw();
        return;
    }
}

}  // namespace
}  // namespace x11

std::unique_ptr<ui::HostWindow> ui::wrapHostWindow(void* nativeParent, Rect size) {
    return x11::X11HostWindow::create(nativeParent, size);
}

bool ui::hasRenderer() {
    return true;
}
