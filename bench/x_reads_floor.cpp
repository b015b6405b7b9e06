// The floor of bench/tracker_wakeups_bench: a trivial program that makes the
// tracker's X reads every 2 seconds and nothing else. Each round sends, in one
// batch, the idle-time query, the active-window query and the facts of the
// window that was in front last time (both titles, the class, the process id
// property and the X-Resource client id), then waits for the replies with
// libxcb's own calls; when the window in front changed, it asks for the new
// window's facts in a second batch. One thread, no store, no text cleaning.
//
// Usage: x_reads_floor [MIB] (on $DISPLAY); it runs until killed. With MIB it
// first writes that many MiB of memory and keeps them, so that it takes as
// much memory as a larger process while doing the same work.
#include <sys/mman.h>
#include <time.h>
#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

struct Atoms {
    xcb_atom_t active = XCB_NONE;
    xcb_atom_t net_name = XCB_NONE;
    xcb_atom_t net_pid = XCB_NONE;
};

struct Facts {
    xcb_get_property_cookie_t net_name, wm_name, wm_class, net_pid;
    xcb_res_query_client_ids_cookie_t ids;
};

Facts ask_facts(xcb_connection_t* c, const Atoms& a, xcb_window_t w) {
    Facts f{};
    f.net_name = xcb_get_property(c, 0, w, a.net_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 191);
    f.wm_name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 191);
    f.wm_class = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384);
    f.net_pid = xcb_get_property(c, 0, w, a.net_pid, XCB_ATOM_CARDINAL, 0, 1);
    xcb_res_client_id_spec_t wanted{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    f.ids = xcb_res_query_client_ids(c, 1, &wanted);
    return f;
}

// Collects the replies; the sum of their lengths keeps the reads from being
// optimised away.
std::size_t collect(xcb_connection_t* c, const Facts& f) {
    std::size_t bytes = 0;
    for (const auto& cookie : {f.net_name, f.wm_name, f.wm_class, f.net_pid}) {
        auto* r = xcb_get_property_reply(c, cookie, nullptr);
        if (r) bytes += static_cast<std::size_t>(xcb_get_property_value_length(r));
        std::free(r);
    }
    auto* ids = xcb_res_query_client_ids_reply(c, f.ids, nullptr);
    if (ids) bytes += ids->num_ids;
    std::free(ids);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::size_t bytes = std::strtoul(argv[1], nullptr, 10) << 20;
        void* kept = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (kept == MAP_FAILED) return 1;
        for (std::size_t i = 0; i < bytes; i += 4096) static_cast<volatile char*>(kept)[i] = 1;
    }
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "x_reads_floor: cannot connect to the X display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const Atoms atoms{intern(c, "_NET_ACTIVE_WINDOW"), intern(c, "_NET_WM_NAME"), intern(c, "_NET_WM_PID")};

    xcb_window_t last = XCB_NONE;
    std::size_t total = 0;
    const timespec pause{2, 0};
    while (xcb_connection_has_error(c) == 0) {
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) != 0) {
        }
        const auto idle = xcb_screensaver_query_info(c, root);
        const auto active = xcb_get_property(c, 0, root, atoms.active, XCB_ATOM_WINDOW, 0, 1);
        const bool guessed = last != XCB_NONE;
        const Facts guess = guessed ? ask_facts(c, atoms, last) : Facts{};

        auto* info = xcb_screensaver_query_info_reply(c, idle, nullptr);
        if (info) total += info->ms_since_user_input;
        std::free(info);
        xcb_window_t now = XCB_NONE;
        if (auto* r = xcb_get_property_reply(c, active, nullptr)) {
            if (xcb_get_property_value_length(r) >= 4) std::memcpy(&now, xcb_get_property_value(r), 4);
            std::free(r);
        }
        if (guessed) total += collect(c, guess);
        if (now != XCB_NONE && now != last) total += collect(c, ask_facts(c, atoms, now));
        last = now;
    }
    std::printf("%zu\n", total);
    xcb_disconnect(c);
    return 0;
}
