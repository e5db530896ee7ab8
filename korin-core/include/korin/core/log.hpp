// Structured logging: level, target, message and name=value fields, one whole line per event.
//
// The daemon logs to standard output through the shared line writer; the client logs to
// standard error. The filter comes from KORIN_LOG: comma-separated directives, each a level
// ("debug") or a target restricted level ("stt=debug", "polish::backend=warn"); "off" silences.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korin::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view n, T v) : name(n), value(fmt::to_string(v)) {}
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(fmt::to_string(v)) {}
};

enum class Sink { Stdout, Stderr };

struct Config {
  Sink sink = Sink::Stdout;
  std::string_view default_filter = "info";
  bool colour = false;
};

// Installs the process-wide subscriber; reads KORIN_LOG once. A value with any invalid
// directive is replaced whole by the default filter.
void init(const Config& config);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Formats one event as a line (without the line end); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);
// Parses a filter; false when any directive is invalid. Exposed for tests.
bool set_filter(std::string_view spec);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

}  // namespace korin::log
