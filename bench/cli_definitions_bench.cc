// cli_definitions_bench.cc - loading command definitions beside GLib's
// GKeyFile loading the same commands as a key file.
//
// The definitions: 400 verbs with 8 qualifiers each (some with values of a
// keyword type), a parameter and a disallow clause, and 20 keyword types
// of 10 keywords, about 5,000 lines.  The key file holds the same verbs as
// groups and their qualifiers as keys.
//   BM_CompileDefinitions: cl_init compiling the definition file, then
//     cl_end.  Goal: 1.0x or better beside BM_GKeyFileLoad.
//   BM_InitFromImage: cl_init mapping the compiled image of the same
//     definitions, then cl_end.  Goal: 20x or better beside
//     BM_GKeyFileLoad; constant in the definitions' size.
//   BM_GKeyFileLoad: g_key_file_load_from_file of the key file.
// Counters: verbs, lines.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vorl/cli.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kVerbs = 400, kQualifiers = 8, kTypes = 20, kKeywords = 10;

struct Files {
    std::string dir, definitions, options, image, keyfile;
    int lines = 0;
};

vstring vs(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// Made once and never destroyed, so the exit handler that removes the
// files still finds their names.
const Files &files() {
    static const Files *const made = [] {
        Files &f = *new Files;
        char tmpl[] = "/tmp/cli_bench.XXXXXX";
        f.dir = mkdtemp(tmpl);
        f.definitions = f.dir + "/bench.cld";
        f.options = f.dir + "/bench.cop";
        f.image = f.dir + "/bench.img";
        f.keyfile = f.dir + "/bench.ini";
        std::ofstream cld(f.definitions), ini(f.keyfile);
        cld << "IDENT \"bench\"\n";
        f.lines = 1;
        for (int t = 0; t < kTypes; ++t) {
            cld << "define type KIND" << t << "\n";
            ++f.lines;
            for (int k = 0; k < kKeywords; ++k, ++f.lines) cld << "  keyword WORD" << t << "_" << k << "\n";
        }
        for (int v = 0; v < kVerbs; ++v) {
            cld << "define verb COMMAND" << v << "\n  parameter P1, label=FILE, value(required)\n";
            ini << "[COMMAND" << v << "]\nP1=FILE\n";
            f.lines += 2;
            for (int q = 0; q < kQualifiers; ++q, ++f.lines) {
                cld << "  qualifier OPTION" << q << (q % 2 ? ", value(type=KIND" + std::to_string((v + q) % kTypes) + ")" : "")
                    << "\n";
                ini << "OPTION" << q << "=" << (q % 2 ? "KIND" + std::to_string((v + q) % kTypes) : "") << "\n";
            }
            cld << "  disallow OPTION0 and (OPTION1 or not OPTION2)\n";
            ini << "DISALLOW=OPTION0 and (OPTION1 or not OPTION2)\n";
            ++f.lines;
        }
        std::ofstream(f.options) << "SYNTAX_SIZE=512\nTYPE_SIZE=8192\nDISALLOW_SIZE=4096\n";
        cld.close();
        ini.close();
        cl_environment.force_config_read = true;
        const vstring d = vs(f.definitions), o = vs(f.options), none{};
        if (cl_init(&d, &o, &none, 0) != RP_OK || cl_write_image(f.image.c_str()) != RP_OK) std::abort();
        cl_end();
        setenv("VORL_COMMAND_DATA", f.image.c_str(), 1);
        std::atexit([] {
            const Files &g = files();
            for (const std::string *p : {&g.definitions, &g.options, &g.image, &g.keyfile}) std::remove(p->c_str());
            rmdir(g.dir.c_str());
        });
        return &f;
    }();
    return *made;
}

void counters(benchmark::State &state) {
    state.counters["verbs"] = kVerbs;
    state.counters["lines"] = files().lines;
}

void BM_CompileDefinitions(benchmark::State &state) {
    const Files &f = files();
    const vstring d = vs(f.definitions), o = vs(f.options), none{};
    cl_environment.force_config_read = true;
    for (auto _ : state) {
        if (cl_init(&d, &o, &none, 0) != RP_OK) state.SkipWithError("compile failed");
        cl_end();
    }
    counters(state);
}
BENCHMARK(BM_CompileDefinitions)->Unit(benchmark::kMicrosecond);

void BM_InitFromImage(benchmark::State &state) {
    const Files &f = files();
    const vstring d = vs(f.definitions), none{}, image = vs("VORL_COMMAND_DATA");
    cl_environment.force_config_read = false;
    for (auto _ : state) {
        if (cl_init(&d, &none, &image, 0) != RP_OK || cl_environment.config_status != config_mapped)
            state.SkipWithError("image not mapped");
        cl_end();
    }
    counters(state);
}
BENCHMARK(BM_InitFromImage)->Unit(benchmark::kMicrosecond);

void BM_GKeyFileLoad(benchmark::State &state) {
    const Files &f = files();
    for (auto _ : state) {
        GKeyFile *k = g_key_file_new();
        if (!g_key_file_load_from_file(k, f.keyfile.c_str(), G_KEY_FILE_NONE, nullptr))
            state.SkipWithError("key file not loaded");
        g_key_file_free(k);
    }
    counters(state);
}
BENCHMARK(BM_GKeyFileLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
