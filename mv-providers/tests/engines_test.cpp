/*
 * Feeds small TOML texts to the lip engine readers and compares the whole result with one expected
 * line, so a changed default, a changed order of checks and a changed error text each fail a row.
 * Reading a lip table takes two inputs, the lip table itself and the shared engines section that
 * fills in what the lip table leaves out. The later tests look at the descriptors behind the same
 * settings, then at a registry filled by the normal registration call. Each test builds its own
 * tables, so none depends on another having run.
 */
#include "mv_providers/engines.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mv_core/module.hpp"
#include "mv_formats/toml_read.hpp"
#include "toml_table.hpp"
#include "mv_providers/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

using mirava_testing::toml;

// The outcome as one line: "error: …", "none", or the engine settings read.
std::string outcome(const mv_base::Result<std::optional<LipEngineSpec>>& r) {
    // The order matters: a failed result has no value to look at, and a successful one may still
    // hold no engine. That second case is a valid outcome and gets its own word, not an error.
    if (!r.ok()) return "error: " + r.error().message();
    if (!r.value()) return "none";
    const LipEngineSpec& s = *r.value();
    // The device is optional, so it prints as a number or as "none". This keeps device 0 apart
    // from no device: `device_id = 0` must end in `device=0`, while `device_id = -1` must end in
    // `device=none`.
    return fmt::format("{} model={} mirror={} input={} backend={} device={} threads={}", lip_engine_kind_text(s.kind),
                       s.model, s.mirror, sranipal_input_text(s.input), backend_text(s.backend.backend),
                       s.backend.device_id ? std::to_string(*s.backend.device_id) : "none", s.backend.threads);
}

// One row: `what` is shown when the row fails, `lip` and `engines` are the two TOML inputs, and
// `expected` is the full line that `outcome` must give.
struct LipCase {
    const char* what;
    const char* lip;
    const char* engines;
    const char* expected;
};

TEST(ReadLipTable, Outcomes) {
    // Several rows hold two mistakes or leave out the model, to pin which check comes first. `type
    // = "Babble"` and `input = "Stereo"` fail although no model is given, so the type and the
    // input are read before a missing model ends the work. `threads = -1` fails only when there is
    // a model, because the engines section is read last.
    const std::vector<LipCase> cases = {
        {"default lip table: no engine, engines unread", "type = \"sranipal_net\"", "threads = -1", "none"},
        {"babble takes the section's backend", "type = \"babble\"\nmodel = \"face.onnx\"", "",
         "babble model=face.onnx mirror=false input=auto backend=cpu device=none threads=1"},
        {"own backend, letter case ignored", "type = \"sranipal_net\"\nmodel = \"lip.onnx\"\nbackend = \"GPU\"", "",
         "sranipal_net model=lip.onnx mirror=false input=auto backend=gpu device=none threads=1"},
        {"unknown own backend", "type = \"sranipal_net\"\nmodel = \"lip.onnx\"\nbackend = \"tpu\"", "",
         "error: unknown device 'tpu' (cpu, gpu, directml, cuda)"},
        {"unknown section backend, lower-cased", "type = \"babble\"\nmodel = \"m\"", "backend = \"TPU\"",
         "error: unknown device 'tpu' (cpu, gpu, directml, cuda)"},
        {"input read before the model", "type = \"sranipal_net\"\ninput = \"Stereo\"", "",
         "error: input: unknown 'Stereo' (auto, stereo, mono)"},
        {"input read", "type = \"sranipal\"\nmodel = \"m\"\ninput = \"mono\"\nmirror = true", "",
         "sranipal_net model=m mirror=true input=mono backend=cpu device=none threads=1"},
        {"an input in a babble table", "type = \"babble\"\nmodel = \"m\"\ninput = \"auto\"", "",
         "error: unknown field `input`, expected one of `model`, `mirror`, `backend`\n"},
        {"no type", "model = \"m\"", "", "error: unknown lip engine '' (babble, sranipal_net)"},
        {"a numeric type", "type = 3\nmodel = \"m\"", "", "error: unknown lip engine '' (babble, sranipal_net)"},
        {"type letter case matters", "type = \"Babble\"", "", "error: unknown lip engine 'Babble' (babble, sranipal_net)"},
        {"lip record error before the input", "type = \"sranipal-net\"\ninput = \"x\"\nmirror = \"yes\"", "",
         "error: invalid type: string \"yes\", expected a boolean\nin `mirror`\n"},
        {"device 0 is kept", "type = \"babble\"\nmodel = \"m\"", "device_id = 0\nthreads = 0",
         "babble model=m mirror=false input=auto backend=cpu device=0 threads=0"},
        {"negative device is none", "type = \"babble\"\nmodel = \"m\"", "device_id = -1\nthreads = 4",
         "babble model=m mirror=false input=auto backend=cpu device=none threads=4"},
        {"the engine's own backend wins", "type = \"babble\"\nmodel = \"m\"\nbackend = \"cpu\"",
         "backend = \"directml\"", "babble model=m mirror=false input=auto backend=cpu device=none threads=1"},
        {"an empty own backend takes the section's", "type = \"babble\"\nmodel = \"m\"\nbackend = \"\"",
         "backend = \"dml\"", "babble model=m mirror=false input=auto backend=directml device=none threads=1"},
        {"a bad section with a model", "type = \"babble\"\nmodel = \"m\"", "threads = -1",
         "error: invalid value: integer `-1`, expected u32\nin `threads`\n"},
        {"a section key of an engine", "type = \"babble\"\nmodel = \"m\"", "mirror = true",
         "error: unknown field `mirror`, expected one of `backend`, `device_id`, `threads`\n"},
        {"the model is not looked at on disk", "type = \"babble\"\nmodel = \" /no/such file \"", "",
         "babble model= /no/such file  mirror=false input=auto backend=cpu device=none threads=1"},
    };
    for (const auto& c : cases) {
        const TomlTable lip = toml(c.lip);
        const TomlTable engines = toml(c.engines);
        // A failed EXPECT lets the loop go on, so one run reports all the rows that broke, each
        // under its `what` text.
        EXPECT_EQ(outcome(read_lip_table(lip, engines)), c.expected) << c.what;
    }
}

