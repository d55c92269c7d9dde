// mailcrib_format_bench.cc - listings through format files beside
// ctemplate.
//
// A 12-keyword listing template over 10,000 profiles held in memory and a
// 3-keyword-per-line template over a 100-message list: ours parses the
// template once and expands it once per object; ctemplate fills one
// dictionary per object with the same fields, rendered by the same
// conversions, and expands its parsed template.  Parsing is measured
// apart: our parser over the template text against ctemplate's.
// Goals: listing at least 1.5 times ctemplate's speed, parsing at least
// equal.
#include <benchmark/benchmark.h>
#include <ctemplate/template.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailcrib/format_internal.h"
#include "vorl/mailcrib/listing.h"
#include "vorl/mailcrib/profile.h"

namespace {

constexpr int kProfiles = 10000;
constexpr int kMessages = 100;

// Twelve fields in the same order and with the same markup as kTheirProfile. The two must be
// edited together, since Fixture::same compares the expanded text byte for byte. The table tags
// sit in the first and last blocks, so they depend on the bits that our_profiles passes with a
// row.
const char kOurProfile[] =
    "%first{<table>}\n<tr><td>%username</td><td>%owner</td><td>%private</td><td>%group_name</td>"
    "<td>%quota_b</td><td>%quota_k</td><td>%quota_used_b</td><td>%message_count</td>"
    "<td>%received_messages</td><td>%total_connections</td><td>%store</td>"
    "<td>%return_after_dhms</td></tr>\n%last{</table>}\n";
const char kTheirProfile[] =
    "{{#FIRST}}<table>\n{{/FIRST}}<tr><td>{{USERNAME}}</td><td>{{OWNER}}</td><td>{{PRIVATE}}</td>"
    "<td>{{GROUP}}</td><td>{{QUOTA_B}}</td><td>{{QUOTA_K}}</td><td>{{QUOTA_USED_B}}</td>"
    "<td>{{MESSAGE_COUNT}}</td><td>{{RECEIVED}}</td><td>{{CONNECTIONS}}</td><td>{{STORE}}</td>"
    "<td>{{RETURN_AFTER}}</td></tr>\n{{#LAST}}</table>\n{{/LAST}}";
const char kOurMessages[] = "%msgr_id %msgr_uidl %msgr_size_k %msgr_flags_read\n";
// The section repeats once per dictionary added under MSG, so this template is expanded once for
// the whole list. The newline belongs inside the section, or the rows would run together.
const char kTheirMessages[] = "{{#MSG}}{{ID}} {{UIDL}} {{SIZE_K}} {{READ}}\n{{/MSG}}";

// Output callback for both of our listings; ctx is the std::string being built. The text comes
// with a length, and a line end arrives as the eol flag rather than as a character, so the newline
// has to be added here to match ctemplate's text.
int32_t append(void *ctx, const char *text, int32_t len, boolean eol, boolean) {
    auto *out = static_cast<std::string *>(ctx);
    out->append(text, static_cast<size_t>(len));
    if (eol) out->push_back('\n');
    return 0;
}

// Values derive from the index alone, so every Fixture holds identical data and runs are
// comparable.
std::vector<MAILCRIB_user_data> make_profiles() {
    std::vector<MAILCRIB_user_data> v(kProfiles);
    for (int i = 0; i < kProfiles; ++i) {
        MAILCRIB_user_data &p = v[static_cast<size_t>(i)];
        p = MAILCRIB_user_data{};
        // snprintf's result doubles as the stored length, which is right only while the text fits
        // its field; the widest name, user09999, takes 9 characters. Check the field sizes before
        // raising kProfiles or lengthening a pattern.
        p.ulen = static_cast<uint8_t>(snprintf(p.username, sizeof p.username, "user%05d", i));
        p.olen = static_cast<uint8_t>(snprintf(p.owner, sizeof p.owner, "Owner Number %d", i));
        p.slen = static_cast<uint8_t>(snprintf(p.site_private, sizeof p.site_private, "site-%d", i % 97));
        p.glen = static_cast<uint8_t>(snprintf(p.group, sizeof p.group, "group%d", i % 7));
        // Steps of 1536 bytes make the kilobyte column show fractions as well as whole values: row
        // 0 gives 1.50, row 1 gives 3.00.
        p.quota = static_cast<uint32_t>(1536 * (i + 1));
        p.counters.quota_used = static_cast<uint32_t>(100 * i);
        p.counters.message_count = static_cast<uint32_t>(i % 5);
        p.counters.received_messages = static_cast<uint32_t>(i * 3);
        p.acc.total_connections = static_cast<uint32_t>(i * 2);
        p.store_type = static_cast<uint8_t>(i % 3);
        // 90061 is one day, one hour, one minute and one second, so no unit is zero in row 0,
        // which dhms writes as "1 01:01:01".
        p.return_after = static_cast<uint32_t>(90061 + i);
    }
    return v;
}

std::vector<MAILCRIB_message_ref> make_refs() {
    std::vector<MAILCRIB_message_ref> v(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        MAILCRIB_message_ref &r = v[static_cast<size_t>(i)];
        r = MAILCRIB_message_ref{};
        r.size = static_cast<uint32_t>(1000 + 37 * i);
        // The low bit marks a message as read, so rows alternate: the first is Unread, the second
        // Read.
        r.flags = static_cast<uint32_t>(i & 1);
        char name[32];
        snprintf(name, sizeof name, "%04d", i);
        // These are fixed-width bytes copied without regard to a terminator, so readers must
        // supply the length, as their_messages does.
        memcpy(r.uidl, name, sizeof r.uidl);
        snprintf(name, sizeof name, "M%09dabc%06d", i, i);
        memcpy(r.filename, name, MAILCRIB_FILENAME_SIZE);
    }
    return v;
}

// Parses a template and then expands its blocks, both needed before the listing calls use it. The
// caller owns the result and releases it with format_dispose.
MAILCRIB_format_element *ours(const char *text) {
    MAILCRIB_format_element *e = nullptr;
    format_read_mem(&e, text, static_cast<int32_t>(strlen(text)), mailcrib_format_table, mailcrib_format_table_size);
    format_expand_blocks(&e, mailcrib_format_table, mailcrib_format_table_size);
    return e;
}

std::string fmt_u(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "%u", v);
    return b;
}
// Two decimals, rounded: the first message's 1000 bytes are 0.9765625 K and print as 0.98.
std::string fmt_f(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.2f", v);
    return b;
}
// Days are unpadded and unbounded, the other units wrap. The last profile's 100060 seconds give 1
// day, 27 % 24 = 3 hours, 1667 % 60 = 47 minutes and 40 seconds: "1 03:47:40".
std::string dhms(uint32_t v) {
    char b[48];
    snprintf(b, sizeof b, "%u %02u:%02u:%02u", v / 86400, v / 3600 % 24, v / 60 % 60, v % 60);
    return b;
}

