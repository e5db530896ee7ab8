/*
 * Serves and reads the X CLIPBOARD selection on a loop thread that alone uses the display
 * connection while it runs. Callers queue a Request, wake the loop through an eventfd and block on
 * the request's promise, which the loop fulfils at once or when the X events it needs have come.
 * Content of ours is looked up by server time, and another owner's is read one conversion at a
 * time. A paste needs the order set, watch, wait: the loop notes under a mutex whether the text
 * was taken or the selection taken over.
 */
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "korin/inject/x_errors.hpp"
#include "selection_history.hpp"
#include "x11_client.hpp"

namespace korin::inject {

namespace {

using Clock = std::chrono::steady_clock;

// An INCR transfer stalls out after this long without the requestor taking a chunk.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// Reads take turns on these properties of our window: an owner still sending the INCR steps
// of a read given up on writes into a property of its own, which no read uses for a while.
constexpr std::size_t kIncomingProperties = 4;
constexpr auto kAbandonedFor = std::chrono::seconds(10);
// Windows between a requestor and the top level, and between the root and the window under
// the pointer, looked through at most.
constexpr int kMaxDepth = 64;

struct Atoms {
  Atom clipboard, targets, utf8, text, incr, stamp;
  std::array<Atom, kIncomingProperties> incoming;
};

// What we offer while a content of ours is the selection.
struct Served {
  std::string text;                               // as every text target, when there are no forms
  std::vector<ClipboardForm> forms;               // each exactly as it is
  // Parallel to forms: begin_set adds one pair for each form on the loop thread, since interning
  // uses the connection, and requests are matched by index.
  std::vector<std::pair<Atom, Atom>> form_atoms;  // each form's target and type
};
using ServedPtr = std::shared_ptr<const Served>;

// The loop thread's answer to one request; each kind fills its own part.
struct Answer {
  FacilityStatus set;                                                                        // Set
  std::expected<ClipboardForm, FetchFailure> form = std::unexpected(FetchFailure::Refused);  // Fetch
  std::vector<std::string> names;                                                            // Targets
  ServedPtr ours;            // Owner: what we offer, when the selection is ours
  bool other_owner = false;  // Owner: another client has it
};

// Moves from the caller to the queue and on to whichever loop state waits for X, taking its
// promise along. Dropping it unanswered breaks the promise, which call() turns into a failure.
struct Request {
  enum class Kind { Set, Fetch, Targets, Owner, Watch, Stop } kind;
  std::shared_ptr<Served> served;  // Set
  std::string target;              // Fetch
  std::size_t max_bytes = 0;
  // Looked at for reads only. A read left at the maximum still ends through the idle timeout in
  // read_expiry.
  Clock::time_point deadline = Clock::time_point::max();
  std::promise<Answer> reply;
};

// The one conversion in flight. An answer is matched by target and property; form then gets the
// data in one go or, once incr is set, chunk by chunk. Each chunk moves last_answer and so pushes
// back the idle timeout.
struct ReadState {
  Request request;
  Atom target;
  std::size_t slot;  // of the incoming property
  Atom property;
  bool incr = false;
  ClipboardForm form;
  Clock::time_point last_answer;
};

// Content too large for one property, sent in steps. It holds its own copy of the data, so setting
// another content meanwhile does not disturb a requestor still taking this one.
struct OutTransfer {
  Window requestor;
  Atom property;
  Atom type;
  int format;
  std::string data;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

std::size_t item_size(int format) { return format == 16 ? 2 : format == 32 ? 4 : 1; }

// Writes items of 8, 16 or 32 bits, which Xlib takes as chars, shorts and longs.
void put_items(Display* display, Window window, Atom property, Atom type, int format, std::string_view bytes) {
  // A trailing partial item is dropped: 10 bytes of format 32 give 2 items. With no bytes the
  // property is still written, empty, which is how on_foreign_property closes a transfer.
  const int count = static_cast<int>(bytes.size() / item_size(format));
  if (format == 16) {
    std::vector<short> items(static_cast<std::size_t>(count));
    std::memcpy(items.data(), bytes.data(), items.size() * sizeof(short));
    XChangeProperty(display, window, property, type, 16, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), count);
  } else if (format == 32) {
    std::vector<long> items(static_cast<std::size_t>(count));
    // Xlib reads format 32 data as an array of longs, so each packed 4-byte item is widened.
    // Handing over the packed bytes would merge neighbouring items and read past the end where a
    // long has 8 bytes.
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::uint32_t item = 0;
      std::memcpy(&item, bytes.data() + 4 * i, 4);
      items[i] = static_cast<long>(item);
    }
    XChangeProperty(display, window, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), count);
  } else {
    XChangeProperty(display, window, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), count);
  }
}

