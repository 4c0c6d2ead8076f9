/*
 * Runs the three provider kinds through the stages their settings pass: field check, merging of
 * defaults, the kind's own rules, capabilities, and the build. The stages are tested apart because
 * they disagree on purpose: a value that the field check refuses may still build, with a clamp or
 * under another accepted name. Most tests start from a registry filled as at start-up and a short
 * TOML text, and compare the exact messages. The data folder is global to the process, so the
 * tests that set it put it back. The last tests cover the headset address rules and the place of
 * the pairing file.
 */
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mv_core/data_dir.hpp"
#include "mv_formats/toml_read.hpp"
#include "toml_table.hpp"
#include "mv_formats/toml_write.hpp"
#include "mv_providers/mvruntime/headset_address.hpp"
#include "mv_providers/mvruntime/pairing_path.hpp"
#include "mv_providers/mvruntime/settings.hpp"
#include "mv_providers/omnicept.hpp"
#include "mv_providers/provider_kind.hpp"
#include "mv_providers/registration.hpp"
#include "mv_providers/sranipal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using mv_core::CapabilitySet;
using mv_core::SettingIssues;
using mv_formats::TomlTable;
using mv_formats::TomlValue;
using vive_facial_tracker::TrackerView;

using mirava_testing::toml;

// A registry as start-up fills it, with the three kinds added through the
// same helper their later registration lines use.
struct Registry {
    mv_core::ModuleRegistry registry;
    // The common modules come first, then the three kinds. The lip engines have to be in the
    // registry too, since the check of a `lip` table looks up its `type` there.
    Registry() {
        register_provider_modules(registry);
        add_provider_kind<OmniceptKind>(registry);
        add_provider_kind<SranipalKind>(registry);
        add_provider_kind<MvruntimeKind>(registry);
    }
    const mv_core::Module& kind(const char* id) const { return *registry.providers.at(id); }

    // What the configuration reader does with `[providers.<name>]`: the
    // field check, then the defaults, then the kind's own rules; every
    // problem as "path: message".
    std::vector<std::string> problems(const char* id, const char* name, std::string_view text) const {
        const mv_core::Module& k = kind(id);
        const TomlTable settings = toml(text);
        const std::string prefix = fmt::format("providers.{}", name);
        std::vector<std::string> out;
        // Runs on the settings as written, before any defaults, and gets the prefix so that each
        // problem already carries its full path.
        for (const auto& p : k.describe().check_settings(settings, prefix, registry))
            out.push_back(fmt::format("{}: {}", p.where, p.message));
        // Problems with single fields end the work here, so the kind's own rules do not judge
        // values that are known to be wrong. For sranipal, `view = "Left"` without a model
        // therefore reports the view alone.
        if (!out.empty()) return out;
        // The rules expect a full table. On an empty one, mvruntime would complain about
        // `address`, `source` and `gaze`, which the defaults fill in.
        const TomlTable merged = k.describe().merge_defaults(settings, registry);
        // Unlike the field check, `validate` names its keys from the provider's table down, such
        // as `lip.model`, so the prefix is added here.
        for (const auto& [key, message] : k.validate(merged, {}))
            out.push_back(fmt::format("{}.{}: {}", prefix, key, message));
        return out;
    }
    // Merges without the field check, so that tests can pass `capabilities` and `build` values
    // that the check would have refused.
    TomlTable merged(const char* id, std::string_view text) const {
        return kind(id).describe().merge_defaults(toml(text), registry);
    }
};

// The table as the configuration file would hold it.
std::string toml_text(const TomlTable& table) {
    // A table that can't be rendered gives its error text instead, which then shows up in the
    // failed comparison.
    auto text = mv_formats::render_toml_item(table);
    return text.ok() ? *text : text.error().message();
}

// The reference points into the provider that `built` owns, so it is good only while `built`
// lives. Callers test `ok()` first, as a failed result has no provider to cast.
template <class P>
const P& built_as(const mv_base::Result<std::unique_ptr<mv_core::Provider>>& built) {
    const auto* p = dynamic_cast<const P*>(built->get());
    EXPECT_NE(p, nullptr);
    return *p;
}

std::string error_text(const mv_base::Result<std::unique_ptr<mv_core::Provider>>& built) {
    // The marker in brackets stands for an unexpected success, so a row that should fail shows a
    // readable difference.
    return built.ok() ? std::string("(built)") : built.error().message();
}

std::vector<std::string> field_keys(const mv_core::ModuleDescriptor& d) {
    std::vector<std::string> keys;
    for (const auto& f : d.fields) keys.push_back(f.key.str());
    return keys;
}

// The flag is passed as a pointer to a member, so one helper serves both `advanced` and `restart`.
// The keys keep the order of declaration.
std::vector<std::string> flagged(const mv_core::ModuleDescriptor& d, bool mv_core::FieldSpec::*flag) {
    std::vector<std::string> keys;
    for (const auto& f : d.fields)
        if (f.*flag) keys.push_back(f.key.str());
    return keys;
}

std::vector<std::string> texts(const std::vector<mv_core::SchemaText>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.str());
    return out;
}

// --- omnicept ----------------------------------------------------------------

