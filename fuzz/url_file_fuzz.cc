// url_file_fuzz.cc - file URLs and their lines as the URL layer meets
// them.
//
// The first two input bytes pick the open flags and one of the URL forms
// (the slash forms, quotes, a plain name, or the text as it is); the rest
// is the file name, which is put under a scratch directory of sample files
// (comments, includes of each other and of a missing file, continued and
// quoted list items): ".." is broken up and NUL bytes dropped, so nothing
// outside the directory is reached.  The URL is opened, read to its end,
// opened again and split into items with continuation, and closed.
// Nothing may crash, overrun or loop, a result is one of the listed
// values, a text of no known kind gives -1 and context 0, and after each
// run every context is free exactly once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/mm_startup.h"
#include "fuzz_installation.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kContexts = 8;
constexpr const char *kForms[] = {"file:", "file://", "file:///", "file:////", "file://localhost", "FILE:",
                                  "\"file:", "", "abc://"};
constexpr int32_t kKnownFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x1000 | 0x2000;

const std::string &scratch() {
    static const std::string dir = [] {
        const std::string d = vorl::fuzz::make_table_dir("/tmp/vorl-url-fuzz-XXXXXX", "");
        auto put = [&](const char *name, const std::string &text) {
            vorl::fuzz::write_file(d + name, text.data(), text.size());
        };
        put("a", "! comment\nfirst, \"quoted, item\" <@r:u@d>, (x, y) z\\\n  more, items \\\n;;semi\n  \nlast\n");
        put("b", "b1, b2\\\n<" + d + "a\n<" + d + "missing\n@" + d + "c\nb3 !cut, here\n");
        put("c", ";;double\n;single\n#hash\n<" + d + "b\n" + std::string(300, 'x') + "\n");
        auto *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        m->comment_chars.count = 8;
        for (unsigned char ch : {'!', ';'}) m->comment_chars.bits[ch / 32] |= 1u << (ch % 32);
        mm_master_table = m;
        return d;
    }();
    return dir;
}

std::string safe_name(std::string name) {
    std::string out;
    for (char ch : name)
        if (ch != '\0') out += ch;
    for (size_t at; (at = out.find("..")) != std::string::npos;) out[at + 1] = '_';
    return out;
}

void check_all_free() {
    int32_t seen[MM_URL_CONTEXTS + 1] = {};
    int32_t free_count = 0;
    for (int32_t list = 0; list < MM_URL_LISTS; ++list)
        for (int32_t j = mm_url_lists[list]; j != 0; j = mm_url_contexts[j].url_next) {
            if (j < 1 || j > kContexts || seen[j]++ || mm_url_contexts[j].url_inuse) abort();
            ++free_count;
        }
    if (free_count != kContexts) abort();
}

int32_t open(const std::string &url, int32_t flags, int32_t *uind) {
    vstring u;
    initstring(&u, url.data(), static_cast<int32_t>(url.size()));
    const int32_t r = mmc_open_url(nullptr, uind, &u, flags);
    if (r < -4 || r > 1) abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const std::string &dir = scratch();
    vorl::config::chain_url_contexts();
    vorl::config::cut_url_contexts(kContexts);
    int32_t flags = ((data[0] & 0x7f) | ((data[0] & 0x80) << 5) | ((data[1] & 0x80) << 6)) & kKnownFlags;
    const size_t form = data[1] % (sizeof kForms / sizeof kForms[0]);
    const std::string name = safe_name(std::string(reinterpret_cast<const char *>(data + 2), size - 2));
    std::string url;
    const bool unknown = form == sizeof kForms / sizeof kForms[0] - 1;
    if (unknown) {
        url = kForms[form] + name;
        flags &= ~0x1;
    } else {
        url = std::string(kForms[form]) + dir + name;
        if (kForms[form][0] == '"') url += '"';
        if (form == 7) flags |= 0x1;
    }
    int32_t uind = -7;
    int32_t r = open(url, flags, &uind);
    if (unknown && (r != -1 || uind != 0)) abort();
    if (r == 1) {
        bigvstring line;
        int32_t reads = 0;
        for (int32_t got; (got = mmc_read_url(uind, &line)) != 0; ++reads) {
            if (got < -1 || got > 2 || line.length < 0 || line.length > BIGVSTRING_CAPACITY || reads > 10000) abort();
        }
        mmc_close_url(uind, mm_url_same);
    }
    r = open(url, flags, &uind);
    if (r == 1) {
        bigvstring line;
        if (mmc_read_url(uind, &line) == 1) {
            int32_t pos = 1;
            for (int32_t calls = 0; pos <= line.length; ++calls) {
                if (calls > 20000) abort();
                vstring s;
                const boolean got = mmc_bigget_url_string(nullptr, uind, TRUE, &s, ',', &line, &pos, TRUE);
                if (s.length < 0 || s.length > VSTRING_CAPACITY || (got != FALSE) != (s.length > 0)) abort();
            }
        }
        mmc_close_url(uind, mm_url_same);
    }
    check_all_free();
    return 0;
}
