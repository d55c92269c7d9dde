// msgfile_write_fuzz.cc - message files written from arbitrary values.
//
// The input fills a submission context (sending system, authenticated
// sender, envelope identifiers, Message-id, return address, user name,
// flags, submit type, source channel kind), up to four recipients (address,
// receipt word, flags, original address and type, and on the first the
// envelope From, user name and conversion tag characteristics), text lines
// with their flags (one in four may go on as a long line: a length word
// taken into 8,191 to 100,000 and a fill byte, so that short inputs pass
// the line buffer) and reason records, all of any bytes.  The file is
// written through the writers, named, read back and split as a reader
// splits it (at LF, one CR before it dropped); then:
//   - every envelope line is a letter, ";" and a value free of CR, LF and
//     NUL, and the envelope ends with its return-address line;
//   - the recipient section holds exactly the option lines that are due
//     (d, *, j, f by the recipients' values) and one address line per
//     recipient, equal to the address with CR, LF and NUL as blanks;
//   - the first boundary line follows the last address, and, unless the
//     text itself holds the marker, boundary lines stand only where the
//     boundary was written;
//   - from that boundary line on, the file is byte for byte what was
//     written: each text line (less one final LF) with CR LF after it
//     unless its flags say it goes on, the boundary, and each reason and
//     a boundary, so that no byte of a long line is lost or gained.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace {

const std::string kMarker = "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";
const std::string kBoundary = "\x01\x01" + kMarker;

using Input = vorl::fuzz::ByteReader;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "msgfile_write_fuzz: %s\n", what);
        abort();
    }
}

void set(vstring *v, const std::string &s) { initstring(v, s.data(), static_cast<int32_t>(s.size())); }

vstringl *intern(vstringl **pool, const std::string &s) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    memset(node, 0, sizeof *node);
    set(&node->val, s);
    node->link = *pool;
    *pool = node;
    return node;
}

std::string safe(std::string s) {
    for (char &ch : s)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    return s;
}

std::vector<std::string> split(const std::string &file) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Where each line of the file begins, as split cuts it.
std::vector<size_t> line_starts(const std::string &file) {
    std::vector<size_t> starts;
    for (size_t start = 0; start < file.size();) {
        starts.push_back(start);
        const size_t end = file.find('\n', start);
        start = end == std::string::npos ? file.size() : end + 1;
    }
    return starts;
}

// A line as the writer puts it in the file.
std::string as_written(const std::string &line, da_flags flags) {
    std::string out = !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    if (flags == 0) out += "\r\n";
    return out;
}

