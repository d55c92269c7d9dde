// wtend_fuzz.cc - whole submissions on site-a: message text cut at random
// points into mmc_wtxt and mmc_bigwtxt calls (and an mmc_wall reader for a
// last part), recipients on l and tcp_local, then mmc_wtend; every message
// file written is read back and taken apart.
//
// site-a (tests/support/site_a.h) is laid out once, without its system
// filter, and the library started on it; l takes any local part (its
// validatelocal is 0), the queue cache is the directory scan (mode 1),
// the wake-ups go to a socket of the target's own and the message log
// into the installation.  One submission context serves every input.
// The files a submission wrote are read from the queue tree and removed;
// the message log is emptied now and then so that it stays small.
//
// Input: three control bytes, then the text.
//  byte 0: the whole input is the message (1; else a fixed header line and
//    an empty line come first, and the input is the body), strict header
//    termination (2), MAX_INTERNAL_BLOCKS 0 (4, so the body goes to the
//    scratch file; else 1000), the last part of the text through mmc_wall
//    (8), a second recipient on l (16), a recipient on tcp_local (32), a
//    reason record (64), small size limits (128);
//  byte 1: the seed of the cut points (127), long lines (128: each "~"
//    stands for 1000 copies of the byte before it, so short inputs reach
//    the line length);
//  byte 2: a split limit of 1 to 40 lines for message/partial parts (1),
//    and of 1 to 8 blocks (2); a text to be split ends after its 64th
//    line feed.
//
// Properties: nothing crashes or leaks; no temporary is left in the
// queue.  Without limits the submission answers 9 with reply 32, and the
// files hold every recipient once (but for a whole message that may be
// split).  With limits a refusal writes nothing.
// Each file is lines ending in CR LF: envelope lines ("x;value") up to the
// return-address line, recipient lines, the boundary line
// (\x01\x01Boundary_(ID_ and 22 base64 characters and ")"), header lines
// (with a colon, continuations, or the start of a label with blanks that
// was folded), the empty line, the body,
// the closing boundary, then each reason record's lines and a boundary,
// and nothing after.  With the fixed header and no limits, the body of
// each file, a line feed after each line, is the input less NUL and CR
// with a final line feed (and a line feed after each line the reader of
// mmc_wall calls complete; with strict termination the header's empty
// line is the body's first): the pieces of a line longer than the line
// buffer come joined.  A copy split into message/partial parts has them
// numbered 1 to n under one id, the total on the last, the same
// recipients in each, and their bodies joined, less the inner header
// that opens the first, are that body.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_site_engine.h"
#include "fuzz_text_reader.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

using vorl::fuzz::feed_pieces;
using vorl::fuzz::read_text;
using vorl::fuzz::Reader;
using vorl::fuzz::reader_text;
using vorl::fuzz::without_nul_cr;

namespace {

namespace fs = std::filesystem;

constexpr char kHeader[] = "Subject: fuzz\n\n";
constexpr char kReasonWhen[] = "Mon, 28 Dec 2026 10:00:00 +0000";
constexpr char kReasonWhy[] = "held for review";
const std::string kMarker = std::string("\x01\x01") + "Boundary_(ID_";

std::string root;
mm_context *context = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "wtend_fuzz: %s\n", what);
    abort();
}

bool start() {
    static const bool ok = [] {
        // The wake-ups go to a datagram socket nobody reads; the message
        // log stays in the installation.  Filters are not written yet: the
        // system filter stays out.
        const std::string wake = vorl::fuzz::wake_sink_service();
        if (wake.empty() || !vorl::fuzz::start_site_engine("wtend_fuzz", {{"VORL_JBC_SERVICE", wake}}, true, &root))
            return false;
        os_environment.queue_cache_mode = 1;  // the directory scan finds the files
        mm_channel *l = mm_lookup_channel("l");
        if (l == nullptr) return false;
        l->validatelocal = 0;
        if (!vorl::fuzz::open_site_context(&context, &root)) return false;
        return true;
    }();
    return ok;
}

// ---- the text ----


// Each "~" becomes 1000 copies of the byte before it (at most 1 MB in all).
std::string stretched(std::string_view raw) {
    std::string t;
    for (char ch : raw) {
        if (ch == '~' && !t.empty() && t.size() < (1u << 20)) t.append(1000, t.back());
        else t += ch;
    }
    return t;
}

