// A structure-aware mutator of configurations: the input picks, slot by
// slot, values of confused types for the sections and settings the forms
// read (a `lip` that is no table, odd `type` and `model` texts, NaN and
// huge floats, integers at the 64-bit ends), and every form of the result —
// fusion, engines, each provider and consumer — is drawn and laid out
// headlessly, Advanced open, with the number neighbours of odd field
// limits computed beside. No crash, and nothing is written: the store's
// values stay as they were loaded.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../controller/tests/fake_runtime.hpp"
#include "fuzz_support.hpp"
#include "mv_gui/lip_model_section.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/setting_fields.hpp"
#include "mv_gui/settings_form.hpp"
#include "mv_base/log.hpp"
#include "mv_ui/driver.hpp"
#include "mv_ui/text_input.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using namespace mv_gui::fuzzing;
using mv_formats::TomlTable;
using mv_formats::TomlValue;

// Turns one input into TOML tables, parses them into the config the forms receive, and renders
// those forms twice through a headless driver. The store behind the root view comes from an empty
// file and is not given the picked tables, so the comparison at the end catches a form that writes
// while it is drawn. Every choice is read from one Bytes cursor in a fixed order, so adding or
// moving a read changes what the later bytes of a saved input mean.
const char* const kTexts[] = {"", "auto", "none", "sranipal_net", "sranipal-net", "babble", "nope", "frame",
                              "demo", "/nonexistent/lip.onnx", "/tmp", "x\xff", "cpu", "gpu", "eye", "lip"};

// The first byte picks the kind of value, the following ones its content. Exhausted input reads as
// zero, which selects case 0 and the first entry of kTexts, so the recursion ends when the bytes
// do.
TomlValue pick_value(Bytes& in, int depth) {
    switch (in.next() % 9) {
        case 0: return TomlValue(std::string(kTexts[in.next() % std::size(kTexts)]));
        case 1: return TomlValue(in.wide(8));
        case 2: return TomlValue(std::numeric_limits<double>::quiet_NaN());
        case 3: return TomlValue(static_cast<double>(in.wide(8)) / 3.0);
        case 4: return TomlValue(std::numeric_limits<double>::infinity());
        case 5: return TomlValue(in.next() % 2 == 0);
        case 6: {
            TomlTable t;
            // Bounds the nesting: tables at depth 0 and 1 get entries, while a table picked at
            // depth 2 stays empty.
            if (depth < 2) {
                const int n = in.next() % 4;
                for (int i = 0; i < n; ++i)
                    t.insert_or_assign(kTexts[in.next() % std::size(kTexts)], pick_value(in, depth + 1));
                // Set after the random entries so that a table with content has both keys,
                // whatever was drawn before. Their values may again be tables, numbers or NaN.
                t.insert_or_assign("type", pick_value(in, depth + 1));
                t.insert_or_assign("model", pick_value(in, depth + 1));
            }
            return TomlValue(std::move(t));
        }
        case 7: return TomlValue(mv_formats::TomlArray{TomlValue(in.wide(8))});
        // Copies up to eight of the remaining bytes without consuming them, so the same bytes also
        // steer the next choices. The text can hold NULs and invalid UTF-8.
        default: return TomlValue(std::string(reinterpret_cast<const char*>(in.data), std::min<size_t>(in.size, 8)));
    }
}

