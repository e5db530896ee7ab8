// The progress lines of `korin init`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korin/core/model_download.hpp"

namespace korin::cli {

inline constexpr std::uint64_t BYTES_PRINT_STEP = 10'485'760;

// Lives for one download.
struct DownloadPrinter {
  std::int64_t last_percent = -1;
  std::uint64_t last_bytes = 0;
};

// The line (without its line end) an event prints, if any; updates the printer's state.
std::optional<std::string> download_event_line(DownloadPrinter& printer, const DownloadEvent& event);
// Prints that line on standard output.
void print_download_event(DownloadPrinter& printer, const DownloadEvent& event);

}  // namespace korin::cli
