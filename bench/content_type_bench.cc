// content_type_bench.cc - parsing Content-Type values: get_content_type
// (comments, quoted strings, backslash pairs, the parameter list packed into
// shared nodes) against a plain strtok-style split of the same values into
// type, subtype and name=value pairs with trimmed blanks and quotes removed
// ("naive_split", which honours none of those).

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

// Built on the first call and kept until exit, so the pointers that both cases take into these
// strings stay valid.
const std::vector<std::string> &values() {
    static const std::vector<std::string> v = {
        "text/plain; charset=us-ascii",
        "text/plain; charset=\"utf-8\"; format=flowed; delsp=yes",
        "multipart/mixed; boundary=\"----=_NextPart_000_0012_01D8A1B2.3C4D5E60\"",
        "multipart/alternative; boundary=\"b1_5f3c2a9e8d7b6a5f4e3d2c1b0a998877\"",
        "application/octet-stream; name=\"quarterly report 2024.pdf\"",
        "application/pdf; name*0*=utf-8''Quarterly%20Report; name*1*=%20%E2%80%93%202024.pdf",
        "text/html; charset=iso-8859-1 (Latin 1)",
        "message/rfc822",
        "image/png; name=logo.png; x-unix-mode=0644",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet; name=\"budget.xlsx\"",
    };
    return v;
}

// The descriptors are set up before the timed loop, so an iteration covers just parsing and
// disposal. Items are single values, not passes: ten per iteration.
void BM_get_content_type(benchmark::State &state) {
    std::vector<bigvstring> lines(values().size());
    for (size_t i = 0; i < lines.size(); ++i)
        biginitstring(&lines[i], values()[i].data(), static_cast<int32_t>(values()[i].size()));
    vstring type, subtype;
    for (auto _ : state) {
        for (const bigvstring &line : lines) {
            // Each value starts from an empty list and frees it within the loop, so the time
            // includes releasing the nodes.
            option *params = nullptr;
            get_content_type(&line, nullptr, &type, &subtype, &params);
            benchmark::DoNotOptimize(params);
            dispose_options(&params);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

// Both pointers lead into the caller's buffer, or to a literal "" for a missing value, so they
// last only until the next value is copied in.
struct NaivePart {
    const char *name, *value;
};

// Edits the text in place, so it must be writable; the result may start later than s.
char *trim(char *s) {
    while (*s == ' ' || *s == '\t') ++s;
    char *e = s + strlen(s);
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) *--e = '\0';
    // The length test keeps a lone quote, which is both first and last character, from being taken
    // as a pair.
    if (e - s >= 2 && *s == '"' && e[-1] == '"') {
        e[-1] = '\0';
        ++s;
    }
    return s;
}

void BM_naive_split(benchmark::State &state) {
    char buf[512];
    NaivePart parts[16];
    for (auto _ : state) {
        for (const std::string &v : values()) {
            // strtok_r overwrites separators, so each value needs a fresh copy; with its NUL it
            // must fit in 512 bytes.
            memcpy(buf, v.c_str(), v.size() + 1);
            char *save = nullptr;
            int n = 0;
            char *type = strtok_r(buf, ";", &save);
            char *slash = type != nullptr ? strchr(type, '/') : nullptr;
            if (slash != nullptr) *slash++ = '\0';
            for (char *p; n < 16 && (p = strtok_r(nullptr, ";", &save)) != nullptr; ++n) {
                // Only the first '=' divides, so boundary="----=_NextPart..." keeps the later one
                // in its value.
                char *eq = strchr(p, '=');
                if (eq != nullptr) *eq++ = '\0';
                parts[n] = {trim(p), eq != nullptr ? trim(eq) : ""};
            }
            benchmark::DoNotOptimize(type);
            benchmark::DoNotOptimize(slash);
            benchmark::DoNotOptimize(parts);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values().size()));
}

}  // namespace

BENCHMARK(BM_get_content_type)->Name("get_content_type/vorl");
BENCHMARK(BM_naive_split)->Name("get_content_type/naive_split");
