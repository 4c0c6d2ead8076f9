// Whole configuration documents drawn as every instance page and every
// add-device flow of the registry, with module states, capability statuses,
// owners and link metrics taken from the input through the runtime seam.
// No crash, and drawing never writes the file.
//
// Input: a document (up to the first 0 byte), then bytes that pick states,
// statuses, metric ages and which disclosures are open.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../controller/tests/fake_runtime.hpp"
#include "../../pages/fuzz/fuzz_support.hpp"
#include "mv_gui/add_flow.hpp"
#include "mv_gui/headless_root_window.hpp"
#include "mv_gui/root_render.hpp"
#include "mv_gui/root_view.hpp"
#include "mv_gui/text_commit.hpp"
#include "mv_ui/driver.hpp"

namespace {

using namespace mv_runtime;
using namespace mv_gui;
using namespace mv_gui::fuzzing;
using mv_core::ModuleState;
using mv_core::ModuleStatus;

// The remainder lets any byte pick a state: 9 gives 2, the failure with a message and a delay.
// Remainder 6 falls to the default, a failure with an empty message and no delay, so that pages
// also meet a failure without text.
ModuleState state_from(uint8_t b) {
    switch (b % 7) {
    case 0: return ModuleState::starting();
    case 1: return ModuleState::running();
    case 2: return ModuleState::failed("bind 0.0.0.0:8888: address in use.", std::chrono::seconds(2));
    case 3: return ModuleState::stopped();
    case 4: return ModuleState::stopping();
    case 5: return ModuleState::off("disabled");
    default: return ModuleState::failed("", std::chrono::seconds(0));
    }
}

std::optional<ModuleStatus> status_from(uint8_t b) {
    switch (b % 7) {
    case 0: return std::nullopt;
    case 1: return ModuleStatus::inactive();
    case 2: return ModuleStatus::starting();
    case 3: return ModuleStatus::active();
    // The line break tests a detail text that does not fit on a single line.
    case 4: return ModuleStatus::degraded("pairing: code\nneeded");
    // These bytes are not valid UTF-8 and include a control character, so text drawing has to cope
    // with both.
    case 5: return ModuleStatus::degraded(std::string("\xff\xfe bad \x01 utf8"));
    default: return ModuleStatus::lost("no packets");
    }
}

}  // namespace

// Bytes are used strictly in the order the code asks for them. Adding, removing or moving a read
// changes what every later byte of a saved input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    std::string document;
    while (in.size > 0) {
        const uint8_t c = in.next();
        // The 0 byte is consumed and belongs to neither part. Input without one is all document
        // and leaves no bytes for the picks.
        if (c == 0) break;
        document.push_back(char(c));
    }

    const auto path = temp_folder("mirava-fuzz-instance") / "mirava.toml";
    // The temporary stream closes at the end of this statement, so the whole document is on disk
    // before the load reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
    auto store = ConfigStore::load(path, {});
    if (!store.ok()) return 0;
    auto fake = std::make_unique<mv_gui::testing::FakeRuntime>();
    // A document the runtime could not start with still has pages to draw.
    if (!fake->start_from(*store)) fake->start_with(Config{});
    // Taken before the pointer moves into the root view. The move hands over ownership but leaves
    // the object where it is, so the states set below reach the runtime the pages read.
    mv_gui::testing::FakeRuntime& runtime = *fake;
    // Read after the load and the start, so the comparison below covers only what happens from
    // here on.
    const std::string written = read_file(path);

    mv_ui::App app;
    auto root = app.new_view<Root>(std::move(fake), store.release_value());
    mv_ui::HeadlessDriver driver(app, {1240, 840});
    HeadlessRootWindow window(driver);
    const mv_ui::WeakView<Root> weak = root.downgrade();
    driver.set_root([&](mv_ui::FrameContext& cx) -> mv_ui::Element& { return render_root(root.get(), weak, window, cx); });

    const auto& effective = root->controller.effective_config(runtime);
    std::vector<Selection> pages;
    // Without a usable configuration there are no instance pages, and only the add-device pages
    // are drawn.
    if (const Config* config = std::get_if<Config>(&effective)) {
        for (const auto& [name, instance] : config->providers) {
            pages.push_back(Selection::instance(mv_core::SectionKind::Provider, name));
            runtime.states[mv_runtime::ModuleKey::provider(name)] = state_from(in.next());
            // Braces evaluate from left to right, so the two statuses take their bytes in a fixed
            // order.
            ProviderStatusEntry entry{status_from(in.next()), status_from(in.next()), std::nullopt};
            // Metrics are stamped at 100 s. The rate runs from 0 to 2550, and the second metric's
            // name is empty or one or two bytes that are not valid UTF-8.
            if (in.next() % 2)
                entry.metrics = MetricsReport{mv_core::Instant{std::chrono::seconds(100)},
                                              {{"packets", mv_core::MetricValue::of_rate(in.next() * 10.0)},
                                               {std::string(in.next() % 3, '\xff'), mv_core::MetricValue::of_text("x")}}};
            runtime.statuses[name] = std::move(entry);
        }
        for (const auto& [name, instance] : config->consumers) {
            pages.push_back(Selection::instance(mv_core::SectionKind::Consumer, name));
            runtime.states[mv_runtime::ModuleKey::consumer(name)] = state_from(in.next());
        }
        FusionOwners owners;
        // An empty map would make the remainder below divide by zero.
        if (!config->providers.empty()) {
            // One byte makes both choices. With three providers, 0x83 (131) picks the third for
            // the eyes, as 131 % 3 is 2, and its high bit gives the lips an owner that the
            // document is not expected to contain.
            const uint8_t pick = in.next();
            auto it = config->providers.begin();
            std::advance(it, pick % config->providers.size());
            owners.eye = it->first;
            if (pick & 0x80) owners.lip = "nobody-has-this-name";
        }
        runtime.fixed_owners = owners;
    }
    // The clock is 0 to 5.1 s past the metrics' stamp, so their age is never negative.
    runtime.clock = mv_core::Instant{std::chrono::seconds(100) + std::chrono::milliseconds(in.next() * 20)};
    for (auto section : {mv_core::SectionKind::Provider, mv_core::SectionKind::Consumer})
        for (const auto& choice : module_choice_rows(runtime.registry(), section))
            pages.push_back(Selection::add_kind(section, choice.label));

    // All pages share one root view and driver, so opened disclosures and other view state carry
    // over from page to page.
    for (const Selection& page : pages) {
        root->selection = page;
        if (in.next() % 2) {
            const std::string dotted = std::string(section_table(page.section)) + "." + page.name;
            root->expanded.insert("steps:" + dotted);
            root->expanded.insert("desc:" + dotted);
        }
        driver.frame();
        // The byte is read only when the conditions before it hold, so how many bytes a page uses
        // depends on its draft.
        if (page.tag == Selection::Tag::AddKind && root->add_flow.add_draft && !root->add_flow.add_draft->kind.empty() && in.next() % 2)
            choose_add_way(root.get(), root->add_flow.add_draft->kind);
        // Draws the chosen add way, or the same page again with the state the first frame left
        // behind.
        driver.frame();
        // Comparing after each page, not once at the end, stops the run at the page whose drawing
        // changed the file.
        check(read_file(path) == written);
    }
    return 0;
}
