#include "platform/window_stack.h"

#include <X11/XF86keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <algorithm>
#include <utility>
#include <vector>

namespace orvane::platform {

namespace {

// Xlib's own handler ends the process on any error; a window of the other program can go away
// between two of our requests, so errors are swallowed while we work.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) { previous_ = XSetErrorHandler(IgnoreXError); }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

struct XHost {
  Display* display = nullptr;
  Window window = 0;
};

// The X connection and window behind an SDL window; nothing on other window systems.
XHost HostOf(const NativeWindow* host) {
  XHost out;
  SDL_Window* sdl = host != nullptr ? host->SdlWindow() : nullptr;
  if (sdl == nullptr) return out;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(sdl, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return out;
  out.display = info.info.x11.display;
  out.window = info.info.x11.window;
  return out;
}

// Children bottom to top; `ok` false when the window does not exist (any more).
std::vector<Window> Children(Display* display, Window window, Window* parent = nullptr, bool* ok = nullptr) {
  Window root = 0, up = 0;
  Window* list = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  const bool queried = XQueryTree(display, window, &root, &up, &list, &count) != 0;
  if (queried) out.assign(list, list + count);
  if (list != nullptr) XFree(list);
  if (parent != nullptr) *parent = queried ? up : 0;
  if (ok != nullptr) *ok = queried;
  return out;
}

// The most of an icon's numbers copied from the client's window (a 512x512 picture and more).
constexpr long kIconItemsAtMost = 1 << 20;

// Up to `most` of the 32-bit numbers (CARDINAL) of `property` on `window`; none where it is not set
// or not of that type. Xlib hands 32-bit items over as longs.
std::vector<long> CardinalsOf(Display* display, Window window, Atom property, long most) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, window, property, 0, most, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && data != nullptr) {
    const auto* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + items);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// The process that says it owns `window` (_NET_WM_PID), or 0.
long WindowPid(Display* display, Window window, Atom pidAtom) {
  const std::vector<long> pid = CardinalsOf(display, window, pidAtom, 1);
  return pid.size() == 1 ? pid[0] : 0;
}

// A shown application window: mapped, larger than a toolkit's helper window, and not one of the
// override-redirect popups (menus, drop-down lists) a browser puts on the root window.
bool ShownAppWindow(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
         attributes.override_redirect == False && attributes.width > 10 && attributes.height > 10;
}

// The shown top-level window of `processId`: a child of the root window, or the window a window
// manager's frame holds (one or two levels down).
Window FindProcessWindow(Display* display, Window root, Window exclude, long processId) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  for (Window top : Children(display, root)) {
    if (top == exclude || !ShownAppWindow(display, top)) continue;
    if (WindowPid(display, top, pidAtom) == processId) return top;
    for (Window inner : Children(display, top)) {
      if (WindowPid(display, inner, pidAtom) == processId && ShownAppWindow(display, inner)) return inner;
      for (Window innermost : Children(display, inner)) {
        if (WindowPid(display, innermost, pidAtom) == processId && ShownAppWindow(display, innermost)) {
          return innermost;
        }
      }
    }
  }
  return 0;
}

bool RootHasWindowManager(Display* display, Window root) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                                  &data) == Success &&
               type == XA_WINDOW && items == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// The host's class name and icon, so that whatever still looks at the embedded window (a window
// rule, a screenshot tool) sees the client's.
void CopyIdentity(Display* display, Window from, Window to) {
  XClassHint hint{};
  if (XGetClassHint(display, from, &hint) != 0) {
    XSetClassHint(display, to, &hint);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  const Atom iconAtom = XInternAtom(display, "_NET_WM_ICON", False);
  std::vector<long> icon = CardinalsOf(display, from, iconAtom, kIconItemsAtMost);
  if (!icon.empty()) {
    XChangeProperty(display, to, iconAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  }
}

// The first two numbers of a window's _NET_WM_ICON (its first picture's width and height).
std::pair<long, long> IconSize(Display* display, Window window) {
  const std::vector<long> size = CardinalsOf(display, window, XInternAtom(display, "_NET_WM_ICON", False), 2);
  if (size.size() != 2) return {0, 0};
  return {size[0], size[1]};
}

bool Inside(Display* display, Window window, Window ancestor) {
  for (int depth = 0; depth < 32 && window != 0; ++depth) {
    if (window == ancestor) return true;
    Window parent = 0;
    Children(display, window, &parent);
    window = parent;
  }
  return false;
}

// Whether the window manager may set the keyboard focus on the host itself (the ICCCM's input
// hint). While the page is inside, it may not: the manager then only offers the focus
// (WM_TAKE_FOCUS), and AcceptFocusOffer keeps it where it is when it is inside the host already. A
// manager that set it on the host on every click into the page would take it from the page, whose
// lost focus closes the drop-down list or picker the click opens.
void SetHostTakesFocus(Display* display, Window host, bool takes) {
  XWMHints* hints = XGetWMHints(display, host);
  XWMHints changed{};
  if (hints != nullptr) changed = *hints;
  changed.flags |= InputHint;
  changed.input = takes ? True : False;
  XSetWMHints(display, host, &changed);
  if (hints != nullptr) XFree(hints);
  if (takes) return;
  // The offer comes only to a window that lists it among its protocols.
  const Atom takeFocus = XInternAtom(display, "WM_TAKE_FOCUS", False);
  Atom* protocols = nullptr;
  int count = 0;
  std::vector<Atom> list;
  if (XGetWMProtocols(display, host, &protocols, &count) != 0 && protocols != nullptr) {
    list.assign(protocols, protocols + count);
  }
  if (protocols != nullptr) XFree(protocols);
  if (std::find(list.begin(), list.end(), takeFocus) != list.end()) return;
  list.push_back(takeFocus);
  XSetWMProtocols(display, host, list.data(), static_cast<int>(list.size()));
}

}  // namespace

bool WindowManagerRuns(const NativeWindow& window) {
  XHost host = HostOf(&window);
  if (host.display == nullptr) return false;
  return RootHasWindowManager(host.display, DefaultRootWindow(host.display));
}

namespace {

// Hands each event of `connection` to `handle` as it comes until `stop` (looked at at least every
// 20 ms) or until `handle` returns false; ends too when the connection breaks.
template <typename Handle>
void WatchEvents(xcb_connection_t* connection, const std::atomic<bool>& stop, Handle&& handle) {
  while (!stop) {
    pollfd pfd{xcb_get_file_descriptor(connection), POLLIN, 0};
    poll(&pfd, 1, 20);
    if (xcb_connection_has_error(connection) != 0) return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> held(event, &std::free);
      if (!handle(event)) return;
    }
  }
}

// A connection of a watching thread of its own, with the root's children reported (their creation,
// mapping and property changes), for the windows of one program (_NET_WM_PID). XCB rather than
// Xlib: a request about a window that went meanwhile fails on its own, where Xlib would call the
// process-wide error handler that the main thread swaps while it works. `ours` is a window of this
// process's (the client's own).
class RootWatchConnection {
 public:
  RootWatchConnection(const std::string& displayName, std::uint32_t processId, std::uint32_t ours)
      : processId_(processId) {
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return;
    root_ = screens.data->root;
    pidAtom_ = Intern("_NET_WM_PID");
    if (pidAtom_ == 0) return;
    // Any program can name another's process in _NET_WM_PID; the X server knows which process made
    // a window, where it can tell (a local connection, in the same process namespace as ours: a
    // window of the client's own then shows the client's).
    // (A request of an extension the server lacks would end the connection.)
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection_, &xcb_res_id);
    serverKnowsPids_ =
        res != nullptr && res->present != 0 && ours != 0 && ClientPid(ours) == static_cast<std::uint32_t>(getpid());
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* error = xcb_request_check(connection_, selected)) {
      std::free(error);
      return;
    }
    ready_ = true;
  }
  ~RootWatchConnection() { xcb_disconnect(connection_); }
  RootWatchConnection(const RootWatchConnection&) = delete;
  RootWatchConnection& operator=(const RootWatchConnection&) = delete;

  bool Ready() const { return ready_; }

 protected:
  xcb_atom_t Intern(const char* name) {
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = atom != nullptr ? atom->atom : 0;
    std::free(atom);
    return value;
  }

  // The 32-bit values of a window's property, at most `most`, if it has that type.
  std::vector<std::uint32_t> Values32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint32_t most) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, type, 0, most), nullptr);
    std::vector<std::uint32_t> values;
    if (reply != nullptr && reply->format == 32 && reply->type == type) {
      const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
  }

  // The first 32-bit value of a window's property, if it has one of that type.
  std::optional<std::uint32_t> Value32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    const std::vector<std::uint32_t> values = Values32(window, property, type, 1);
    if (values.empty()) return std::nullopt;
    return values.front();
  }

  // The window names the program, and was made by it where the server can tell.
  bool Owned(xcb_window_t window) {
    if (Value32(window, pidAtom_, XCB_ATOM_CARDINAL) != processId_) return false;
    return !serverKnowsPids_ || ClientPid(window) == processId_;
  }

  // The server says the program made the window: known from the moment it is made (before the
  // program names itself on it), and also once it is gone, while the program stays connected.
  bool MadeByProgram(xcb_window_t window) { return serverKnowsPids_ && ClientPid(window) == processId_; }

  // The process of the connection that made `resource`, as the X server knows it.
  std::optional<std::uint32_t> ClientPid(std::uint32_t resource) {
    const ClientIds reply = QueryClientIds(resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID);
    if (reply == nullptr) return std::nullopt;
    const std::vector<std::uint32_t> pids = PidsOf(*reply);
    if (pids.empty()) return std::nullopt;
    return pids.back();
  }

  using ClientIds = std::unique_ptr<xcb_res_query_client_ids_reply_t, decltype(&std::free)>;
  // What the X server says of the connections `resource` names (0: every connection), asked for
  // `mask`; null when it does not answer.
  ClientIds QueryClientIds(std::uint32_t resource, std::uint32_t mask) {
    xcb_res_client_id_spec_t wanted{resource, mask};
    return ClientIds(
        xcb_res_query_client_ids_reply(connection_, xcb_res_query_client_ids(connection_, 1, &wanted), nullptr),
        &std::free);
  }
  // The process ids in such an answer.
  static std::vector<std::uint32_t> PidsOf(const xcb_res_query_client_ids_reply_t& reply) {
    std::vector<std::uint32_t> pids;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(&reply); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
      if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 && ids.data->length == 4) {
        pids.push_back(*xcb_res_client_id_value_value(ids.data));
      }
    }
    return pids;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t pidAtom_ = 0;
  std::uint32_t processId_;
  bool serverKnowsPids_ = false;
  bool ready_ = false;
};

// The catcher's work on its own connection.
class CatcherConnection : public RootWatchConnection {
 public:
  CatcherConnection(const std::string& displayName, std::uint32_t host, std::uint32_t processId)
      : RootWatchConnection(displayName, processId, host), host_(host) {}