// ---- the files ----

std::string slurp(const fs::path &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    check(f != nullptr, "a queued file cannot be read");
    char buf[65536];
    for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, k);
    fclose(f);
    return s;
}

// Every file below the queue, read and removed.
std::vector<std::string> take_queue_files() {
    std::vector<std::string> files;
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e)) {
        if (!it->is_regular_file()) continue;
        check(it->path().extension() != ".tmp", "a temporary was left in the queue");
        files.push_back(slurp(it->path()));
        fs::remove(it->path());
    }
    return files;
}

// The message log emptied now and then.
void empty_log() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/log", e); !e && it != fs::end(it); it.increment(e))
        if (it->is_regular_file()) truncate(it->path().c_str(), 0);
}

// The lines of a file: each must end in CR LF.
std::vector<std::string_view> file_lines(std::string_view file) {
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        const size_t lf = file.find('\n');
        check(lf != std::string_view::npos, "a file's last line has no line end");
        check(lf > 0 && file[lf - 1] == '\r', "a line does not end in CR LF");
        lines.push_back(file.substr(0, lf - 1));
        file.remove_prefix(lf + 1);
    }
    return lines;
}

bool free_of_line_ends(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

bool standard_boundary(std::string_view line) {
    if (line.size() != kMarker.size() + 23 || line.substr(0, kMarker.size()) != kMarker || line.back() != ')')
        return false;
    for (char ch : line.substr(kMarker.size(), 22))
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/') return false;
    return true;
}

// A header line as the intake classifies one: a continuation (a blank
// first) or a line with a colon.
bool header_line(std::string_view l) { return l[0] == ' ' || l[0] == '\t' || l.find(':') != l.npos; }

struct Parsed {
    size_t recipients = 0;
    std::string body;  // each line with a line feed
    std::vector<std::string> fields;  // the header, continuations joined
};

std::string lower(std::string_view s) {
    std::string t(s);
    for (char &ch : t) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return t;
}

// The converter gave the copy a transfer encoding (the text sent has
// none): 8-bit text it judged binary goes as base64, so the body is no
// longer the text sent.
bool encoded(const std::vector<std::string> &fields) {
    for (const std::string &f : fields)
        if (lower(f).starts_with("content-transfer-encoding:")) return true;
    return false;
}

// A part of a split copy: the id, number and total (0 when not given) of
// its message/partial Content-Type.
struct Part {
    std::string id;
    int number = 0, total = 0;
    const Parsed *file = nullptr;
};

int parameter(const std::string &field, const char *name) {
    const size_t at = field.find(name);
    return at == std::string::npos ? 0 : atoi(field.c_str() + at + strlen(name));
}

bool part_of(const Parsed &p, Part *part) {
    for (const std::string &f : p.fields) {
        const std::string l = lower(f);
        if (l.compare(0, 13, "content-type:") != 0 || l.find("message/partial") == std::string::npos) continue;
        const size_t id = l.find("id=\"");
        check(id != std::string::npos, "a part without id");
        part->id = l.substr(id + 4, l.find('"', id + 4) - id - 4);
        part->number = parameter(l, "number=");
        part->total = parameter(l, "total=");
        part->file = &p;
        return true;
    }
    return false;
}

// Takes one message file apart (the properties above); the address
// lines it holds and its body.
Parsed parse_file(std::string_view file, bool with_reason) {
    const std::vector<std::string_view> lines = file_lines(file);
    Parsed p;
    size_t at = 0;
    for (;; ++at) {
        check(at < lines.size(), "envelope without return-address line");
        const std::string_view l = lines[at];
        check(l.size() >= 2 && l[1] == ';' && l[0] > ' ' && l[0] < 127, "envelope line not a letter and \";\"");
        check(free_of_line_ends(l), "envelope value holds CR, LF or NUL");
        if (strchr("meao", l[0]) != nullptr) break;
    }
    for (++at;; ++at) {
        check(at < lines.size(), "no boundary line after the recipients");
        const std::string_view l = lines[at];
        check(free_of_line_ends(l), "recipient line holds CR, LF or NUL");
        if (l.substr(0, 2) == "\x01\x01") break;
        if (!(l.size() >= 2 && l[1] == ';')) ++p.recipients;
    }
    const std::string_view boundary = lines[at++];
    check(standard_boundary(boundary), "the boundary line is not a standard boundary");
    check(p.recipients > 0, "a file without recipients");
    check(at < lines.size() && !lines[at].empty(), "a file without header");
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        check(lines[at] != boundary, "the header holds the boundary line");
        // A label with blanks in it (the intake takes any line with a
        // colon) may be folded at them.
        check(header_line(lines[at]) || (at + 1 < lines.size() && !lines[at + 1].empty() &&
                                         (lines[at + 1][0] == ' ' || lines[at + 1][0] == '\t')),
              "a header line is neither a field, a continuation nor a folded label");
        if ((lines[at][0] == ' ' || lines[at][0] == '\t') && !p.fields.empty()) p.fields.back().append(lines[at]);
        else p.fields.emplace_back(lines[at]);
    }
    check(at < lines.size(), "no empty line after the header");
    for (++at;; ++at) {
        check(at < lines.size(), "no closing boundary after the body");
        if (lines[at] == boundary) break;
        p.body.append(lines[at]);
        p.body += '\n';
    }
    ++at;
    if (with_reason) {
        check(at + 3 <= lines.size(), "the reason record is missing");
        check(lines[at] == kReasonWhen && lines[at + 1] == kReasonWhy, "the reason record is not the one given");
        check(lines[at + 2] == boundary, "the reason record has no closing boundary");
        at += 3;
    }
    check(at == lines.size(), "lines after the last boundary");
    return p;
}

