// store_channel_program.cc - a test store delivery channel of the end-to-
// end roads: it empties its channel's queue into the message store, one
// stored message file per message and one reference per recipient.
//
//   VORL_CHANNEL=NAME vorl_e2e_store_channel --tailor FILE
//
// The program starts the configuration and the store that the tailor file
// FILE names, and for every file of its channel's queue (found by the
// directory scan, queue cache mode 1, so no job controller is asked):
//   - writes the message file (the format of vorl/mailcrib/message_file.h,
//     version 1) named by the queue file's 19-character name, below the
//     store's message root: the envelope identifier, message identifier
//     and envelope From items, one recipient record per recipient (the
//     local part of its address as the store user, the original address,
//     an empty domain), every reference byte 1 and reference_count the
//     number of recipients, the text with CR LF line ends and dot-stuffed;
//   - adds to each recipient's account a reference whose UIDL encodes its
//     slot; a recipient without an account has its slot dropped at once
//     (so the last such drop removes the file);
//   - finishes the queue file.
// Diagnostics: one line per file on standard output, "NAME: USER=A|N ..."
// (A added, N no account), and the store's failures on standard error.
// Exit status: 0 when every file was stored, 1 on a usage error, 2 when
// the configuration or the store does not start, 3 when a file could not
// be stored.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/util/reply.h"

namespace {

std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)); }

void put32(std::string &out, size_t at, uint32_t v) { memcpy(&out[at], &v, 4); }

// Appends one item (tag 1, length, text cut to 255) and gives its offset.
uint32_t add_item(std::string &out, const std::string &text) {
    const uint32_t at = static_cast<uint32_t>(out.size());
    const std::string t = text.substr(0, 255);
    out += '\1';
    out += static_cast<char>(t.size());
    out += t;
    return at;
}

struct Recipient {
    std::string original, address, user;
};

std::string stored_text(qu_context *q) {
    std::string text;
    bigvstring line{};
    da_flags flags = 0;
    bool line_start = true;
    while (quc_rtxt(q, &line, &flags) == RP_OK) {
        std::string piece(line.body, static_cast<size_t>(line.length > 0 ? line.length : 0));
        if (line_start && !piece.empty() && piece[0] == '.') text += '.';
        const bool ends = !piece.empty() && piece.back() == '\n';
        if (ends) piece.pop_back();
        text += piece;
        if (ends) text += "\r\n";
        line_start = ends;
    }
    if (!line_start) text += "\r\n";
    return text;
}

std::string message_file(qu_context *q, const std::vector<Recipient> &to, const std::string &text,
                         const char *channel) {
    std::string f(MAILCRIB_MSG_REFBYTES_POS + to.size(), '\0');
    memcpy(&f[52], channel, strnlen(channel, MAILCRIB_MSG_CHANNEL_SIZE));
    for (size_t i = 0; i < to.size(); ++i) f[MAILCRIB_MSG_REFBYTES_POS + i] = 1;
    put32(f, 0, 1);
    put32(f, 8, static_cast<uint32_t>(time(nullptr)));
    put32(f, 12, static_cast<uint32_t>(to.size()));
    put32(f, 16, static_cast<uint32_t>(to.size()));
    put32(f, 20, add_item(f, str(q->qu_envelope_id)));
    put32(f, 24, add_item(f, str(q->qu_message_id)));
    put32(f, 28, add_item(f, str(q->qu_return_address)));
    put32(f, 32, to.empty() ? 0 : static_cast<uint32_t>(f.size()));
    for (const Recipient &r : to) {
        add_item(f, r.user);
        add_item(f, r.original.empty() ? r.address : r.original);
        add_item(f, "");
    }
    put32(f, 4, static_cast<uint32_t>(f.size()));
    put32(f, 48, static_cast<uint32_t>(text.size()));
    return f + text;
}