void our_profiles(const MAILCRIB_format_element *e, const std::vector<MAILCRIB_user_data> &profiles,
                  std::string *out) {
    out->clear();
    // One context serves the whole listing; only its profile pointer moves from row to row.
    MAILCRIB_user_context ctx{};
    for (int i = 0; i < kProfiles; ++i) {
        ctx.profile = const_cast<MAILCRIB_user_data *>(&profiles[static_cast<size_t>(i)]);
        // Bit 1 marks the first row and bit 2 the last. A listing of one profile would pass 3 and
        // so get both table tags.
        const int32_t bits = (i == 0 ? 1 : 0) | (i + 1 == kProfiles ? 2 : 0);
        MAILCRIB_format_profile(const_cast<MAILCRIB_format_element *>(e), &ctx, bits, out, append);
    }
}

void their_profiles(ctemplate::Template *t, const std::vector<MAILCRIB_user_data> &profiles, std::string *out) {
    // Indexed by store_type, so the order must follow the names our side prints for 0, 1 and 2.
    static const char *const kStores[] = {"mailcrib", "Drovenex", "native"};
    out->clear();
    for (int i = 0; i < kProfiles; ++i) {
        const MAILCRIB_user_data &p = profiles[static_cast<size_t>(i)];
        ctemplate::TemplateDictionary d("p");
        // ctemplate hides a section until it is shown, so rows in the middle need no action.
        if (i == 0) d.ShowSection("FIRST");
        if (i + 1 == kProfiles) d.ShowSection("LAST");
        d.SetValue("USERNAME", ctemplate::TemplateString(p.username, p.ulen));
        d.SetValue("OWNER", ctemplate::TemplateString(p.owner, p.olen));
        d.SetValue("PRIVATE", ctemplate::TemplateString(p.site_private, p.slen));
        d.SetValue("GROUP", ctemplate::TemplateString(p.group, p.glen));
        d.SetValue("QUOTA_B", fmt_u(p.quota));
        d.SetValue("QUOTA_K", fmt_f(p.quota / 1024.0));
        d.SetValue("QUOTA_USED_B", fmt_u(p.counters.quota_used));
        d.SetValue("MESSAGE_COUNT", fmt_u(p.counters.message_count));
        d.SetValue("RECEIVED", fmt_u(p.counters.received_messages));
        d.SetValue("CONNECTIONS", fmt_u(p.acc.total_connections));
        d.SetValue("STORE", kStores[p.store_type % 3]);
        d.SetValue("RETURN_AFTER", dhms(p.return_after));
        // Expand appends, which is why out is cleared once before the loop and not per row.
        t->Expand(out, &d);
    }
}

void our_messages(const MAILCRIB_format_element *e, MAILCRIB_user_context *ctx, std::string *out) {
    out->clear();
    MAILCRIB_format_messages(const_cast<MAILCRIB_format_element *>(e), ctx, out, append);
}