  // Handles what came until `stop`. Once the window is in, it is kept out of sight (the program
  // moves it where it believes its top-level window lies) until `stop`, when EmbeddedWindow
  // places it.
  void Run(const std::atomic<bool>& stop, std::atomic<bool>& taken, std::atomic<bool>& lost) {
    xcb_window_t caught = 0;
    WatchEvents(connection_, stop, [&](const xcb_generic_event_t* event) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (caught != 0) {
        if (type == XCB_CONFIGURE_NOTIFY) {
          const auto* moved = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
          if (moved->window == caught && moved->x + static_cast<int>(moved->width) > 0) OutOfSight(caught);
        } else if (type == XCB_DESTROY_NOTIFY) {
          // Gone before it ever showed: nobody else would hear of it, and the page would stay blank.
          if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == caught) lost = true;
        } else if (type == XCB_REPARENT_NOTIFY) {
          const auto* moved = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
          if (moved->window == caught && moved->parent != host_) lost = true;
        }
        return true;
      }
      if (type == XCB_CREATE_NOTIFY) {
        const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        // Not a toolkit's helper window, nor a popup.
        if (created->parent != root_ || created->override_redirect != 0 || created->width <= 10 ||
            created->height <= 10) {
          return true;
        }
        // Its owner names itself in a property that may come a moment after the window.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, created->window, XCB_CW_EVENT_MASK, &mask);
        if (Owned(created->window)) caught = Take(created->window);
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (changed->atom == pidAtom_ && Owned(changed->window)) caught = Take(changed->window);
      }
      if (caught == kShownMeanwhile) return false;
      if (caught != 0) taken = true;
      return true;
    });
  }

 private:
  // Moves the window into the host while it is still unmapped and a child of the root, out of
  // sight to the left of the host's area: whatever the browser shows before its page has painted
  // (an empty white window) never shows. The server is held meanwhile, so that the program's own
  // map cannot come between the check and the move. Returns the window when it went in,
  // kShownMeanwhile when it was shown meanwhile (it is left to EmbeddedWindow), 0 when it is gone.
  xcb_window_t Take(xcb_window_t window) {
    xcb_grab_server(connection_);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    const bool exists = attributes != nullptr;
    const bool unshown = exists && attributes->map_state == XCB_MAP_STATE_UNMAPPED;
    const bool onRoot = tree != nullptr && tree->parent == root_;
    std::free(attributes);
    std::free(tree);
    const bool taken = unshown && onRoot;
    if (taken) {
      xcb_reparent_window(connection_, window, host_, 0, 0);
      // The size of the host's whole area, where a page usually lies, until EmbeddedWindow places it.
      xcb_get_geometry_reply_t* host =
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, host_), nullptr);
      if (host != nullptr && host->width > 0 && host->height > 0) {
        const std::uint32_t size[] = {host->width, host->height};
        xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
      }
      std::free(host);
      // Uncovered as it is placed, the window's area keeps what the host showed there (the dark
      // window, the stream) until the program draws, rather than a background of the program's.
      const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
      xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, &none);
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
      OutOfSight(window);
    }
    xcb_ungrab_server(connection_);
    // A round trip: requests still on their way when the connection closes may never be carried out.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (taken) return window;
    return exists ? kShownMeanwhile : 0;
  }

  void OutOfSight(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    const int width = geometry != nullptr ? geometry->width + 2 * geometry->border_width : 0;
    std::free(geometry);
    const std::int32_t place[] = {-std::max(width, 1) - 1, 0};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    xcb_flush(connection_);
  }

  static constexpr xcb_window_t kShownMeanwhile = ~xcb_window_t{0};

  xcb_window_t host_;
};

}  // namespace

bool WindowCatcher::Start(const NativeWindow& host, int processId) {
  Stop();
  if (processId <= 0) return false;
  XHost x = HostOf(&host);
  if (x.display == nullptr) return false;
  const char* name = DisplayString(x.display);
  auto connection = std::make_shared<CatcherConnection>(
      name != nullptr ? name : "", static_cast<std::uint32_t>(x.window), static_cast<std::uint32_t>(processId));
  if (!connection->Ready()) return false;
  stop_ = false;
  taken_ = false;
  lost_ = false;
  thread_ = std::thread([this, connection] { connection->Run(stop_, taken_, lost_); });
  return true;
}

void WindowCatcher::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