bool free_of_line_ends(const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

mm_channel *channel(const char *name) {
    auto *ch = static_cast<mm_channel *>(calloc(1, sizeof(mm_channel)));
    memset(ch->chancode, ' ', sizeof ch->chancode);
    memcpy(ch->chancode, name, strlen(name));
    initstrings(&ch->official_hostname, "host.example.com");
    return ch;
}

struct Setup {
    mm_context *c = nullptr;
    mm_channel *source = channel("tcp_local"), *dest = channel("tcp_relay"), *queue = channel("conversion");
    Setup() {
        const std::string dir = vorl::fuzz::make_table_dir("/tmp/vorl-msgfile-XXXXXX", "VORL_QUEUE=%Dqueue/\n");
        mkdir((dir + "queue").c_str(), 0700);
        mmc_sbinit(&c);
        check(c != nullptr, "no context");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    mm_context *c = setup.c;
    Input in{data, size};

    const uint8_t mode = in.byte();
    c->mm_source_channel = setup.source;
    c->mm_destination_channel = setup.dest;
    c->mm_real_channel = (mode & 1) ? setup.queue : setup.dest;
    setup.source->smtp = (mode >> 1) & 3;
    c->mm_operation_type = (mode >> 3) & 3;
    c->mm_8bit = (mode >> 5) & 1;
    setup.dest->eightbit = (mode >> 6) & 3;
    c->mm_submit_type = in.byte() % 5;
    c->mm_content_return = in.byte() % 5;
    c->mm_delivery_flags = in.word() % 8;
    set(&c->mm_source_system, in.text(300));
    set(&c->mm_source_auth, in.text(300));
    set(&c->mm_original_envelope_id, in.text(300));
    set(&c->mm_new_envelope_id, in.text(300));
    set(&c->mm_message_id, in.text(300));
    set(&c->mm_return_address, in.text(300));
    set(&c->mm_username, in.text(300));
    set(&c->mm_diagnostic, in.text(300));

    struct Rcpt {
        mm_address a;
        std::string val, original;
    };
    std::vector<Rcpt> rcpts(1 + in.byte() % 4);
    for (size_t i = 0; i < rcpts.size(); ++i) {
        Rcpt &r = rcpts[i];
        memset(&r.a, 0, sizeof r.a);
        vstring v{};
        set(&v, in.text(300));
        r.val = std::string(v.body, static_cast<size_t>(v.length));
        copysegstring(&r.a.val, &c->mm_last_val, &v);
        r.a.delivery_receipt = in.word();
        r.a.delivery_flags = in.byte() % 8;
        const uint8_t has = in.byte();
        memset(r.a.original_address_type, ' ', sizeof r.a.original_address_type);
        const std::string type = in.text(40);
        memcpy(r.a.original_address_type, type.data(), type.size());
        if (has & 1) {
            r.a.original_address = intern(&c->mm_last_original_address, in.text(255));
            const vstring &o = r.a.original_address->val;
            r.original = std::string(o.body, static_cast<size_t>(o.length));
        }
        if (i == 0 && (has & 2)) r.a.envelope_from = intern(&c->mm_last_envelope_from, in.text(255));
        if (i == 0 && (has & 4)) r.a.username = intern(&c->mm_last_username, in.text(255));
        if (i == 0 && (has & 8)) r.a.conversion_tag = intern(&c->mm_last_conversion_tag, in.text(255));
    }
    std::vector<std::pair<std::string, da_flags>> text;
    for (int k = in.byte() % 8; k > 0; --k) {
        const uint8_t kind = in.byte();
        std::string line = in.text(255);
        if ((kind & 6) == 6) {
            const size_t n = vorl::fuzz::long_line_length(in.word());
            line.append(n, static_cast<char>(in.byte()));
        }
        text.emplace_back(line, kind & 1);
    }
    text.emplace_back("end", 0);  // a submission ends its last line
    std::vector<std::string> reasons;
    for (int k = in.byte() % 3; k > 0; --k) reasons.push_back(in.text(255));

    int32_t sub = 0, e1 = 0;
    check(mmc_create_message(c, c->mm_real_channel, FALSE, 1, &sub, &e1, nullptr) != 0, "no message file");
    mmc_message_envelope_begin(c, &rcpts[0].a);
    int32_t receipt = MM_RECEIPT_DEFAULT, flags = c->mm_delivery_flags;
    vstring current{}, to{}, orig_to{};
    std::vector<std::string> due;  // the recipient lines due, "x;" for an option
    for (Rcpt &r : rcpts) {
        mmc_message_envelope_recipient(c, &r.a, receipt, flags, &current, &to, &orig_to);
        if (receipt / 4 != r.a.delivery_receipt / 4) due.push_back("d;");
        if (flags != r.a.delivery_flags) due.push_back("*;");
        if (!r.original.empty()) {
            due.push_back("j;");
            due.push_back("f;");
        }
        std::string address = safe(r.val);
        if (!address.empty() && address[0] == '\x01') address[0] = ' ';
        due.push_back("=" + address);
        receipt = r.a.delivery_receipt;
        flags = r.a.delivery_flags;
    }
    auto put = [c](const std::string &s, da_flags f) {
        mmc_write_line(c, MM_FILE_BUFFER, s.data(), static_cast<int32_t>(s.size()), f);
    };
    put(kBoundary, 0);
    std::string all_text;
    for (const auto &[line, f] : text) {
        put(line, f);
        all_text += line;
    }
    put(kBoundary, 0);
    for (const std::string &r : reasons) {
        put(r, 0);
        put(kBoundary, 0);
        all_text += r;
    }
    mmc_close_line(c, MM_FILE_BUFFER);
    check(mmc_name_message(c, c->mm_real_channel, FALSE, sub, &e1) != 0, "file not named");
    vstring path{};
    os_get_tailor(&c->mm_filename, &path);
    const std::string name(path.body, static_cast<size_t>(path.length));
    FILE *f = fopen(name.c_str(), "rb");
    check(f != nullptr, "file not readable");
    std::string file;
    char buf[8192];
    for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) file.append(buf, k);
    fclose(f);
    unlink(name.c_str());

    const std::vector<std::string> lines = split(file);
    size_t at = 0;
    for (;; ++at) {
        check(at < lines.size(), "envelope without return-address line");
        const std::string &l = lines[at];
        check(l.size() >= 2 && l[1] == ';' && strchr("t*8ujcsinhdvmeao", l[0]) != nullptr && l[0] != '\0',
              "envelope line not a letter and \";\"");
        check(free_of_line_ends(l), "envelope value holds CR, LF or NUL");
        if (strchr("meao", l[0]) != nullptr) break;
    }
    ++at;
    for (const std::string &want : due) {
        check(at < lines.size(), "recipient lines missing");
        const std::string &l = lines[at++];
        check(free_of_line_ends(l), "recipient line holds CR, LF or NUL");
        if (want[0] == '=') check(l == want.substr(1), "address line differs");
        else check(l.size() <= 254 && l.compare(0, 2, want) == 0, "option line not the one due");
    }
    check(at < lines.size() && lines[at] == kBoundary, "no boundary after the recipients");
    std::string tail = as_written(kBoundary, 0);
    for (const auto &[line, f] : text) tail += as_written(line, f);
    tail += as_written(kBoundary, 0);
    for (const std::string &r : reasons) tail += as_written(r, 0) + as_written(kBoundary, 0);
    check(file.compare(line_starts(file)[at], std::string::npos, tail) == 0, "text not as written");
    if (all_text.find(kMarker) == std::string::npos) {
        size_t boundaries = 0;
        for (const std::string &l : lines) boundaries += l == kBoundary ? 1 : 0;
        check(boundaries == 2 + reasons.size(), "boundary lines where none was written");
        check(!lines.empty() && lines.back() == kBoundary, "the file does not end with its boundary");
    }
    mmc_wkill(c);
    return 0;
}
