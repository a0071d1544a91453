/*
 * Interposes on xcb's image and copy requests: each macro defines a function under the xcb name it
 * is given, which adds the request's size to process-wide counters and then forwards the unchanged
 * arguments to the library's function. The forwarding address comes from real(), looked up on the
 * first call and kept from then on. The counters only grow, so the cost of one stretch of work is
 * the difference between a reading before it and one after.
 */
#pragma once

// Counts the pixels the process hands the X server. The executable defines the xcb calls that
// carry pixels (exported, so that Qt's xcb platform binds to them) and passes each on to
// libxcb's own. Include in one source of an executable built with ENABLE_EXPORTS.

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace xcb_count
{

// Each counter is atomic by itself, but the set is not updated as one: a reader on another thread
// may see a request counted before its pixels are.
struct Figures {
    std::atomic<uint64_t> put_requests{0};
    std::atomic<uint64_t> put_pixels{0}; // PutImage and ShmPutImage: image data sent
    std::atomic<uint64_t> put_bytes{0};  // PutImage's own data; ShmPutImage's by its area x 4
    std::atomic<uint64_t> copy_requests{0};
    std::atomic<uint64_t> copy_pixels{0}; // CopyArea: pixels moved inside the server
};

// The function-local static gives the whole program one instance, created on first use, so it is
// ready however early the first xcb call comes.
inline Figures &figures()
{
    static Figures f;
    return f;
}

// Has the layout of xcb_void_cookie_t, a single unsigned sequence number. It is returned by value
// across the C interface, so it must keep that shape.
struct Cookie {
    unsigned int sequence;
};

// Looks in the named library's own handle, because a search of the global scope could find the
// executable's function of the same name and make it call itself. RTLD_NOLOAD accepts only a
// library already in the process; otherwise, or if the symbol is absent, the result is null. The
// handle is not closed, so the library stays loaded while the address is in use.
template <typename F> F real(const char *lib, const char *name)
{
    void *h = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// The 64-bit parameters widen xcb's 16-bit sizes before multiplying, so the area cannot overflow.
inline void count_put(uint64_t w, uint64_t h, uint64_t bytes)
{
    figures().put_requests += 1;
    figures().put_pixels += w * h;
    figures().put_bytes += bytes;
}

// Has no byte count, since a copy request names two drawables and carries no image data.
inline void count_copy(uint64_t w, uint64_t h)
{
    figures().copy_requests += 1;
    figures().copy_pixels += w * h;
}

} // namespace xcb_count

// NAME serves as both the defined symbol and, through #NAME, the name looked up, so one macro fits
// the plain and the checked call. No xcb header checks the signature here: the parameter list, Fn
// and the forwarding call must stay in the same order as xcb's own.
#define XCB_COUNT_PUT_IMAGE(NAME)                                                                  \
    extern "C" xcb_count::Cookie NAME(void *c, uint8_t format, uint32_t drawable, uint32_t gc,     \
                                      uint16_t width, uint16_t height, int16_t dst_x,              \
                                      int16_t dst_y, uint8_t left_pad, uint8_t depth,              \
                                      uint32_t data_len, const uint8_t *data)                      \
    {                                                                                              \
        using Fn =                                                                                 \
            xcb_count::Cookie (*)(void *, uint8_t, uint32_t, uint32_t, uint16_t, uint16_t,         \
                                  int16_t, int16_t, uint8_t, uint8_t, uint32_t, const uint8_t *);  \
        static const Fn f = xcb_count::real<Fn>("libxcb.so.1", #NAME);                             \
        xcb_count::count_put(width, height, data_len);                                             \
        return f(c, format, drawable, gc, width, height, dst_x, dst_y, left_pad, depth, data_len,  \
                 data);                                                                            \
    }

// Counts the src_w x src_h part being sent, not total_w x total_h, the size of the whole shared
// image. A 100 x 50 part adds 5000 pixels and 20000 bytes. The cast comes first because two
// uint16_t values multiply as int, which large sizes would overflow.
#define XCB_COUNT_SHM_PUT_IMAGE(NAME)                                                              \
    extern "C" xcb_count::Cookie NAME(void *c, uint32_t drawable, uint32_t gc, uint16_t total_w,   \
                                      uint16_t total_h, uint16_t src_x, uint16_t src_y,            \
                                      uint16_t src_w, uint16_t src_h, int16_t dst_x,               \
                                      int16_t dst_y, uint8_t depth, uint8_t format,                \
                                      uint8_t send_event, uint32_t shmseg, uint32_t offset)        \
    {                                                                                              \
        using Fn = xcb_count::Cookie (*)(void *, uint32_t, uint32_t, uint16_t, uint16_t, uint16_t, \
                                         uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint8_t,  \
                                         uint8_t, uint8_t, uint32_t, uint32_t);                    \
        static const Fn f = xcb_count::real<Fn>("libxcb-shm.so.0", #NAME);                         \
        xcb_count::count_put(src_w, src_h, uint64_t(src_w) * src_h * 4);                           \
        return f(c, drawable, gc, total_w, total_h, src_x, src_y, src_w, src_h, dst_x, dst_y,      \
                 depth, format, send_event, shmseg, offset);                                       \
    }

// Adds the full requested area, whatever clipping the server applies: 800 x 600 counts as 480000
// pixels.
#define XCB_COUNT_COPY_AREA(NAME)                                                                  \
    extern "C" xcb_count::Cookie NAME(void *c, uint32_t src, uint32_t dst, uint32_t gc,            \
                                      int16_t src_x, int16_t src_y, int16_t dst_x, int16_t dst_y,  \
                                      uint16_t width, uint16_t height)                             \
    {                                                                                              \
        using Fn = xcb_count::Cookie (*)(void *, uint32_t, uint32_t, uint32_t, int16_t, int16_t,   \
                                         int16_t, int16_t, uint16_t, uint16_t);                    \
        static const Fn f = xcb_count::real<Fn>("libxcb.so.1", #NAME);                             \
        xcb_count::count_copy(width, height);                                                      \
        return f(c, src, dst, gc, src_x, src_y, dst_x, dst_y, width, height);                      \
    }

// In the one source that counts:
//   XCB_COUNT_PUT_IMAGE(xcb_put_image) XCB_COUNT_PUT_IMAGE(xcb_put_image_checked)
//   XCB_COUNT_SHM_PUT_IMAGE(xcb_shm_put_image) XCB_COUNT_SHM_PUT_IMAGE(xcb_shm_put_image_checked)
//   XCB_COUNT_COPY_AREA(xcb_copy_area) XCB_COUNT_COPY_AREA(xcb_copy_area_checked)