WindowClassName ClassNameOf(const NativeWindow& window) {
  WindowClassName out;
  XHost x = HostOf(&window);
  if (x.display == nullptr) return out;
  XClassHint hint{};
  if (XGetClassHint(x.display, x.window, &hint) == 0) return out;
  if (hint.res_name != nullptr) out.name = hint.res_name;
  if (hint.res_class != nullptr) out.className = hint.res_class;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

namespace {

KeySym KeySymOf(std::uint32_t virtualKey);

// Without a window manager a click that gives (or leaves) the keyboard to a window of the client's
// (the key guard's click) is marked on that window by a change of this property, which carries
// nothing: a window of the browser's own shown before the click must not take the keyboard after it
// on the browser's own account, and the keeper learns the order of the two from the server, in the
// order its events come, however late either thread is. The window the click left the keyboard in
// (the page inside the client's window, as a rule) is where such a taking gives it back.
constexpr const char* kClientClickAtom = "_QUILLON_CLIENT_CLICK";
// The keeper's mark behind each put of its own (see KeeperConnection::Put).
constexpr const char* kKeeperPutAtom = "_QUILLON_KEEPER_PUT";
std::atomic<std::uint32_t> lastClientFocus{0};

// True when `window` is `ancestor` or lies inside it.
bool InsideOf(xcb_connection_t* connection, xcb_window_t window, xcb_window_t ancestor) {
  while (window != XCB_NONE) {
    if (window == ancestor) return true;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    if (tree == nullptr) return false;
    window = tree->parent != tree->root ? tree->parent : XCB_NONE;
    std::free(tree);
  }
  return false;
}

// A key (its code and the modifiers held with it) held on a window by a passive grab.
struct HeldKey {
  xcb_keycode_t code;
  std::uint16_t modifiers;
  std::uint32_t virtualKey;
};

// The keys of this window system for `keys`; keys it has none for are left out.
std::vector<HeldKey> HeldKeysOf(Display* display, const std::vector<KeyGuard::Key>& keys) {
  std::vector<HeldKey> out;
  for (const KeyGuard::Key& key : keys) {
    const KeySym symbol = KeySymOf(key.virtualKey);
    const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(display, symbol) : 0;
    if (code == 0) continue;
    const std::uint16_t modifiers = static_cast<std::uint16_t>((key.ctrl ? XCB_MOD_MASK_CONTROL : 0) |
                                                               (key.alt ? XCB_MOD_MASK_1 : 0) |
                                                               (key.shift ? XCB_MOD_MASK_SHIFT : 0));
    out.push_back({static_cast<xcb_keycode_t>(code), modifiers, key.virtualKey});
  }
  return out;
}

// Presses of `keys` while the keyboard is in `window` (or inside it) come to `connection`, in any
// state of Caps Lock and Num Lock (the second modifier on every common layout). A grab another
// program holds there already fails on its own; the rest stand.
void GrabKeys(xcb_connection_t* connection, xcb_window_t window, const std::vector<HeldKey>& keys) {
  const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
  for (const HeldKey& key : keys) {
    for (std::uint16_t lock : locks) {
      xcb_grab_key(connection, 0, window, key.modifiers | lock, key.code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
  }
}

// The keeper's work on its own connection (XCB, as the catcher's: a window that went meanwhile
// fails its request on its own).
class KeeperConnection : public RootWatchConnection {
 public:
  struct Look {
    std::string wmClass;  // instance name, NUL, class, NUL: WM_CLASS as it is stored
    std::string title;
    std::vector<std::uint32_t> icon;  // _NET_WM_ICON; empty: left as it is
  };

  KeeperConnection(const std::string& displayName, std::uint32_t processId, std::uint32_t ours, Look look,
                   std::function<void(bool)> closed, std::vector<HeldKey> keys, std::optional<WindowRect> workArea)
      : RootWatchConnection(displayName, processId, ours),
        owner_(ours),
        look_(std::move(look)),
        closed_(std::move(closed)),
        keys_(std::move(keys)),
        fitArea_(workArea) {
    if (!ready_) return;
    netNameAtom_ = Intern("_NET_WM_NAME");
    iconAtom_ = Intern("_NET_WM_ICON");
    utf8Atom_ = Intern("UTF8_STRING");
    wmStateAtom_ = Intern("WM_STATE");
    netStateAtom_ = Intern("_NET_WM_STATE");
    aboveAtom_ = Intern("_NET_WM_STATE_ABOVE");
    skipTaskbarAtom_ = Intern("_NET_WM_STATE_SKIP_TASKBAR");
    atoms_[0] = XCB_ATOM_WM_CLASS;
    atoms_[1] = XCB_ATOM_WM_NAME;
    atoms_[2] = netNameAtom_;
    atoms_[3] = iconAtom_;
    atoms_[kOwner] = XCB_ATOM_WM_TRANSIENT_FOR;
    atoms_[kState] = netStateAtom_;
    atoms_[kSize] = XCB_ATOM_WM_NORMAL_HINTS;
    atoms_[kFunctions] = Intern("_MOTIF_WM_HINTS");
    clickAtom_ = Intern(kClientClickAtom);
    frameAtom_ = Intern("_NET_FRAME_EXTENTS");
    workAreaAtom_ = Intern("_NET_WORKAREA");
    desktopAtom_ = Intern("_NET_CURRENT_DESKTOP");
    moveResizeAtom_ = Intern("_NET_MOVERESIZE_WINDOW");
    managerCheckAtom_ = Intern("_NET_SUPPORTING_WM_CHECK");
    putAtom_ = Intern(kKeeperPutAtom);
    // A window of this connection's own, never shown: an event sent to it with no mask comes to this
    // connection only, in its place among the server's notices.
    marker_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, marker_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (owner_ != XCB_NONE) {
      const std::uint32_t ownerMask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
      xcb_change_window_attributes(connection_, owner_, XCB_CW_EVENT_MASK, &ownerMask);
    }
    if (fitArea_) {
      // The work area the window manager names (see FitToFrame).
      const std::uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &rootMask);
    }
    ready_ = netNameAtom_ != 0 && iconAtom_ != 0 && utf8Atom_ != 0 && wmStateAtom_ != 0 && netStateAtom_ != 0 &&
             aboveAtom_ != 0 && skipTaskbarAtom_ != 0 && atoms_[kFunctions] != 0 && frameAtom_ != 0 &&
             workAreaAtom_ != 0 && desktopAtom_ != 0 && moveResizeAtom_ != 0 && managerCheckAtom_ != 0 &&
             putAtom_ != 0;
    resourceMask_ = xcb_get_setup(connection_)->resource_id_mask;
  }

  // The keys that ask the kept window to close while no window manager runs.
  void CloseOn(std::vector<HeldKey> keys) { closeKeys_ = std::move(keys); }

  // Handles what comes until `stop`, which is looked at between every two events: the watch ends
  // within one wait (kIdleWait) and one event however fast events come. Puts back, at most every
  // kPutEvery per property, the properties changed since. `made`: the program has made its window.
  void Run(const std::atomic<bool>& stop, const std::atomic<bool>& made, OwnWindowKeeper::SettleState& settle) {
    kept_ = &settle.window;
    while (!stop) {
      pollfd pfd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(NextWait().count()));
      if (xcb_connection_has_error(connection_) != 0) return;
      std::uint64_t asked = 0;
      {
        std::lock_guard lock(settle.mutex);
        asked = settle.asked;
      }
      // A program connected to this window system at some moment before its window went unseen;
      // one never seen here (its window on another display) cannot have been cut off from it.
      if (!programSeen_ && window_ == 0 && serverKnowsPids_) programSeen_ = ProgramConnected();
      const bool newlyMade = made && !madeTold_;
      const bool catchUp = asked != handledAsk_ || newlyMade;
      if (catchUp) {
        // Everything the server did before this round trip is queued once its answer is in.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
      }
      // A batch at a time, so that puts back come due while events keep coming.
      const auto batchEnd = std::chrono::steady_clock::now() + kIdleWait;
      while (!stop && (catchUp || std::chrono::steady_clock::now() < batchEnd)) {
        xcb_generic_event_t* event = catchUp ? xcb_poll_for_queued_event(connection_) : xcb_poll_for_event(connection_);
        if (event == nullptr) break;
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> held(event, &std::free);
        Handle(*event);
      }
      LookAfterMoves();
      FitToFrame();
      if (catchUp) {
        madeTold_ = madeTold_ || newlyMade;
        TellWentUnseen();
      }
      const auto now = std::chrono::steady_clock::now();
      // Unmapped and not minimised (a window manager marks a minimised window iconic as it takes it
      // away; it is given the time to): the window is gone for the user, whatever its program still
      // does with it.
      if (unmappedAt_ && window_ != 0 && now - *unmappedAt_ > kWithdrawnAfter) {
        unmappedAt_.reset();
        if (!Iconic(window_)) Closed(MadeByProgram(window_));
      }
      PutBackDue(now);
      KeepOverOwner(now);
      xcb_flush(connection_);
      // Answered once the server has made the puts back the changes before the ask called for (those
      // with puts at hand), so that they come before anything the asker does next.
      if (asked != handledAsk_) {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        handledAsk_ = asked;
        {
          std::lock_guard lock(settle.mutex);
          settle.done = asked;
        }
        settle.answered.notify_all();
      }
    }
  }

 private:
  void Handle(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == XCB_CREATE_NOTIFY && reinterpret_cast<const xcb_create_notify_event_t*>(&event)->window == marker_) {
      return;
    } else if (type == XCB_KEY_PRESS) {
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(&event);
      constexpr std::uint16_t kHeld = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
      for (const HeldKey& close : closeKeys_) {
        if (key->event == window_ && window_ != 0 && key->detail == close.code &&
            (key->state & kHeld) == close.modifiers) {
          AskToClose(key->time);
        }
      }
    } else if (type == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(&event);
      if (message->window == marker_ && message->type == putAtom_ && message->format == 32) {
        PutMarked(message->data.data32[0], message->data.data32[1]);
      }
    } else if (type == XCB_CREATE_NOTIFY && window_ != 0) {
      // Another window of the program's own beside the one kept (a popup its page opens): the
      // program's shortcut keys there would open its windows just the same, so they are held there
      // too, from its making. Whatever its size then (the browser makes a popup 1x1 and sizes it
      // later); its grabs go with it.
      const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(&event);
      if (created->parent != root_ || created->override_redirect != 0 || created->window == window_) return;
      const std::uint32_t maker = created->window & ~resourceMask_;
      if (std::find(makers_.begin(), makers_.end(), maker) != makers_.end() || MadeByProgram(created->window)) {
        GrabKeys(connection_, created->window, keys_);
        // The user's click there chooses the program as one on the kept window does, and the
        // program giving it the keyboard late is a taking as the kept window's (KeyboardTaken).
        const std::uint32_t focusMask = XCB_EVENT_MASK_FOCUS_CHANGE;
        xcb_change_window_attributes(connection_, created->window, XCB_CW_EVENT_MASK, &focusMask);
        beside_.push_back(created->window);
        // The kept window is above the others: a window its page opens would open behind it, out
        // of the user's reach. Owned by the kept one (unless the program names an owner itself),
        // a window manager keeps it above the kept one, in its layer.
        if (Values32(created->window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1).empty()) {
          xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, created->window, XCB_ATOM_WM_TRANSIENT_FOR,
                              XCB_ATOM_WINDOW, 32, 1, &window_);
        }
      }
    } else if (type == XCB_CREATE_NOTIFY) {
      const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(&event);
      // The program's connections, learnt from each window it makes while it is connected (a
      // browser makes small helper windows before its own): a window one of them made is known as
      // the program's also once it has gone with its connection.
      const bool madeByProgram = MadeByProgram(created->window);
      programSeen_ = programSeen_ || madeByProgram;
      const std::uint32_t maker = created->window & ~resourceMask_;
      if (madeByProgram && std::find(makers_.begin(), makers_.end(), maker) == makers_.end()) makers_.push_back(maker);
      // Not a toolkit's helper window, nor a popup.
      if (created->parent != root_ || created->override_redirect != 0 || created->width <= 10 ||
          created->height <= 10) {
        return;
      }
      // Its owner names itself in a property that may come a moment after the window; where the
      // server tells who made it, it is the program's at once, so that a window destroyed as it is
      // made is told as gone.
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(connection_, created->window, XCB_CW_EVENT_MASK, &mask);
      if (madeByProgram || Owned(created->window)) {
        Keep(created->window, true);
        return;
      }
      // Gone with its maker's connection before it could be looked at (cut off from the window
      // system as it was made, or the keeper was late): the program's window if the program made
      // it; otherwise judged once the program has made its window (TellWentUnseen).
      if (!serverKnowsPids_ || MakerConnected(created->window)) return;
      if (std::find(makers_.begin(), makers_.end(), maker) != makers_.end()) {
        Closed(false);
        return;
      }
      wentUnseen_ = true;
      if (madeTold_) TellWentUnseen();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(&event);
      if (changed->window == owner_ && changed->atom == clickAtom_ && owner_ != XCB_NONE) {
        clickedSinceShown_ = window_ != 0 && shown_;
        markDue_ = clickedSinceShown_;
      } else if (window_ == 0) {
        if (changed->atom == pidAtom_ && Owned(changed->window)) Keep(changed->window, false);
      } else if (changed->window == window_ && changed->atom == wmStateAtom_) {
        // A window manager has just taken the window in (or shown it again): asked outright, as a
        // state it read before ours was there is not told by the property it writes. On the
        // state's budget of puts: another program rewriting WM_STATE gets no ask for every change.
        askDue_ = true;
        fitDue_ = true;
        managedSeen_ = true;
      } else if ((changed->window == window_ && changed->atom == frameAtom_) ||
                 (changed->window == root_ && changed->atom == workAreaAtom_)) {
        FrameChanged();
      } else if (changed->window == window_) {
        Changed(changed->atom);
      }
    } else if (type == XCB_DESTROY_NOTIFY) {
      const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(&event);
      beside_.erase(std::remove(beside_.begin(), beside_.end(), destroyed->window), beside_.end());
      if (destroyed->window == window_) {
        // The server answers after it has done all it did before this notice: a window that went
        // with its program's connection finds the program gone.
        const bool whileConnected = MadeByProgram(window_);
        window_ = 0;
        if (kept_ != nullptr) *kept_ = 0;
        for (Dressed& property : dressed_) property = Dressed{property.givenUp};
        askDue_ = false;
        shown_ = clickedSinceShown_ = focusedLast_ = false;
        overOwnerDue_ = false;
        overOwner_ = Dressed{overOwner_.givenUp};
        Closed(whileConnected);
      }
    } else if (type == XCB_UNMAP_NOTIFY) {
      const auto* unmapped = reinterpret_cast<const xcb_unmap_notify_event_t*>(&event);
      if (unmapped->window == window_) unmappedAt_ = std::chrono::steady_clock::now();
    } else if (type == XCB_MAP_NOTIFY) {
      const auto* mapped = reinterpret_cast<const xcb_map_notify_event_t*>(&event);
      if (mapped->window == window_) {
        // Shown in no window manager's frame and not managed: a manager that takes it in later came
        // after it showed, whenever the fit first looks (see FitToFrame).
        if (parentIsRoot_ && !managedSeen_) showedUntaken_ = true;
        unmappedAt_.reset();
        fitDue_ = true;
        shown_ = true;
        clickedSinceShown_ = false;
      }
    } else if (type == XCB_FOCUS_OUT) {
      const auto* left = reinterpret_cast<const xcb_focus_out_event_t*>(&event);
      if (Programs(left->event)) focusedLast_ = false;
      if (left->event == owner_ && Moved(*left)) {
        OwnerLeft();
      } else if (left->event == elsewhere_ && (Moved(*left) || LeftRoot(*left))) {
        // The user goes on from the window noted to another: followed (LookAfterMoves).
        leftDue_ = clickedSinceShown_;
      }
    } else if (type == XCB_FOCUS_IN) {
      const auto* focused = reinterpret_cast<const xcb_focus_in_event_t*>(&event);
      if (focused->event == owner_ && Moved(*focused)) ownerFocusedLast_ = true;
      if (!Programs(focused->event)) return;
      focusedLast_ = true;
      // Looked at once per batch (LookAfterMoves): any program can give the window the keyboard, and
      // a few round trips and an answer for each would leave the keeper behind.
      if (focused->mode == XCB_NOTIFY_MODE_NORMAL && focused->detail != XCB_NOTIFY_DETAIL_INFERIOR &&
          focused->detail != XCB_NOTIFY_DETAIL_POINTER) {
        takenDue_ = true;
      }
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      const auto* configured = reinterpret_cast<const xcb_configure_notify_event_t*>(&event);
      if (configured->window == owner_ && window_ != 0) overOwnerDue_ = true;
      if (configured->window == window_) Resized(configured->width, configured->height);
    } else if (type == XCB_REPARENT_NOTIFY) {
      const auto* moved = reinterpret_cast<const xcb_reparent_notify_event_t*>(&event);
      if (moved->window == window_) parentIsRoot_ = moved->parent == root_;
    }
  }

  // Without a window manager the browser gives its window the keyboard itself, timed when it acts:
  // on a busy machine it can act on the window's showing seconds late, after the user has clicked
  // the client's window, and would take the keys the user is typing there. Such a late taking is
  // undone: the keyboard goes back where the click left it in the client's window. A click on the
  // window itself (the pointer is over it) and a taking before any later click on the client stand.
  // A window the program opens beside the kept one is the program's as much: a click there chooses
  // it, and its late taking is undone the same way. Had the user given the keyboard to another
  // program's window since the click, it goes back there.
  void KeyboardTaken() {
    if (owner_ == XCB_NONE || !clickedSinceShown_ || Managed()) return;
    xcb_query_pointer_reply_t* pointer =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    const bool over = pointer == nullptr || Programs(pointer->child);
    std::free(pointer);
    if (over) {
      // The user's own click: the user has chosen the window since the click on the client's, and
      // the browser giving it the keyboard again later (as a window its page opened closes) stands.
      clickedSinceShown_ = false;
      return;
    }
    if (!ownerFocusedLast_ && elsewhere_ != XCB_NONE && Viewable(elsewhere_)) {
      xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, elsewhere_, XCB_CURRENT_TIME);
      return;
    }
    // Where the click left it: the page inside the client's window, which has the keys only while
    // the pointer lies over it when the window around it has the keyboard. The client's window
    // first, which stands should that one have gone since. Both sent together: the round trips of
    // the look inside would leave the keys with the client's window, not the page, meanwhile.
    const xcb_window_t back = lastClientFocus.load();
    const bool inside = back != owner_ && back != XCB_NONE && InsideOf(connection_, back, owner_);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, owner_, XCB_CURRENT_TIME);
    if (inside) xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, back, XCB_CURRENT_TIME);
  }

  // The kept window, or one the program opened beside it, holds the keyboard.
  bool Focused() {
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const bool held = focus != nullptr && Programs(focus->focus);
    std::free(focus);
    return held;
  }

  // The kept window or one the program opened beside it.
  bool Programs(xcb_window_t window) const {
    return window != XCB_NONE &&
           (window == window_ || std::find(beside_.begin(), beside_.end(), window) != beside_.end());
  }

  // A focus notice that tells the keyboard moved into or out of the window and all inside it: not a
  // grab's (the keyboard stays where it was), nor a move within it, nor the pointer's.
  template <typename Notice>
  static bool Moved(const Notice& notice) {
    return (notice.mode == XCB_NOTIFY_MODE_NORMAL || notice.mode == XCB_NOTIFY_MODE_WHILE_GRABBED) &&
           notice.detail != XCB_NOTIFY_DETAIL_INFERIOR && notice.detail != XCB_NOTIFY_DETAIL_POINTER &&
           notice.detail != XCB_NOTIFY_DETAIL_POINTER_ROOT && notice.detail != XCB_NOTIFY_DETAIL_NONE;
  }

  // The keyboard went from the root, or from PointerRoot, to a window (every window lies inside the
  // root): the root is noted when the keyboard went to no window of a program's (see Elsewhere).
  bool LeftRoot(const xcb_focus_out_event_t& notice) const {
    return notice.event == root_ &&
           (notice.mode == XCB_NOTIFY_MODE_NORMAL || notice.mode == XCB_NOTIFY_MODE_WHILE_GRABBED) &&
           (notice.detail == XCB_NOTIFY_DETAIL_INFERIOR || notice.detail == XCB_NOTIFY_DETAIL_POINTER_ROOT);
  }

  // The keyboard left the client's window: where to is looked at after the batch (LookAfterMoves).
  // The window noted before is no longer where the user went from the client's.
  void OwnerLeft() {
    ownerFocusedLast_ = false;
    elsewhere_ = XCB_NONE;
    leftDue_ = clickedSinceShown_;  // no taking is undone otherwise: no round trip
  }

  // What the batch's click marks, the program's windows taking the keyboard and the keyboard leaving
  // the client's window (or the window noted) call for, looked at once, with the server's present
  // answer, after the batch's events, however many of them came: any program can write the mark or
  // move the keyboard, and a few round trips for each would leave the keeper behind.
  void LookAfterMoves() {
    // Where the keyboard went from the client's window, or on from the window noted, when it is
    // another program's window (the user went on to type there after a click on the client's): a
    // late taking gives it back there.
    if (std::exchange(leftDue_, false) && !ownerFocusedLast_ && window_ != 0) Elsewhere();
    Watch();
    // The mark comes once the guard has given the keyboard where the click goes. A taking between
    // the click and that answer came after the click as well, and the answer, timed at the click,
    // was refused as older: the window still holds the keyboard. A taking after the click is undone
    // while the window still holds the keyboard; one the user has since moved on from is left.
    const bool marked = std::exchange(markDue_, false);
    const bool taken = std::exchange(takenDue_, false);
    if ((marked || taken) && clickedSinceShown_ && focusedLast_ && Focused()) KeyboardTaken();
  }

  // Notes the window that holds the keyboard when it is neither the client's nor the program's. The
  // keyboard at PointerRoot (it follows the pointer) is noted as at the root, where it does the same.
  void Elsewhere() {
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (focus != nullptr && focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
      elsewhere_ = root_;
    } else if (focus != nullptr && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT && !Programs(focus->focus) &&
               !InsideOf(connection_, focus->focus, owner_)) {
      elsewhere_ = focus->focus;
    }
    std::free(focus);
  }

  // Watches the keyboard leaving the window noted (its focus notices), so that the user going on
  // from it to a further program's window is followed; the window noted before is no longer
  // watched. The events the keeper selects there already stay: on the root (noted when the keyboard
  // fell back to it) what the keeper watches there is put back as it was.
  void Watch() {
    if (watched_ == elsewhere_) return;
    if (watched_ != XCB_NONE && (watchedMask_ & XCB_EVENT_MASK_FOCUS_CHANGE) == 0 && !Programs(watched_)) {
      xcb_change_window_attributes(connection_, watched_, XCB_CW_EVENT_MASK, &watchedMask_);
    }
    watched_ = elsewhere_;
    if (watched_ == XCB_NONE) return;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, watched_), nullptr);
    if (attributes == nullptr) {
      // Gone: nowhere to give the keyboard back to.
      watched_ = elsewhere_ = XCB_NONE;
      return;
    }
    watchedMask_ = attributes->your_event_mask;
    std::free(attributes);
    const std::uint32_t mask = watchedMask_ | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(connection_, watched_, XCB_CW_EVENT_MASK, &mask);
    // The keyboard may have moved on before the watch began: looked at once more.
    leftDue_ = clickedSinceShown_;
  }

  bool Viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
  }

  // With no window manager nothing keeps the kept window above its owner: the client's window
  // brought to the front (a second start, a screen of its own closing) would bury it, and nothing
  // raises a window on a click then. Put back right over its owner when the owner went over it; on
  // a budget of its own as a property's puts back: a program that keeps the owner in front would
  // otherwise be answered at once, each time, for as long as it goes on.
  void KeepOverOwner(std::chrono::steady_clock::time_point now) {
    if (!overOwnerDue_ || window_ == 0 || overOwner_.givenUp) return;
    Refill(overOwner_, now);
    if (overOwner_.puts < 1.0) return;
    overOwnerDue_ = false;
    if (Managed()) return;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (tree == nullptr) return;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const xcb_window_t* end = children + xcb_query_tree_children_length(tree);
    const auto owner = std::find(children, end, owner_);
    const auto kept = std::find(children, end, window_);
    const bool buried = owner != end && kept != end && kept < owner;
    std::free(tree);
    if (!buried) return;
    // Only a raise that comes before the budget has filled again is a fight: the user bringing the
    // client's window to the front now and then (a second start) is answered every time, and the
    // kept window, left under it for good, would be out of the user's reach.
    if (overOwner_.puts < kBurst) {
      if (now - overOwner_.windowStart > kGiveUpWithin) {
        overOwner_.windowStart = now;
        overOwner_.putBacks = 0;
      }
      if (++overOwner_.putBacks > kGiveUpAfter) {
        overOwner_.givenUp = true;
        spdlog::warn(
            "Browser window: another program keeps raising the client's window over it; it is no longer raised again");
        return;
      }
    }
    overOwner_.puts -= 1.0;
    const std::uint32_t values[] = {owner_, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
  }

  // The window the user sees has gone (closed through its window manager, or destroyed by
  // whatever program): told once, at once, not when the browser gets round to ending its page.
  void Closed(bool whileConnected) {
    if (closedTold_) return;
    closedTold_ = true;
    if (closed_) closed_(whileConnected);
  }

  // A window went with its maker before it could be looked at, and the program has made its
  // window (or was asked to settle, as it ends) but is not connected: that window was the
  // program's, cut off from the window system. A program still connected has its window to come
  // (or already kept); one never seen in the window system (another display) is left alone.
  void TellWentUnseen() {
    if (window_ == 0 && !closedTold_ && wentUnseen_ && programSeen_ && !ProgramConnected()) Closed(false);
  }

  // Whether the connection that made `resource` is still there: the X server knows a connection
  // by the high bits of the ids it makes, also once the resource has gone. Unknown: connected.
  bool MakerConnected(std::uint32_t resource) {
    const ClientIds reply = QueryClientIds(resource, XCB_RES_CLIENT_ID_MASK_CLIENT_XID);
    return reply == nullptr || reply->num_ids > 0;
  }

  // Whether any connection of the program's process is there. Unknown: connected.
  bool ProgramConnected() {
    const ClientIds reply = QueryClientIds(0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID);
    if (reply == nullptr) return true;
    const std::vector<std::uint32_t> pids = PidsOf(*reply);
    return std::find(pids.begin(), pids.end(), processId_) != pids.end();
  }

  // Under a window manager the frame goes around the window the program made at the client's
  // place: on a small screen it would push the window's lower edge (or a side) past the work area.
  // Done as soon as the window shows and the manager has told its frame's size, and looked at again
  // within a few seconds where the manager changes the window's size, its frame or the work area
  // while the window lies where the fit left it; under a manager that ran as the window showed, not
  // after those seconds (nor at all under one that never tells), so that a place the user chose is
  // never undone. One that starts later frames the window whenever it comes: until then nobody but
  // its program can have moved it; the few seconds count from its taking the window in, and the fit
  // waits until it has taken in the windows already there (see FrameChanged). Without a work area
  // to fit into, never.
  void FitToFrame() {
    if (!fitDue_ || fitDone_ || !fitArea_ || window_ == 0) return;
    if (changedLast_ && lateManager_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - *changedLast_ < kSettles && now - *changedFirst_ < kSettlesWithin) return;
    }
    fitDue_ = false;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window_), nullptr);
    const bool mapped = attributes != nullptr && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(attributes);
    if (!mapped) return;
    const auto now = std::chrono::steady_clock::now();
    if (!fitUntil_) {
      // Late also where the manager has taken the window in by now but the notices tell it showed
      // before (a busy machine looks late): that manager goes on taking in the windows already there.
      const bool taken = Taken();
      lateManager_ = showedUntaken_ || !taken;
      fitUntil_ = lateManager_ ? std::chrono::steady_clock::time_point::max() : now + kFitWithin;
      // Such a manager's taking the window in is a change of its frame: the fit waits for its frames
      // and the work area to settle, as after any other (see FrameChanged), whether or not the
      // notices of the frame it told have come yet.
      if (lateManager_ && taken) {
        FrameChanged();
        return;
      }
    } else if (*fitUntil_ == std::chrono::steady_clock::time_point::max() && Taken()) {
      // The late manager has taken the window in: one that does not tell its frame within as long as
      // one that ran as the window showed has let the user move the window meanwhile.
      fitUntil_ = now + kFitWithin;
    }
    // Opened again under a late manager by a change within the wait (see FrameChanged): looked at
    // once the changes close after it have settled, whenever that is (within kSettlesWithin).
    const bool openedInTheWait = lateManager_ && !leftAt_.empty() && changedFirst_ && *changedFirst_ <= *fitUntil_;
    if (now > *fitUntil_ && !openedInTheWait) {
      fitDone_ = true;
      return;
    }
    // Left, right, top, bottom.
    const std::vector<std::uint32_t> extents = Values32(window_, frameAtom_, XCB_ATOM_CARDINAL, 4);
    if (extents.size() < 4 || extents[0] + extents[1] + extents[2] + extents[3] == 0) return;
    // The frame a manager that has gone (killed as it framed the window) left behind: nobody would
    // carry out the fit, and the size held for it would stay in the hints, for the next manager to
    // give the window where it lies. Looked at again as the next one frames it.
    if (!ManagerRuns()) return;
    fitDone_ = true;
    WindowFrame frame;
    frame.left = static_cast<int>(extents[0]);
    frame.right = static_cast<int>(extents[1]);
    frame.top = static_cast<int>(extents[2]);
    frame.bottom = static_cast<int>(extents[3]);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window_, root_, 0, 0), nullptr);
    std::optional<WindowRect> client;
    if (geometry != nullptr && origin != nullptr) {
      client = WindowRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    }
    std::free(geometry);
    std::free(origin);
    if (!client) return;
    std::vector<std::uint32_t> hints = Values32(window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
    constexpr std::uint32_t kGravityGiven = 1u << 9, kStatic = 10;  // PWinGravity, StaticGravity
    const bool staticGravity = hints.size() >= 18 && (hints[0] & kGravityGiven) != 0 && hints[17] == kStatic;
    const std::pair<int, int> place{client->x, client->y};
    if (!leftAt_.empty()) {
      // Looked at again under a late manager that changed the frame or the work area after the last
      // look (see FrameChanged): only where the window lies as that look left it or fitted it.
      if (std::find(leftAt_.begin(), leftAt_.end(), place) == leftAt_.end()) return;
    } else if (staticGravity && placeWhenManaged_ && *placeWhenManaged_ != place) {
      // A manager frames a window of static gravity where it lies: moved since the late manager
      // came, the user has moved it during the wait (see FrameChanged), and the place stays.
      return;
    }
    // Under a manager that ran as the window showed, a fit asked of it and not carried out yet: looked
    // at again once it is (see Resized).
    if (!lateManager_ && heldSize_) {
      fitDone_ = false;
      return;
    }
    // Found whole, or fitted, where it lay at an earlier look and moved since: the user has moved it
    // during the wait, and the place the user chose stays, whatever size it is given then.
    if (placeWhenWhole_ && *placeWhenWhole_ != std::make_pair(client->x, client->y)) return;
    const std::optional<WindowRect> fit = FitFramedWindow(*client, frame, FitArea());
    if (lateManager_) {
      leftAt_ = {place};
      if (fit) leftAt_.emplace_back(fit->x, fit->y);
    }
    if (!fit) {
      // Whole on the work area as it is; under a manager that ran as the window showed, looked at
      // again should the window's size change before the wait is over (see Resized). A late one
      // has settled its frames and work area by now (see FrameChanged): what it does next to the
      // window is its own, or the user's.
      if (!lateManager_) {
        if (!placeWhenWhole_) placeWhenWhole_.emplace(client->x, client->y);
        fitDone_ = false;
      }
      return;
    }
    spdlog::info("Browser window: {}x{} at {},{} with its frame reaches past the work area; fitted to {}x{} at {},{}",
                 client->width, client->height, client->x, client->y, fit->width, fit->height, fit->x, fit->y);
    // The least and most size in the hints first: the window manager keeps the window within them.
    heldSize_.emplace(fit->width, fit->height);
    {
      HeldForMerge held(connection_);
      if (std::optional<Value> value = Wanted(kSize)) Put(kSize, *value);
    }
    // Asked of the window manager (one that tells its frame's size takes such asks) in terms of the
    // frame's top-left corner (north-west gravity), which managers read alike, unlike the other
    // gravities; in terms of the window's own place (static gravity) where its program gave it that
    // gravity, as the browser does. A manager may keep the place asked for as the window's, and on a
    // restart put the window back there by the window's own gravity: a static window asked for by
    // its frame's corner would go up by the title bar's height, the title bar off the work area.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = moveResizeAtom_;
    constexpr std::uint32_t kNorthWest = 1, kAllFour = 0xFu << 8, kFromTheProgram = 1u << 12;
    message.data.data32[0] = (staticGravity ? kStatic : kNorthWest) | kAllFour | kFromTheProgram;
    message.data.data32[1] = static_cast<std::uint32_t>(staticGravity ? fit->x : fit->x - frame.left);
    message.data.data32[2] = static_cast<std::uint32_t>(staticGravity ? fit->y : fit->y - frame.top);
    message.data.data32[3] = static_cast<std::uint32_t>(fit->width);
    message.data.data32[4] = static_cast<std::uint32_t>(fit->height);
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // Under a manager that ran as the window showed, looked at again within the wait as one found
    // whole is, where the fit put it: the work area may shrink yet (a panel that comes as the window
    // shows), or the manager give the window another size.
    if (!lateManager_) {
      placeWhenWhole_.emplace(fit->x, fit->y);
      fitDone_ = false;
    }
  }

  // Sent as a window manager sends it to a window whose close box was pressed.
  void AskToClose(xcb_timestamp_t time) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = Intern("WM_PROTOCOLS");
    message.data.data32[0] = Intern("WM_DELETE_WINDOW");
    message.data.data32[1] = time;
    xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  }

  // A window manager runs: the window the root names as the manager's is there and names itself
  // (a manager's window goes with it; the root's property stays).
  bool ManagerRuns() {
    const std::optional<std::uint32_t> named = Value32(root_, managerCheckAtom_, XCB_ATOM_WINDOW);
    return named && *named != XCB_NONE && Value32(*named, managerCheckAtom_, XCB_ATOM_WINDOW) == named;
  }

  // The area the window is fitted into: the one it was given, within the window manager's work
  // area of the current desktop where the manager names one (it may have come, with its panels,
  // after the window was given its place).
  WindowRect FitArea() {
    WindowRect area = *fitArea_;
    std::uint32_t desktop = Value32(root_, desktopAtom_, XCB_ATOM_CARDINAL).value_or(0);
    if (desktop >= 64) desktop = 0;
    const std::vector<std::uint32_t> areas = Values32(root_, workAreaAtom_, XCB_ATOM_CARDINAL, 4 * (desktop + 1));
    if (areas.size() < 4 * (desktop + 1)) return area;
    const std::uint32_t* named = &areas[4 * desktop];
    const int left = std::max(area.x, static_cast<int>(named[0]));
    const int top = std::max(area.y, static_cast<int>(named[1]));
    const int right = std::min(area.x + area.width, static_cast<int>(named[0] + named[2]));
    const int bottom = std::min(area.y + area.height, static_cast<int>(named[1] + named[3]));
    if (right > left && bottom > top) area = WindowRect{left, top, right - left, bottom - top};
    return area;
  }

  // The window's frame or the work area the window manager names changed. A manager that starts
  // after the window showed takes in the windows already there one after another, and names a
  // smaller work area as it takes in a panel's: one made after the kept window comes after its frame.
  // The fit then waits until such changes have held still for a moment (kSettles), at most
  // kSettlesWithin from the first of them. Under a manager that ran as the window showed, the work
  // area stands, and the fit is done as the window shows, before the user can have moved it. The
  // window's place as the first of them came is noted: the user may move the window in the wait.
  // A late manager may name the work area beside a panel only after the fit's look, on a loaded
  // machine long after it framed the window: within the wait the fit looks again then.
  void FrameChanged() {
    fitDue_ = true;
    if (lateManager_ && fitDone_ && !leftAt_.empty() && fitUntil_ &&
        std::chrono::steady_clock::now() <= *fitUntil_) {
      fitDone_ = false;
    }
    if (lateManager_) NotePlaceWhenManaged();
    const auto now = std::chrono::steady_clock::now();
    if (!changedLast_ || now - *changedLast_ >= kSettles) changedFirst_ = now;
    changedLast_ = now;
  }

  void NotePlaceWhenManaged() {
    if (window_ == 0 || placeWhenManaged_) return;
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window_, root_, 0, 0), nullptr);
    if (origin != nullptr) placeWhenManaged_.emplace(origin->dst_x, origin->dst_y);
    std::free(origin);
  }

  // The window's size after a configure notice. The window manager has carried out the fit: the
  // window's own size is the one to keep again. Another size given while none is held (a manager
  // makes a window that does not fit on the screen smaller as it maps it) is the one the hints name
  // next: a manager that reads them again later would give the window the old size back. And the
  // fit looks again: a window that fitted at the first look may have been given its old size back.
  // So it does at the first notice: a manager may take a window in as it lies, telling no size.
  // Not under a manager that came after the window showed: the notice of the size it gives as it
  // takes the window in may come before the one of the frame it tells, and the fit waits for those
  // to settle (see FrameChanged) before it looks.
  void Resized(std::uint16_t width, std::uint16_t height) {
    const std::pair<std::uint32_t, std::uint32_t> size{width, height};
    if (heldSize_ && size == *heldSize_) heldSize_.reset();
    if (!heldSize_ && sizeHinted_ && size != *sizeHinted_) dressed_[kSize].due = true;
    if (!lateManager_ && (!lastSize_ || size != *lastSize_)) fitDue_ = true;
    lastSize_ = size;
  }

  // WM_STATE says IconicState (3).
  bool Iconic(xcb_window_t window) { return Value32(window, wmStateAtom_, wmStateAtom_) == 3u; }

  // `atItsMaking`: from the notice of its making, the notices since still to come.
  void Keep(xcb_window_t window, bool atItsMaking) {
    window_ = window;
    fitDue_ = true;
    fitDone_ = false;
    fitUntil_.reset();
    lateManager_ = false;
    // Made at the root (see Handle): a window made elsewhere is not kept. The notices of its
    // reparenting and mapping come from the root's since then; those of its WM_STATE only from here
    // on. Kept later, as it lies now.
    parentIsRoot_ = true;
    showedUntaken_ = false;
    managedSeen_ = Managed();
    if (!atItsMaking) {
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
      parentIsRoot_ = tree == nullptr || tree->parent == tree->root;
      std::free(tree);
    }
    placeWhenManaged_.reset();
    placeWhenWhole_.reset();
    leftAt_.clear();
    heldSize_.reset();
    sizeHinted_.reset();
    lastSize_.reset();
    changedFirst_.reset();
    changedLast_.reset();
    if (kept_ != nullptr) *kept_ = window;
    const std::uint32_t mask =
        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
    // Held from the window's making, before it can hold the keyboard: the program's own key handling
    // (its page's script) comes only once its page has, seconds later on a busy machine. The presses
    // come here and are dropped (Handle acts on none but the close key below); the grabs go with this
    // connection.
    GrabKeys(connection_, window, keys_);
    // With no window manager nothing closes the window on Alt+F4 (the client's own window closes on
    // it there): the keeper asks the program to close it, as a manager would.
    if (!ManagerRuns()) GrabKeys(connection_, window, closeKeys_);
    for (int which = 0; which < kDressed; ++which) {
      std::optional<HeldForMerge> held;
      if (which >= kFirstMerged) held.emplace(connection_);
      if (std::optional<Value> value = Wanted(which)) Put(which, *value);
    }
  }

  // Holds the server from the read of a value merged into the program's to the write of the merged
  // value, so that nothing the program writes there comes between: the browser names its window's
  // place in its size hints only just before it maps the window, and a merge that read the hints
  // before that and wrote after it would put back the older value, without the place (the window
  // manager would then place the window itself). Also held from a put to its mark (see Put). Only
  // requests of this connection's own go on meanwhile, none waits on another program; released on every way out, a window gone included
  // (a broken connection's hold ends with it).
  class HeldForMerge {
   public:
    explicit HeldForMerge(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
    ~HeldForMerge() {
      xcb_ungrab_server(connection_);
      xcb_flush(connection_);
    }
    HeldForMerge(const HeldForMerge&) = delete;
    HeldForMerge& operator=(const HeldForMerge&) = delete;

   private:
    xcb_connection_t* connection_;
  };

  // A change of a dressed property: due again, unless a put of ours comes after it (see PutMarked).
  // Notices come in the order the server made the changes. Which of them is our own put's cannot
  // be told by counting: another program's change made between our request and the server's
  // doing it (a window manager giving a window it takes in an icon of its own) would be counted
  // as ours, and our own notice after it taken for the other's, put back once more for nothing.
  void Changed(xcb_atom_t atom) {
    for (int which = 0; which < kDressed; ++which) {
      if (atoms_[which] == atom) dressed_[which].due = true;
    }
  }

  // The mark behind our put of property `which` on `window`: every change of it noticed before the
  // mark came before our put (nothing comes between the put and its mark), which stands.
  void PutMarked(std::uint32_t which, std::uint32_t window) {
    if (window != window_ || which >= static_cast<std::uint32_t>(kDressed)) return;
    Dressed& property = dressed_[which];
    if (property.ours > 0) --property.ours;
    property.due = false;
  }

  // Puts back each changed property that has a put to spend, without reading it first (a round
  // trip would keep the other value up for as long again); however many changes came since, one
  // put. A property has kBurst puts at hand and gets one more every kPutEvery: the few changes a
  // browser makes as a page loads are each put back at once, a flood at most four times a second.
  // A property put back kGiveUpAfter times within kGiveUpWithin is another program's (or a page's
  // that changes it for good): left to it, logged once.
  void PutBackDue(std::chrono::steady_clock::time_point now) {
    if (askDue_ && window_ != 0) {
      Refill(dressed_[kState], now);
      if (dressed_[kState].puts >= 1.0) {
        askDue_ = false;
        if (Managed()) {
          dressed_[kState].puts -= 1.0;
          AskAboveOwner();
        }
      }
    }
    for (int which = 0; which < kDressed; ++which) {
      Dressed& property = dressed_[which];
      // With a put of ours on its way its mark tells whether anything changed after it.
      if (!property.due || property.givenUp || property.ours > 0) continue;
      Refill(property, now);
      if (property.puts < 1.0) continue;
      property.due = false;
      std::optional<HeldForMerge> held;
      if (which >= kFirstMerged) held.emplace(connection_);
      const std::optional<Value> value = Wanted(which);
      if (!value) continue;  // as it should be already
      if (now - property.windowStart > kGiveUpWithin) {
        property.windowStart = now;
        property.putBacks = 0;
      }
      if (++property.putBacks > kGiveUpAfter) {
        property.givenUp = true;
        held.reset();
        spdlog::warn("Browser window: another program keeps changing its {}; it is no longer put back", kNames[which]);
        continue;
      }
      property.puts -= 1.0;
      Put(which, *value);
    }
  }

  // Gives a budget of puts (a Dressed: declared below) the puts earned since its last refill.
  static void Refill(auto& property, std::chrono::steady_clock::time_point now) {
    const double earned =
        std::chrono::duration<double>(now - property.refilledAt) / std::chrono::duration<double>(kPutEvery);
    property.puts = std::min(static_cast<double>(kBurst), property.puts + std::max(earned, 0.0));
    property.refilledAt = now;
  }

  // How long to wait for events: until the next put back is due, at most kIdleWait.
  std::chrono::milliseconds NextWait() const {
    auto wait = kIdleWait;
    const auto now = std::chrono::steady_clock::now();
    for (const Dressed& property : dressed_) {
      if (!property.due || property.givenUp || property.ours > 0) continue;
      const double missing = 1.0 - property.puts;
      const auto at = property.refilledAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(kPutEvery) * std::max(missing, 0.0));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  struct Value {
    xcb_atom_t type = XCB_ATOM_STRING;
    std::uint8_t format = 8;
    std::string bytes;
  };

  // The value property `which` must be given, or none when it needs nothing (it has it already,
  // there is nothing to give, or the window has gone). The client's own values are given without
  // reading what stands (a round trip would keep the other value up for as long again); the ones
  // merged into what the program (or the window manager) keeps there are read first.
  std::optional<Value> Wanted(int which) {
    if (window_ == 0) return std::nullopt;
    Value value;
    switch (which) {
      case 0:
        value.bytes = look_.wmClass;
        break;
      case 1:
      case 2:
        value.bytes = look_.title;
        value.type = utf8Atom_;
        break;
      case 3:
        value.bytes.assign(reinterpret_cast<const char*>(look_.icon.data()), look_.icon.size() * 4);
        value.type = XCB_ATOM_CARDINAL;
        value.format = 32;
        break;
      case kOwner:
        value.bytes = Bytes32({owner_});
        value.type = XCB_ATOM_WINDOW;
        value.format = 32;
        break;
      case kState: {
        // Above every window that is not (as the client's own main window is not), and, as an
        // owned window, off the taskbar: the user finds it over the client's window.
        std::vector<std::uint32_t> states = Values32(window_, netStateAtom_, XCB_ATOM_ATOM, 64);
        const bool above = std::find(states.begin(), states.end(), aboveAtom_) != states.end();
        const bool skip = std::find(states.begin(), states.end(), skipTaskbarAtom_) != states.end();
        if (above && skip) return std::nullopt;
        if (!above) states.push_back(aboveAtom_);
        if (!skip) states.push_back(skipTaskbarAtom_);
        value.bytes = Bytes32(states);
        value.type = XCB_ATOM_ATOM;
        value.format = 32;
        break;
      }
      case kSize: {
        // The size it has, as its least and most: a window manager offers no resizing nor
        // maximising. The program's other hints (its place above all) stay. The size it was fitted
        // to (FitToFrame) while the window manager has yet to give it: the manager would otherwise
        // read the size it had as the least again and keep it.
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr);
        if (geometry == nullptr) return std::nullopt;
        const std::uint32_t width = heldSize_ ? heldSize_->first : geometry->width;
        const std::uint32_t height = heldSize_ ? heldSize_->second : geometry->height;
        const std::int32_t x = geometry->x, y = geometry->y;
        std::free(geometry);
        std::vector<std::uint32_t> hints = Values32(window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
        hints.resize(18, 0);
        constexpr std::uint32_t kMinAndMax = (1u << 4) | (1u << 5);  // PMinSize, PMaxSize
        constexpr std::uint32_t kUserPlace = 1u << 0, kProgramPlace = 1u << 2;  // USPosition, PPosition
        // Until a window manager has taken the window in, it opens where its program made it, also
        // when the hints name no place (the browser names its own only just before it maps the
        // window): a window manager would otherwise choose a place of its own.
        const bool namePlace = (hints[0] & (kUserPlace | kProgramPlace)) == 0 && !Taken();
        if (!namePlace && (hints[0] & kMinAndMax) == kMinAndMax && hints[5] == width && hints[6] == height &&
            hints[7] == width && hints[8] == height) {
          sizeHinted_.emplace(width, height);
          return std::nullopt;
        }
        if (namePlace) {
          hints[0] |= kProgramPlace;
          hints[1] = static_cast<std::uint32_t>(x);
          hints[2] = static_cast<std::uint32_t>(y);
        }
        hints[0] |= kMinAndMax;
        hints[5] = hints[7] = width;
        hints[6] = hints[8] = height;
        value.bytes = Bytes32(hints);
        value.type = XCB_ATOM_WM_SIZE_HINTS;
        value.format = 32;
        break;
      }
      case kFunctions: {
        // Moving and closing only (no minimising, maximising or resizing) where a window manager
        // reads these hints; the program's own choice of decorations stays.
        constexpr std::uint32_t kFunctionsGiven = 1u, kMove = 4u, kClose = 32u;
        std::vector<std::uint32_t> hints = Values32(window_, atoms_[kFunctions], atoms_[kFunctions], 5);
        hints.resize(5, 0);
        if ((hints[0] & kFunctionsGiven) != 0 && hints[1] == (kMove | kClose)) return std::nullopt;
        hints[0] |= kFunctionsGiven;
        hints[1] = kMove | kClose;
        value.bytes = Bytes32(hints);
        value.type = atoms_[kFunctions];
        value.format = 32;
        break;
      }
      default:
        return std::nullopt;
    }
    if (value.bytes.empty()) return std::nullopt;
    return value;
  }

  // Puts the value, and right behind it, with the server held so that no other program's change
  // comes between (a merged value's caller holds it already), a mark of the put to this
  // connection's own window (see PutMarked).
  void Put(int which, const Value& value) {
    if (which == kState && Managed()) {
      // A managed window's state is the window manager's to write: it is asked.
      AskAboveOwner();
      return;
    }
    std::optional<HeldForMerge> held;
    if (which < kFirstMerged) held.emplace(connection_);
    if (which == kSize && value.bytes.size() >= 9 * 4) {
      std::uint32_t hints[9];
      std::memcpy(hints, value.bytes.data(), sizeof hints);
      sizeHinted_.emplace(hints[5], hints[6]);
    }
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[which], value.type, value.format,
                        static_cast<std::uint32_t>(value.bytes.size() / (value.format / 8)), value.bytes.data());
    xcb_client_message_event_t mark{};
    mark.response_type = XCB_CLIENT_MESSAGE;
    mark.format = 32;
    mark.window = marker_;
    mark.type = putAtom_;
    mark.data.data32[0] = static_cast<std::uint32_t>(which);
    mark.data.data32[1] = window_;
    xcb_send_event(connection_, 0, marker_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&mark));
    ++dressed_[which].ours;
  }

  // A window manager manages the window (it has given it WM_STATE, and not withdrawn it).
  bool Managed() {
    const std::optional<std::uint32_t> state = Value32(window_, wmStateAtom_, wmStateAtom_);
    return state.has_value() && *state != 0;
  }

  // A window manager has taken the window in: it manages it, or has put it into a frame of its own.
  bool Taken() {
    if (Managed()) return true;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window_), nullptr);
    const bool framed = tree != nullptr && tree->parent != tree->root;
    std::free(tree);
    return framed;
  }

  // Asks the window manager to keep the window above and off the taskbar (adding a state it has
  // already changes nothing).
  void AskAboveOwner() {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = netStateAtom_;
    message.data.data32[0] = 1;  // add
    message.data.data32[1] = aboveAtom_;
    message.data.data32[2] = skipTaskbarAtom_;
    message.data.data32[3] = 2;  // from a program that acts for the user
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  }

  static std::string Bytes32(const std::vector<std::uint32_t>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  }

  // WM_CLASS, WM_NAME, _NET_WM_NAME, _NET_WM_ICON; then what makes it the client's small top-most
  // window, owned by the client's: WM_TRANSIENT_FOR, and merged into what stands there,
  // _NET_WM_STATE, WM_NORMAL_HINTS and _MOTIF_WM_HINTS.
  static constexpr int kOwner = 4, kState = 5, kSize = 6, kFunctions = 7, kFirstMerged = kState;
  static constexpr int kDressed = 8;
  static constexpr const char* kNames[kDressed] = {
      "class", "title (WM_NAME)", "title (_NET_WM_NAME)", "icon", "owner", "state", "size", "window functions"};
  static constexpr auto kIdleWait = std::chrono::milliseconds(50);
  static constexpr auto kPutEvery = std::chrono::milliseconds(250);
  static constexpr int kBurst = 3;
  static constexpr int kGiveUpAfter = 8;
  static constexpr auto kGiveUpWithin = std::chrono::seconds(5);
  struct Dressed {
    bool givenUp = false;
    int ours = 0;      // marks of our own puts still to come
    bool due = false;  // changed by another since our last put
    double puts = kBurst;  // put backs at hand (see PutBackDue)
    std::chrono::steady_clock::time_point refilledAt{};
    std::chrono::steady_clock::time_point windowStart{};
    int putBacks = 0;  // since windowStart
  };
  xcb_atom_t atoms_[kDressed] = {};
  Dressed dressed_[kDressed];
  Dressed overOwner_;          // the kept window's place over its owner (see KeepOverOwner)
  bool overOwnerDue_ = false;  // the owner has been restacked since

  xcb_window_t window_ = 0;
  xcb_atom_t netNameAtom_ = 0, iconAtom_ = 0, utf8Atom_ = 0, wmStateAtom_ = 0;
  xcb_atom_t netStateAtom_ = 0, aboveAtom_ = 0, skipTaskbarAtom_ = 0, clickAtom_ = 0, putAtom_ = 0;
  xcb_window_t marker_ = 0;  // where the marks of our puts go
  xcb_window_t owner_;  // the client's window, which owns the kept one
  bool askDue_ = false;  // the window manager is to be asked to keep the window above
  Look look_;
  std::function<void(bool)> closed_;
  std::vector<HeldKey> keys_;
  std::vector<HeldKey> closeKeys_;  // Alt+F4, held on the window while no window manager runs
  std::atomic<std::uint32_t>* kept_ = nullptr;  // told of the window kept, for HasKeyboard
  bool closedTold_ = false;
  std::uint64_t handledAsk_ = 0;
  std::uint32_t resourceMask_ = 0;     // the low bits of an id, below its connection's
  std::vector<std::uint32_t> makers_;  // the program's connections (their ids' high bits)
  bool wentUnseen_ = false;            // a window went with its maker before it could be looked at
  bool madeTold_ = false;              // the program has made its window (WindowMade)
  bool programSeen_ = false;           // the program has been seen connected (see Run)
  std::optional<std::chrono::steady_clock::time_point> unmappedAt_;
  bool shown_ = false;              // the kept window has shown
  bool clickedSinceShown_ = false;  // a click on the client's window since it last showed (see KeyboardTaken)
  bool focusedLast_ = false;        // the program's windows' last focus notice was a FocusIn: one may hold the keyboard
  std::vector<xcb_window_t> beside_;   // windows the program opened beside the kept one
  bool ownerFocusedLast_ = false;      // the keyboard last moved into the client's window, not out of it
  xcb_window_t elsewhere_ = XCB_NONE;  // another program's window the keyboard went to from the client's
  xcb_window_t watched_ = XCB_NONE;    // the window whose focus notices the keeper selected (see Watch)
  std::uint32_t watchedMask_ = 0;      // what the keeper selected there before
  bool leftDue_ = false;               // the keyboard left the client's window or the noted one (see LookAfterMoves)
  bool markDue_ = false;               // a click was marked (see LookAfterMoves)
  bool takenDue_ = false;              // a program's window was given the keyboard (see LookAfterMoves)
  static constexpr auto kWithdrawnAfter = std::chrono::milliseconds(300);

  std::optional<WindowRect> fitArea_;  // the work area the framed window is fitted into (see FitToFrame)
  xcb_atom_t frameAtom_ = 0, workAreaAtom_ = 0, desktopAtom_ = 0, moveResizeAtom_ = 0, managerCheckAtom_ = 0;
  bool fitDue_ = false;   // the window showed, or its frame or manager changed, since the last look
  bool fitDone_ = false;  // fitted (or left as it was) once
  // Until when the window, shown, waits for its frame (no end while no window manager took it in).
  std::optional<std::chrono::steady_clock::time_point> fitUntil_;
  // The size the window was fitted to, until the window manager has given it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> heldSize_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sizeHinted_;  // the least size last put or found
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lastSize_;    // as the last configure notice told
  static constexpr auto kFitWithin = std::chrono::seconds(5);
  bool lateManager_ = false;  // no window manager had taken the window in as it showed
  // As the notices tell, in their order: the window lies at the root (in no manager's frame), a
  // manager has marked it managed (WM_STATE), and it showed while neither.
  bool parentIsRoot_ = true, managedSeen_ = false, showedUntaken_ = false;
  // Where the window lay as the late manager first changed its frame or the work area.
  std::optional<std::pair<int, int>> placeWhenManaged_;
  std::optional<std::pair<int, int>> placeWhenWhole_;  // where the window lay as a look first found it whole
  // Under a late manager, where the last look found the window and, if it fitted it, where it put it.
  std::vector<std::pair<int, int>> leftAt_;
  // The first and the last of the latest changes of the frame or the work area close after another.
  std::optional<std::chrono::steady_clock::time_point> changedFirst_, changedLast_;
  static constexpr auto kSettles = std::chrono::milliseconds(300);
  static constexpr auto kSettlesWithin = std::chrono::seconds(2);
};

}  // namespace

