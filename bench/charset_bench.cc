// charset_bench.cc - getting the character-set database ready, beside glibc
// getting converters ready for the same sets.
//
// Cases (CASE/vorl beside CASE/iconv):
//  - charset_tables/N: ch_init reading the table files (force_config_read)
//    and ch_end, with charsets.txt cut to the first N quarters of its set
//    definitions (N = 1, 2, 4; the other files as committed).  The cost
//    should grow linearly with the sets read; items are sets, so the rate
//    shows it.
//  - charset_image: ch_init attaching the compiled image written from the
//    full tables, then the module put back to unread (see detach_image).
// The peer opens and closes one iconv descriptor to "UTF-32LE" from every
// single-byte set of the same database whose first name iconv_open
// accepts; that is what a program converting from any of those sets has to
// get ready.
//
// Setup, once per run: a throwaway installation under /tmp (the committed
// tables copied, a tailor file naming them and the image), the library's
// tailor file pointed at it, and the image written by the library's own
// image writer (the bench tree has no tools/ programs).

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "charset/ch_image.h"
#include "charset/ch_internal.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"

namespace {

using bench_files::slurp;
using bench_files::spill;

// One cut of charsets.txt: its text, the sets it defines and the peer's
// names for them.
struct Cut {
    std::string text;
    int sets = 0;
    std::vector<std::string> iconv_names;
};

class Site : public bench_files::CharsetSite<Site> {
  public:
    const Cut &cut(int quarters) const { return cuts_[quarters == 4 ? 2 : quarters - 1]; }
    void use_charsets(const Cut &c) const { spill(table_ + "/charsets.txt", c.text); }

    // Puts the module back to unread after an attach: the mapping, the
    // record pointing into it and the module's state.  ch_end leaves a
    // mapped image alone, so the bench does what a detach would.
    void detach_image() const {
        ch_master_record *m = ch_master_table;
        munmap(m->chars - chars_offset_, image_len_);
        free(m);
        ch_master_table = nullptr;
        vorl::charset::ch_config_read = config_unread;
        ch_environment.config_status = config_unread;
    }

  private:
    friend class bench_files::CharsetSite<Site>;
    Site() {
        if (!make("vorl-chbench", "charset.img")) return;
        table_ = root() + "/table";
        make_cuts();
        if (ok()) write_image();
    }

    // The header (before the first definition) and the first quarter,
    // half and all of the definitions; each cut loaded once for the sets
    // it holds.
    void make_cuts() {
        const std::string full = slurp(table_ + "/charsets.txt");
        std::vector<size_t> starts;
        for (size_t at = full.find("\n&charset "); at != std::string::npos; at = full.find("\n&charset ", at + 1))
            starts.push_back(at + 1);
        if (starts.empty()) {
            error_ = "no set definitions in charsets.txt";
            return;
        }
        const size_t n = starts.size();
        const size_t counts[3] = {n / 4, n / 2, n};
        for (int i = 0; i < 3; ++i) {
            cuts_[i].text = counts[i] == n ? full : full.substr(0, starts[counts[i]]);
            use_charsets(cuts_[i]);
            ch_environment.force_config_read = TRUE;
            if (ch_init() != 9) {
                error_ = "ch_init failed on a cut of charsets.txt";
                return;
            }
            cuts_[i].sets = ch_master_table->charset_def_use;
            for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
                if (ch_master_table->charset_def[index - 1].special != 0) continue;
                shortvstring name;
                ch_index_to_name(index, &name);
                const std::string s(name.body, static_cast<size_t>(name.length));
                iconv_t cd = iconv_open("UTF-32LE", s.c_str());
                if (cd == reinterpret_cast<iconv_t>(-1)) continue;
                iconv_close(cd);
                cuts_[i].iconv_names.push_back(s);
            }
            ch_end();
        }
    }

    void write_image() {
        ch_environment.force_config_read = TRUE;
        if (ch_init() != 9) {
            error_ = "ch_init failed on the tables";
            return;
        }
        std::string why;
        const std::string path = root() + "/charset.img";
        const bool written = vorl::charset::ch_write_image(ch_master_table, path, &why);
        ch_end();
        if (!written) {
            error_ = "image writer: " + why;
            return;
        }
        const std::string image = slurp(path);
        ch_image_master_record h;
        std::memcpy(&h, image.data(), sizeof h);
        chars_offset_ = h.chars;
        image_len_ = image.size();
    }

    std::string table_;
    Cut cuts_[3];
    uint32_t chars_offset_ = 0;
    size_t image_len_ = 0;
};

bool ready(benchmark::State &state) {
    if (!Site::get().ok()) state.SkipWithError(Site::get().error().c_str());
    return Site::get().ok();
}

void open_and_close(benchmark::State &state, const std::vector<std::string> &names) {
    for (auto _ : state) {
        for (const std::string &n : names) {
            iconv_t cd = iconv_open("UTF-32LE", n.c_str());
            benchmark::DoNotOptimize(cd);
            iconv_close(cd);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
    state.counters["sets"] = static_cast<double>(names.size());
}

void BM_Tables_vorl(benchmark::State &state) {
    if (!ready(state)) return;
    const Cut &c = Site::get().cut(static_cast<int>(state.range(0)));
    Site::get().use_charsets(c);
    ch_environment.force_config_read = TRUE;
    for (auto _ : state) {
        if (ch_init() != 9) {
            state.SkipWithError("ch_init failed");
            break;
        }
        ch_end();
    }
    state.SetItemsProcessed(state.iterations() * c.sets);
    state.counters["sets"] = c.sets;
}

void BM_Tables_iconv(benchmark::State &state) {
    if (!ready(state)) return;
    open_and_close(state, Site::get().cut(static_cast<int>(state.range(0))).iconv_names);
}

void BM_Image_vorl(benchmark::State &state) {
    if (!ready(state)) return;
    const Site &site = Site::get();
    ch_environment.force_config_read = FALSE;
    for (auto _ : state) {
        if (ch_init() != 9 || ch_environment.config_status != config_mapped) {
            state.SkipWithError("the image was not attached");
            break;
        }
        site.detach_image();
    }
    state.SetItemsProcessed(state.iterations() * site.cut(4).sets);
    state.counters["sets"] = site.cut(4).sets;
}

void BM_Image_iconv(benchmark::State &state) {
    if (!ready(state)) return;
    open_and_close(state, Site::get().cut(4).iconv_names);
}

}  // namespace

BENCHMARK(BM_Tables_vorl)->Name("charset_tables/vorl")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tables_iconv)->Name("charset_tables/iconv")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Image_vorl)->Name("charset_image/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Image_iconv)->Name("charset_image/iconv")->Unit(benchmark::kMicrosecond);
