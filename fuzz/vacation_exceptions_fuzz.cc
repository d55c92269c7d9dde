// vacation_exceptions_fuzz.cc - arbitrary vacation exceptions files, then
// one vacation decision.
//
// Each input becomes the exceptions file named by the tailor file of a
// scratch directory; a fixed message that names the user (with a
// Precedence, a List-Id, a Return-path and a value continued past 8192
// characters) and an envelope return address are then decided on, with
// debug level 2 and the debug output on the null device.  The decision
// must answer 0 or 1; the table is freed after each input, so nothing may
// crash, overrun, leak or loop.
//
// Includes and tailor references of random names could reach any file on
// the machine, a terminal or a pipe.  So every '&' becomes '+', and an
// include line that does not name the scratch directory's one include
// file ("inc", itself holding a valid entry and an include of itself, to
// reach the nesting limit) loses its '<' or '@'.  There is no full
// configuration: a zeroed master record stands for it (no local channel,
// no subaddress character).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_installation.h"
#include "sieve/vac_exceptions.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"

namespace {

FILE *null_output = nullptr;
FILE *debug_output() { return null_output; }

struct Setup {
    std::string dir;
    std::string file;
    std::string include;
};

const Setup &setup() {
    static Setup *s = [] {
        auto *out = new Setup;
        out->dir = vorl::fuzz::make_table_dir("/tmp/vorl-vacexc-XXXXXX",
                                              "VORL_TABLE=%D\nVORL_VACATION_EXCEPTIONS_FILE=%Dexceptions\n");
        out->file = out->dir + "exceptions";
        out->include = out->dir + "inc";
        const std::string inc = "Keywords: fuzz\n<" + out->include + "\n";
        vorl::fuzz::write_file(out->include, inc.data(), inc.size());
        unsetenv("VORL_VACATION_EXCEPTIONS_FILE");
        mm_master_table = static_cast<mm_master_record *>(std::calloc(1, sizeof(mm_master_record)));
        vacation_init();
        null_output = std::fopen("/dev/null", "w");
        return out;
    }();
    return *s;
}

std::string harmless(const uint8_t *data, size_t size, const std::string &include) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        if (c == '&') c = '+';
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view rest = std::string_view(text).substr(start + 1, end - start - (end > start ? 1 : 0));
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
            rest.remove_suffix(1);
        if (start < text.size() && (text[start] == '<' || text[start] == '@') && rest != include) text[start] = ' ';
        start = end + 1;
    }
    return text;
}

// The fixed message in header store 0.
void fill(mm_context *c) {
    static const std::string raw = "From: Friend <friend@elsewhere.example>\n"
                                   "To: user@site-a.example, team: a@b.example;\n"
                                   "Precedence: bulk\n"
                                   "List-Id: <news.lists.example>\n"
                                   "Return-path: <owner@lists.example>\n"
                                   "Keywords: fuzz\n"
                                   "Comments: " +
                                   std::string(9000, 'x') + " tail\n";
    he_init_header(c->mm_message_header[0]);
    he_init_header(c->mm_message_header[1]);
    he_state *state = nullptr;
    he_push_header(&state, c->mm_message_header[0], raw.data(), static_cast<int>(raw.size()));
    he_push_header(&state, c->mm_message_header[0], nullptr, -1);
    std::free(state);
    c->mm_readwhich = 0;
    initstrings(&c->mm_return_address, "Owner@Lists.Example");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Setup &s = setup();
    const std::string text = harmless(data, size, s.include);
    vorl::fuzz::write_file(s.file, text.data(), text.size());

    auto message = std::make_unique<mm_context>();
    fill(message.get());
    mm_vacation vac{};
    initstrings(&vac.stext, "Away");
    vac.days = 1;
    const vstring mailbox = [] {
        vstring v;
        initstrings(&v, "user");
        return v;
    }();
    const std::string sender = "friend@elsewhere.example";
    const std::string filter = s.dir + "user.filter";

    os_environment.output_proc = debug_output;
    const int32_t r = vacation_notice_required(message.get(), sender.data(), static_cast<int32_t>(sender.size()),
                                               filter.data(), static_cast<int32_t>(filter.size()), FALSE, 0, &vac,
                                               &mailbox, 2);
    os_environment.output_proc = nullptr;
    if (r != 0 && r != 1) abort();
    vorl::sieve::vac_dispose_exceptions(&mm_master_table->vac_exceptions);
    he_dispose_header(message->mm_message_header[0]);
    return 0;
}
