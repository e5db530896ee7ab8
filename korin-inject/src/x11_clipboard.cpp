#include "x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "korin/core/descriptors.hpp"
#include "korin/core/thread.hpp"
#include "korin/core/utf8.hpp"

namespace korin::inject {

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = U'?';
    const std::size_t len = decode_utf8_at(utf8, i, cp);
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char c : latin1) append_utf8(out, static_cast<unsigned char>(c));  // Latin-1 bytes are their code points
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
using Reply = std::expected<std::string, std::string>;

// An INCR transfer stalls out after this long without the requestor taking a chunk.
constexpr auto kTransferIdle = std::chrono::seconds(5);

// Xlib's error handler is process-wide: errors on our connection (mostly a requestor window
// that vanished mid-transfer) are expected and ignored; all others go to whoever was there.
std::mutex g_handler_mutex;
std::vector<Display*> g_quiet_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handler_mutex);
    if (std::ranges::find(g_quiet_displays, display) != g_quiet_displays.end()) return 0;
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

void quiet_errors_on(Display* display) {
  std::lock_guard lock(g_handler_mutex);
  if (!g_handler_installed) {
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_handler_installed = true;
  }
  g_quiet_displays.push_back(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(g_handler_mutex);
  std::erase(g_quiet_displays, display);
}

struct Atoms {
  Atom clipboard, targets, utf8, text, incr, incoming, stamp;
};

struct Request {
  enum class Kind { Set, Read, Stop } kind;
  std::string text;
  std::promise<Reply> reply;
};

struct ReadState {
  Request request;
  Atom target;
  bool incr = false;
  Atom type = None;
  std::string data;
  Clock::time_point deadline;
};

struct OutTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* display, Window window, int wake_fd, ClipboardOptions options)
      : display_(display), window_(window), wake_fd_(wake_fd), options_(options) {
    const std::array<const char*, 7> names{"CLIPBOARD",          "TARGETS",    "UTF8_STRING", "TEXT", "INCR",
                                           "KORIN_CLIPBOARD_IN", "KORIN_STAMP"};
    std::array<Atom, 7> atoms{};
    XInternAtoms(display_, const_cast<char**>(names.data()), names.size(), False, atoms.data());
    atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
    // Stay within one request even for servers without BIG-REQUESTS.
    long max_units = XExtendedMaxRequestSize(display_);
    if (max_units == 0) max_units = XMaxRequestSize(display_);
    const auto max_bytes = static_cast<std::size_t>(max_units) * 4 - 1024;
    options_.incr_chunk = std::clamp<std::size_t>(options_.incr_chunk, 1, max_bytes);
  }

  void start() {
    loop_ = spawn_thread("korin-clipboard", [this] { run(); });
  }

  ~X11Clipboard() override {
    if (loop_.joinable()) {
      post(Request{Request::Kind::Stop, {}, {}});
      loop_.join();
    }
    XDestroyWindow(display_, window_);
    forget_display(display_);
    XCloseDisplay(display_);
    close(wake_fd_);
  }

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::expected<std::string, std::string> read_text() override { return call(Request::Kind::Read, {}); }

  FacilityStatus set_text(std::string text) override {
    auto result = call(Request::Kind::Set, std::move(text));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  std::uint64_t fetch_count() const override {
    std::lock_guard lock(fetch_mutex_);
    return fetches_;
  }

  bool wait_fetch_after(std::uint64_t seen, Clock::time_point deadline) override {
    std::unique_lock lock(fetch_mutex_);
    return fetch_cv_.wait_until(lock, deadline, [&] { return fetches_ > seen; });
  }

 private:
  Reply call(Request::Kind kind, std::string text) {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    post(Request{kind, std::move(text), std::move(promise)});
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected("the clipboard thread has stopped");
    }
  }

  void post(Request request) {
    {
      std::lock_guard lock(request_mutex_);
      requests_.push_back(std::move(request));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

  void note_fetch() {
    {
      std::lock_guard lock(fetch_mutex_);
      ++fetches_;
    }
    fetch_cv_.notify_all();
  }

  // --- everything below runs on the loop thread only ---

  void run() {
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      std::deque<Request> batch;
      {
        std::lock_guard lock(request_mutex_);
        batch.swap(requests_);
      }
      for (Request& request : batch) {
        if (request.kind == Request::Kind::Stop) return;
        if (request.kind == Request::Kind::Set)
          begin_set(std::move(request));
        else
          begin_read(std::move(request));
      }
      expire(Clock::now());
      // Drained last, and nothing touches the connection between the drain and the sleep:
      // XPending sends what the handlers wrote, and any other call there (a flush included)
      // may read an answer that has just arrived into Xlib's queue, where poll cannot see it.
      // The loop would then sleep on it, and a set waiting for that answer would never end.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }

      std::array<pollfd, 2> fds{{{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
      poll(fds.data(), fds.size(), poll_timeout_ms());
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = read(wake_fd_, &count, sizeof count);
      }
    }
  }

  int poll_timeout_ms() const {
    std::optional<Clock::time_point> next;
    if (reading_) next = reading_->deadline;
    for (const OutTransfer& transfer : transfers_) {
      const auto due = transfer.last_activity + kTransferIdle;
      if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
  }

  void expire(Clock::time_point now) {
    if (reading_ && now >= reading_->deadline)
      finish_read(std::unexpected("timed out waiting for the clipboard owner"));
    std::erase_if(transfers_, [&](const OutTransfer& transfer) {
      if (now < transfer.last_activity + kTransferIdle) return false;
      XSelectInput(display_, transfer.requestor, NoEventMask);
      return true;
    });
  }

  // Ownership needs a real server time: a zero-length append to our own window yields one.
  void begin_set(Request request) {
    pending_sets_.push_back(std::move(request));
    XChangeProperty(display_, window_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  }

  void take_ownership(Request request, Time time) {
    text_ = std::move(request.text);
    XSetSelectionOwner(display_, atoms_.clipboard, window_, time);
    if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
      owned_ = false;
      request.reply.set_value(std::unexpected("could not take ownership of the CLIPBOARD selection"));
      return;
    }
    owned_ = true;
    owned_since_ = time;
    request.reply.set_value(std::string());
  }

  void begin_read(Request request) {
    if (reading_) {
      queued_reads_.push_back(std::move(request));
      return;
    }
    const Window owner = XGetSelectionOwner(display_, atoms_.clipboard);
    if (owner == window_) {
      // Our own text: no round trip through the server.
      request.reply.set_value(text_.empty() ? Reply(std::unexpected("the clipboard is empty")) : Reply(text_));
      return;
    }
    if (owner == None) {
      request.reply.set_value(std::unexpected("the clipboard is empty"));
      return;
    }
    reading_.emplace(ReadState{std::move(request), atoms_.utf8, false, None, {}, Clock::now() + options_.read_timeout});
    convert(atoms_.utf8);
  }

  void convert(Atom target) {
    reading_->target = target;
    XDeleteProperty(display_, window_, atoms_.incoming);
    XConvertSelection(display_, atoms_.clipboard, target, atoms_.incoming, window_, CurrentTime);
  }

  void finish_read(Reply reply) {
    reading_->request.reply.set_value(std::move(reply));
    reading_.reset();
    if (!queued_reads_.empty()) {
      Request next = std::move(queued_reads_.front());
      queued_reads_.pop_front();
      begin_read(std::move(next));
    }
  }

  Reply decode(Atom type, std::string data) const {
    if (type != atoms_.utf8 && type != XA_STRING) return std::unexpected("the clipboard holds no text");
    if (data.empty()) return std::unexpected("the clipboard is empty");
    return type == XA_STRING ? latin1_to_utf8(data) : std::move(data);
  }

  // Reads and deletes our incoming property; deleting is what asks an INCR owner for more.
  std::pair<Atom, std::string> take_incoming() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(display_, window_, atoms_.incoming, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &items, &after, &bytes) != Success) {
      return {None, {}};
    }
    std::string data;
    if (bytes != nullptr && format == 8) data.assign(reinterpret_cast<const char*>(bytes), items);
    if (bytes != nullptr) XFree(bytes);
    return {type, std::move(data)};
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!reading_ || event.requestor != window_ || event.selection != atoms_.clipboard ||
        event.target != reading_->target) {
      return;
    }
    if (event.property == None) {
      if (reading_->target == atoms_.utf8) {
        convert(XA_STRING);
      } else {
        finish_read(std::unexpected("the clipboard holds no text"));
      }
      return;
    }
    auto [type, data] = take_incoming();
    if (type == atoms_.incr) {
      reading_->incr = true;
      reading_->deadline = Clock::now() + options_.read_timeout;
      return;
    }
    finish_read(decode(type, std::move(data)));
  }

  void on_incoming_chunk() {
    auto [type, data] = take_incoming();
    if (data.empty()) {
      finish_read(decode(reading_->type, std::move(reading_->data)));
      return;
    }
    reading_->type = type;
    reading_->data += data;
    reading_->deadline = Clock::now() + options_.read_timeout;
  }

  void on_selection_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = None;
    reply.time = request.time;
    // Obsolete clients leave the property out and mean the target's name.
    const Atom property = request.property == None ? request.target : request.property;

    if (request.selection == atoms_.clipboard && owned_) {
      if (request.target == atoms_.targets) {
        const std::array<Atom, 4> offered{atoms_.targets, atoms_.utf8, XA_STRING, atoms_.text};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), offered.size());
        reply.property = property;
      } else if (request.target == atoms_.utf8 || request.target == atoms_.text || request.target == XA_STRING) {
        const bool latin1 = request.target == XA_STRING;
        std::string data = latin1 ? utf8_to_latin1(text_) : text_;
        const Atom type = latin1 ? XA_STRING : atoms_.utf8;
        if (data.size() > options_.incr_chunk) {
          start_transfer(request.requestor, property, type, std::move(data));
        } else {
          XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          note_fetch();
        }
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void start_transfer(Window requestor, Atom property, Atom type, std::string data) {
    // We hear of the requestor's deletes only on its window.
    XSelectInput(display_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(OutTransfer{requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void on_foreign_property(const XPropertyEvent& event) {
    if (event.state != PropertyDelete) return;
    auto it = std::ranges::find_if(transfers_, [&](const OutTransfer& transfer) {
      return transfer.requestor == event.window && transfer.property == event.atom;
    });
    if (it == transfers_.end()) return;
    const std::size_t chunk = std::min(options_.incr_chunk, it->data.size() - it->offset);
    XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(chunk));
    it->offset += chunk;
    it->last_activity = Clock::now();
    if (chunk == 0) {
      // The empty chunk closes the transfer.
      const Window requestor = it->requestor;
      transfers_.erase(it);
      if (std::ranges::none_of(transfers_, [&](const OutTransfer& t) { return t.requestor == requestor; })) {
        XSelectInput(display_, requestor, NoEventMask);
      }
      note_fetch();
    }
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        on_selection_request(event.xselectionrequest);
        break;
      case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
      case SelectionClear:
        // A clear older than our latest ownership belongs to an ownership we already replaced.
        if (event.xselectionclear.selection == atoms_.clipboard && event.xselectionclear.time >= owned_since_) {
          owned_ = false;
          text_.clear();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.window != window_) {
          on_foreign_property(event.xproperty);
        } else if (event.xproperty.atom == atoms_.stamp && !pending_sets_.empty()) {
          Request request = std::move(pending_sets_.front());
          pending_sets_.pop_front();
          take_ownership(std::move(request), event.xproperty.time);
        } else if (event.xproperty.atom == atoms_.incoming && event.xproperty.state == PropertyNewValue && reading_ &&
                   reading_->incr) {
          on_incoming_chunk();
        }
        break;
      default:
        break;
    }
  }

  Display* display_;
  Window window_;
  int wake_fd_;
  ClipboardOptions options_;
  Atoms atoms_{};

  std::mutex request_mutex_;
  std::deque<Request> requests_;

  mutable std::mutex fetch_mutex_;
  std::condition_variable fetch_cv_;
  std::uint64_t fetches_ = 0;

  // Loop thread state.
  std::string text_;
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  std::deque<Request> pending_sets_;
  std::optional<ReadState> reading_;
  std::deque<Request> queued_reads_;
  std::vector<OutTransfer> transfers_;

  std::thread loop_;
};

}  // namespace

std::expected<std::unique_ptr<Clipboard>, std::string> open_x11_clipboard(ClipboardOptions options) {
  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return std::unexpected(fmt::format("cannot open X display \"{}\"", name != nullptr ? name : ""));
  }
  set_close_on_exec(ConnectionNumber(display));  // kept from the programs the daemon starts
  quiet_errors_on(display);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XDestroyWindow(display, window);
    forget_display(display);
    XCloseDisplay(display);
    return std::unexpected("cannot create the clipboard thread's wake-up descriptor");
  }
  auto clipboard = std::make_unique<X11Clipboard>(display, window, wake_fd, options);
  try {
    clipboard->start();
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("cannot start the clipboard thread: {}", error.what()));
  }
  return clipboard;
}

}  // namespace korin::inject
