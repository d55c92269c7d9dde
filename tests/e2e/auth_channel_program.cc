// auth_channel_program.cc - a test channel program of the authentication
// roads, written against the interface's calls: it reports who
// authenticated each queued message, and delivers it or sends it back.
//
//   VORL_CHANNEL=NAME vorl_e2e_auth_channel --tailor FILE [--return]
//
// The program points the library's tailor file at FILE, initialises the
// interface as a channel program (VORL_initialize), scans its channel's
// queue directory (queue cache mode 1: no job controller is needed) and
// takes every message in turn (VORL_get_message).  For each it prints
//   NAME from=FROM auth=SENDER to=RECIPIENT[,RECIPIENT...]
// where SENDER is the message's authenticated sender (VORLgetAuthInfo),
// empty when it has none.  Without --return every recipient is delivered
// (action 2); with --return the message is sent back to FROM
// (VORL_return_message, the underscore form, on the program's own
// channel) with every recipient listed as rejected, and only when that
// return was queued are the recipients recorded as returned (action 6,
// without a notice of their own) and the message finished; otherwise it
// is requeued whole.
//
// Diagnostics: "CALL: status text" on standard error for a call that
// failed.  Exit status: 0 when every message was ended as asked, 1 on a
// usage error, 2 when the interface does not start, 3 when a message
// could not be ended as asked.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/descriptor.h"
#include "vorl/api/information.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/return.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

constexpr size_t kRoom = 253;  // 252 characters and a NUL

// A caller's string of the underscore form over a buffer of kRoom bytes.
struct Text {
    char body[kRoom] = "";
    os_uword length = 0;
    api_descriptor in() { return {body, static_cast<uint32_t>(kRoom - 1)}; }
    api_descriptor out() const { return {const_cast<char *>(body), length}; }
    std::string str() const { return std::string(body, length); }
};

bool ok(const char *what, int32_t status) {
    if (VORL_STATUS_IS_SUCCESS(status)) return true;
    fprintf(stderr, "%s: %s\n", what, VORLerrorToText(status));
    return false;
}

// Ends the open message as asked; false when it could not be.
bool settle(api_qu_context **h, Text &from, std::vector<Text> &rcpts, bool send_back) {
    int action = 2;
    api_descriptor none{const_cast<char *>(""), 0};
    if (send_back) {
        std::vector<api_item_list> list;
        for (Text &r : rcpts) list.push_back({0, r.body, 0, r.length});
        list.push_back({0, nullptr, 0, 0});
        Text channel;
        api_descriptor from_d = from.out(), channel_d = channel.out();
        if (!ok("return message", VORL_return_message(h, &channel_d, &from_d, list.data()))) {
            ok("defer message", VORL_defer_message(h, 1, &none));
            return false;
        }
        action = 6;
    }
    // A recipient sent back gets no notice of its own: the return is one.
    const int32_t flags = send_back ? 64 : 0;
    for (Text &r : rcpts) {
        api_descriptor adr = r.out();
        const int32_t status = VORL_recipient_disposition2(h, flags, action, &adr, &none, &none, 2, 0, 0);
        if (!ok("disposition", status)) return false;
    }
    return ok("message end", VORL_dequeue_message_end(h, 0, &none));
}

}  // namespace

int main(int argc, char **argv) {
    std::string tailor;
    bool send_back = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--tailor") == 0 && i + 1 < argc) tailor = argv[++i];
        else if (strcmp(argv[i], "--return") == 0) send_back = true;
        else tailor.clear(), i = argc;
    }
    if (tailor.empty()) {
        fputs("usage: VORL_CHANNEL=NAME vorl_e2e_auth_channel --tailor FILE [--return]\n", stderr);
        return 1;
    }
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    if (!ok("initialize", VORL_initialize(1))) return 2;
    os_environment.queue_cache_mode = 1;
    api_qu_context *h = nullptr;
    if (!ok("dequeue initialize", VORL_dequeue_initialize(&h))) return 2;
    bool all = true;
    for (;;) {
        Text file, from;
        api_descriptor file_d = file.in(), from_d = from.in();
        if (!VORL_STATUS_IS_SUCCESS(VORL_get_message(&h, &file_d, &file.length, &from_d, &from.length))) break;
        VORL_auth_info who{};
        ok("auth info", VORLgetAuthInfo(&h, &who, sizeof who));
        std::vector<Text> rcpts;
        std::string to;
        for (;;) {
            Text r, orig;
            api_descriptor r_d = r.in(), orig_d = orig.in();
            if (VORL_get_recipient(&h, &r_d, &r.length, &orig_d, &orig.length) != VORL__OK) break;
            to += (to.empty() ? "" : ",") + r.str();
            rcpts.push_back(r);
        }
        printf("%s from=%s auth=%.*s to=%s\n", file.str().c_str(), from.str().c_str(), who.username_len,
               who.username, to.c_str());
        all = settle(&h, from, rcpts, send_back) && all;
    }
    ok("dequeue end", VORL_dequeue_end(&h));
    ok("done", VORL_done());
    return all ? 0 : 3;
}