TEST(OmniceptKind, Descriptor) {
    const Registry r;
    const auto& d = r.kind("omnicept").describe();
    EXPECT_EQ(d.id, "omnicept");
    EXPECT_EQ(d.display_name, "HP Omnicept");
    EXPECT_EQ(d.sort_weight, 0);
    EXPECT_EQ(d.description, "Eyes from the HP Omnicept runtime, and lips from its face camera through a lip engine.");
    EXPECT_EQ(texts(d.setup_steps), (std::vector<std::string>{
                                        "Install the HP Omnicept runtime and connect the headset.",
                                        "For lips, choose a lip model below. Without one you get eyes only."}));
    EXPECT_EQ(d.summary, "Eyes from the headset, and lips from its face camera with a lip model.");
    EXPECT_TRUE(d.device.empty() && d.device_note.empty() && d.option_label.empty());
    // A setup field may be a path into a nested table. The descriptor itself declares just `lip`,
    // and the model belongs to the engine chosen there.
    EXPECT_EQ(texts(d.setup_fields), std::vector<std::string>{"lip.model"});
    // Nothing is required, because the headset still gives eyes without a lip model. The tracker
    // kind further down does require one.
    EXPECT_TRUE(d.required_fields.empty());
    EXPECT_EQ(field_keys(d), (std::vector<std::string>{"host", "port", "eye_timeout_ms", "lip"}));
    EXPECT_EQ(flagged(d, &mv_core::FieldSpec::advanced), (std::vector<std::string>{"host", "port", "eye_timeout_ms"}));
    // Comparing with the full key list says that each setting of this kind needs a restart, and
    // keeps saying so when a field is added.
    EXPECT_EQ(flagged(d, &mv_core::FieldSpec::restart), field_keys(d));
    EXPECT_EQ(d.field("host")->label, "Host");
    EXPECT_EQ(d.field("host")->help, "");
    EXPECT_EQ(d.field("port")->help, "The runtime's handshake port.");
    EXPECT_EQ(d.field("eye_timeout_ms")->label, "Eye timeout (ms)");
    EXPECT_EQ(d.field("eye_timeout_ms")->help, "No eye data for this long reports eyes as degraded.");
    EXPECT_EQ(d.field("lip")->label, "Lip engine");
    EXPECT_EQ(d.field("lip")->help, "Lip tracking from the face camera. Leave the model empty for eyes only.");
    // Both sides go through the same writer, so the test compares the contents and not how the
    // text above happens to be laid out.
    EXPECT_EQ(toml_text(d.defaults), toml_text(toml("host = \"localhost\"\nport = 13352\neye_timeout_ms = 1000\n"
                               "lip = { type = \"sranipal_net\" }")));
}

// Shared by the three kinds. `problems` and `build_error` are separate because one does not imply
// the other: `port = 0` is a problem for omnicept and still builds.
struct KindCase {
    const char* settings;  // the instance's keys, with the defaults merged in
    std::vector<std::string> problems;
    // As bits: 1 is the eyes, 2 the lips, 3 both. An omnicept with defaults gives 1, and a lip
    // model adds 2.
    uint8_t capabilities;
    const char* build_error;  // null: builds
};