TEST(ReadLipTable, DefaultLipTableNamesTheSranipalNetworkAndNoModel) {
    // Compared as whole tables, so an extra default key, such as a model, would fail here even if
    // reading the table still gave no engine.
    EXPECT_TRUE(mv_formats::toml_table_eq(default_lip_table(), toml("type = \"sranipal_net\"")));
    // A number is the wrong type for `backend` and would be an error if the section were decoded.
    // Getting "none" shows that the section is left alone when there is no model.
    EXPECT_EQ(outcome(read_lip_table(default_lip_table(), toml("backend = 7"))), "none");
}

// The two parsers have different rules for letter case: engine kinds must match exactly, backends
// may be written in any case.
TEST(LipEngineTexts, KindsAndBackends) {
    // Three spellings lead to the one name `sranipal_net`, which is what gets printed back. There
    // is no trimming, so `babble ` with a space at its end is refused, and the error quotes it
    // with the space.
    const std::vector<std::pair<const char*, const char*>> kinds = {
        {"babble", "babble"},
        {"sranipal_net", "sranipal_net"},
        {"sranipal-net", "sranipal_net"},
        {"sranipal", "sranipal_net"},
        {"Babble", "unknown lip engine 'Babble' (babble, sranipal_net)"},
        {"babble ", "unknown lip engine 'babble ' (babble, sranipal_net)"},
        {"", "unknown lip engine '' (babble, sranipal_net)"},
    };
    for (const auto& [text, expected] : kinds) {
        auto r = parse_lip_engine_kind(text);
        // A parsed kind is turned back into text, so that success and failure can share one string
        // column. The row `sranipal` therefore checks both that the alias parses and which name it
        // becomes.
        EXPECT_EQ(r ? std::string(lip_engine_kind_text(*r)) : r.error().message(), expected) << text;
    }
    // The text is lower-cased before the lookup, and the error quotes the lowered form: `GPU0` is
    // reported as 'gpu0'. `Auto` is another name for gpu and `DML` for directml.
    const std::vector<std::pair<const char*, const char*>> backends = {
        {"cpu", "cpu"},           {"CPU", "cpu"},           {"gpu", "gpu"},
        {"Auto", "gpu"},          {"DML", "directml"},      {"directml", "directml"},
        {"cuda", "cuda"},         {"default", "unknown device 'default' (cpu, gpu, directml, cuda)"},
        {"", "unknown device '' (cpu, gpu, directml, cuda)"},
        {"GPU0", "unknown device 'gpu0' (cpu, gpu, directml, cuda)"},
    };
    for (const auto& [text, expected] : backends) {
        auto r = parse_backend(text);
        EXPECT_EQ(r ? std::string(backend_text(*r)) : r.error().message(), expected) << text;
    }
}