bool OwnWindowKeeper::Start(const NativeWindow& like, int processId, const std::string& title,
                            std::function<void(bool)> closed, const std::vector<KeyGuard::Key>& keys,
                            std::optional<WindowRect> workArea) {
  Stop();
  if (processId <= 0) return false;
  XHost x = HostOf(&like);
  if (x.display == nullptr) return false;
  KeeperConnection::Look look;
  const WindowClassName name = ClassNameOf(like);
  if (!name.name.empty() || !name.className.empty()) {
    look.wmClass = name.name + '\0' + name.className + '\0';
  }
  look.title = title;
  {
    ErrorTrap trap(x.display);
    for (long value :
         CardinalsOf(x.display, x.window, XInternAtom(x.display, "_NET_WM_ICON", False), kIconItemsAtMost)) {
      look.icon.push_back(static_cast<std::uint32_t>(value));
    }
  }
  const char* displayName = DisplayString(x.display);
  auto connection = std::make_shared<KeeperConnection>(
      displayName != nullptr ? displayName : "", static_cast<std::uint32_t>(processId),
      static_cast<std::uint32_t>(x.window), std::move(look), std::move(closed), HeldKeysOf(x.display, keys), workArea);
  if (!connection->Ready()) return false;
  connection->CloseOn(HeldKeysOf(x.display, {KeyGuard::Key{115, false, true, false}}));
  stop_ = false;
  made_ = false;
  displayName_ = displayName != nullptr ? displayName : "";
  {
    std::lock_guard lock(settle_->mutex);
    settle_->running = true;
  }
  settle_->window = 0;
  thread_ = std::thread([this, connection, settle = settle_] {
    connection->Run(stop_, made_, *settle);
    {
      std::lock_guard lock(settle->mutex);
      settle->running = false;
    }
    settle->answered.notify_all();
  });
  return true;
}