TEST(OmniceptKind, ValidationCapabilitiesAndBuild) {
    const Registry r;
    // A model name of one space counts as a model and gives 3, since the text is not trimmed. The
    // capabilities also stay at 3 when the engine's type or backend is bad, because they depend on
    // the model being there and not on whether the engine can be built.
    const std::vector<KindCase> cases = {
        {"", {}, 1, nullptr},
        {"lip = { model = \"lip.onnx\" }", {}, 3, nullptr},
        {"lip = { model = \"\" }", {}, 1, nullptr},
        {"lip = { model = \" \" }", {}, 3, nullptr},
        {"port = 0", {"providers.hp.port: 0 is outside 1..=65535"}, 1, nullptr},
        {"eye_timeout_ms = 49", {"providers.hp.eye_timeout_ms: 49 is outside 50..=60000"}, 1, nullptr},
        {"eye_timeout_ms = 60001", {"providers.hp.eye_timeout_ms: 60001 is outside 50..=60000"}, 1, nullptr},
        {"lip = { type = \"babble\", model = \"m.onnx\", backend = \"tpu\" }",
         {"providers.hp.lip.backend: 'tpu' is not one of '', 'cpu', 'gpu', 'directml', 'cuda'"}, 3,
         "unknown device 'tpu' (cpu, gpu, directml, cuda)"},
        // Backend names in any case, and the backends' other names; an
        // engine's type is its name as written.
        {"lip = { type = \"babble\", model = \"m.onnx\", backend = \"GPU\" }", {}, 3, nullptr},
        {"lip = { type = \"sranipal_net\", model = \"m.onnx\", backend = \"Auto\" }", {}, 3, nullptr},
        {"lip = { type = \"Babble\", model = \"m.onnx\" }", {"providers.hp.lip.type: no engine 'Babble' in this build"},
         3, "unknown lip engine 'Babble' (babble, sranipal_net)"},
        {"lip = { model = \"m.onnx\", backend = \"dml\" }", {}, 3, nullptr},
        {"lip = { model = \"m.onnx\", backend = \"CPU\" }", {}, 3, nullptr},
        // A type of the wrong kind is named as such, not as missing.
        {"lip = { type = 5, model = \"m.onnx\" }", {"providers.hp.lip.type: expected a string"}, 3,
         "unknown lip engine '' (babble, sranipal_net)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(r.problems("omnicept", "hp", c.settings), c.problems);
        const TomlTable merged = r.merged("omnicept", c.settings);
        // Asked of the kind with just the table, before anything is built, so it has to work for
        // settings whose build fails as well.
        EXPECT_EQ(r.kind("omnicept").capabilities(merged).bits, c.capabilities);
        auto built = r.kind("omnicept").build(merged, {});
        // A refused build has no provider, so the checks below are skipped after the message has
        // been compared.
        if (c.build_error) {
            EXPECT_EQ(error_text(built), c.build_error);
            continue;
        }
        ASSERT_TRUE(built.ok()) << error_text(built);
        // For settings that build, the kind and the built value agree.
        EXPECT_EQ((*built)->capabilities().bits, c.capabilities);
        EXPECT_EQ((*built)->id(), "omnicept");
    }
}

TEST(OmniceptKind, CapabilitiesOfRawTables) {
    const Registry r;
    // A model that is not text, a `lip` that is not a table and a model at the wrong level must
    // each count as no lip model. The answer is eyes alone, with no error, because this call may
    // see tables that nobody has checked.
    for (const char* text : {"lip = { model = 5 }", "lip = \"lip.onnx\"", "model = \"lip.onnx\""})
        EXPECT_EQ(r.kind("omnicept").capabilities(toml(text)), CapabilitySet::eye()) << text;
}

TEST(OmniceptKind, BuildHandsOnTheSettings) {
    const Registry r;
    auto built = r.kind("omnicept").build(
        r.merged("omnicept", "host = \"hp.lan\"\nport = 1234\neye_timeout_ms = 1500\n"
                             "lip = { model = \"lip.onnx\" }"),
        toml("backend = \"cuda\"\ndevice_id = 1"));
    ASSERT_TRUE(built.ok()) << error_text(built);
    const auto& p = built_as<OmniceptProvider>(built);
    EXPECT_EQ(p.host, "hp.lan");
    EXPECT_EQ(p.port, 1234);
    EXPECT_EQ(p.eye_timeout, std::chrono::milliseconds(1500));
    // The lip engine is optional for this kind, so the test stops here before reading through it.
    ASSERT_TRUE(p.lip_engine);
    EXPECT_EQ(p.lip_engine->model, "lip.onnx");
    EXPECT_EQ(p.lip_engine->backend.backend, Backend::Cuda);
    EXPECT_EQ(p.lip_engine->backend.device_id, 1);
}

// A row for the decoders alone, with no field check, no defaults and no building around them.
struct DecodeCase {
    const char* settings;
    const char* error;  // null: decodes
};

TEST(OmniceptSettings, Decoding) {
    // Decoding looks at types and at what the integer type can hold, not at the allowed range.
    // `port = 0` decodes although the field check wants 1 to 65535, while 70000 is past what a u16
    // can hold. A float such as `13352.0` is refused even though it is a whole number.
    const std::vector<DecodeCase> cases = {
        {"", nullptr},
        {"port = 0", nullptr},
        {"port = 65535\neye_timeout_ms = 0", nullptr},
        {"port = 70000", "invalid value: integer `70000`, expected u16\nin `port`\n"},
        {"port = -1", "invalid value: integer `-1`, expected u16\nin `port`\n"},
        {"port = 13352.0", "invalid type: floating point `13352.0`, expected u16\nin `port`\n"},
        {"eye_timeout_ms = -1", "invalid value: integer `-1`, expected u64\nin `eye_timeout_ms`\n"},
        {"host = 5", "invalid type: integer `5`, expected a string\nin `host`\n"},
        {"lip = \"x\"", "invalid type: string \"x\", expected a map\nin `lip`\n"},
        {"extra = 1", "unknown field `extra`, expected one of `host`, `port`, `eye_timeout_ms`, `lip`\n"},
    };
    for (const auto& c : cases) {
        auto s = OmniceptSettings::from_toml(TomlValue(toml(c.settings)));
        EXPECT_EQ(s.ok() ? std::string("(decoded)") : s.error().message(), c.error ? c.error : "(decoded)")
            << c.settings;
    }
    // With no table there is no key to blame, so the message names the struct and has no "in"
    // line.
    auto not_table = OmniceptSettings::from_toml(TomlValue(int64_t{5}));
    ASSERT_FALSE(not_table.ok());
    EXPECT_EQ(not_table.error().message(), "invalid type: integer `5`, expected struct OmniceptSettings\n");
}

// --- sranipal ----------------------------------------------------------------

TEST(SranipalKind, Descriptor) {
    const Registry r;
    const auto& d = r.kind("sranipal").describe();
    EXPECT_EQ(d.display_name, "VIVE Facial Tracker");
    EXPECT_EQ(d.sort_weight, 10);
    EXPECT_EQ(d.description,
              "Lips from the HTC VIVE Facial Tracker, read directly (close SRanipal first), through a lip engine.");
    EXPECT_EQ(texts(d.setup_steps),
              (std::vector<std::string>{"Plug the tracker into this PC.", "Close SRanipal, so the tracker is free to read.",
                                        "Choose a lip model below. The tracker gives nothing without one."}));
    EXPECT_EQ(d.summary, "Lips from the tracker plugged into this PC, with a lip model.");
    EXPECT_EQ(texts(d.setup_fields), std::vector<std::string>{"lip.model"});
    // Required here, unlike for omnicept, because without a lip model the tracker gives nothing.
    EXPECT_EQ(texts(d.required_fields), std::vector<std::string>{"lip.model"});
    EXPECT_EQ(field_keys(d), (std::vector<std::string>{"device", "view", "lip"}));
    EXPECT_EQ(flagged(d, &mv_core::FieldSpec::advanced), (std::vector<std::string>{"device", "view"}));
    EXPECT_EQ(flagged(d, &mv_core::FieldSpec::restart), field_keys(d));
    EXPECT_EQ(d.field("device")->help, "Part of the tracker's path or name. Empty uses the first one found.");
    EXPECT_EQ(d.field("view")->help,
              "What the engine sees. Auto uses both cameras for sranipal_net and the left one for babble.");
    std::vector<std::string> options;
    for (const auto& o : d.field("view")->kind.get_if<mv_core::SettingKind::Choice>()->options)
        options.push_back(fmt::format("{}={}", o.value, o.label));
    // Values and labels in the order of the list. The build also accepts other names for a view,
    // which are left out of the form on purpose.
    EXPECT_EQ(options, (std::vector<std::string>{"auto=Auto", "both=Both cameras", "left=Left camera",
                                                 "right=Right camera", "raw=Raw frame"}));
    EXPECT_EQ(d.field("lip")->help, "");
    EXPECT_EQ(toml_text(d.defaults), toml_text(toml("device = \"\"\nview = \"auto\"\nlip = { type = \"sranipal_net\" }")));
}

TEST(SranipalKind, ValidationCapabilitiesAndBuild) {
    const Registry r;
    // The message of the check tells the user how to get a model. The build's own message below is
    // the short form, so the two are compared separately.
    const std::string no_model =
        "providers.vft.lip.model: the VIVE tracker needs a lip model (convert one with mirava --extract-lip-model)";
    const char* build_no_model = "lip.model: the VIVE tracker needs a lip model";
    // The capabilities are 2 in each row, with or without a model, since lips are the one thing
    // this kind offers. A row such as `view = "stereo"` is refused by the field check and still
    // builds, because the build knows that name as another one for both cameras.
    const std::vector<KindCase> cases = {
        {"", {no_model}, 2, build_no_model},
        {"lip = { model = \"\" }", {no_model}, 2, build_no_model},
        {"lip = { model = \" \" }", {}, 2, nullptr},
        {"lip = { model = \"lip.onnx\" }", {}, 2, nullptr},
        // The field check keeps `view` to its five choices; a build reached
        // directly reads the view itself.
        {"view = \"stereo\"\nlip = { model = \"m.onnx\" }",
         {"providers.vft.view: 'stereo' is not one of 'auto', 'both', 'left', 'right', 'raw'"}, 2, nullptr},
        {"view = \"Left\"\nlip = { model = \"m.onnx\" }",
         {"providers.vft.view: 'Left' is not one of 'auto', 'both', 'left', 'right', 'raw'"}, 2,
         "unknown view 'Left' (both, left, right, raw)"},
        // The lip engine is tested before the view.
        {"view = \"Left\"", {"providers.vft.view: 'Left' is not one of 'auto', 'both', 'left', 'right', 'raw'"}, 2,
         build_no_model},
        {"lip = { model = \"m.onnx\", input = \"Stereo\" }",
         {"providers.vft.lip.input: 'Stereo' is not one of 'auto', 'stereo', 'mono'"}, 2,
         "input: unknown 'Stereo' (auto, stereo, mono)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(r.problems("sranipal", "vft", c.settings), c.problems);
        // Merged even when the check above found problems, to see what a build makes of settings
        // that reach it without that check.
        const TomlTable merged = r.merged("sranipal", c.settings);
        EXPECT_EQ(r.kind("sranipal").capabilities(merged).bits, c.capabilities);
        auto built = r.kind("sranipal").build(merged, {});
        if (c.build_error) {
            EXPECT_EQ(error_text(built), c.build_error);
            continue;
        }
        ASSERT_TRUE(built.ok()) << error_text(built);
        EXPECT_EQ((*built)->capabilities().bits, c.capabilities);
        EXPECT_EQ((*built)->id(), "sranipal");
    }
    // A model of another kind than text is no model.
    EXPECT_EQ(r.kind("sranipal").validate(toml("lip = { model = 5 }"), {}),
              (SettingIssues{{"lip.model", std::string(kTrackerNeedsLipModel)}}));
}

TEST(SranipalKind, BuildTakesTheViewAndTheDeviceAsGiven) {
    const Registry r;
    struct Case {
        const char* settings;
        // Empty means that no view was chosen, which is what `auto` becomes.
        std::optional<TrackerView> view;
        std::optional<std::string> device;
    };
    // `both`, `stereo` and `sbs` all lead to the same view. The device text keeps its spaces, so a
    // filter of " Vive Tracker " is passed on with them.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt},
        {"view = \"both\"", TrackerView::Both, std::nullopt},
        {"view = \"stereo\"", TrackerView::Both, std::nullopt},
        {"view = \"sbs\"", TrackerView::Both, std::nullopt},
        {"view = \"left\"", TrackerView::Left, std::nullopt},
        {"view = \"right\"", TrackerView::Right, std::nullopt},
        {"view = \"raw\"", TrackerView::Raw, std::nullopt},
        {"device = \" Vive Tracker \"", std::nullopt, " Vive Tracker "},
    };
    for (const auto& c : cases) {
        // The doubled braces are how fmt writes a single brace. The row's own text goes on the
        // line before, so its keys stay at the top level next to `lip`.
        const TomlTable settings = r.merged("sranipal", fmt::format("{}\nlip = {{ model = \"m.onnx\" }}", c.settings));
        auto built = r.kind("sranipal").build(settings, {});
        ASSERT_TRUE(built.ok()) << c.settings << ": " << error_text(built);
        const auto& p = built_as<SranipalProvider>(built);
        EXPECT_EQ(p.view, c.view) << c.settings;
        // The default device is an empty text, and the build turns it into no filter at all. That
        // differs from a filter that holds something.
        EXPECT_EQ(p.device_filter, c.device) << c.settings;
        EXPECT_EQ(p.lip_engine.model, "m.onnx");
    }
}

TEST(SranipalSettings, Decoding) {
    // Any text decodes as a view. Whether the word is known is settled later, by the field check
    // or the build, so the decoder can report just a wrong type or an unknown key.
    const std::vector<DecodeCase> cases = {
        {"view = \"anything\"", nullptr},
        {"device = false", "invalid type: boolean `false`, expected a string\nin `device`\n"},
        {"view = []", "invalid type: sequence, expected a string\nin `view`\n"},
        {"model = \"m\"", "unknown field `model`, expected one of `device`, `view`, `lip`\n"},
    };
    for (const auto& c : cases) {
        auto s = SranipalSettings::from_toml(TomlValue(toml(c.settings)));
        EXPECT_EQ(s.ok() ? std::string("(decoded)") : s.error().message(), c.error ? c.error : "(decoded)")
            << c.settings;
    }
}

// --- mvruntime ---------------------------------------------------------------

TEST(MvruntimeKind, Descriptor) {
    const Registry r;
    const auto& d = r.kind("mvruntime").describe();
    EXPECT_EQ(d.display_name, "Steam Frame (mvruntime)");
    EXPECT_EQ(d.sort_weight, 8);
    EXPECT_EQ(d.device, "Steam Frame");
    EXPECT_EQ(d.device_note, "Eyes built in. Face with a tracker plugged into the headset.");
    EXPECT_EQ(d.option_label, "A VIVE Facial Tracker plugged into the headset");
    EXPECT_EQ(d.summary, "The headset's own eye tracking, and the tracker's face through a lip model on this PC.");
    EXPECT_EQ(texts(d.setup_steps),
              (std::vector<std::string>{"Install mvruntime on the headset and start it.",
                                        "Plug the VIVE Facial Tracker into the headset.",
                                        "Choose a lip model below. Without one you get eyes only.",
                                        "The first time, type in the 6-digit code the headset shows."}));
    EXPECT_EQ(texts(d.setup_fields), std::vector<std::string>{"lip.model"});
    EXPECT_TRUE(d.required_fields.empty());
    // Kept in a variable because the restart check below takes its expected list from it.
    // `pair_code` has to stay last for that to work.
    const std::vector<std::string> keys = {"address", "port",      "eyes",         "face",      "source",
                                           "lip",     "quality",   "max_fps",      "timeout_ms", "gaze",
                                           "gaze_fov_deg", "smoothing", "auto_range", "blink_threshold", "widen",
                                           "pair_code"};
    EXPECT_EQ(field_keys(d), keys);
    EXPECT_EQ(flagged(d, &mv_core::FieldSpec::advanced),
              (std::vector<std::string>{"port", "source", "quality", "max_fps", "timeout_ms", "gaze", "gaze_fov_deg",
                                        "blink_threshold", "widen", "pair_code"}));
    // All keys but the last one, `pair_code`, which can change while the provider runs.
    std::vector<std::string> restarting(keys.begin(), keys.end() - 1);
    EXPECT_EQ(flagged(d, &mv_core::FieldSpec::restart), restarting);
    // The secret kind sets the code apart from a plain text field.
    EXPECT_EQ(d.field("pair_code")->kind.tag(), mv_core::SettingKind::Tag::Secret);
    // The expected text is built from the same constants as the code, so the help can't name
    // another address or host than the ones declared there.
    EXPECT_EQ(d.field("address")->help, fmt::format("auto finds the headset on the dongle link ({}), as {} and by "
                                                    "broadcast; or its IP address or host name.",
                                                    kHeadsetLinkAddress, kHeadsetHostName));
    EXPECT_EQ(d.field("gaze_fov_deg")->label, "Gaze range (°)");
    EXPECT_EQ(d.field("auto_range")->help,
              "Learn each eye's open and closed levels (the first second, then continuously) so the avatar's eyes "
              "open and close fully. Off sends Valve's raw openness (about 0.26 to 0.88, different per eye).");
    EXPECT_EQ(d.field("pair_code")->help,
              "The 6-digit code the headset shows the first time; mirava asks for it when needed. Used for this run "
              "only.");
    const auto* fov = d.field("gaze_fov_deg")->kind.get_if<mv_core::SettingKind::Float>();
    // The lookup gives null when the field is of another kind, so the limits are read only after
    // this check.
    ASSERT_NE(fov, nullptr);
    // Comparing the three numbers as one tuple checks both limits and the step of the field in a
    // single line.
    EXPECT_EQ(std::tie(fov->min, fov->max, fov->step), std::make_tuple(5.0, 90.0, 1.0));
    const auto* fps = d.field("max_fps")->kind.get_if<mv_core::SettingKind::Integer>();
    ASSERT_NE(fps, nullptr);
    EXPECT_EQ(std::tie(fps->min, fps->max), std::make_tuple(int64_t{1}, int64_t{120}));
    // `45.0` is written as a float on purpose: the defaults hold a float, and the rendered texts
    // must match.
    EXPECT_EQ(toml_text(d.defaults), toml_text(toml("address = \"auto\"\nport = 6868\neyes = true\nface = true\nsource = \"auto\"\n"
                   "lip = { type = \"sranipal_net\" }\nquality = 80\nmax_fps = 60\ntimeout_ms = 2000\n"
                   "gaze = \"fused\"\ngaze_fov_deg = 45.0\nsmoothing = 0.5\nauto_range = true\n"
                   "blink_threshold = 0.15\nwiden = false\npair_code = \"\"")));
}

// Calls the rules directly, without merging defaults first, to show what they make of missing keys
// and wrong types.
TEST(MvruntimeKind, ValidationOfRawTables) {
    const std::string frames_need = fmt::format("{}", kFramesNeedLipModel);
    // Missing `eyes` and `face` count as on: the empty table gets no complaint about `face`, and
    // it takes both set to false to get one. `source = "frames"` asks for a model only while the
    // face is on, so with `face = false` the missing model is accepted. A value of the wrong type
    // gets the same message as a wrong word.
    const std::vector<std::pair<const char*, SettingIssues>> cases = {
        {"", {{"address", "\"auto\", an IP address or a host name"},
              {"source", "auto, frames or params"},
              {"gaze", "fused or raw"}}},
        {"address = \"auto\"\nsource = \"auto\"\ngaze = \"fused\"", {}},
        {"address = \"auto\"\neyes = false\nface = false\nsource = \"auto\"\ngaze = \"raw\"",
         {{"face", "take the eyes, the face or both"}}},
        {"address = \"auto\"\neyes = false\nsource = \"auto\"\ngaze = \"raw\"", {}},
        {"address = \"auto\"\nsource = \"frames\"\ngaze = \"raw\"\nlip = { model = \"\" }", {{"lip.model", frames_need}}},
        {"address = \"auto\"\nsource = \"frames\"\ngaze = \"raw\"\nlip = \"m.onnx\"", {{"lip.model", frames_need}}},
        {"address = \"auto\"\nsource = \"frames\"\nface = false\ngaze = \"raw\"", {}},
        {"address = \"auto\"\nsource = \"params\"\ngaze = \"raw\"", {}},
        {"address = \"auto\"\nsource = \"Frames\"\ngaze = \"raw\"", {{"source", "auto, frames or params"}}},
        {"address = \"auto\"\nsource = \"auto\"\ngaze = \"Raw\"", {{"gaze", "fused or raw"}}},
        {"address = \"a..b\"\nsource = 1\ngaze = \"raw\"",
         {{"address", "\"auto\", an IP address or a host name"}, {"source", "auto, frames or params"}}},
        {"address = 5\neyes = false\nface = false\nsource = \"frames\"\ngaze = false",
         {{"address", "\"auto\", an IP address or a host name"},
          {"face", "take the eyes, the face or both"},
          {"gaze", "fused or raw"}}},
    };
    const Registry r;
    for (const auto& [text, issues] : cases) EXPECT_EQ(r.kind("mvruntime").validate(toml(text), {}), issues) << text;
}

TEST(MvruntimeKind, ValidationCapabilitiesAndBuild) {
    const Registry r;
    // What the face needs depends on `source`. With `params` no lip model is needed, so the
    // defaults and that one key give 3. With `auto` and no model the face is not counted, so `eyes
    // = false` leaves 0, yet it is no problem. With `frames` the missing model is reported.
    const std::vector<KindCase> cases = {
        {"", {}, 1, nullptr},
        {"eyes = false\nface = false", {"providers.frame.face: take the eyes, the face or both"}, 0, nullptr},
        {"eyes = false", {}, 0, nullptr},
        {"source = \"params\"", {}, 3, nullptr},
        {"source = \"params\"\nface = false", {}, 1, nullptr},
        {"source = \"frames\"",
         {"providers.frame.lip.model: the headset's camera frames need a lip model (convert one with mirava "
          "--extract-lip-model)"},
         1, nullptr},
        {"source = \"frames\"\nlip = { model = \"m.onnx\" }", {}, 3, nullptr},
        {"lip = { model = \"m.onnx\" }\neyes = false", {}, 2, nullptr},
        {"address = \"10.0.0.7\"", {}, 1, nullptr},
        {"address = \"fe80::1\"", {}, 1, nullptr},
        {"address = \"frame\"", {}, 1, nullptr},
        {"address = \"frame.\"", {"providers.frame.address: \"auto\", an IP address or a host name"}, 1, nullptr},
        {"pair_code = \" 123456 \"", {}, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(r.problems("mvruntime", "frame", c.settings), c.problems);
        const TomlTable merged = r.merged("mvruntime", c.settings);
        EXPECT_EQ(r.kind("mvruntime").capabilities(merged).bits, c.capabilities);
        auto built = r.kind("mvruntime").build(merged, {});
        // Unlike for the other kinds, each row has to build, also those with a problem listed.
        // `build_error` is therefore null throughout and not looked at.
        ASSERT_TRUE(built.ok()) << error_text(built);
        // The table and the built provider work out the capabilities separately, so this catches
        // one of them changing without the other.
        EXPECT_EQ((*built)->capabilities().bits, c.capabilities);
        EXPECT_EQ((*built)->id(), "mvruntime");
    }
}

// Two ways of treating bad values: a wrong word or type is refused with an error, while a number
// out of range is moved to the nearest limit where there is one.
TEST(MvruntimeKind, BuildClampsAndRefuses) {
    const Registry r;
    struct Case {
        const char* settings;
        const char* error;
    };
    // The lip type is checked even though these rows give no model, so `z` is an error here. Rows
    // with several mistakes expect just the first one, as the build stops there.
    const std::vector<Case> errors = {
        {"source = \"Frames\"", "source: unknown 'Frames' (auto, frames, params)"},
        {"gaze = \"Raw\"", "gaze: unknown 'Raw' (fused, raw)"},
        // In build order: the face source before the lip table before the gaze.
        {"source = \"x\"\ngaze = \"y\"\nlip = { type = \"z\" }", "source: unknown 'x' (auto, frames, params)"},
        {"gaze = \"y\"\nlip = { type = \"z\" }", "unknown lip engine 'z' (babble, sranipal_net)"},
        {"port = 6868.0", "invalid type: floating point `6868.0`, expected i64\nin `port`\n"},
    };
    for (const auto& c : errors)
        EXPECT_EQ(error_text(r.kind("mvruntime").build(r.merged("mvruntime", c.settings), {})), c.error) << c.settings;

    // Has to be set before the build, because the provider works out its pairing file path at that
    // point.
    mv_core::set_data_dir(std::filesystem::path("/data/mirava"));
    auto built = r.kind("mvruntime").build(
        r.merged("mvruntime", "timeout_ms = 50\nmax_fps = 500\nport = 70000\nsmoothing = 2.0\n"
                              "blink_threshold = 0.9\nquality = 0\ngaze_fov_deg = 200\naddress = \"frame.lan\"\n"
                              "source = \"params\"\ngaze = \"raw\"\nwiden = true\nauto_range = false"),
        {});
    // Put back before the assertion below, so a failed build can't leave the folder set for the
    // tests that follow.
    mv_core::set_data_dir(std::nullopt);
    ASSERT_TRUE(built.ok()) << error_text(built);
    const auto& p = built_as<MvruntimeProvider>(built);
    // 50 ms is raised to the lowest value of 100.
    EXPECT_EQ(p.timeout, std::chrono::milliseconds(100));
    // Not cut to the 120 of the form. The build has a lower limit for this value, shown further
    // down, but lets 500 through. The gaze range of 200 passes in the same way.
    EXPECT_EQ(p.max_fps, 500);
    // 70000 would not fit a port number, so it is brought down to 65535 before it is narrowed.
    // Without that it would wrap round to 4464.
    EXPECT_EQ(p.port, 65535);
    EXPECT_EQ(p.smoothing, 1.0f);
    EXPECT_EQ(p.blink_threshold, 0.5f);
    EXPECT_EQ(p.quality, 1);
    EXPECT_EQ(p.gaze_fov_deg, 200.0f);
    EXPECT_EQ(p.address, "frame.lan");
    EXPECT_EQ(p.source, FaceSource::Params);
    EXPECT_EQ(p.gaze, GazeMode::Raw);
    EXPECT_TRUE(p.widen);
    EXPECT_FALSE(p.auto_range);
    EXPECT_FALSE(p.lip_engine);
    // With no file named, the pairing file gets its standard name inside the data folder set
    // above.
    EXPECT_EQ(p.pairing_file, std::filesystem::path("/data/mirava/mvruntime-pairing.toml"));

    auto low = r.kind("mvruntime").build(
        r.merged("mvruntime", "port = -5\nmax_fps = 0\nquality = 1000\nsmoothing = -1.0\nblink_threshold = nan\n"
                              "timeout_ms = 90000"),
        {});
    ASSERT_TRUE(low.ok()) << error_text(low);
    const auto& q = built_as<MvruntimeProvider>(low);
    EXPECT_EQ(q.port, 1);
    EXPECT_EQ(q.max_fps, 1);
    EXPECT_EQ(q.quality, 100);
    EXPECT_EQ(q.smoothing, 0.0f);
    // Comparisons with nan are false, so a plain `std::clamp` would hand it on unchanged. The
    // build has to turn it into 0 itself.
    EXPECT_EQ(q.blink_threshold, 0.0f);
    // The timeout has a lower limit only as far as 90000 ms shows: that value is kept as it is.
    EXPECT_EQ(q.timeout, std::chrono::milliseconds(90000));
}

TEST(MvruntimeKind, OnlyAPairCodeChangeIsLive) {
    const Registry r;
    const auto& d = r.kind("mvruntime").describe();
    // The full table of defaults is the starting point, so each edit below differs from it in just
    // the keys it names.
    const TomlTable before = r.merged("mvruntime", "");
    struct Case {
        const char* edit;
        bool restart;
    };
    // One field that needs a restart is enough: changing the code alone is live, but the code
    // together with `quality` restarts.
    for (const Case& c : {Case{"pair_code = \"123456\"", false}, Case{"quality = 50", true},
                          Case{"pair_code = \"1\"\nquality = 50", true}}) {
        // Made anew for each case, because the call writes its findings into it and a restart
        // noted for one edit must not carry over to the next.
        mv_core::FieldChanges changes;
        d.changed_fields(before, r.merged("mvruntime", c.edit), "providers.frame", r.registry, changes);
        // A live change still has to be listed. Otherwise the new code would go unnoticed, just
        // like no change at all.
        EXPECT_FALSE(changes.keys.empty()) << c.edit;
        EXPECT_EQ(changes.restart, c.restart) << c.edit;
    }
}

TEST(MvruntimeSettings, Decoding) {
    // The integers are decoded as 64 bits wide and limited only in the build, so -1 and the
    // largest such number are both fine here. A float field takes a whole number like 45, but an
    // integer field does not take `6868.0`. Keys must match in letter case.
    const std::vector<DecodeCase> cases = {
        {"gaze_fov_deg = 45\nport = -1\nquality = 9223372036854775807", nullptr},
        {"port = 6868.0", "invalid type: floating point `6868.0`, expected i64\nin `port`\n"},
        {"smoothing = \"0.5\"", "invalid type: string \"0.5\", expected f64\nin `smoothing`\n"},
        {"widen = 1", "invalid type: integer `1`, expected a boolean\nin `widen`\n"},
        {"Address = \"auto\"",
         "unknown field `Address`, expected one of `address`, `port`, `eyes`, `face`, `source`, `lip`, `quality`, "
         "`max_fps`, `timeout_ms`, `gaze`, `gaze_fov_deg`, `smoothing`, `auto_range`, `blink_threshold`, `widen`, "
         "`pair_code`\n"},
    };
    for (const auto& c : cases) {
        auto s = MvruntimeSettings::from_toml(TomlValue(toml(c.settings)));
        EXPECT_EQ(s.ok() ? std::string("(decoded)") : s.error().message(), c.error ? c.error : "(decoded)")
            << c.settings;
    }
    auto fov = MvruntimeSettings::from_toml(TomlValue(toml("gaze_fov_deg = 45")));
    ASSERT_TRUE(fov.ok());
    // Makes sure that the whole number was converted and not just let through with the default
    // kept. The default is 45 too, so what this settles is the type and the value together.
    EXPECT_EQ(fov->gaze_fov_deg, 45.0);
    auto not_table = MvruntimeSettings::from_toml(TomlValue(true));
    ASSERT_FALSE(not_table.ok());
    EXPECT_EQ(not_table.error().message(), "invalid type: boolean `true`, expected struct MvruntimeSettings\n");
}

// --- address and pairing file --------------------------------------------------

TEST(HeadsetAddress, Forms) {
    // A label of a host name may have at most 63 characters, so these two sit on either side of
    // the limit.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    std::string name253;
    while (name253.size() + 4 <= 253) name253 += "abc.";
    // The loop stops at 63 times "abc.", which is 252 characters, since another four would make
    // 256. One "z" then fills the name to exactly 253 and keeps it from ending in a dot.
    name253 += std::string(253 - name253.size(), 'z');
    ASSERT_EQ(name253.size(), 253u);
    // The rows use `std::string` because of the last one, whose 7 characters include a zero byte.
    // As a C string it would end after "frame" and look valid. The row `name253 + "z"` breaks the
    // total length alone, as its labels are all short.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"auto", true},
        {"Auto", true},  // a host name of one label, like any other word
        {"192.168.1.20", true},
        {"::1", true},
        {"2001:db8::8a2e:370:7334", true},
        {"frame", true},
        {"steam-frame.local", true},
        {"1.2.3", true},  // not an address, but a name of digit labels
        {label63 + ".lan", true},
        {name253, true},
        {"", false},
        {"frame.", false},
        {".frame", false},
        {"a..b", false},
        {label64 + ".lan", false},
        {"-frame", false},
        {"frame-.lan", false},
        {name253 + "z", false},
        {"frame lan", false},
        {"frame_lan", false},
        {"[::1]", false},
        {"10.0.0.1:6868", false},
        {"främe", false},
        {std::string("frame\0x", 7), false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_headset_address(text), valid) << text;
}

TEST(PairingFilePath, Rules) {
    // The folder is global, so the test first clears what an earlier one may have left. With no
    // folder set, names are taken from the current directory, written with "./".
    mv_core::set_data_dir(std::nullopt);
    EXPECT_EQ(pairing_file_path(""), std::filesystem::path("./mvruntime-pairing.toml"));
    EXPECT_EQ(pairing_file_path("other.toml"), std::filesystem::path("./other.toml"));
    // An absolute path is used as it is, and the same check is repeated below with a data folder
    // set.
    EXPECT_EQ(pairing_file_path("/abs/p.toml"), std::filesystem::path("/abs/p.toml"));
    mv_core::set_data_dir(std::filesystem::path("/data"));
    EXPECT_EQ(pairing_file_path(""), std::filesystem::path("/data/mvruntime-pairing.toml"));
    // Folders inside a relative name are kept under the data folder, not cut down to the file
    // name.
    EXPECT_EQ(pairing_file_path("sub/p.toml"), std::filesystem::path("/data/sub/p.toml"));
    EXPECT_EQ(pairing_file_path("/abs/p.toml"), std::filesystem::path("/abs/p.toml"));
    // An empty data folder leaves the name relative to the current folder.
    mv_core::set_data_dir(std::filesystem::path());
    // Paths are compared by their parts, so this differs from the "./" form above: an empty folder
    // that was set is not the same as none.
    EXPECT_EQ(pairing_file_path(""), std::filesystem::path("mvruntime-pairing.toml"));
    // Leaves no folder set, so later tests in the same process start from the usual state.
    mv_core::set_data_dir(std::nullopt);
}

}  // namespace
}  // namespace mv_providers