void their_messages(ctemplate::Template *t, const std::vector<MAILCRIB_message_ref> &refs, std::string *out) {
    out->clear();
    ctemplate::TemplateDictionary d("m");
    for (int i = 0; i < kMessages; ++i) {
        const MAILCRIB_message_ref &r = refs[static_cast<size_t>(i)];
        ctemplate::TemplateDictionary *m = d.AddSectionDictionary("MSG");
        // Message numbers start at 1, while the array index starts at 0.
        m->SetValue("ID", fmt_u(static_cast<unsigned>(i + 1)));
        // The unique id is the 4 uidl bytes followed directly by the file name, with no separator.
        m->SetValue("UIDL", std::string(r.uidl, 4) + std::string(r.filename, MAILCRIB_FILENAME_SIZE));
        m->SetValue("SIZE_K", fmt_f(r.size / 1024.0));
        m->SetValue("READ", (r.flags & 1) ? "Read" : "Unread");
    }
    t->Expand(out, &d);
}

// Both sides write the same text, or the figures compare nothing.
struct Fixture {
    std::vector<MAILCRIB_user_data> profiles = make_profiles();
    std::vector<MAILCRIB_message_ref> refs = make_refs();
    MAILCRIB_user_data owner{};
    // Points into owner and refs of this same object, so a Fixture must not be copied, nor refs
    // resized, once the constructor has run.
    MAILCRIB_user_context ctx{};
    MAILCRIB_format_element *our_p = ours(kOurProfile), *our_m = ours(kOurMessages);
    // DO_NOT_STRIP keeps the template's newlines, which our side writes too; stripping them would
    // make the comparison fail.
    ctemplate::Template *their_p = ctemplate::Template::StringToTemplate(kTheirProfile, ctemplate::DO_NOT_STRIP);
    ctemplate::Template *their_m = ctemplate::Template::StringToTemplate(kTheirMessages, ctemplate::DO_NOT_STRIP);
    Fixture() {
        // The list length travels in the profile's message count, so it must equal the number of
        // entries in refs.
        owner.counters.message_count = kMessages;
        ctx.profile = &owner;
        ctx.messages = refs.data();
    }
    ~Fixture() {
        format_dispose(our_p);
        format_dispose(our_m);
        delete their_p;
        delete their_m;
    }
    // Expands both listings on both sides and stops at the first pair that differs. Two empty
    // outputs count as a failure, since they would match without proving anything.
    bool same() {
        std::string a, b, c, d;
        our_profiles(our_p, profiles, &a);
        their_profiles(their_p, profiles, &b);
        our_messages(our_m, &ctx, &c);
        their_messages(their_m, refs, &d);
        for (const auto &[x, y] : {std::pair{&a, &b}, std::pair{&c, &d}}) {
            if (*x == *y && !x->empty()) continue;
            size_t i = 0;
            while (i < x->size() && i < y->size() && (*x)[i] == (*y)[i]) ++i;
            // Prints up to 100 characters starting 40 before the first difference: a mismatch at
            // 500 shows 460 to 559, one at 10 starts from 0.
            fprintf(stderr, "ours:      %s\nctemplate: %s\n", x->substr(i > 40 ? i - 40 : 0, 100).c_str(),
                    y->substr(i > 40 ? i - 40 : 0, 100).c_str());
            return false;
        }
        return true;
    }
};

void BM_Ours_ProfileListing(benchmark::State &state) {
    Fixture f;
    // Runs before the timed loop, so the check costs no measured time; after SkipWithError the
    // loop makes no iterations.
    if (!f.same()) state.SkipWithError("the two listings differ");
    std::string out;
    for (auto _ : state) {
        our_profiles(f.our_p, f.profiles, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kProfiles);
}

void BM_Ctemplate_ProfileListing(benchmark::State &state) {
    Fixture f;
    std::string out;
    for (auto _ : state) {
        // Filling the dictionaries and converting the numbers are timed here along with the
        // expansion, as our side converts while it expands.
        their_profiles(f.their_p, f.profiles, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kProfiles);
}

void BM_Ours_MessageListing(benchmark::State &state) {
    Fixture f;
    if (!f.same()) state.SkipWithError("the two listings differ");
    std::string out;
    for (auto _ : state) {
        our_messages(f.our_m, &f.ctx, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_Ctemplate_MessageListing(benchmark::State &state) {
    Fixture f;
    std::string out;
    for (auto _ : state) {
        their_messages(f.their_m, f.refs, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_Ours_Parse(benchmark::State &state) {
    for (auto _ : state) {
        MAILCRIB_format_element *e = nullptr;
        // Only the reading is timed, not the block expansion that ours() adds. The length leaves
        // out the literal's terminating zero.
        format_read_mem(&e, kOurProfile, static_cast<int32_t>(sizeof kOurProfile - 1), mailcrib_format_table,
                        mailcrib_format_table_size);
        benchmark::DoNotOptimize(e);
        // Disposal falls inside the timed loop, as the delete does on the ctemplate side.
        format_dispose(e);
    }
}

void BM_Ctemplate_Parse(benchmark::State &state) {
    for (auto _ : state) {
        ctemplate::Template *t = ctemplate::Template::StringToTemplate(kTheirProfile, ctemplate::DO_NOT_STRIP);
        benchmark::DoNotOptimize(t);
        delete t;
    }
}

}  // namespace

BENCHMARK(BM_Ours_ProfileListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ctemplate_ProfileListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_MessageListing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ctemplate_MessageListing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_Parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ctemplate_Parse)->Unit(benchmark::kMicrosecond);
