// Rendering and saving a commented 300-line configuration (target: under
// 5 ms per save).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mv_runtime/config_store.hpp"
#include "mv_formats/toml_document.hpp"
#include "mv_formats/toml_read.hpp"

namespace {

namespace fs = std::filesystem;

// 30 commented provider sections of ten lines each.
std::string commented_file() {
    std::string text = "# mirava configuration\n\n[fusion]\neye = \"auto\" # first with eyes\nlip = \"auto\"\n";
    for (int i = 0; i < 29; ++i) {
        // The sections mix a hex number, a digit separator, an exponent, a literal string and an
        // array over several lines, so the parser meets more than plain pairs. Section 7, for
        // example, gets port 0x232F, which is 9007.
        text += fmt::format(
            "\n# provider number {}\n[providers.p{}]\ntype = \"demo\"   # kind\nenabled = true\n"
            "port = 0x{:04X} # hex port\nrate = 1_000\nscale = 1.5e0\nname = 'literal {}'\n"
            "targets = [\n  \"JawOpen\", # jaw\n]\n",
            i, i, 9000 + i, i);
    }
    return text;
}

void BM_ParseAndRender(benchmark::State& state) {
    std::string text = commented_file();
    for (auto _ : state) {
        auto doc = mv_formats::TomlDocument::parse(text);
        benchmark::DoNotOptimize(doc->render());
    }
    // Counts newlines: 5 from the head and 12 from each of the 29 sections, 353 in all.
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMicrosecond);

// The save's in-memory work: one changed value written into the document.
void BM_WriteValuesAndRender(benchmark::State& state) {
    std::string text = commented_file();
    auto values = mv_formats::parse_toml_value(text).value();
    auto doc = mv_formats::TomlDocument::parse(text).value();
    // The port rises on every pass, so each write differs from the one before it; the first turns
    // 9007 into 1.
    int64_t port = 1;
    for (auto _ : state) {
        (*values["providers"].as_table())["p7"].as_table()->at("port") = port++;
        auto r = mv_formats::write_values_into_document(doc, values);
        benchmark::DoNotOptimize(doc.render());
    }
}
BENCHMARK(BM_WriteValuesAndRender)->Unit(benchmark::kMicrosecond);

// The whole save, including the durable write and the rename.
void BM_Save(benchmark::State& state) {
    // mkdtemp writes the name it chose over the six X's, so it needs a writable buffer, and dir
    // can be set only after it succeeds.
    std::string pattern = (fs::temp_directory_path() / "mirava-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    fs::path dir = pattern;
    // The unnamed stream closes at the end of this statement, so the whole text is in the file
    // before the store loads it.
    std::ofstream(dir / "mirava.toml") << commented_file();
    auto store = mv_runtime::ConfigStore::load(dir / "mirava.toml", {}).value();
    int64_t port = 1;
    for (auto _ : state) {
        store.set({"providers", "p7", "port"}, port++);
        if (!store.save().ok()) state.SkipWithError("save failed");
    }
    // With an error code, a failed removal does not throw out of the benchmark.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace
