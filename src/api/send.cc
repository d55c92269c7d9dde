// send.cc - VORL_send: a whole message in one call.
//
// The call reads the item list (send_items.cc), works out the sender and
// checks that the caller may send for it, opens a submission context,
// submits every recipient and writes the message text that the content
// reader (send_content.cc) produces, then completes the submission.  The
// process is raised to the product identity once; the files the caller
// names are still opened as the caller's real user.  A library step that
// fails leaves through the recovery point; the message is abandoned
// whenever the content does not end cleanly, so a failed call never
// leaves a message queued.  Every resource is released on every path.

#include "vorl/api/send.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "api/lifecycle_internal.h"
#include "api/send_internal.h"
#include "os/fatal_exit.h"
#include "vorl/api/bytestream.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/os/privileges.h"
#include "vorl/os/system.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/address/parse.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/x400/address.h"

namespace vorl::send {

namespace {

bool same_text(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A failing reply value of a library step.
struct step_failed {
    rp_replyval value;
};

void try_something(rp_replyval value) {
    if (rp_isbad(value)) throw step_failed{value};
}

// The address text of a fax or printer record.
int32_t entry_address(address_record &a) {
    X400_entry_record entry{};
    entry.entry_mode = static_cast<X400_entry_mode>(a.entry_mode);
    to_vstring(a.domain, &entry.domain);
    entry.route.length = 0;
    for (const auto &[key, value] : a.attributes) {
        auto *node = static_cast<ORattrvalue *>(calloc(1, sizeof(ORattrvalue)));
        if (node == nullptr) break;
        node->keycode = key;
        to_vstring(value, &node->attrval);
        if (entry.avpl == nullptr)
            entry.avpl_root = node;
        else
            entry.avpl->link = node;
        entry.avpl = node;
    }
    bigvstring text;
    text.length = 0;
    text.body[0] = '\0';
    X400_from_entry(&entry, &text);
    x400_disp_avpl(&entry.avpl_root);
    if (text.length > kStringMax) return VORL__STRTRUERR;
    a.text.assign(text.body, static_cast<size_t>(text.length));
    return VORL__OK;
}

// The result text of an address item: into its own 252-byte buffer.
void put_result(item_list_record *item, const std::string &text, bool good) {
    if (item == nullptr || item->item_address == nullptr) return;
    const size_t n = std::min(text.size(), size_t{kStringMax - 1});
    memcpy(item->item_address, text.data(), n);
    static_cast<char *>(item->item_address)[n] = '\0';
    item->item_length = good ? static_cast<int32_t>(n) : -static_cast<int32_t>(n);
}

struct sender_state {
    std::string user;    // the sender's user name (with subaddress)
    std::string sender;  // user@host, or empty
    std::string env_from;
};

// The sender and the override check (steps of the sender rule).
int32_t work_out_sender(const send_request &r, sender_state &s) {
    vstring me;
    me.length = 0;
    os_my_username(&me);
    const std::string process_user = as_string(me);
    if (!r.user_given && os_environment.jacket_access) s.user.clear();
    else s.user = r.user_given ? r.user : process_user;
    if (s.user.empty() && !r.subaddress.empty()) {
        if (r.debug > 0) printf("Cannot specify both sender and subaddress\n");
        return VORL__INCOMPITMS;
    }
    if (r.debug > 0) printf("Establishing privilege control routines\n");
    os_set_user_privileges(r.enable_privs, r.disable_privs);
    const std::string base = s.user.substr(0, s.user.find('+'));
    const bool another = s.user.empty() || !same_text(base, process_user);
    if (another && !os_has_world_priv()) {
        bool allowed = false;
        if (r.check_world) {
            const boolean saved = os_environment.jacket_access;
            os_environment.jacket_access = FALSE;
            vstring group, nobody;
            nobody.length = 0;
            to_vstring("vorl_world", &group);
            allowed = os_user_info(&group, &nobody) == 1;
            if (!allowed) {
                to_vstring("vorl_world_" + s.user, &group);
                allowed = s.user.size() + 11 <= kStringMax && os_user_info(&group, &nobody) == 1;
            }
            os_environment.jacket_access = saved;
        }
        if (!allowed) {
            if (r.debug > 0) printf("Insufficient privilege to override user\n");
            return VORL__INSUFPRIV;
        }
    }
    if (!r.subaddress.empty()) {
        if (s.user.size() + 1 + r.subaddress.size() > 251) return VORL__STRTRUERR;
        s.user += "+" + r.subaddress;
    }
    return VORL__OK;
}

int32_t qualify(sender_state &s, const send_request &r) {
    if (!s.user.empty()) {
        s.sender = s.user + "@" + local_host();
        if (s.sender.size() > 251) return VORL__STRTRUERR;
    }
    if (r.env_from_given) {
        std::string from = r.env_from;
        if (from.size() >= 2 && from.front() == '<' && from.back() == '>') from = from.substr(1, from.size() - 2);
        if (!from.empty() && from.find('@') == std::string::npos) from += "@" + local_host();
        if (from.size() > 251) return VORL__STRTRUERR;
        s.env_from = from;
    } else {
        s.env_from = s.sender;
    }
    if (s.env_from.empty()) s.env_from = "<>";
    return VORL__OK;
}

struct submission {
    send_request &r;
    mm_context *context = nullptr;
    int32_t good = 0;
    bool bad = false;

    ~submission() {
        if (context != nullptr) (void)mmc_sbend(&context);
    }

    void set_flags(address_kind kind) {
        const int32_t to = kind == to_addr || kind == to_hdr_addr ? 1 : kind == to_env_addr ? 8 : 0;
        const int32_t cc = kind == cc_addr || kind == cc_hdr_addr ? 1 : kind == cc_env_addr ? 8 : 0;
        const int32_t bcc = kind == bcc_addr || kind == bcc_hdr_addr ? 1 : 0;
        const bool envelope = !(kind == to_hdr_addr || kind == cc_hdr_addr || kind == bcc_hdr_addr);
        mmc_set_add(context, to, cc, bcc, 0, envelope ? 1 : 0);
    }

    // reply (may be null) receives the text of a refusal; a recipient of
    // the header (from_header) keeps the receipts set for all of them.
    int32_t submit(address_record &a, std::string *reply_text = nullptr, bool from_header = false) {
        if (a.text.size() > static_cast<size_t>(kStringMax)) {
            bad = bad || r.bad_address_handling != 0;
            return VORL__STRTRUERR;
        }
        set_flags(a.kind);
        if (!from_header) mmc_set_receipts(context, 0, a.notify, TRUE, TRUE, FALSE);
        vstring address;
        to_vstring(a.text, &address);
        try_something(mmc_wadr(context, &address, &address));
        rp_bufstruct reply{};
        mmc_rrply(context, &reply);
        if (rp_isbad(reply.rp_val)) {
            if (reply_text != nullptr) *reply_text = as_string(reply.rp_line);
            if (r.return_results) put_result(a.item, as_string(reply.rp_line), false);
            if (r.bad_address_handling != 0) bad = true;
            return VORL__OK;
        }
        if (r.return_results) put_result(a.item, "address is okay: " + a.text.substr(0, 235), true);
        if (r.logging & 2) printf("Address %s is okay\n", a.text.c_str());
        ++good;
        return VORL__OK;
    }
};

// Recipients from the To, Cc and Bcc fields (or their Resent forms) of
// the message header, which the content reader gives first.  The texts of
// refused addresses go into the caller's buffer, each only when it fits
// with its separator and the closing NUL.
struct header_recipients {
    send_request &r;
    submission &sub;
    he_header header;
    size_t used = 0;
    int32_t failure = VORL__OK;  // a source that failed while the header was read

    header_recipients(send_request &request, submission &s) : r(request), sub(s) { he_init_header(header); }
    ~header_recipients() { he_dispose_header(header); }

    void refused(const std::string &text) {
        item_list_record *item = r.header_address_item;
        if (item == nullptr || item->item_address == nullptr || item->item_length <= 0) return;
        const size_t size = static_cast<size_t>(item->item_length);
        const size_t need = (used > 0 ? 1 : 0) + text.size();
        if (used + need + 1 > size) return;
        char *buffer = static_cast<char *>(item->item_address);
        if (used > 0) buffer[used++] = '\n';
        memcpy(buffer + used, text.data(), text.size());
        used += text.size();
        buffer[used] = '\0';
    }

    void submit_text(const std::string &text, address_kind kind) {
        bigvstring line;
        line.length = static_cast<int32_t>(std::min(text.size(), size_t{BIGVSTRING_CAPACITY}));
        memcpy(line.body, text.data(), static_cast<size_t>(line.length));
        line.body[line.length] = '\0';
        vstring host;
        to_vstring(local_host(), &host);
        ap_address_list *list = ap_fixup_parse(&line, nullptr, 0, &host, &host, nullptr);
        if (list == nullptr) {
            refused("Invalid syntax: " + text);
            if (r.bad_address_handling != 0) sub.bad = true;
            return;
        }
        for (const ap_address_list *e = list; e != nullptr; e = e->next) {
            if (e->elem == nullptr) continue;
            std::vector<const ap_mailbox *> boxes;
            if (e->elem->kind == ap_mailbox_kind)
                boxes.push_back(e->elem->un.mbx);
            else if (e->elem->un.grp != nullptr)
                for (const ap_mailbox_list *m = e->elem->un.grp->list; m != nullptr; m = m->next) boxes.push_back(m->mbox);
            vstring comment;
            comment.length = 0;
            segcopystring(&comment, &e->elem->comment);
            for (const ap_mailbox *box : boxes) {
                vstring rendered;
                rendered.length = 0;
                ap_mailbox_ref_to_vstring(&rendered, box, FALSE,
                                          AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN | AP_PART_PHRASE);
                std::string address = as_string(rendered);
                if (comment.length > 0) address += " " + as_string(comment);
                address_record a;
                a.text = address.substr(0, kStringMax);
                a.kind = kind;
                a.notify = r.notify;
                std::string reply;
                sub.submit(a, &reply, true);
                if (!reply.empty()) refused(reply);
            }
        }
        ap_dispose_address_list(list);
    }

    // Reads the header from the reader up to its empty line and submits
    // its recipients; the recipient fields leave the header.
    void collect(content_reader &reader) {
        if (r.debug > 0) printf("Processing header for addresses\n");
        mmc_set_receipts(sub.context, 0, r.notify, FALSE, FALSE, FALSE);
        he_state *state = nullptr;
        for (;;) {
            bigvstring line;
            da_flags flags = 0;
            const int32_t status = reader.read_line(&line, &flags);
            if (status != VORL__OK) {
                if (status != VORL__EOF) failure = status;
                break;
            }
            if (flags == 0 && (line.length == 0 || (line.length == 1 && line.body[0] == '\n'))) break;
            he_push_header(&state, header, line.body, line.length);
        }
        he_push_header(&state, header, nullptr, -1);
        free(state);
        const bool resent = r.resent_preferred && (header[he_resent_to] != nullptr || header[he_resent_cc] != nullptr ||
                                                   header[he_resent_bcc] != nullptr);
        const he_line_types types[3] = {resent ? he_resent_to : he_to, resent ? he_resent_cc : he_cc,
                                        resent ? he_resent_bcc : he_bcc};
        const address_kind kinds[3] = {to_addr, cc_addr, bcc_addr};
        for (int k = 0; k < 3; ++k) {
            for (const he_line_buffer *l = header[types[k]]; l != nullptr; l = l->lnext)
                submit_text(std::string(l->ltext.body, static_cast<size_t>(l->ltext.length)), kinds[k]);
            he_unweave_header(types[k], header);
        }
        item_list_record *item = r.header_address_item;
        if (item != nullptr && item->item_address != nullptr && item->item_length > 0 && used == 0)
            static_cast<char *>(item->item_address)[0] = '\0';
        if (item != nullptr) item->item_length = static_cast<int32_t>(used);
    }

    void write() {
        if (r.debug > 0) printf("Writing header address information\n");
        try_something(he_write_aligned_header(header, 80, 20, 0, nullptr, sub.context, mmci_bigwtxt));
        if (r.debug > 0) printf("Writing intermediate blank line\n");
        bigvstring empty;
        empty.length = 1;
        empty.body[0] = '\n';
        empty.body[1] = '\0';
        try_something(mmc_bigwtxt(sub.context, &empty, 0));
    }
};

// Runs the submission after the items are read; a library failure
// throws step_failed.
int32_t run(send_request &r, submission &sub) {
    if (r.debug > 0) printf("Item list scan completed\n");
    bs_access(nullptr, r.debug > 2 ? 1 : 0);
    for (address_record &a : r.addresses)
        if (a.entry_mode != entry_db) {
            const int32_t status = entry_address(a);
            if (status != VORL__OK) return status;
        }
    if (r.addresses.empty() && !r.header_addresses) {
        if (r.debug > 0) printf("No addresses found\n");
        return VORL__NOADDRESSES;
    }
    sender_state s;
    int32_t status = work_out_sender(r, s);
    if (status != VORL__OK) return status;
    if (!has_state(mm)) {
        try_something(mm_init());
        add_state(mm);
    }
    if ((status = qualify(s, r)) != VORL__OK) return status;
    if (r.source_channel.size() > 32) return VORL__STRTRUERR;
    char channel[32];
    if (r.source_channel.empty()) {
        if (mm_local_channel != nullptr) memcpy(channel, mm_local_channel->chancode, sizeof channel);
        else memset(channel, ' ', sizeof channel);
    } else {
        memset(channel, ' ', sizeof channel);
        memcpy(channel, r.source_channel.data(), r.source_channel.size());
    }
    if (r.max_bytes >= 0) {
        const int32_t block = mm_master_table != nullptr && mm_master_table->block_size > 0
                                  ? mm_master_table->block_size
                                  : 1024;
        r.max_blocks = r.max_bytes / block;
    }
    if (r.debug > 0) printf("Initializing mm context with mmc_sbinit\n");
    try_something(mmc_sbinit(&sub.context));
    if (r.debug > 0) printf("Calling mmc_winit\n");
    mmc_set_submit_type(sub.context, r.first_line_given ? 3 : 0);
    vstring from, envelope_id;
    to_vstring(s.env_from, &from);
    envelope_id.length = 0;
    try_something(mmc_winit(sub.context, channel, &from, &envelope_id));
    sub.context->mm_wadr_picky = r.auto_report;
    if (r.user_given && !r.user.empty()) to_vstring(r.user, &sub.context->mm_username);
    mmc_set_maximums(sub.context, r.max_blocks, r.max_lines, r.expand_limit);
    if (r.debug > 0) printf("Submitting addresses\n");
    int32_t address_status = VORL__OK;
    for (address_record &a : r.addresses) {
        const int32_t one = sub.submit(a);
        if (one != VORL__OK) address_status = one;
    }
    content_reader reader(r, s.sender);
    std::optional<header_recipients> from_header;
    if (r.header_addresses) {
        from_header.emplace(r, sub);
        from_header->collect(reader);
        if (from_header->failure != VORL__OK) {
            (void)mmc_wkill(sub.context);
            return from_header->failure;
        }
    }
    if (sub.good == 0) {
        if (r.debug > 0) printf("No valid recipient addresses\n");
        (void)mmc_wkill(sub.context);
        return sub.bad ? VORL__ALLADDRBAD : VORL__NOADDRESSES;
    }
    if (r.debug > 0) printf("Calling mmc_waend\n");
    try_something(mmc_waend(sub.context));
    if (from_header) from_header->write();
    bigvstring line;
    da_flags flags = 0;
    while ((status = reader.read_line(&line, &flags)) == VORL__OK) try_something(mmc_bigwtxt(sub.context, &line, flags));
    if (status != VORL__EOF) {
        // A source that did not end cleanly: nothing of the message goes.
        (void)mmc_wkill(sub.context);
        return status;
    }
    if (reader.multipart()) {
        bigvstring close;
        const std::string text = "\n" + reader.boundary_marker() + "--\n";
        close.length = static_cast<int32_t>(text.size());
        memcpy(close.body, text.data(), text.size());
        close.body[close.length] = '\0';
        try_something(mmc_bigwtxt(sub.context, &close, 0));
    }
    if (r.debug > 0) printf("Submitting message; calling mmc_wtend\n");
    try_something(mmc_wtend(sub.context));
    rp_bufstruct reply{};
    mmc_rrply(sub.context, &reply);
    try_something(reply.rp_val);
    if (r.logging & 4)
        printf("Message sent: %i files, %i lines, %i recipients\n", reader.files_read(), reader.lines_returned(),
               sub.good);
    return address_status == VORL__OK ? VORL__OK : address_status;
}

int32_t send(item_list_record *items) {
    send_request request;
    int32_t status = read_send_items(items, request);
    if (status != VORL__OK) return status;
    os_init_privileges(FALSE, FALSE);
    submission sub{request};
    std::optional<rp_replyval> failed;
    int fatal_code = 0;
    const int unwound = os::with_recovery_point(
        [&] {
            try {
                status = run(request, sub);
            } catch (const step_failed &f) {
                failed = f.value;
            }
        },
        &fatal_code);
    if (unwound || failed) {
        if (request.debug > 0) printf("  try_something call returned an error %d\n", failed ? *failed : fatal_code);
        status = VORL__NO;
        if (sub.context != nullptr && mmc_wkill(sub.context) != 224 && failed) status = rpvaluetoerror(*failed);
        else if (failed && sub.context == nullptr) status = rpvaluetoerror(*failed);
    }
    if (request.debug > 0) printf("Terminating mm context; calling mmc_sbend\n");
    return status;
}

}  // namespace

}  // namespace vorl::send

int32_t VORL_send(item_list_record *items) { return vorl::send::send(items); }
