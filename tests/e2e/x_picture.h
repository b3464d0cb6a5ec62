// A box of an X window's pixels as the X server holds them, and a PNG of
// them: what the on-screen editor tests look at, and their screenshots.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

struct Picture {
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row
    int width = 0, height = 0;

    // The sum of the pixels in a box of `Box`'s x, y, width and height.
    template <typename Box>
    std::uint64_t sum(const Box& b) const {
        std::uint64_t total = 0;
        for (int y = b.y; y < b.y + b.height; ++y)
            for (int x = b.x; x < b.x + b.width; ++x)
                total += pixels[std::size_t(y * width + x)] & 0xFFFFFF;
        return total;
    }
};

// The pixels of `window` in the box at (x, y) of `width` by `height`; empty
// where the server gives none (a box off the window).
inline Picture grab(Display* display, Window window, int x, int y, int width, int height) {
    Picture p;
    XSync(display, False);
    XImage* image =
        XGetImage(display, window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (image == nullptr) return p;
    p.width = width;
    p.height = height;
    p.pixels.resize(std::size_t(width * height));
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            p.pixels[std::size_t(row * width + column)] =
                std::uint32_t(XGetPixel(image, column, row));
    XDestroyImage(image);
    return p;
}

// Saves `p` as a PNG at `path`, making its folder; nothing for an empty one.
inline void savePng(const Picture& p, const std::string& path) {
    if (p.pixels.empty()) return;
    std::vector<std::uint32_t> copy = p.pixels;  // cairo writes from a mutable buffer
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(copy.data()),
                                            CAIRO_FORMAT_RGB24, p.width, p.height, p.width * 4);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
}

}  // namespace e2e