// ---- one submission ----

void to(mm_context *c, const char *address, size_t *accepted) {
    vstring a{}, none{};
    initstrings(&a, address);
    check(mmc_wadr(c, &none, &a) == RP_OK, "mmc_wadr did not answer 9");
    rp_bufstruct r{};
    mmc_rrply(c, &r);
    if (r.rp_val < 128) ++*accepted;
}

void run(mm_context *c, uint8_t control, uint8_t control2, std::string_view input, std::mt19937 &rng) {
    const bool whole = control & 1;
    const bool limits = control & 128;
    const bool with_reason = control & 64;
    const bool splitting = control2 & 1;
    mm_channel *l = mm_lookup_channel("l");
    check(l != nullptr, "no channel l");
    l->headerstrictness = (control & 2) ? 0 : MM_RELAX_HEADER_TERMINATION;
    // Lines longer than the channel takes would be encoded for it: the
    // body is compared with what was sent.
    l->linelength = 0;

    size_t accepted = 0;
    to(c, "alice@site-a.example", &accepted);
    if (control & 16) to(c, "bob@site-a.example", &accepted);
    if (control & 32) to(c, "someone@remote.example", &accepted);
    check(accepted > 0, "no recipient accepted");
    if (limits) {
        c->mm_linelimit = 1 + static_cast<int32_t>(rng() % 50);
        c->mm_blocklimit = 1 + static_cast<int32_t>(rng() % 50);
    } else {
        c->mm_blocklimit = c->mm_linelimit = c->mm_disklimit = MM_NO_LIMIT_VALUE;
    }
    c->mm_maxlines = splitting ? 1 + static_cast<int32_t>(rng() % 40) : MM_NO_LIMIT_VALUE;
    c->mm_maxblocks = splitting && (control2 & 2) ? 1 + static_cast<int32_t>(rng() % 8) : MM_NO_LIMIT_VALUE;

    std::string text = whole ? std::string(input) : kHeader + std::string(input);
    // A split copy holds at least a line per part: 64 lines keep the
    // parts of a run to some 64 files.
    if (splitting) {
        size_t end = 0;
        for (int k = 0; k < 64 && end != std::string::npos; ++k) {
            const size_t lf = text.find('\n', end);
            end = lf == std::string::npos ? lf : lf + 1;
        }
        if (end != std::string::npos) text.resize(end);
    }
    // mmc_wall completes a line the piece calls left open, so it takes
    // over at a line's start.
    size_t wall_from = text.size();
    if (control & 8) {
        const size_t lf = text.find('\n', rng() % (text.size() + 1));
        if (lf != std::string::npos) wall_from = lf + 1;
    }
    check(feed_pieces(c, std::string_view(text).substr(0, wall_from), rng), "a piece call did not answer 9");
    if (wall_from < text.size()) {
        Reader r{std::string_view(text).substr(wall_from)};
        check(mmc_wall(c, &r, read_text) == RP_OK, "mmc_wall did not answer 9");
    }
    if (with_reason) {
        vstring when{};
        bigvstring why{};
        initstrings(&when, kReasonWhen);
        why.length = static_cast<int32_t>(strlen(kReasonWhy));
        memcpy(why.body, kReasonWhy, sizeof kReasonWhy - 1);
        check(mmc_wreason(c, &when, &why) == RP_OK, "mmc_wreason did not answer 9");
    }

    const rp_replyval result = mmc_wtend(c);
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    const std::vector<std::string> files = take_queue_files();
    if (limits && (result != RP_OK || reply.rp_val != RP_MOK)) {
        check(files.empty(), "a refused submission left files in the queue");
        return;
    }
    if (result != RP_OK || reply.rp_val != RP_MOK) {
        fprintf(stderr, "wtend_fuzz: %d, reply %d %.*s\n", result, reply.rp_val, reply.rp_line.length,
                reply.rp_line.body);
        check(false, "the submission was not submitted");
    }
    check(!files.empty(), "submitted without a file");
    size_t recipients = 0;
    std::string want;
    if (!whole && !limits) {
        const size_t body_at = sizeof kHeader - 1;
        want = without_nul_cr(std::string_view(text).substr(body_at, wall_from - std::min(wall_from, body_at)));
        if (wall_from < text.size()) want += reader_text(text, wall_from, body_at);
        else if (!want.empty() && want.back() != '\n') want += '\n';
        if (control & 2) want.insert(0, "\n");
    }
    std::vector<Parsed> parsed;
    for (const std::string &f : files) parsed.push_back(parse_file(f, with_reason));
    std::map<std::string, std::vector<Part>> split;  // by part id
    for (const Parsed &p : parsed) {
        Part part;
        if (!whole && part_of(p, &part)) {
            split[part.id].push_back(part);
            continue;
        }
        recipients += p.recipients;
        if (!whole && !limits && !encoded(p.fields) && p.body != want) {
            fprintf(stderr, "wtend_fuzz: body written [%s], sent [%s]\n", p.body.c_str(), want.c_str());
            check(false, "the body written is not the input less NUL and CR");
        }
    }
    for (auto &[id, parts] : split) {
        check(splitting, "a part of a copy that was not to be split");
        std::sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) { return a.number < b.number; });
        std::string joined;
        for (size_t k = 0; k < parts.size(); ++k) {
            check(parts[k].number == static_cast<int>(k + 1), "the parts are not numbered 1 to n");
            check(parts[k].total == (k + 1 == parts.size() ? static_cast<int>(parts.size()) : 0),
                  "the total is not on the last part alone");
            check(parts[k].file->recipients == parts[0].file->recipients, "the parts hold other recipients");
            joined += parts[k].file->body;
        }
        recipients += parts[0].file->recipients;
        // The first part opens with the inner header and its empty line.
        const size_t inner = joined.find("\n\n");
        check(inner != std::string::npos, "the first part has no inner header");
        const bool inner_encoded = lower(joined.substr(0, inner)).find("content-transfer-encoding:") != std::string::npos;
        if (!limits && !inner_encoded)
            check(joined.substr(inner + 2) == want, "the parts joined are not the input less NUL and CR");
    }
    // A whole message's own Content-Type may name parts too: there the
    // parts are not told apart from the copies.
    if (!(whole && splitting)) check(recipients == accepted, "the files do not hold every recipient once");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || !start()) return 0;
    static unsigned runs = 0;
    if (++runs % 256 == 0) empty_log();
    const uint8_t control = data[0];
    std::mt19937 rng(data[1] & 127);
    std::string_view raw(reinterpret_cast<const char *>(data + 3), size - 3);
    const std::string input = (data[1] & 128) ? stretched(raw) : std::string(raw);
    mm_master_table->max_internal_blocks = (control & 4) ? 0 : 1000;
    mm_context *c = context;
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret{}, envelope_id{};
    initstrings(&ret, "fuzz-sender@site-a.example");
    if (mmc_winit(c, channel, &ret, &envelope_id) == RP_OK) run(c, control, data[2], input, rng);
    mmc_wkill(c);
    return 0;
}
