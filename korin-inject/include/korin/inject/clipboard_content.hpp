// What the clipboard held before a paste, kept to be put back afterwards.
#pragma once

#include <string>
#include <vector>

namespace korin::inject {

// One form an owner offers its content in: the target a paste asks for, and the type, format
// (8, 16 or 32 bits per item) and items of its answer, each item in the host's byte order.
struct ClipboardForm {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;

  bool operator==(const ClipboardForm&) const = default;
};

// A text, offered again the way the injector offers every text of its own; or, for a
// clipboard that held more than text (an image, rich text), every form its owner offered,
// offered again exactly.
struct ClipboardSnapshot {
  std::string text;                  // with no forms
  std::vector<ClipboardForm> forms;  // empty: the text alone

  static ClipboardSnapshot of_text(std::string text) { return {std::move(text), {}}; }
  bool text_only() const { return forms.empty(); }
  bool operator==(const ClipboardSnapshot&) const = default;
};

}  // namespace korin::inject
