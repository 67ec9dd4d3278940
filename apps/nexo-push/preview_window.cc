/*
 * Opens a window on its own X connection, shaped like the picture, and polls that connection for a
 * close request without blocking. The destructor only closes the connection, which also destroys
 * the window.
 */
#include "preview_window.h"

#include <algorithm>

#include "options.h"

// Last, because its macros have very common names.
#include <X11/Xlib.h>

namespace push_app {

PreviewWindow::PreviewWindow(int picture_width, int picture_height)
    : display_(XOpenDisplay(nullptr)) {
  constexpr int kLongerSide = 800;
  if (display_ == nullptr) throw BadInput("--preview needs an X11 display");
  // The longer side gets 800 pixels and the other keeps the ratio: 1280x720 opens as 800x450.
  const int longer = std::max(picture_width, picture_height);
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                                kLongerSide * picture_width / longer,
                                kLongerSide * picture_height / longer, 0, 0, 0);
  XStoreName(display_, window_, "nexo-push");
  // Asks for a message when the user closes the window; a window manager may otherwise cut the
  // connection, and Xlib then ends the program.
  Atom close_request = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display_, window_, &close_request, 1);
  XMapWindow(display_, window_);
  // Waits until the server has created the window, so that its id is valid on another connection
  // too.
  XSync(display_, False);
}

PreviewWindow::~PreviewWindow() { XCloseDisplay(display_); }

bool PreviewWindow::CloseRequested() {
  XEvent event;
  return XCheckTypedEvent(display_, ClientMessage, &event);
}

}  // namespace push_app