void OwnWindowKeeper::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void OwnWindowKeeper::WindowMade() { made_ = true; }

void OwnWindowKeeper::Settle(int timeoutMs) {
  std::shared_ptr<SettleState> settle = settle_;
  std::unique_lock lock(settle->mutex);
  if (!settle->running) return;
  const std::uint64_t ask = ++settle->asked;
  settle->answered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return settle->done >= ask || !settle->running; });
}

bool OwnWindowKeeper::HasKeyboard() const {
  const std::uint32_t window = settle_->window;
  if (window == 0) return false;
  xcb_connection_t* connection = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), nullptr);
  bool inside = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    xcb_window_t at = focus != nullptr ? focus->focus : XCB_NONE;
    std::free(focus);
    // None and PointerRoot are no window; a window manager gives the focus to the window itself, and
    // the program may give it to one inside it.
    while (at != XCB_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT && !inside) {
      inside = at == window;
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr);
      at = tree != nullptr && tree->parent != tree->root ? tree->parent : XCB_NONE;
      std::free(tree);
    }
  }
  xcb_disconnect(connection);
  return inside;
}

bool EmbeddedWindow::Adopt(const NativeWindow& host, int processId) {
  if (window_ != 0) return true;
  if (processId <= 0) return false;
  XHost x = HostOf(&host);
  if (x.display == nullptr) return false;
  ErrorTrap trap(x.display);
  const Window root = DefaultRootWindow(x.display);
  const Atom pidAtom = XInternAtom(x.display, "_NET_WM_PID", False);
  // Taken in as it was made (WindowCatcher), it shows inside the host already.
  Window found = 0;
  for (Window child : Children(x.display, x.window)) {
    if (WindowPid(x.display, child, pidAtom) == processId && ShownAppWindow(x.display, child)) found = child;
  }
  const bool inside = found != 0;
  if (!inside) found = FindProcessWindow(x.display, root, x.window, processId);
  if (found == 0) return false;
  CopyIdentity(x.display, x.window, found);
  // A window manager lets go of a window its program moves out of its frame (the ICCCM leaves a
  // window's parent to its program); inside the host no window manager sees it again. The server
  // maps it again in its new place.
  if (!inside) XReparentWindow(x.display, found, x.window, bounds_.x, bounds_.y);
  if (bounds_.width > 0 && bounds_.height > 0) {
    XMoveResizeWindow(x.display, found, bounds_.x, bounds_.y, static_cast<unsigned>(bounds_.width),
                      static_cast<unsigned>(bounds_.height));
  } else if (inside) {
    XMoveWindow(x.display, found, 0, 0);  // from where WindowCatcher kept it out of sight
  }
  if (!visible_) XUnmapWindow(x.display, found);
  SetHostTakesFocus(x.display, x.window, false);
  host_ = &host;
  window_ = found;
  managed_ = RootHasWindowManager(x.display, root);
  gone_ = false;
  lastScreenX_ = lastScreenY_ = -0x7fffffff;
  return true;
}

