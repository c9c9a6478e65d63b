/* Sees and closes the top-level windows of an X display the way a window manager would.
 * Xvfb runs no window manager, so nothing else can ask a window to close.
 *
 *   x11_windows list         one line per viewable top-level that accepts WM_DELETE_WINDOW:
 *                            "<window id> <_NET_WM_PID, or ?> <title>"
 *   x11_windows close ID     sends WM_DELETE_WINDOW to window ID, as a close button does
 *   x11_windows watch        prints "ready", then one line as in "list" for every top-level
 *                            mapped from then on, until "stop-watch"
 *   x11_windows stop-watch   ends every "watch" after it has reported all earlier maps
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* kStopProperty = "X11_WINDOWS_STOP_WATCH";

static int x_error_seen = 0;

/* A window can vanish between two requests; that is a result, not a crash. */
static int note_error(Display* display, XErrorEvent* event) {
    (void)display;
    (void)event;
    x_error_seen = 1;
    return 0;
}

static void print_window(Display* display, Window window) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    char pid[32] = "?";
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            snprintf(pid, sizeof pid, "%lu", *(unsigned long*)data);
        XFree(data);
    }
    char* name = NULL;
    XFetchName(display, window, &name);
    printf("0x%lx %s %s\n", (unsigned long)window, pid, name ? name : "");
    if (name)
        XFree(name);
    fflush(stdout);
}

static int accepts_delete(Display* display, Window window) {
    Atom wanted = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Atom* protocols = NULL;
    int count = 0, found = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
        for (int i = 0; i < count; ++i)
            found |= protocols[i] == wanted;
        XFree(protocols);
    }
    return found;
}

static int list(Display* display) {
    Window root_return, parent, *children = NULL;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return 1;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && !attributes.override_redirect &&
            accepts_delete(display, children[i]))
            print_window(display, children[i]);
    }
    if (children)
        XFree(children);
    return 0;
}

static int close_window(Display* display, const char* id) {
    char* end = NULL;
    Window window = (Window)strtoul(id, &end, 0);
    if (!end || *end || !window) {
        fprintf(stderr, "x11_windows: not a window id: %s\n", id);
        return 2;
    }
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    if (x_error_seen) {
        fprintf(stderr, "x11_windows: no window %s\n", id);
        return 1;
    }
    return 0;
}

static int watch(Display* display) {
    Window root = DefaultRootWindow(display);
    Atom stop = XInternAtom(display, kStopProperty, False);
    XSelectInput(display, root, SubstructureNotifyMask | PropertyChangeMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        /* Reported even when the window is already gone: a short-lived window counts too. */
        if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect)
            print_window(display, event.xmap.window);
        else if (event.type == PropertyNotify && event.xproperty.atom == stop)
            return 0;
    }
}

static int stop_watch(Display* display) {
    unsigned char value = 1;
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, kStopProperty, False),
                    XA_CARDINAL, 8, PropModeReplace, &value, 1);
    XSync(display, False);
    return 0;
}

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "";
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x11_windows: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(note_error);
    int status = 2;
    if (strcmp(command, "list") == 0 && argc == 2)
        status = list(display);
    else if (strcmp(command, "close") == 0 && argc == 3)
        status = close_window(display, argv[2]);
    else if (strcmp(command, "watch") == 0 && argc == 2)
        status = watch(display);
    else if (strcmp(command, "stop-watch") == 0 && argc == 2)
        status = stop_watch(display);
    else
        fprintf(stderr, "usage: x11_windows list | close ID | watch | stop-watch\n");
    XCloseDisplay(display);
    return status;
}