// Settings the forms read, each given a picked value or left out.
void fill(Bytes& in, TomlTable& table, std::initializer_list<const char*> keys) {
    // One selector byte per key: a multiple of 3 leaves the key out, so 6 skips it and 7 picks a
    // value. Exhausted input gives 0 and leaves out the remaining keys.
    for (const char* key : keys)
        if (in.next() % 3 != 0) table.insert_or_assign(key, pick_value(in, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initializer, so logging and the finder's replacement are set up once per process,
    // at the first input, and hold for the later ones.
    static const bool quiet = [] {
        mv_base::log::Settings settings;
        settings.filter = "off";
        mv_base::log::init(settings);
        // The panel's search must not depend on this machine.
        sranipal_finder().find_install = []() -> mv_base::Result<std::filesystem::path> {
            return mv_base::Error::format("no SRanipal install found. Looked in: nowhere");
        };
        return true;
    }();
    (void)quiet;
    Bytes in{data, size};

    TomlTable document;
    TomlTable fusion, engines, frame, demo, vrchat;
    fill(in, fusion, {"eye", "lip", "stale_ms", "tick_hz"});
    fill(in, engines, {"backend", "threads", "device_id"});
    // The type is fixed here, and so is the consumer's below, so that odd values reach the
    // settings of a known kind rather than stopping at an unknown one.
    frame.insert_or_assign("type", TomlValue("mvruntime"));
    fill(in, frame, {"lip", "address", "port", "eyes", "face", "pair_code", "eye_smoothing", "face_source"});
    // One selector in four replaces the type by a picked value, which lets parsing and the
    // descriptor lookup meet a type that is unknown or not even text.
    demo.insert_or_assign("type", in.next() % 4 == 0 ? pick_value(in, 0) : TomlValue("demo"));
    fill(in, demo, {"enabled"});
    vrchat.insert_or_assign("type", TomlValue("vrchat"));
    fill(in, vrchat, {"rate_hz", "port", "host"});
    // One selector in eight drops the filled table for a picked value, so fusion itself may be a
    // number or a text. The bytes spent on filling it are consumed either way.
    document.insert_or_assign("fusion", in.next() % 8 == 0 ? pick_value(in, 0) : TomlValue(fusion));
    document.insert_or_assign("engines", TomlValue(engines));
    document.insert_or_assign("providers", TomlValue(TomlTable{{"frame", TomlValue(frame)}, {"demo", TomlValue(demo)}}));
    document.insert_or_assign("consumers", TomlValue(TomlTable{{"vrchat", TomlValue(vrchat)}}));

    const auto path = temp_folder("mirava-fuzz-form") / "mirava.toml";
    // The folder is shared by all inputs of the process, so the file is truncated for each. The
    // stream is a temporary, closed at the end of this statement and before the load.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "";
    auto store = ConfigStore::load(path, {});
    check(store.ok());
    auto fake = std::make_unique<mv_gui::testing::FakeRuntime>();
    // Taken before the runtime is handed to the view, because the move leaves `fake` null. The
    // move changes the owner and not the runtime's address.
    const mv_core::ModuleRegistry& registry = fake->registry();
    const Config config = Config::parse(document, registry);

    mv_ui::App app;
    auto root = app.new_view<Root>(std::move(fake), store.release_value());
    // A copy, not a reference: it has to keep the loaded values even if drawing changes the store.
    const TomlTable before = root->controller.store().current;
    mv_ui::HeadlessDriver d(app, {1240, 2400});
    app.set_global(WindowServices{nullptr, nullptr, &d.dispatcher(), {}});
    app.set_global(mv_ui::TextServices{&d.dispatcher(), nullptr, nullptr, nullptr});
    for (const char* key : {"fusion", "engines", "providers.frame", "providers.demo", "consumers.vrchat",
                            "providers.frame.lip", "fusion.lip"})
        root->expanded.insert(key);
    const mv_ui::WeakView<Root> weak = root.downgrade();
    // The closure captures locals by reference and runs inside d.frame(), so the config, the
    // registry and the raw `frame` table must stay alive until the last frame.
    d.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& {
        Root& r = root.get();
        r.frame_number = cx.frame_number();
        FormContext form{r, weak, cx, registry, config};
        auto& page = mv_ui::div().id("root").flex_col().w(mv_ui::px(860));
        static const TomlTable empty;
        for (const char* name : {"fusion", "engines"})
            if (const auto* dsc = registry.descriptor(mv_core::SectionKind::Section, name))
                page.child(render_advanced_settings(form, *dsc, std::string_view(name) == "fusion" ? config.fusion_table
                                                                                                  : config.engines,
                                                    {name}));
        for (const auto* instances : {&config.providers, &config.consumers})
            for (const auto& [name, instance] : *instances)
                if (const auto* dsc = registry.descriptor(instance.section, instance.type))
                    page.child(render_advanced_settings(form, *dsc, instance.settings,
                                                        {instance.section == mv_core::SectionKind::Provider
                                                             ? "providers"
                                                             : "consumers",
                                                         name}));
        // The raw instance table too, before defaults were merged.
        if (const auto* dsc = registry.descriptor(mv_core::SectionKind::Provider, "mvruntime"))
            page.child(render_advanced_settings(form, *dsc, frame, {"providers", "raw"}));
        return page;
    });
    d.frame();
    // Renders the same page again, now over whatever view and element state the first frame left
    // behind.
    d.frame();

    // Odd limits: reversed, NaN, zero and huge steps.
    const mv_core::SettingKind::Float odd{static_cast<double>(in.wide(8)) / 7.0,
                                          static_cast<double>(in.wide(8)) / 11.0,
                                          in.next() % 4 == 0 ? 0.0 : static_cast<double>(in.wide(8)) / 1e12};
    // The limits are quotients of 64-bit integers and so finite; a NaN or infinity arrives through
    // the picked value. Only survival is tested, for instance with limits 7 / 7.0 = 1 and 0 / 11.0
    // = 0 and step 0.
    const FloatNeighbours f = float_neighbours(odd, pick_value(in, 0));
    (void)f;
    const mv_core::SettingKind::Integer span{in.wide(8), in.wide(8)};
    const IntegerNeighbours n = integer_neighbours(span, pick_value(in, 0));
    // Reversed limits such as 5 and 2 contain no value, so there the call only has to return. With
    // ordered limits neither neighbour may leave the range, whatever type the current value has.
    if (span.min <= span.max) check(n.lower >= span.min && n.upper <= span.max);

    check(mv_formats::toml_table_eq(root->controller.store().current, before));
    check(root->controller.undo_entries().empty());
    return 0;
}