void EmbeddedWindow::Place(const WindowRect& bounds, bool visible) {
  bounds_ = bounds;
  visible_ = visible;
  if (window_ == 0 || gone_) return;
  XHost x = HostOf(host_);
  if (x.display == nullptr) return;
  ErrorTrap trap(x.display);
  const Window window = static_cast<Window>(window_);
  if (visible) {
    if (bounds.width > 0 && bounds.height > 0) {
      XMoveResizeWindow(x.display, window, bounds.x, bounds.y, static_cast<unsigned>(bounds.width),
                        static_cast<unsigned>(bounds.height));
    }
    XMapRaised(x.display, window);
  } else {
    XUnmapWindow(x.display, window);
  }
  // The program inside learns its place on the screen again with the next Follow.
  lastScreenX_ = lastScreenY_ = -0x7fffffff;
}

EmbeddedWindow::Check EmbeddedWindow::Follow() {
  Check check;
  if (window_ == 0 || gone_) {
    check.gone = gone_;
    return check;
  }
  XHost x = HostOf(host_);
  if (x.display == nullptr) return check;
  ErrorTrap trap(x.display);
  const Window window = static_cast<Window>(window_);
  Window parent = 0;
  bool exists = false;
  Children(x.display, window, &parent, &exists);
  XWindowAttributes attributes{};
  if (!exists || parent != x.window || XGetWindowAttributes(x.display, window, &attributes) == 0) {
    SetHostTakesFocus(x.display, x.window, true);
    gone_ = true;
    check.gone = true;
    return check;
  }
  const bool mapped = attributes.map_state != IsUnmapped;
  // The browser sets its own icon again as pages load.
  if (IconSize(x.display, window) != IconSize(x.display, x.window)) CopyIdentity(x.display, x.window, window);
  if (visible_ && bounds_.width > 0 && bounds_.height > 0 &&
      (attributes.x != bounds_.x || attributes.y != bounds_.y || attributes.width != bounds_.width ||
       attributes.height != bounds_.height)) {
    XMoveResizeWindow(x.display, window, bounds_.x, bounds_.y, static_cast<unsigned>(bounds_.width),
                      static_cast<unsigned>(bounds_.height));
  }
  if (visible_ != mapped) {
    if (visible_) {
      XMapRaised(x.display, window);
    } else {
      XUnmapWindow(x.display, window);
    }
  }
  // A child window does not hear that its parent moved; the program inside places its menus and
  // drop-down lists by where it believes its window is, so it is told as a window manager tells a
  // moved top-level window (a synthetic ConfigureNotify in root coordinates).
  int screenX = 0, screenY = 0;
  Window ignored = 0;
  if (visible_ &&
      XTranslateCoordinates(x.display, x.window, DefaultRootWindow(x.display), 0, 0, &screenX, &screenY, &ignored) !=
          0 &&
      (screenX != lastScreenX_ || screenY != lastScreenY_)) {
    lastScreenX_ = screenX;
    lastScreenY_ = screenY;
    XEvent event{};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.display = x.display;
    event.xconfigure.event = window;
    event.xconfigure.window = window;
    event.xconfigure.x = screenX + bounds_.x;
    event.xconfigure.y = screenY + bounds_.y;
    event.xconfigure.width = bounds_.width > 0 ? bounds_.width : attributes.width;
    event.xconfigure.height = bounds_.height > 0 ? bounds_.height : attributes.height;
    event.xconfigure.border_width = 0;
    event.xconfigure.above = None;
    event.xconfigure.override_redirect = False;
    XSendEvent(x.display, window, False, StructureNotifyMask, &event);
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display, &focus, &revert);
  // The host itself holds the focus when the window manager gave it (a click into the window, an
  // activation). Without a window manager the focus can fall to the root window (or to nothing)
  // while the page shows, as when the browser's window moved into the host; under one that is the
  // user's choice (a click on the desktop) and stays.
  const bool nobody =
      !managed_ && (focus == None || focus == PointerRoot || focus == DefaultRootWindow(x.display));
  check.wantsFocus = visible_ && attributes.map_state == IsViewable && (focus == x.window || nobody);
  return check;
}

