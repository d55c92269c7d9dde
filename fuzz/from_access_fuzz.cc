// from_access_fuzz.cc - the from_access answer applied to a message being
// started, with the answer's text and flags taken from the input: no
// crash, and every text the answer leaves on the context is one of its
// elements (or what was there, or the default refusal text), so nothing
// was read past an element.
//
// Input: the first two bytes choose the flags (one bit per flag letter of
// kLetters), the rest is the answer's text (cut at 252 characters).
// Operator messages go to a socket path where nobody listens; the sleep
// routine is plugged and does nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "os/fixed_paths.h"
#include "util/charset.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/header/model.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

constexpr char kLetters[] = "JKVIiD<>BAHPQTNFXx";
constexpr char kBefore[] = "before@example.org";

void no_sleep(unsigned int) {}

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

std::set<std::string> elements_of(std::string_view t) {
    std::set<std::string> out;
    if (t.empty()) return out;
    for (size_t start = 0;;) {
        const size_t bar = t.find('|', start);
        out.emplace(t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, "/nonexistent/from_access_fuzz");
        os_environment.centi_sleep_routine = no_sleep;
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    const unsigned bits = data[0] | (static_cast<unsigned>(data[1]) << 8);
    charset flags{};
    for (size_t i = 0; i + 1 < sizeof kLetters; ++i)
        if ((bits >> i) & 1u) vorl::charset_add(&flags, static_cast<unsigned char>(kLetters[i]));
    const size_t n = std::min<size_t>(size - 2, VSTRING_CAPACITY);
    const std::string answer(reinterpret_cast<const char *>(data + 2), n);
    vstring result;
    initstring(&result, answer.data(), static_cast<int32_t>(answer.size()));

    mm_context *c = nullptr;
    mmc_sbinit(&c);
    if (c == nullptr) return 0;
    initstrings(&c->mm_return_address, kBefore);
    const rp_replyval r = mmc_from_access_result(c, &result, &flags);
    const std::set<std::string> elements = elements_of(answer);
    auto from_answer = [&](const vstring &v, const char *before) {
        const std::string t = text_of(v);
        return t == before || elements.count(t) > 0;
    };
    check(r == RP_OK || r == RP_AOK);
    check(from_answer(c->mm_return_address, kBefore));
    check(from_answer(c->mm_forced_sender, ""));
    check(from_answer(c->mm_access_tag, ""));
    if (r == RP_AOK) check(from_answer(c->mm_local_reply.rp_line, "Initial access check failure"));
    // An added header line is one element: no line break survives in it.
    for (const he_line_buffer *l = c->mm_message_header[0][he_weave_first]; l != nullptr; l = l->lwnex)
        check(std::memchr(l->ltext.body, '\n', static_cast<size_t>(l->ltext.length)) == nullptr);
    mmc_sbend(&c);
    return 0;
}