class X11Clipboard;

// Another owner's selection, asked through the loop thread one request at a time.
class LoopSource final : public SelectionSource {
 public:
  explicit LoopSource(X11Clipboard& clipboard) : clipboard_(clipboard) {}
  std::expected<std::vector<std::string>, FetchFailure> targets() override;
  std::expected<ClipboardForm, FetchFailure> fetch(const std::string& target, std::size_t max_bytes,
                                                   Clock::time_point deadline) override;

 private:
  X11Clipboard& clipboard_;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* display, Window window, int wake_fd, ClipboardOptions options)
      : display_(display), window_(window), wake_fd_(wake_fd), options_(options) {
    // The six fixed names come first and the incoming properties from index 6 on; the assignments
    // below and the member order of Atoms depend on it.
    std::array<std::string, 6 + kIncomingProperties> names{"CLIPBOARD", "TARGETS", "UTF8_STRING",
                                                           "TEXT",      "INCR",    "KORIN_STAMP"};
    for (std::size_t i = 0; i < kIncomingProperties; ++i) names[6 + i] = fmt::format("KORIN_CLIPBOARD_IN_{}", i);
    std::array<char*, names.size()> pointers{};
    for (std::size_t i = 0; i < names.size(); ++i) pointers[i] = names[i].data();
    std::array<Atom, names.size()> atoms{};
    XInternAtoms(display_, pointers.data(), static_cast<int>(pointers.size()), False, atoms.data());
    atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], {}};
    std::copy(atoms.begin() + 6, atoms.end(), atoms_.incoming.begin());
    // Stay within one request even for servers without BIG-REQUESTS.
    long max_units = XExtendedMaxRequestSize(display_);
    if (max_units == 0) max_units = XMaxRequestSize(display_);
    // The server's limit counts units of 4 bytes, and 1024 bytes are left for the rest of the
    // request: 65535 units give 65535 * 4 - 1024 = 261116. Rounding the chunk down to a multiple
    // of 4, 100003 to 100000, keeps 16- and 32-bit items from being split between chunks.
    const auto max_bytes = static_cast<std::size_t>(max_units) * 4 - 1024;
    // Whole items of every format.
    options_.incr_chunk = std::clamp<std::size_t>(options_.incr_chunk, 4, max_bytes) / 4 * 4;
  }

  void start() {
    loop_ = spawn_thread("korin-clipboard", [this] { run(); });
  }

  ~X11Clipboard() override {
    if (loop_.joinable()) {
      // The loop must have returned before the connection is used and closed here. The wake-up
      // descriptor has to outlive this post, which writes to it.
      post(Request{Request::Kind::Stop, {}, {}, 0, {}, {}});
      loop_.join();
    }
    XDestroyWindow(display_, window_);
    forget_display(display_);
    XCloseDisplay(display_);
    close(wake_fd_);
  }

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  ClipboardReading snapshot() override {
    // Our own content is copied from memory; no owner, or an empty text of ours, gives an empty
    // reading. Another owner is read from the calling thread, where each question blocks only this
    // thread, so the loop keeps serving other clients in between.
    Request owner{Request::Kind::Owner, {}, {}, 0, {}, {}};
    Answer answer = call(std::move(owner));
    if (answer.ours) {
      // Our own content: no round trip through the server.
      if (!answer.ours->forms.empty()) return {ClipboardSnapshot{{}, answer.ours->forms}, {}};
      if (answer.ours->text.empty()) return {};
      return {ClipboardSnapshot::of_text(answer.ours->text), {}};
    }
    if (!answer.other_owner) return {};
    LoopSource source(*this);
    return take_snapshot(source, options_.snapshot);
  }

  FacilityStatus set_text(std::string text) override {
    auto served = std::make_shared<Served>();
    served->text = std::move(text);
    return set(std::move(served));
  }

  FacilityStatus set_forms(std::vector<ClipboardForm> forms) override {
    auto served = std::make_shared<Served>();
    served->forms = std::move(forms);
    // Cut to whole items, 10 bytes of format 32 becoming 8, so that the size announced for an INCR
    // transfer equals what put_items writes.
    for (auto& form : served->forms)
      form.data.resize(form.data.size() / item_size(form.format) * item_size(form.format));
    return set(std::move(served));
  }

  // Has to come after the content is set and before the key combination is sent: the watch clears
  // the earlier result and notes the focused client. It returns once the loop has done both.
  void expect_paste() override { call(Request{Request::Kind::Watch, {}, {}, 0, {}, {}}); }

  PasteFetch wait_paste_taken(Clock::time_point deadline) override {
    std::unique_lock lock(taken_mutex_);
    // The flags are checked before sleeping, so a fetch that came between the combination and this
    // call is not missed. When both are set, taken wins: the focused client was given our text,
    // whoever owns the selection now.
    taken_cv_.wait_until(lock, deadline, [&] { return taken_ || taken_over_; });
    return taken_ ? PasteFetch::Taken : taken_over_ ? PasteFetch::TakenOver : PasteFetch::NotTaken;
  }

  std::optional<std::string> other_owner_text() override {
    if (!call(Request{Request::Kind::Owner, {}, {}, 0, {}, {}}).other_owner) return std::nullopt;
    LoopSource source(*this);
    return read_text(source);
  }

  // Must not be called on the loop thread, which would wait for an answer only it can give. The
  // future is taken before the request is moved away.
  Answer call(Request request) {
    auto future = request.reply.get_future();
    post(std::move(request));
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The promise was destroyed unanswered. Both set and form carry an error, so either kind of
      // caller sees a failure; other_owner stays false, which reads as a clipboard without an
      // owner.
      Answer stopped;
      stopped.set = fail("the clipboard thread has stopped");
      stopped.form = std::unexpected(FetchFailure::TimedOut);
      return stopped;
    }
  }

 private:
  FacilityStatus set(std::shared_ptr<Served> served) {
    return std::move(call(Request{Request::Kind::Set, std::move(served), {}, 0, {}, {}}).set);
  }

  void post(Request request) {
    {
      std::lock_guard lock(request_mutex_);
      requests_.push_back(std::move(request));
    }
    // Queued first, then signalled: a write that falls between the loop's swap and its poll leaves
    // the descriptor readable, so poll returns at once. Several writes may end in one wake-up,
    // which is enough because the loop takes the whole queue.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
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
        switch (request.kind) {
          case Request::Kind::Stop:
            return;
          case Request::Kind::Set:
            begin_set(std::move(request));
            break;
          case Request::Kind::Fetch:
          case Request::Kind::Targets:
            begin_read(std::move(request));
            break;
          case Request::Kind::Owner:
            answer_owner(std::move(request));
            break;
          case Request::Kind::Watch:
            begin_watch(std::move(request));
            break;
        }
      }
      // Comes before the drain because it may write to the connection: a read that timed out can
      // start the next queued one, and a stalled transfer changes an event mask.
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

  Clock::time_point read_expiry() const {
    // Whichever comes first. If read_timeout were 2 s, an owner sending a chunk every second would
    // not go idle, but the request's deadline would still cut it off.
    const auto idle = reading_->last_answer + options_.read_timeout;
    return std::min(idle, reading_->request.deadline);
  }

  int poll_timeout_ms() const {
    std::optional<Clock::time_point> next;
    if (reading_) next = read_expiry();
    for (const OutTransfer& transfer : transfers_) {
      const auto due = transfer.last_activity + kTransferIdle;
      if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin. An
    // overdue time becomes 0; a wait capped at a minute is simply computed again on the next
    // round.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
  }

  void expire(Clock::time_point now) {
    if (reading_ && now >= read_expiry()) finish_read(std::unexpected(FetchFailure::TimedOut));
    std::erase_if(transfers_, [&](const OutTransfer& transfer) {
      if (now < transfer.last_activity + kTransferIdle) return false;
      XSelectInput(display_, transfer.requestor, NoEventMask);
      return true;
    });
  }

  // Ownership needs a real server time: a zero-length append to our own window yields one.
  void begin_set(Request request) {
    for (const auto& form : request.served->forms) {
      request.served->form_atoms.emplace_back(XInternAtom(display_, form.target.c_str(), False),
                                              XInternAtom(display_, form.type.c_str(), False));
    }
    // The request waits for the PropertyNotify that the append below causes, and takes its time as
    // the ownership time. Each set makes one append, so waiting requests and stamp events pair up
    // in order.
    pending_sets_.push_back(std::move(request));
    XChangeProperty(display_, window_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  }

  void take_ownership(Request request, Time time) {
    XSetSelectionOwner(display_, atoms_.clipboard, window_, time);
    Answer answer;
    // XSetSelectionOwner does not report a refusal, and the server ignores a time older than the
    // last change of owner, so the owner is asked back. Only a confirmed ownership begins a
    // history entry.
    if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
      history_.end(static_cast<std::uint32_t>(time));
      answer.set = fail("could not take ownership of the CLIPBOARD selection");
    } else {
      history_.begin(static_cast<std::uint32_t>(time), std::move(request.served));
    }
    request.reply.set_value(std::move(answer));
  }

  void answer_owner(Request request) {
    Answer answer;
    const Window owner = XGetSelectionOwner(display_, atoms_.clipboard);
    if (owner == window_ && history_.current() != nullptr) {
      answer.ours = *history_.current();
    } else {
      answer.other_owner = owner != None && owner != window_;
    }
    request.reply.set_value(std::move(answer));
  }

  void begin_read(Request request) {
    if (reading_) {
      queued_reads_.push_back(std::move(request));
      return;
    }
    const Atom target =
        request.kind == Request::Kind::Targets ? atoms_.targets : XInternAtom(display_, request.target.c_str(), False);
    const std::size_t slot = free_slot();
    const Atom property = atoms_.incoming[slot];
    reading_.emplace(ReadState{std::move(request), target, slot, property, false, {}, Clock::now()});
    reading_->form.target = reading_->request.target;
    // Whatever is left in the property goes before the owner is asked, or a stale value could pass
    // for its answer.
    XDeleteProperty(display_, window_, property);
    XConvertSelection(display_, atoms_.clipboard, target, property, window_, CurrentTime);
  }

  // The next incoming property that no abandoned transfer may still write into (or, when all
  // might, the one abandoned longest ago).
  std::size_t free_slot() {
    const auto now = Clock::now();
    // The search starts behind the slot used last, so the slots rotate: after slot 3, next_slot_
    // is 4 and 4 % 4 starts again at 0.
    std::size_t best = next_slot_ % kIncomingProperties;
    for (std::size_t i = 0; i < kIncomingProperties; ++i) {
      const std::size_t slot = (next_slot_ + i) % kIncomingProperties;
      if (abandoned_until_[slot] <= now) {
        best = slot;
        break;
      }
      if (abandoned_until_[slot] < abandoned_until_[best]) best = slot;
    }
    next_slot_ = best + 1;
    return best;
  }

  void finish_read(std::expected<ClipboardForm, FetchFailure> form) {
    // An INCR owner may go on sending after we stop, so its property is kept out of use for a
    // while.
    if (!form && reading_->incr) abandoned_until_[reading_->slot] = Clock::now() + kAbandonedFor;
    Answer answer;
    // The names are decoded before the form is replaced or moved away. A target list must have
    // format 32; with any other the names stay empty and the read counts as refused.
    if (form && reading_->request.kind == Request::Kind::Targets) answer.names = atom_names(*form);
    if (reading_->request.kind == Request::Kind::Targets && form && form->format != 32) {
      form = std::unexpected(FetchFailure::Refused);
    }
    answer.form = std::move(form);
    reading_->request.reply.set_value(std::move(answer));
    reading_.reset();
    if (!queued_reads_.empty()) {
      Request next = std::move(queued_reads_.front());
      queued_reads_.pop_front();
      begin_read(std::move(next));
    }
  }

  std::vector<std::string> atom_names(const ClipboardForm& list) {
    if (list.format != 32) return {};
    std::vector<Atom> atoms(list.data.size() / 4);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, list.data.data() + 4 * i, 4);
      atoms[i] = atom;
    }
    std::vector<char*> names(atoms.size(), nullptr);
    std::vector<std::string> out;
    if (!atoms.empty() && XGetAtomNames(display_, atoms.data(), static_cast<int>(atoms.size()), names.data()) != 0) {
      for (char* name : names) {
        if (name == nullptr) continue;
        out.emplace_back(name);
        XFree(name);
      }
    }
    return out;
  }

  struct Incoming {
    Atom type = None;
    int format = 8;
    std::string data;  // whole items
  };

  // Reads and deletes one of our incoming properties; deleting is what asks an INCR owner for more.
  Incoming take_incoming(Atom property) {
    Incoming in;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* bytes = nullptr;
    // Reading and deleting are one request, so no chunk the owner writes next can be deleted
    // unread. A missing property gives type None and no bytes, which on_selection_notify takes for
    // a refusal.
    if (XGetWindowProperty(display_, window_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &in.type, &in.format,
                           &items, &after, &bytes) != Success) {
      return {};
    }
    if (bytes != nullptr) {
      if (in.format == 8) {
        in.data.assign(reinterpret_cast<const char*>(bytes), items);
      } else if (in.format == 16) {
        in.data.resize(items * 2);
        const auto* shorts = reinterpret_cast<const short*>(bytes);
        for (unsigned long i = 0; i < items; ++i) std::memcpy(in.data.data() + 2 * i, &shorts[i], 2);
      } else if (in.format == 32) {
        in.data.resize(items * 4);
        const auto* longs = reinterpret_cast<const long*>(bytes);
        for (unsigned long i = 0; i < items; ++i) {
          const auto item = static_cast<std::uint32_t>(longs[i]);
          std::memcpy(in.data.data() + 4 * i, &item, 4);
        }
      }
      XFree(bytes);
    }
    return in;
  }

  std::string atom_name(Atom atom) {
    char* name = atom == None ? nullptr : XGetAtomName(display_, atom);
    if (name == nullptr) return {};
    std::string out(name);
    XFree(name);
    return out;
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!reading_ || event.requestor != window_ || event.selection != atoms_.clipboard ||
        event.target != reading_->target) {
      return;
    }
    if (event.property == None) {
      finish_read(std::unexpected(FetchFailure::Refused));
      return;
    }
    if (event.property != reading_->property) return;  // a read given up on
    auto in = take_incoming(reading_->property);
    if (in.type == None) {
      finish_read(std::unexpected(FetchFailure::Refused));  // said to be there, but it is not
      return;
    }
    if (in.type == atoms_.incr) {
      // Its announced size is a lower bound: beyond the room, the rest is left unread.
      std::uint32_t size = 0;
      // An announcement under 4 bytes leaves size at 0, and the limit is then enforced chunk by
      // chunk. Taking the property has already deleted it, which asks the owner for the first
      // chunk.
      if (in.data.size() >= 4) std::memcpy(&size, in.data.data(), 4);
      reading_->incr = true;
      reading_->last_answer = Clock::now();
      if (size > reading_->request.max_bytes) finish_read(std::unexpected(FetchFailure::TooLarge));
      return;
    }
    if (in.data.size() > reading_->request.max_bytes) {
      finish_read(std::unexpected(FetchFailure::TooLarge));
      return;
    }
    reading_->form.type = atom_name(in.type);
    reading_->form.format = in.format;
    reading_->form.data = std::move(in.data);
    finish_read(std::move(reading_->form));
  }

  void on_incoming_chunk() {
    auto in = take_incoming(reading_->property);
    if (in.data.empty()) {
      finish_read(std::move(reading_->form));
      return;
    }
    // Subtracting avoids an overflowing sum and cannot go below 0, since every chunk added so far
    // passed this test. With a limit of 100 and 90 held, a chunk of 10 fits and one of 11 ends the
    // read.
    if (in.data.size() > reading_->request.max_bytes - reading_->form.data.size()) {
      finish_read(std::unexpected(FetchFailure::TooLarge));
      return;
    }
    if (reading_->form.type.empty()) reading_->form.type = atom_name(in.type);
    reading_->form.format = in.format;
    reading_->form.data += in.data;
    reading_->last_answer = Clock::now();
  }

  // Notes the client whose window has the focus now: its fetch of our text is the paste.
  void begin_watch(Request request) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    const Window root = DefaultRootWindow(display_);
    // With the focus following the pointer, keys go to the window under it.
    if (focus == PointerRoot || focus == root) focus = window_under_pointer(root);
    // Without a focus window no fetch is recognised as the paste, and wait_paste_taken ends by a
    // takeover or at its deadline.
    focus_client_ = focus == None ? std::nullopt : std::optional<XID>(client_of(display_, focus));
    {
      std::lock_guard lock(taken_mutex_);
      // Reset before the caller is answered, so that the wait that follows cannot see the result
      // of an earlier paste.
      taken_ = false;
      // A client that takes every new selection over may have done so already.
      taken_over_ = history_.current() == nullptr;
    }
    request.reply.set_value(Answer{});
  }

  Window window_under_pointer(Window root) {
    // Goes down one child at a time until a window has none under the pointer. If a query fails on
    // the way, the last window reached is the result.
    Window at = root;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      Window root_return = None;
      Window child = None;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(display_, at, &root_return, &child, &x, &y, &wx, &wy, &mask) || child == None) break;
      at = child;
    }
    return at;
  }

  // A requestor of the focus window's client, or one inside a window of it (a part embedded
  // from another client); never a client of its own beside it, such as a clipboard manager.
  bool from_focus_client(Window requestor) {
    if (!focus_client_) return false;
    Window at = requestor;
    for (int depth = 0; depth < kMaxDepth && at != None; ++depth) {
      // Comparing the client part lets any window of that client count: with a resource mask of
      // 0x1FFFFF, 0x3400007 and 0x3400123 both give 0x3400000.
      if (client_of(display_, at) == *focus_client_) return true;
      Window root = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, at, &root, &parent, &children, &count)) return false;
      if (children != nullptr) XFree(children);
      // A parent equal to the root means a top level was just compared, so nothing is left to look
      // at.
      if (parent == root) return false;
      at = parent;
    }
    return false;
  }

  // Our content is no longer the selection: a paste not yet fetched goes to the new owner.
  void note_taken_over() {
    {
      std::lock_guard lock(taken_mutex_);
      taken_over_ = true;
    }
    taken_cv_.notify_all();
  }

  void note_text_taken(Window requestor) {
    if (!from_focus_client(requestor)) return;
    {
      std::lock_guard lock(taken_mutex_);
      taken_ = true;
    }
    taken_cv_.notify_all();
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

    // What was ours at the time the request names, even if another content is ours by now.
    const ServedPtr* entry =
        request.selection == atoms_.clipboard ? history_.at(static_cast<std::uint32_t>(request.time)) : nullptr;
    const Served* served = entry != nullptr ? entry->get() : nullptr;
    bool text_given = false;
    if (served != nullptr && request.target == atoms_.targets) {
      // An Atom is as wide as a long, so this list goes to Xlib as it is, without put_items. A
      // target shared by several forms is listed once.
      std::vector<Atom> offered{atoms_.targets};
      if (served->forms.empty()) {
        offered.insert(offered.end(), {atoms_.utf8, XA_STRING, atoms_.text});
      } else {
        for (const auto& [target, type] : served->form_atoms) {
          if (std::ranges::find(offered, target) == offered.end()) offered.push_back(target);
        }
      }
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = property;
    } else if (served != nullptr && served->forms.empty() &&
               (request.target == atoms_.utf8 || request.target == atoms_.text || request.target == XA_STRING)) {
      // STRING stands for Latin-1 text, so it is converted; TEXT leaves the encoding to the owner
      // and is answered with the UTF-8 type.
      const bool latin1 = request.target == XA_STRING;
      serve(request.requestor, property, latin1 ? XA_STRING : atoms_.utf8, 8,
            latin1 ? utf8_to_latin1(served->text) : served->text);
      reply.property = property;
      text_given = true;
    } else if (served != nullptr) {
      // The first form with the target wins. Without a match the reply keeps property None, which
      // tells the requestor it was refused.
      for (std::size_t i = 0; i < served->forms.size(); ++i) {
        if (served->form_atoms[i].first != request.target) continue;
        serve(request.requestor, property, served->form_atoms[i].second, served->forms[i].format,
              served->forms[i].data);
        reply.property = property;
        break;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // Only a conversion to text counts as the paste, not a look at the target list. It is noted
    // after the reply is sent, because the check makes round trips of its own and the woken caller
    // may go on to replace the content.
    if (text_given) note_text_taken(request.requestor);
  }

  void serve(Window requestor, Atom property, Atom type, int format, std::string data) {
    if (data.size() > options_.incr_chunk) {
      // We hear of the requestor's deletes only on its window.
      XSelectInput(display_, requestor, PropertyChangeMask);
      // Only the announcement goes out here; the requestor's delete of it brings the first chunk.
      // The event mask is set before it, as a delete that went unseen would stall the transfer
      // until it expires.
      const long size = static_cast<long>(data.size());
      XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back(OutTransfer{requestor, property, type, format, std::move(data), 0, Clock::now()});
      return;
    }
    put_items(display_, requestor, property, type, format, data);
  }

  void on_foreign_property(const XPropertyEvent& event) {
    if (event.state != PropertyDelete) return;
    auto it = std::ranges::find_if(transfers_, [&](const OutTransfer& transfer) {
      return transfer.requestor == event.window && transfer.property == event.atom;
    });
    if (it == transfers_.end()) return;
    // Each delete asks for the next chunk. With 250 bytes and chunks of 100, the deletes bring
    // 100, 100, 50 and then 0 bytes; data that ends on a chunk boundary gets its closing empty
    // chunk too.
    const std::size_t chunk = std::min(options_.incr_chunk, it->data.size() - it->offset);
    put_items(display_, it->requestor, it->property, it->type, it->format,
              std::string_view(it->data).substr(it->offset, chunk));
    it->offset += chunk;
    it->last_activity = Clock::now();
    if (chunk == 0) {
      // The empty chunk closes the transfer.
      const Window requestor = it->requestor;
      transfers_.erase(it);
      if (std::ranges::none_of(transfers_, [&](const OutTransfer& t) { return t.requestor == requestor; })) {
        XSelectInput(display_, requestor, NoEventMask);
      }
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
        // A clear older than our latest ownership belongs to one we already replaced.
        if (event.xselectionclear.selection == atoms_.clipboard) {
          history_.end(static_cast<std::uint32_t>(event.xselectionclear.time));
          if (history_.current() == nullptr) note_taken_over();
        }
        break;
      case PropertyNotify:
        // Events on other windows come from requestors taking an INCR transfer. On our own window
        // they are stamps for the oldest waiting set or chunks of the running read, where the
        // new-value test skips our own deletes.
        if (event.xproperty.window != window_) {
          on_foreign_property(event.xproperty);
        } else if (event.xproperty.atom == atoms_.stamp && !pending_sets_.empty()) {
          Request request = std::move(pending_sets_.front());
          pending_sets_.pop_front();
          take_ownership(std::move(request), event.xproperty.time);
        } else if (reading_ && reading_->incr && event.xproperty.atom == reading_->property &&
                   event.xproperty.state == PropertyNewValue) {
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

  std::mutex taken_mutex_;
  std::condition_variable taken_cv_;
  bool taken_ = false;       // by the focused window's client, since the watch began
  bool taken_over_ = false;  // by another owner, before that

  // Loop thread state.
  SelectionHistory<ServedPtr> history_;
  std::deque<Request> pending_sets_;
  std::optional<ReadState> reading_;
  std::deque<Request> queued_reads_;
  std::size_t next_slot_ = 0;
  std::array<Clock::time_point, kIncomingProperties> abandoned_until_{};
  std::vector<OutTransfer> transfers_;
  std::optional<XID> focus_client_;

  std::thread loop_;
};

std::expected<std::vector<std::string>, FetchFailure> LoopSource::targets() {
  // The list may take up to 1 MiB and has no deadline, so an owner that falls silent is given up
  // on after read_timeout.
  Answer answer =
      clipboard_.call(Request{Request::Kind::Targets, {}, "TARGETS", 1u << 20, Clock::time_point::max(), {}});
  if (!answer.form) return std::unexpected(answer.form.error());
  return std::move(answer.names);
}

std::expected<ClipboardForm, FetchFailure> LoopSource::fetch(const std::string& target, std::size_t max_bytes,
                                                             Clock::time_point deadline) {
  return std::move(clipboard_.call(Request{Request::Kind::Fetch, {}, target, max_bytes, deadline, {}}).form);
}

}  // namespace

Result<std::unique_ptr<Clipboard>> open_x11_clipboard(ClipboardOptions options) {
  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return fail(fmt::format("cannot open X display \"{}\"", name != nullptr ? name : ""));
  }
  set_close_on_exec(ConnectionNumber(display));  // kept from the programs the daemon starts
  quiet_errors_on(display);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  // Both the time stamps for begin_set and the incoming INCR chunks arrive as property events on
  // this window; without the mask a set would never be answered.
  XSelectInput(display, window, PropertyChangeMask);
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XDestroyWindow(display, window);
    forget_display(display);
    XCloseDisplay(display);
    return fail("cannot create the clipboard thread's wake-up descriptor");
  }
  // From here on the object owns the connection, the window and the descriptor, and its destructor
  // releases them if the thread cannot be started. The failure above comes earlier and has to
  // release by hand.
  auto clipboard = std::make_unique<X11Clipboard>(display, window, wake_fd, options);
  try {
    clipboard->start();
  } catch (const std::system_error& error) {
    return fail(fmt::format("cannot start the clipboard thread: {}", error.what()));
  }
  return clipboard;
}

}  // namespace korin::inject
