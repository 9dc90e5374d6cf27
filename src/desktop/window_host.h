// The application window: one fixed-size top-level window with a browser
// showing the page, page functions bound into it, and a message loop with a
// way to queue work onto its thread. One implementation per OS
// (window_gtk.cc, window_win.cc). Closing or minimising the window only
// hides it; RequestQuit is the one way to close it for real.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::desktop {

struct WindowOptions {
  std::string title = "Tavro by KALVE";
  int width = 420;
  int height = 740;
  // automation lets a WebDriver that started this program drive the
  // window; without a driver it changes nothing.
  bool automation = false;
  // start_hidden: Run does not show the window; the tray's "show" (Focus)
  // does. A start at log-in waits in the tray this way.
  bool start_hidden = false;
};

// ScreenRect is a rectangle of the screen in pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// FitWindow places a window whose page wants width x height and whose frame
// (borders and title bar) adds frame_width x frame_height: centred in the
// work area `work`, the page shrunk where the whole window would not fit
// there, never grown (the page scrolls). Returns the frame's top-left
// corner and the page's size.
ScreenRect FitWindow(int width, int height, int frame_width, int frame_height, const ScreenRect& work);

// Reply answers one page call, exactly once, from any thread: the JSON text
// of the value fulfils the page's promise, an error rejects it with the
// error's text.
using Reply = std::function<void(Result<std::string> answer)>;
// PageFunction receives the call's arguments as a JSON array text. It runs
// on the UI thread and may keep `reply` to answer later.
using PageFunction = std::function<void(std::string args_json, Reply reply)>;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Bind makes `name` a function of the page's global scope that returns a
  // promise. Bind every function before SetHTML.
  virtual void Bind(std::string name, PageFunction fn) = 0;
  // SetHTML loads the page from a string.
  virtual void SetHTML(std::string_view html) = 0;
  // Run shows the window (unless it starts hidden) and runs the loop until
  // the window is destroyed.
  virtual void Run() = 0;
  // Dispatch queues `fn` to run on the UI thread, in order (onUIThread).
  // Safe from any thread; functions queued after the loop ended never run.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Focus shows the hidden window again, restored and in front.
  virtual void Focus() = 0;
  // RequestQuit lets the window close for real and closes it; the loop
  // then ends. UI thread only.
  virtual void RequestQuit() = 0;
};

// kNoWindowText is the start failure when no window can be made.
extern const std::string_view kNoWindowText;

// NewWindowHost creates the window and its browser, not yet shown. Fails
// with kNoWindowText when there is no display or no browser engine. The
// caller owns the result and must destroy it on the UI thread.
Result<std::unique_ptr<WindowHost>> NewWindowHost(const WindowOptions& options);

}  // namespace tavro::desktop
