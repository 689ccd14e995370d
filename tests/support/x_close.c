// Asks a window to close the way a window manager's close button does: a WM_DELETE_WINDOW
// client message. Without a window manager (Xvfb) nothing else sends it, and destroying the
// window instead would skip the program's close handling.
//
// Usage: x_close --title TITLE   every viewable top-level window whose title is exactly TITLE
//        x_close --id WINDOW     that window (decimal or 0x hex, as xdotool prints it)
// Exit code: 0 when at least one window was asked, 1 when none matched, 2 on a usage or
// display error.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Atom wm_protocols, wm_delete, net_wm_name, utf8_string;

// A window that goes away while it is looked at is skipped, not fatal.
static int ignore_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

// The title as the window manager would show it: _NET_WM_NAME first, then WM_NAME.
static char* window_title(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8_string, &type, &format,
                         &count, &after, &data) == Success &&
      data && type == utf8_string && format == 8) {
    return (char*)data;
  }
  if (data) XFree(data);
  char* name = NULL;
  if (XFetchName(display, window, &name) && name) return name;
  return NULL;
}

static int accepts_delete(Display* display, Window window) {
  Atom* protocols = NULL;
  int count = 0;
  int found = 0;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found |= protocols[i] == wm_delete;
    XFree(protocols);
  }
  return found;
}

static void send_delete(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)wm_delete;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

static int close_by_title(Display* display, const char* title) {
  Window root_return, parent_return;
  Window* children = NULL;
  unsigned int count = 0;
  int asked = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children,
                  &count)) {
    return 0;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
    char* name = window_title(display, children[i]);
    int same = name && strcmp(name, title) == 0;
    if (name) XFree(name);
    if (!same || !accepts_delete(display, children[i])) continue;
    send_delete(display, children[i]);
    ++asked;
  }
  if (children) XFree(children);
  return asked;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "--title") != 0 && strcmp(argv[1], "--id") != 0)) {
    fprintf(stderr, "usage: x_close --title TITLE | --id WINDOW\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x_close: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_error);
  wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
  net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  utf8_string = XInternAtom(display, "UTF8_STRING", False);

  int asked = 0;
  if (strcmp(argv[1], "--title") == 0) {
    asked = close_by_title(display, argv[2]);
  } else {
    char* end = NULL;
    unsigned long id = strtoul(argv[2], &end, 0);
    if (!end || *end != '\0' || id == 0) {
      fprintf(stderr, "x_close: not a window id: %s\n", argv[2]);
      XCloseDisplay(display);
      return 2;
    }
    if (accepts_delete(display, (Window)id)) {
      send_delete(display, (Window)id);
      asked = 1;
    }
  }
  XSync(display, False);
  XCloseDisplay(display);
  if (!asked) {
    fprintf(stderr, "x_close: no window to close for %s\n", argv[2]);
    return 1;
  }
  return 0;
}
