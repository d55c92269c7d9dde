// pumpvstring_fuzz.cc - conversion value templates from the input: no
// crash, the result within 252 characters.
//
// Input: byte 0 the flags (low five bits), byte 1 the symbol character,
// then lines: the first the template, each later "NAME=value" line a
// Content-Type parameter (lines after a line "--" Content-Disposition
// parameters).  Field values are fixed; one mapping table "m" (entry "*"
// answering "=$0$Y") serves the mapping calls.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/config/conversion_match.h"
#include "vorl/config/master.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace {

// Turns one input into a template and two parameter lists, then expands the template and aborts if
// the result's length falls outside 0 to VSTRING_CAPACITY. Each list is a cursor that next_line
// drains one line per call until it answers RP_EOF. The views point into the input buffer, so they
// hold only while that input is being run.
struct Lines {
    std::vector<std::string_view> lines;
    size_t next = 0;
};

rp_replyval next_line(void *self, bigvstring *out) {
    auto *l = static_cast<Lines *>(self);
    if (l->next >= l->lines.size()) return RP_EOF;
    const std::string_view s = l->lines[l->next++];
    // Views carry no length limit, so a longer line is cut here to what a bigvstring holds.
    biginitstring(out, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), BIGVSTRING_CAPACITY)));
    return RP_OK;
}

// A master record holding the one mapping table "m".
mm_master_record *mapping_record() {
    static mm_master_record *m = nullptr;
    // Built on the first call and reused for every later input; the record points at the static
    // arrays below, so they must live as long as it does.
    if (m != nullptr) return m;
    m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    static sy_tableentry names[4];
    sy_initialize(names, 4, 0);
    vstring name{};
    initstrings(&name, "m");
    int32_t first = 1;
    sy_find(&name, names, 4, sy_newsym, &first, 1);
    static match_wild_element wild[MATCH_WILD_PATTERN_SIZE];
    int32_t count = 0;
    build_wild_pattern("*", 1, wild, &count, MATCH_WILD_PATTERN_SIZE, TRUE, '$');
    static unsigned char pool[] = {0, 1, '*', 5, '=', '$', '0', '$', 'Y', 0};
    // The leading element count comes from build_wild_pattern, so it is filled in at run time; the
    // 1 and the 5 are the lengths of "*" and "=$0$Y" and must change with those texts.
    pool[0] = static_cast<unsigned char>(count);
    static int32_t numbers[3] = {1, 1, 1};
    m->map_names_size = 4;
    m->map_names = names;
    m->map_string_pool = &numbers[0];
    m->map_wild_pool = &numbers[1];
    m->map_count = &numbers[2];
    m->string_pool = pool;
    m->string_pool_use = m->string_pool_size = static_cast<int32_t>(sizeof pool);
    m->wild_pool = wild;
    m->wild_pool_use = m->wild_pool_size = count;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Also keeps size - 2 below from wrapping around.
    if (size < 2) return 0;
    const int32_t flags = data[0] & 31;
    const char symbol = static_cast<char>(data[1]);
    std::string_view in(reinterpret_cast<const char *>(data) + 2, size - 2);
    Lines params, dparams;
    std::string_view tmpl;
    bool first = true, disposition = false;
    // The <= lets an empty rest still yield one empty template, and "a\n" yield "a" and then an
    // empty line; start then passes the size and the loop ends.
    for (size_t start = 0; start <= in.size();) {
        size_t end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        const std::string_view line = in.substr(start, end - start);
        start = end + 1;
        if (first) tmpl = line;
        else if (line == "--") disposition = true;
        else (disposition ? dparams : params).lines.push_back(line);
        first = false;
    }
    option *options = nullptr, *doptions = nullptr;
    read_options_func(&params, next_line, &options, 0);
    read_options_func(&dparams, next_line, &doptions, 0);
    mm_master_table = mapping_record();
    vstring t{}, out{}, type{}, subtype{}, disp{}, service{}, tag{};
    initstring(&t, tmpl.data(), static_cast<int32_t>(std::min<size_t>(tmpl.size(), VSTRING_CAPACITY)));
    initstrings(&type, "image");
    initstrings(&subtype, "gif");
    disp.length = -1;
    bigvstring subject{}, description{}, language{}, a1{};
    biginitstrings(&subject, "subject");
    // The temporary string dies with this statement, so the text has to be copied by then.
    biginitstring(&description, std::string(8192, 'd').data(), 8192);
    language.length = -1;
    mm_pumpvstring(&out, &t, options, doptions, symbol, flags, &type, &subtype, &subject, &description, &language,
                   &a1, &a1, &a1, &disp, &service, &tag);
    if (out.length < 0 || out.length > VSTRING_CAPACITY) abort();
    // The record itself is kept for the next input, while both option lists are released each
    // time.
    mm_master_table = nullptr;
    dispose_options(&options);
    dispose_options(&doptions);
    return 0;
}
