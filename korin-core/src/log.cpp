/*
 * Writes log events as single lines to stdout or stderr, after a filter of per-target levels has
 * let them through. The filter and the configuration live in one shared state behind a
 * reader-writer lock: set_filter and init write it, enabled and emit read it. emit asks enabled
 * first, then copies the configuration, formats the line and writes it with the state lock
 * released. Before init, the filter comes from KORIN_LOG or, failing that, shows info and above.
 */
#include "korin/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/text.hpp"

namespace korin::log {

namespace {

// The level shares its scale with the Level enum, which enabled casts to int and compares. Off is
// 5, above error at 4, so no event reaches it.
struct Directive {
  std::string target;  // empty: every target
  int level;           // lowest level shown; 5 = off
};

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  Config config;
};

std::optional<std::vector<Directive>> parse_filter(std::string_view spec);

State& state() {
  // Lives until _exit; threads may log during shutdown. Until init() runs (unit tests,
  // helper programs) KORIN_LOG already applies, so a quiet run stays quiet.
  static State* s = [] {
    auto* st = new State;
    if (const char* env = std::getenv("KORIN_LOG")) {
      // A value that does not parse leaves the info default in place.
      if (auto parsed = parse_filter(env)) st->directives = std::move(*parsed);
    }
    return st;
  }();
  return *s;
}

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(
      t, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '.' || c == '-'; });
}

// Reads comma-separated pieces: "info,korin::net=debug" gives {"", 2} and {"korin::net", 1}. One
// bad piece rejects the whole spec, while blank pieces are skipped. A spec of blank pieces alone
// gives an empty list, with which enabled lets nothing through.
std::optional<std::vector<Directive>> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string_view piece =
        spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A bare word must be a level: "inf" is a typo, not a target to show at trace.
        auto lvl = parse_level(piece);
        if (!lvl) return std::nullopt;
        out.push_back({"", *lvl});
      } else {
        auto target = piece.substr(0, eq);
        auto lvl = parse_level(piece.substr(eq + 1));
        if (!lvl || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Matches whole path components: "korin" covers "korin", "korin::net" and "korin.net", but not
// "korinx".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  char next = target[directive.size()];
  return next == ':' || next == '.';
}

// UTC with six digits of microseconds, so the stamps have a fixed width and sort as text.
std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::string(out::kUnknownTime);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Indexed by Level; padded to five characters so that targets line up.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

}  // namespace

bool set_filter(std::string_view spec) {
  // Parsed before the lock is taken, so a bad spec leaves the current filter as it was.
  auto parsed = parse_filter(spec);
  if (!parsed) return false;
  std::unique_lock guard(state().mutex);
  state().directives = std::move(*parsed);
  return true;
}

void init(const Config& config) {
  {
    // The block ends this lock before set_filter takes the same mutex, which is not recursive.
    std::unique_lock guard(state().mutex);
    state().config = config;
  }
  const char* env = std::getenv("KORIN_LOG");
  // The environment wins over the configured default, which applies when KORIN_LOG is unset or
  // does not parse.
  if (env == nullptr || !set_filter(env)) set_filter(config.default_filter);
}

bool enabled(Level level, std::string_view target) {
  // Held to the end, since `best` points into the vector that set_filter replaces.
  std::shared_lock guard(state().mutex);
  // The most specific (longest) matching directive decides.
  const Directive* best = nullptr;
  for (const auto& d : state().directives) {
    // On equal length the later directive wins, so "info,debug" shows debug.
    if (target_matches(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr && static_cast<int>(level) >= best->level;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  std::string line = timestamp();
  line += ' ';
  auto idx = static_cast<size_t>(level);
  if (colour) line += kLevelColours[idx];
  line += kLevelNames[idx];
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  // Message and values may carry text from the command line, the environment or a client:
  // escaped, no event can break its line or start one that reads as a protocol line.
  line += escape_for_log(message);
  // With an empty message the first field follows the ": " directly, without a second space.
  bool need_space = !message.empty();
  for (const auto& f : fields) {
    // Fields with this prefix are left out of the line, and leave the spacing alone.
    if (f.name.starts_with("log.")) continue;
    if (need_space) line += ' ';
    need_space = true;
    line += f.name;
    line += '=';
    line += escape_for_log(f.value);
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  Config config;
  {
    std::shared_lock guard(state().mutex);
    // A copy, so that no state lock is held while formatting or during a slow write.
    config = state().config;
  }
  std::string line = format_line(level, target, message, fields, config.colour);
  line += '\n';
  if (config.sink == Sink::Stdout) {
    out::write(line);
  } else {
    std::lock_guard guard(out::lock());
    err_write(line);
  }
}

}  // namespace korin::log
