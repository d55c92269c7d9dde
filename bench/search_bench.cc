// search_bench.cc - substring search without regard to case against glibc.
//
// vstringfind on a full 252-character vstring and bigvstringfind on an
// 8,192-character bigvstring, each against strcasestr over the same bytes
// (NUL-terminated behind the text); the long text is searched for a
// pattern near its end and for one it does not hold.

#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <string>

#include "vorl/util/search.h"

namespace {

// Header-like text of exactly len characters with pattern placed so that
// it ends `tail` characters before the end.
std::string mail_text(size_t len, const std::string &pattern, size_t tail) {
    static const char kLines[] =
        "Received: from relay.example.net (relay.example.net [192.0.2.17]) by mx.example.org "
        "with ESMTPS id 4B2C1D; Tue, 11 Jun 2024 09:14:03 +0200\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=sel1; "
        "h=From:To:Subject:Date; bh=q3Zk9PmW0xYtR2vLsB7nHgA=\r\n"
        "Subject: Re: quarterly figures for the northern region\r\n";
    std::string text;
    while (text.size() < len) text += kLines;
    text.resize(len);
    if (!pattern.empty()) text.replace(len - tail - pattern.size(), pattern.size(), pattern);
    return text;
}

template <class S>
std::unique_ptr<S> counted(const std::string &text) {
    auto s = std::make_unique<S>();
    memcpy(s->body, text.data(), text.size());
    s->body[text.size()] = '\0';
    s->length = static_cast<int32_t>(text.size());
    return s;
}

struct Case {
    std::string text, pattern;
};

const Case &short_case() {
    static const Case c{mail_text(252, "X-Spam-Flag", 4), "x-spam-FLAG"};
    return c;
}

const Case &long_end_case() {
    static const Case c{mail_text(8192, "Disposition-Notification-To", 30), "disposition-notification-to"};
    return c;
}

const Case &long_absent_case() {
    static const Case c{mail_text(8192, "", 0), "Return-Receipt-To"};
    return c;
}

void BM_vstringfind_vorl(benchmark::State &state) {
    auto src = counted<vstring>(short_case().text);
    auto pat = counted<vstring>(short_case().pattern);
    for (auto _ : state) benchmark::DoNotOptimize(vstringfind(src.get(), pat.get(), 1));
}

template <const Case &(*Which)()>
void BM_bigvstringfind_vorl(benchmark::State &state) {
    auto src = counted<bigvstring>(Which().text);
    auto pat = counted<vstring>(Which().pattern);
    for (auto _ : state) benchmark::DoNotOptimize(bigvstringfind(src.get(), nullptr, pat.get(), 1, 2147483647));
}

template <const Case &(*Which)()>
void BM_strcasestr(benchmark::State &state) {
    const std::string text = Which().text, pattern = Which().pattern;
    for (auto _ : state) benchmark::DoNotOptimize(strcasestr(text.c_str(), pattern.c_str()));
}

}  // namespace

BENCHMARK(BM_vstringfind_vorl)->Name("vstringfind_252/vorl");
BENCHMARK(BM_strcasestr<short_case>)->Name("vstringfind_252/strcasestr");
BENCHMARK(BM_bigvstringfind_vorl<long_end_case>)->Name("bigvstringfind_8k_end/vorl");
BENCHMARK(BM_strcasestr<long_end_case>)->Name("bigvstringfind_8k_end/strcasestr");
BENCHMARK(BM_bigvstringfind_vorl<long_absent_case>)->Name("bigvstringfind_8k_absent/vorl");
BENCHMARK(BM_strcasestr<long_absent_case>)->Name("bigvstringfind_8k_absent/strcasestr");
