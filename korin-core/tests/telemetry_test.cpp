/*
 * Fixes the wire form of telemetry records: a tag, then one compact JSON object on a single
 * physical line. Builders such as hotkey_class_value wrap a value with its type name,
 * format_telemetry_line puts the wrapped fields and the kind into a line, and emit_action_effect
 * writes such a line to standard output. The rest covers how raw model names and millisecond
 * counts are reduced to a known id or a bucket label before they are reported.
 */
#include "korin/core/telemetry.hpp"

#include <gtest/gtest.h>

#include "korin/testing/capture_stdout.hpp"

namespace korin {
namespace {

using testing_support::capture_stdout;

TEST(FormatTelemetryLine, SortedCompactAndOrderedFields) {
  // Fields are a JSON array of name and value pairs, so they keep the caller's order: `outcome`
  // stays ahead of `hotkey`. Object keys are sorted instead, which puts `fields` before `kind`
  // even though the kind is the first argument.
  const auto line = format_telemetry_line(
      "dictation_completed",
      {{"outcome", dictation_outcome_value("aborted")}, {"hotkey", hotkey_class_value(HotkeyKind::Enhanced)}});
  EXPECT_EQ(line, R"([evt-telemetry] {"fields":[["outcome",{"type":"dictation_outcome","value":"aborted"}],)"
                  R"(["hotkey",{"type":"hotkey_class","value":"enhanced"}]],"kind":"dictation_completed"})");
  EXPECT_EQ(format_telemetry_line("empty", {}), R"([evt-telemetry] {"fields":[],"kind":"empty"})");
}

TEST(FormatTelemetryLine, EscapesSoARecordIsOnePhysicalLine) {
  struct Case {
    // An owning string with its own length is needed for the NUL case: from a plain literal the
    // text would stop at `nul`, while the explicit length 5 keeps the NUL and the `x`.
    std::string value;
    std::string json;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines\r", R"("two\nlines\r")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"naïve ⟶ ok", "\"naïve ⟶ ok\""},    // non-ASCII stays UTF-8
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},  // invalid UTF-8 is replaced, not thrown
  };
  for (const auto& c : cases) {
    const auto line = format_telemetry_line("k", {{"f", typed_value("t", c.value)}});
    EXPECT_EQ(line, R"([evt-telemetry] {"fields":[["f",{"type":"t","value":)" + c.json + R"(}]],"kind":"k"})");
    // The formatted line carries no line end of its own; in the emit test below, each record is
    // followed by one.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(EmitActionEffect, WritesOneLineWithFourFieldsThenExtras) {
  const auto written = capture_stdout([] {
    emit_action_effect("hotkey-observed", "worker-accepted", "succeeded", "none",
                       {{"hotkey", hotkey_class_value("quick")}});
    // Without extras the record ends after `reason`; no empty field is added.
    emit_action_effect("hotkey-listener-start", "listener-ready", "failed", "listener-unavailable");
  });
  EXPECT_EQ(written, R"([evt-telemetry] {"fields":[["action",{"type":"action_name","value":"hotkey-observed"}],)"
                     R"(["expected_effect",{"type":"expected_effect","value":"worker-accepted"}],)"
                     R"(["action_outcome",{"type":"action_outcome","value":"succeeded"}],)"
                     R"(["reason",{"type":"action_reason","value":"none"}],)"
                     R"(["hotkey",{"type":"hotkey_class","value":"quick"}]],"kind":"action_effect"})"
                     "\n"
                     R"([evt-telemetry] {"fields":[["action",{"type":"action_name","value":"hotkey-listener-start"}],)"
                     R"(["expected_effect",{"type":"expected_effect","value":"listener-ready"}],)"
                     R"(["action_outcome",{"type":"action_outcome","value":"failed"}],)"
                     R"(["reason",{"type":"action_reason","value":"listener-unavailable"}]],"kind":"action_effect"})"
                     "\n");
}

// Names match exactly, not by prefix or without regard to case: `large-v3` is known,
// `large-v3-turbo` and `Base.en` are not. An unknown name yields only the kind, so the text that
// was passed in doesn't reach the record.
TEST(ModelIdValue, KnownWhisperNamesOnly) {
  for (std::string known :
       {"tiny", "base", "small", "medium", "tiny.en", "base.en", "small.en", "medium.en", "large-v3"}) {
    EXPECT_EQ(nlohmann::json(model_id_value(known)).dump(),
              R"({"type":"model_id","value":{"id":")" + known + R"(","kind":"whisper"}})");
  }
  for (const char* unknown : {"Base.en", "large-v3-turbo", "large", "", " tiny"}) {
    EXPECT_EQ(nlohmann::json(model_id_value(unknown)).dump(), R"({"type":"model_id","value":{"kind":"unknown"}})")
        << unknown;
  }
}

// Each upper limit is exclusive: 4999 ms is `under5s` and 5000 ms already `under15s`. The cases
// sit on both sides of each limit, and UINT64_MAX shows that the last duration bucket has no upper
// end.
TEST(Buckets, BoundariesFallIntoTheUpperBucket) {
  struct Case {
    std::uint64_t ms;
    std::string_view label;
  };
  for (auto [ms, expected] :
       {Case{0, "under5s"}, Case{4999, "under5s"}, Case{5000, "under15s"}, Case{14999, "under15s"},
        Case{15000, "under30s"}, Case{29999, "under30s"}, Case{30000, "under60s"}, Case{59999, "under60s"},
        Case{60000, "over60s"}, Case{UINT64_MAX, "over60s"}}) {
    EXPECT_EQ(duration_bucket_label(ms), expected) << ms;
  }
  for (auto [ms, expected] : {Case{0, "under250ms"}, Case{249, "under250ms"}, Case{250, "under1s"},
                              Case{999, "under1s"}, Case{1000, "under3s"}, Case{2999, "under3s"},
                              Case{3000, "under10s"}, Case{9999, "under10s"}, Case{10000, "over10s"}}) {
    EXPECT_EQ(latency_bucket_label(ms), expected) << ms;
  }
}

// Only the type name differs between these builders; the value passes through unchanged, and
// typed_value takes the type name from its caller.
TEST(TypedValueBuilders, CarryTheirTypeNames) {
  EXPECT_EQ(hotkey_class_value("enhanced"), (TypedValue{"hotkey_class", "enhanced"}));
  EXPECT_EQ(polish_outcome_value("fallback-timeout"), (TypedValue{"polish_outcome", "fallback-timeout"}));
  EXPECT_EQ(dictation_outcome_value("chunk-recovered"), (TypedValue{"dictation_outcome", "chunk-recovered"}));
  EXPECT_EQ(typed_value("inject_mode", "clipboard"), (TypedValue{"inject_mode", "clipboard"}));
}

}  // namespace
}  // namespace korin
