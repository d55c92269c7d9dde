// demo_queue.cc - a message file written into site-a's queue: a submission
// context sending from tcp_local to two recipients on tcp_relay, its
// envelope and recipient lines, the boundary line, the message text, and
// the file named only once it is whole.  Runs on the configuration the
// start-up section left loaded.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/settings.h"
#include "vorl/md.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

// A routed recipient with its original address, its strings kept in the
// context's pools.
mm_address *recipient(mm_context *c, const char *address, const char *original) {
    auto *a = static_cast<mm_address *>(std::calloc(1, sizeof(mm_address)));
    vstring v;
    initstrings(&v, address);
    copysegstring(&a->val, &c->mm_last_val, &v);
    new_vstringl_cache(&a->original_address);
    initstrings(&a->original_address->val, original);
    a->original_address->link = c->mm_last_original_address;
    c->mm_last_original_address = a->original_address;
    std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
    std::memcpy(a->original_address_type, "rfc822", 6);
    a->delivery_receipt = MM_RECEIPT_DEFAULT;
    a->left = a->right = c->mm_zero_address;
    return a;
}

void line(mm_context *c, const std::string &text) {
    mmc_write_line(c, MM_FILE_BUFFER, text.data(), static_cast<int32_t>(text.size()), 0);
}

}  // namespace

void demo_queue() {
    std::printf("Message file\n");
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    c->mm_source_channel = mm_lookup_channel("tcp_local");
    c->mm_destination_channel = c->mm_real_channel = mm_lookup_channel("tcp_relay");
    if (c->mm_source_channel == nullptr || c->mm_real_channel == nullptr) {
        std::printf("  the configuration lacks tcp_local or tcp_relay\n");
        mmc_sbend(&c);
        return;
    }
    initstrings(&c->mm_return_address, "alice@site-a.example");
    initstrings(&c->mm_username, "alice");
    initstrings(&c->mm_message_id, "<demo.1@site-a.example>");
    initstrings(&c->mm_original_envelope_id, "demo-envelope-1");
    vstring host;
    initstrings(&host, "client.example.org");
    mmc_set_source_system(c, &host);
    mm_address *first = recipient(c, "bob@relay.site-a.example", "Bob@Site-A.Example");
    mm_address *second = recipient(c, "carol@relay.site-a.example", "carol@site-a.example");
    second->delivery_flags = 4;

    int32_t subdirectory = 0, errno1 = 0, errno2 = 0;
    if (!mmc_create_message(c, c->mm_real_channel, FALSE, 1, &subdirectory, &errno1, &errno2)) {
        std::printf("  cannot create a message file: %s\n", std::strerror(errno1));
        mmc_sbend(&c);
        return;
    }
    mmc_message_envelope_begin(c, first);
    vstring current{}, to{}, original_to{};
    mmc_message_envelope_recipient(c, first, MM_RECEIPT_DEFAULT, c->mm_delivery_flags, &current, &to, &original_to);
    mmc_message_envelope_recipient(c, second, first->delivery_receipt, first->delivery_flags, &current, &to,
                                   &original_to);
    md_type md;
    md_boundary_startup(&md, &c->mm_session_unique_id);
    vstring marker;
    md_boundary_encode(&md, &marker);
    const std::string boundary = "\x01\x01" + text_of(marker);
    line(c, boundary);
    line(c, "From: Alice <alice@site-a.example>");
    line(c, "To: bob@site-a.example, carol@site-a.example");
    line(c, "Subject: Minutes of the meeting");
    line(c, "Message-id: <demo.1@site-a.example>");
    line(c, "");
    line(c, "The minutes are attached to the next message.");
    line(c, boundary);
    mmc_close_line(c, MM_FILE_BUFFER);
    const bool named = !c->mm_output_error && mmc_name_message(c, c->mm_real_channel, FALSE, subdirectory, &errno1);
    vstring path;
    os_get_tailor(&c->mm_filename, &path);
    const std::string name = text_of(path);
    std::printf("  %-34s %s\n", "written and named:", named ? name.substr(name.rfind('/') + 1).c_str() : "no");
    std::ifstream in(name, std::ios::binary);
    std::string l;
    while (named && std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind("\x01\x01", 0) == 0) {
            std::printf("    %-32s (%zu bytes)\n", "<boundary line>", l.size());
            break;
        }
        std::printf("    %s\n", l.c_str());
    }
    std::free(first);
    std::free(second);
    mmc_sbend(&c);
}