bool write_file(const std::string &path, int32_t dir_length, const std::string &bytes) {
    if (MAILCRIB_mkdir_tree(path.c_str(), dir_length, 1) != MAILCRIB_OK) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

// Adds slot's reference to the user's account: 'A', or 'N' when the
// account cannot be opened (the slot is dropped then).
char add_reference(const std::string &path, const std::string &name, const Recipient &r, int32_t slot,
                   uint32_t size) {
    MAILCRIB_user_context *ctx = nullptr;
    MAILCRIB_message_ref ref{};
    ref.size = size;
    ref.created = static_cast<uint32_t>(time(nullptr));
    MAILCRIB_int_to_uidl(slot, ref.uidl);
    memcpy(ref.filename, name.data(), sizeof ref.filename);
    int32_t st = MAILCRIB_user_begin(&ctx, r.user.data(), static_cast<int32_t>(r.user.size()), 0, "", 0);
    if (st == MAILCRIB_OK) {
        st = MAILCRIB_add_message(ctx, &ref, 1, 1);
        MAILCRIB_user_end(ctx);
    }
    if (st == MAILCRIB_OK) return 'A';
    fprintf(stderr, "vorl_e2e_store_channel: %s: %s (%d)\n", r.user.c_str(), MAILCRIB_error_to_text(st), st);
    int32_t deleted = 0;
    MAILCRIB_message_ref_decrement(path.c_str(), slot, &deleted);
    return 'N';
}

bool store(qu_context *q, const char *channel) {
    const std::string queued = str(q->qu_entry_info.filename);
    const std::string name = queued.substr(queued.rfind('/') + 1).substr(0, MAILCRIB_LOG_ID_LENGTH);
    std::vector<Recipient> to;
    vstring original{}, address{};
    while (rp_isgood(quc_radr(q, &original, &address))) {
        const std::string a = str(address);
        to.push_back({str(original), a, a.substr(0, a.find('@'))});
    }
    const std::string text = stored_text(q);
    vstring path{};
    int32_t dir_length = 0;
    bool ok = name.size() == MAILCRIB_LOG_ID_LENGTH && MAILCRIB_msg_to_file(name.c_str(), &path, &dir_length) == 0;
    const std::string p = str(path);
    ok = ok && write_file(p, dir_length, message_file(q, to, text, channel));
    std::string line = name + ":";
    for (size_t i = 0; ok && i < to.size(); ++i)
        line += " " + to[i].user + "=" +
                add_reference(p, name, to[i], static_cast<int32_t>(i), static_cast<uint32_t>(text.size()));
    printf("%s -> %s\n", line.c_str(), ok ? "stored" : "requeued");
    if (ok) quc_rend(q);
    else quc_rkill(q, QU_KILL_LOG | QU_KILL_REQUEUE);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "--tailor") != 0) {
        fputs("usage: VORL_CHANNEL=NAME vorl_e2e_store_channel --tailor FILE\n", stderr);
        return 1;
    }
    const char *channel_name = getenv("VORL_CHANNEL");
    if (channel_name == nullptr || *channel_name == '\0') return 1;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, argv[2]);
    if (mm_init() != RP_OK || MAILCRIB_init(0, nullptr, "store channel", 13) != MAILCRIB_OK) {
        fputs("vorl_e2e_store_channel: the configuration or the store does not start\n", stderr);
        return 2;
    }
    os_environment.queue_cache_mode = 1;
    qu_context *q = nullptr;
    if (mm_lookup_channel(channel_name) == nullptr || qu_init() != RP_OK ||
        quc_deinit(&q, std::string(32, ' ').c_str()) != RP_OK) {
        fputs("vorl_e2e_store_channel: the channel's queue cannot be read\n", stderr);
        return 2;
    }
    bool all = true;
    vstring name{}, ret{}, envid{};
    while (quc_rfile(q, &name, &ret, &envid) == RP_OK) all = store(q, channel_name) && all;
    quc_deend(&q);
    qu_end();
    log_close_log();
    MAILCRIB_end();
    return all ? 0 : 3;
}