// The descriptors as the settings forms and --list-modules show them.
TEST(EngineDescriptors, KeysLabelsAndFlags) {
    // `keys` is in the order the fields are declared, which the form follows. `advanced` is the
    // part of it marked as advanced, and `backend_labels` holds the option labels of the `backend`
    // field.
    struct Expected {
        mv_core::ModuleDescriptor d;
        mv_core::SectionKind section;
        const char* id;
        const char* name;
        std::vector<std::string> keys;
        std::vector<std::string> advanced;
        std::vector<std::string> backend_labels;
    };
    const std::vector<std::string> all = {"CPU", "GPU (DirectML, Windows only)", "DirectML", "CUDA"};
    // An engine's own backend list starts with one more option, for taking over the shared
    // setting. The engines section is where that setting lives, so its list goes without it.
    std::vector<std::string> with_default = {"The default, set under Sources"};
    with_default.insert(with_default.end(), all.begin(), all.end());
    const std::vector<Expected> expected = {
        {engines_descriptor(), mv_core::SectionKind::Section, "engines", "Engines", {"backend", "device_id", "threads"},
         {"device_id", "threads"}, all},
        {babble_engine_descriptor(), mv_core::SectionKind::Engine, "babble", "Project Babble",
         {"model", "mirror", "backend"}, {}, with_default},
        {sranipal_net_engine_descriptor(), mv_core::SectionKind::Engine, "sranipal_net", "SRanipal lip network",
         {"model", "mirror", "input", "backend"}, {"input"}, with_default},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(e.d.section, e.section);
        EXPECT_EQ(e.d.id, e.id);
        EXPECT_EQ(e.d.display_name, e.name);
        EXPECT_EQ(e.d.sort_weight, 0);
        EXPECT_TRUE(e.d.setup_steps.empty() && e.d.setup_fields.empty() && e.d.required_fields.empty());
        std::vector<std::string> keys, advanced, labels;
        // One pass collects the three lists in field order. Along the way each field must ask for
        // a restart and must have no condition for being shown.
        for (const auto& f : e.d.fields) {
            keys.push_back(f.key.str());
            if (f.advanced) advanced.push_back(f.key.str());
            EXPECT_TRUE(f.restart) << f.key.view();
            EXPECT_FALSE(f.show_if) << f.key.view();
            if (f.key == "backend")
                for (const auto& o : f.kind.get_if<mv_core::SettingKind::Choice>()->options) labels.push_back(o.label.str());
        }
        EXPECT_EQ(keys, e.keys);
        EXPECT_EQ(advanced, e.advanced);
        EXPECT_EQ(labels, e.backend_labels);
        // The defaults table holds exactly the declared keys.
        std::vector<std::string> default_keys;
        for (const auto& [k, v] : e.d.defaults) default_keys.push_back(k);
        std::vector<std::string> sorted = e.keys;
        // The defaults table is walked in key order, not in declaration order, so the declared
        // keys are sorted before comparing. For sranipal_net, model, mirror, input, backend
        // becomes backend, input, mirror, model.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(default_keys, sorted);
    }
    EXPECT_EQ(engines_descriptor().description, "Defaults every lip engine inherits.");
    const auto sranipal = sranipal_net_engine_descriptor();
    const auto* input = sranipal.field("input");
    // The lookup gives a null pointer for an unknown key, so the test has to stop here before the
    // options are read through it.
    ASSERT_NE(input, nullptr);
    std::vector<std::string> input_labels;
    for (const auto& o : input->kind.get_if<mv_core::SettingKind::Choice>()->options)
        input_labels.push_back(fmt::format("{}={}", o.value, o.label));
    // Each entry joins the value kept in the settings with the label shown for it, so swapping two
    // labels fails even when both texts still exist.
    EXPECT_EQ(input_labels, (std::vector<std::string>{"auto=Auto", "stereo=Stereo (two views)",
                                                      "mono=Mono (one view, copied)"}));
}

// A default lip table passes the field check against the registered engines,
// and a babble table with a sranipal-only key does not.
TEST(EngineDescriptors, LipTablesCheckAgainstTheRegisteredEngines) {
    mv_core::ModuleRegistry registry;
    register_provider_modules(registry);
    const auto& engine = registry.engines.at("sranipal_net");
    // `check_settings` returns the list of problems, so empty means accepted. The table has no
    // `type`, which shows that an engine's check does not ask for that key.
    EXPECT_TRUE(engine.check_settings(toml("model = \"m.onnx\"\ninput = \"mono\""), "lip", registry).empty());
    const auto& babble = registry.engines.at("babble");
    // The same `input` line as above, now refused, because the babble descriptor declares just
    // `model`, `mirror` and `backend`.
    EXPECT_FALSE(babble.check_settings(toml("input = \"mono\""), "lip", registry).empty());
}

}  // namespace
}  // namespace mv_providers
