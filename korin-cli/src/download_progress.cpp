/*
 * Turns download events into the lines `korin init` prints, holding back progress that would add
 * little. The caller's DownloadPrinter carries the last printed percentage and byte count from one
 * event to the next. download_event_line decides and formats, and print_download_event writes what
 * it returns.
 */
#include "download_progress.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "korin/core/stdout.hpp"

namespace korin::cli {

namespace {

// Truncates towards zero, saturating; not-a-number becomes 0.
std::int64_t whole_percent(std::uint64_t downloaded, std::uint64_t total) {
  double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (std::isnan(percent)) return 0;
  // The literal rounds to 2^63 as a double, the first value int64_t cannot hold; converting it
  // would be undefined.
  if (percent >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(percent);
}

// Only a pinned digest verifies a file; an unpinned one merely passed the model check.
constexpr const char* kVerified = "✓ model already present and verified";
constexpr const char* kUnverified = "✓ model already present (not verified: no pinned checksum)";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::optional<std::string> download_event_line(DownloadPrinter& printer, const DownloadEvent& event) {
  return std::visit(
      Overload{
          [](const AlreadyPresent& p) -> std::optional<std::string> { return p.verified ? kVerified : kUnverified; },
          [](const Started& s) -> std::optional<std::string> {
            if (s.resume_from == 0) return std::nullopt;
            return fmt::format("  resuming from {} bytes", s.resume_from);
          },
          [&](const Progress& p) -> std::optional<std::string> {
            if (p.total && *p.total != 0) {
              std::int64_t percent = whole_percent(p.downloaded, *p.total);
              // Prints only when the whole percentage rises: 1 of 300 bytes gives 0, above the
              // initial -1; 2 of 300 gives 0 again and stays silent; 4 of 300 gives 1.
              if (percent <= printer.last_percent) return std::nullopt;
              printer.last_percent = percent;
              return fmt::format("  {:>3}%  ({} / {} bytes)", percent, p.downloaded, *p.total);
            }
            // Without a usable total, a line waits for BYTES_PRINT_STEP more bytes. The
            // subtraction is unsigned, so it relies on a count that does not fall.
            if (p.downloaded - printer.last_bytes < BYTES_PRINT_STEP) return std::nullopt;
            printer.last_bytes = p.downloaded;
            return fmt::format("  {} bytes", p.downloaded);
          },
          [](const Verified&) -> std::optional<std::string> { return "  SHA-256 verified"; },
      },
      event);
}

void print_download_event(DownloadPrinter& printer, const DownloadEvent& event) {
  if (auto line = download_event_line(printer, event)) out::line(*line);
}

}  // namespace korin::cli
