/*
 * Resolves hotkey text to a binding in two steps: one function decides and records why a text was
 * unusable, the other logs that reason and returns only the spec. Each rejection goes through the
 * same helper and ends in the F8 spec, so callers need no error path. The checks run from grammar
 * to single key to chord, and the first that fails picks the reason.
 */
#include "cli/hotkey_flag.hpp"

#include "korin/core/hotkey.hpp"
#include "korin/core/log.hpp"

namespace korin::daemon {

namespace {

// Only the name shown in the warnings; the binding itself comes from LegacyKey::F8 in fall_back,
// so the two must change together.
constexpr std::string_view kFallbackText = "f8";

HotkeyResolution fall_back(HotkeyFallback why, std::string detail) {
  return {HotkeySpec::single(LegacyKey::F8), why, std::move(detail)};
}

}  // namespace

HotkeyResolution resolve_hotkey(std::string_view text) {
  auto canonical = parse_hotkey(text);
  if (!canonical) return fall_back(HotkeyFallback::Invalid, canonical.error().text());
  // Must come before the chord check: a lone key known here is accepted, while below it would have
  // no modifier and end as BareKey.
  if (auto legacy = parse_legacy_key(*canonical)) return {HotkeySpec::single(*legacy), std::nullopt, {}};
  auto chord = parse_chord(*canonical);
  // Canonical text that does not parse as a chord is reported as BareKey too.
  if (!chord || chord->modifiers.empty()) return fall_back(HotkeyFallback::BareKey, *canonical);
  auto key = listener_key_for_canonical(chord->key);
  if (!key) return fall_back(HotkeyFallback::Unbindable, *canonical);
  return {HotkeySpec::chord(Chord{*canonical, chord->modifiers, *key}), std::nullopt, {}};
}

HotkeySpec resolve_hotkey_flag(std::string_view text, std::string_view flag) {
  HotkeyResolution r = resolve_hotkey(text);
  if (!r.fallback) return std::move(r.spec);
  switch (*r.fallback) {
    case HotkeyFallback::Invalid:
      log::warn("daemon.hotkey", "invalid hotkey; falling back to default",
                {{"flag", flag}, {"input", text}, {"error", r.detail}, {"fallback", kFallbackText}});
      break;
    case HotkeyFallback::BareKey:
      log::warn("daemon.hotkey",
                "hotkey is a bare key with no modifier; binding it globally would hijack that key system-wide. "
                "Falling back to default — pick a single function key, a bare modifier, or a modifier+key chord.",
                {{"flag", flag}, {"input", text}, {"canonical", r.detail}, {"fallback", kFallbackText}});
      break;
    case HotkeyFallback::Unbindable:
      log::warn("daemon.hotkey", "hotkey could not be bound by the runtime listener; falling back to default",
                {{"flag", flag}, {"input", text}, {"canonical", r.detail}, {"fallback", kFallbackText}});
      break;
  }
  return std::move(r.spec);
}

}  // namespace korin::daemon