void EmbeddedWindow::Focus() {
  if (window_ == 0 || gone_ || !visible_) return;
  XHost x = HostOf(host_);
  if (x.display == nullptr) return;
  ErrorTrap trap(x.display);
  const Window window = static_cast<Window>(window_);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x.display, window, &attributes) == 0 || attributes.map_state != IsViewable) return;
  // Should the page's window go, the focus falls back to the host rather than to the root window.
  XSetInputFocus(x.display, window, RevertToParent, CurrentTime);
}

void EmbeddedWindow::Release() {
  if (window_ == 0) return;
  XHost x = HostOf(host_);
  const Window window = static_cast<Window>(window_);
  window_ = 0;
  if (x.display == nullptr || gone_) return;
  ErrorTrap trap(x.display);
  SetHostTakesFocus(x.display, x.window, true);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display, &focus, &revert);
  XUnmapWindow(x.display, window);
  // The keys go back to the host (the stream's hotkeys), not to the root window where a vanished
  // focus window would leave them.
  if (Inside(x.display, focus, window)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x.display, x.window, &attributes) != 0 && attributes.map_state == IsViewable) {
      XSetInputFocus(x.display, x.window, RevertToParent, CurrentTime);
    }
  }
}

void AcceptFocusOffer(const NativeWindow& window) {
  XHost x = HostOf(&window);
  if (x.display == nullptr) return;
  ErrorTrap trap(x.display);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display, &focus, &revert);
  if (Inside(x.display, focus, x.window)) return;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x.display, x.window, &attributes) == 0 || attributes.map_state != IsViewable) return;
  // The page's window inside, when one shows, takes it at once. Given to the host first, the focus
  // would move on to the page a frame later, and the page, where the pointer already lies, would
  // lose it for a moment on the way (the server tells it that the focus the pointer gave it has
  // gone before it tells it the focus is its own): enough to close the drop-down list or picker
  // that the very click the window manager offers the focus for has just opened.
  // A page window kept out of sight until its page has painted (left of the host's area) is not
  // given it: the keys stay the host's until the page shows.
  Window target = x.window;
  for (Window child : Children(x.display, x.window)) {
    XWindowAttributes inner{};
    if (XGetWindowAttributes(x.display, child, &inner) != 0 && inner.map_state == IsViewable &&
        inner.x + inner.width > 0 && inner.y + inner.height > 0 && inner.x < attributes.width &&
        inner.y < attributes.height) {
      target = child;
    }
  }
  XSetInputFocus(x.display, target, RevertToParent, CurrentTime);
}

void KeepFocusOnHost(const NativeWindow& window) {
  XHost x = HostOf(&window);
  if (x.display == nullptr) return;
  ErrorTrap trap(x.display);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display, &focus, &revert);
  if (focus == x.window || !Inside(x.display, focus, x.window)) return;
  XSetInputFocus(x.display, x.window, RevertToParent, CurrentTime);
}

namespace {

// The key of this window system for a virtual key the guard may be asked to hold; NoSymbol for
// one it has none for.
KeySym KeySymOf(std::uint32_t virtualKey) {
  if (virtualKey >= 112 && virtualKey <= 135) return XK_F1 + (virtualKey - 112);
  if (virtualKey >= 'A' && virtualKey <= 'Z') return XK_a + (virtualKey - 'A');
  if (virtualKey >= '0' && virtualKey <= '9') return XK_0 + (virtualKey - '0');
  switch (virtualKey) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return XK_Return;
    case 27: return XK_Escape;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 96: return XK_KP_0;
    case 107: return XK_KP_Add;
    case 109: return XK_KP_Subtract;
    case 166: return XF86XK_Back;
    case 167: return XF86XK_Forward;
    case 168: return XF86XK_Refresh;
    case 169: return XF86XK_Stop;
    case 170: return XF86XK_Search;
    case 171: return XF86XK_Favorites;
    case 172: return XF86XK_HomePage;
    case 187: return XK_equal;
    case 189: return XK_minus;
    default: return NoSymbol;
  }
}

// The guard's work on its own connection: the grabs are its own, and go with it.
class GuardConnection {
 public:
  // How long the guard's end waits for the server to let a frozen click go on.
  static constexpr std::chrono::milliseconds kLetGoWait{1000};

  using Grab = HeldKey;
  GuardConnection(const std::string& displayName, xcb_window_t host, const std::vector<Grab>& grabs,
                  bool focusOnClick)
      : host_(host), grabs_(grabs), focusOnClick_(focusOnClick) {
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    GrabKeys(connection_, host, grabs_);
    // Without a window manager nobody gives the keyboard to the window clicked, and a click on the
    // page reaches only the browser. The press stops here first (the pointer waits), the keyboard
    // goes to the page, and the press then goes on to the page as if it had never stopped, so the
    // same click still opens the list or presses the button under it.
    if (focusOnClick_) {
      xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
          connection_, xcb_intern_atom(connection_, 0, std::strlen(kClientClickAtom), kClientClickAtom), nullptr);
      if (atom != nullptr) clickAtom_ = atom->atom;
      std::free(atom);
      for (std::uint8_t button = 1; button <= 3; ++button) {
        xcb_grab_button(connection_, 0, host, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC,
                        XCB_NONE, XCB_NONE, button, XCB_MOD_MASK_ANY);
      }
    }
    // Held once the server has carried the grabs out.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    ready_ = xcb_connection_has_error(connection_) == 0;
  }
  ~GuardConnection() {
    // A click frozen by our grab that we have not let go on yet (it came as the guard stopped)
    // would only be freed by the disconnect, its press lost to the page. The buttons are let go
    // first, so that no click after this one is frozen again, then the frozen one goes on. Waited
    // for: the server drops what it has not read once it sees the connection end. At most a
    // moment: another program may hold the server, and the guard's end must not wait on it.
    if (ready_ && focusOnClick_ && xcb_connection_has_error(connection_) == 0) {
      xcb_ungrab_button(connection_, XCB_BUTTON_INDEX_ANY, host_, XCB_MOD_MASK_ANY);
      xcb_allow_events(connection_, XCB_ALLOW_REPLAY_POINTER, XCB_CURRENT_TIME);
      const unsigned int done = xcb_get_input_focus(connection_).sequence;
      xcb_flush(connection_);
      const auto end = std::chrono::steady_clock::now() + kLetGoWait;
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      while (xcb_poll_for_reply(connection_, done, &reply, &error) == 0 && xcb_connection_has_error(connection_) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
      }
      std::free(reply);
      std::free(error);
    }
    xcb_disconnect(connection_);
  }
  GuardConnection(const GuardConnection&) = delete;
  GuardConnection& operator=(const GuardConnection&) = delete;

  bool Ready() const { return ready_; }

  void Run(const std::atomic<bool>& stop, const std::function<void(const KeyGuard::Press&)>& pressed) {
    std::vector<xcb_keycode_t> down;
    // The keyboard's auto-repeat comes as a release and a press at the same moment.
    xcb_keycode_t releasedCode = 0;
    xcb_timestamp_t releasedAt = 0;
    WatchEvents(connection_, stop, [&](const xcb_generic_event_t* event) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS) {
        Clicked(*reinterpret_cast<const xcb_button_press_event_t*>(event));
        return true;
      }
      if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return true;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      const auto wasDown = std::find(down.begin(), down.end(), key->detail);
      if (type == XCB_KEY_RELEASE) {
        if (wasDown != down.end()) down.erase(wasDown);
        releasedCode = key->detail;
        releasedAt = key->time;
        return true;
      }
      KeyGuard::Press press;
      press.repeat = wasDown != down.end() || (releasedCode == key->detail && releasedAt == key->time);
      if (wasDown == down.end()) down.push_back(key->detail);
      press.key.ctrl = (key->state & XCB_MOD_MASK_CONTROL) != 0;
      press.key.alt = (key->state & XCB_MOD_MASK_1) != 0;
      press.key.shift = (key->state & XCB_MOD_MASK_SHIFT) != 0;
      for (const Grab& grab : grabs_) {
        if (grab.code == key->detail) press.key.virtualKey = grab.virtualKey;
      }
      if (press.key.virtualKey != 0 && pressed) pressed(press);
      return true;
    });
  }

 private:
  // The pressed pointer waits for this, whatever happens: the press is always let go on.
  void Clicked(const xcb_button_press_event_t& press) {
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const bool ours = focus != nullptr && InsideOf(connection_, focus->focus, host_);
    if (ours) lastClientFocus = focus->focus;
    std::free(focus);
    if (!ours) {
      // The page's window, when one shows inside, as AcceptFocusOffer gives it: the keys are the
      // page's, and the page learns that it has the keyboard before the press comes. One kept out
      // of sight (left of the host's area) until its page has painted is not given it.
      xcb_window_t target = host_;
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, host_), nullptr);
      xcb_get_geometry_reply_t* area =
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, host_), nullptr);
      if (tree != nullptr && area != nullptr) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
          xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
              connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
          xcb_get_geometry_reply_t* place =
              xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
          if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE && place != nullptr &&
              place->x + place->width > 0 && place->y + place->height > 0 && place->x < area->width &&
              place->y < area->height) {
            target = children[i];
          }
          std::free(place);
          std::free(attributes);
        }
      }
      std::free(area);
      std::free(tree);
      xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, target, press.time);
      lastClientFocus = target;
    }
    // Marked once the keyboard is given (see kClientClickAtom): the keeper then finds where it went.
    // Replaced, not appended: an append fails on a value of another type another program left there,
    // and no click would be marked again.
    if (clickAtom_ != XCB_NONE) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, host_, clickAtom_, XCB_ATOM_CARDINAL, 32, 0, nullptr);
    }
    // Not the press's time: the server weighs it against the latest grab this connection holds on
    // any device, and a held key that came after the press (its grab is ours too) makes it too
    // old. The request would be dropped and the pointer left frozen for every program until we
    // end. Only this press's grab can be frozen now (another press waits behind it), so now is
    // exact.
    xcb_allow_events(connection_, XCB_ALLOW_REPLAY_POINTER, XCB_CURRENT_TIME);
    xcb_flush(connection_);
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t host_ = XCB_NONE;
  std::vector<Grab> grabs_;
  bool focusOnClick_ = false;
  xcb_atom_t clickAtom_ = XCB_NONE;  // kClientClickAtom
  bool ready_ = false;
};

}  // namespace

bool KeyGuard::Start(const NativeWindow& host, const std::vector<Key>& keys,
                     std::function<void(const Press&)> pressed) {
  Stop();
  XHost x = HostOf(&host);
  if (x.display == nullptr) return false;
  const std::vector<GuardConnection::Grab> grabs = HeldKeysOf(x.display, keys);
  const char* name = DisplayString(x.display);
  auto connection = std::make_shared<GuardConnection>(name != nullptr ? name : "", static_cast<xcb_window_t>(x.window),
                                                     grabs, !WindowManagerRuns(host));
  if (!connection->Ready()) return false;
  stop_ = false;
  thread_ = std::thread([this, connection, pressed = std::move(pressed)] { connection->Run(stop_, pressed); });
  return true;
}

void KeyGuard::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TakeFocusOnClick(const NativeWindow& window) {
  if (WindowManagerRuns(window)) return;
  AcceptFocusOffer(window);
}

}  // namespace orvane::platform
