// asn1_walk_bench.cc - walking, copying and reassembling BER from a file.
//
// walk_definite, walk_indefinite: 100,000 small nested elements (25,000
// SEQUENCEs each holding a [0] with an OCTET STRING and an INTEGER) in one
// SEQUENCE, with definite or indefinite lengths throughout.  Ours: the file
// bound to a stream and the whole element skipped with get_gobble; the
// peer: the file read into memory and walked element by element with
// OpenSSL's ASN1_get_object (descending into constructed ones, stepping
// over contents and end-of-contents octets).
// copy_definite, copy_indefinite: the same, every octet copied as well:
// ours get_gobble into put_gobble on a null output stream; the peer the
// same walk and a copy of the whole element into an output buffer.
// reassemble: a 16 MiB OCTET STRING in indefinite form, 1,000-octet
// segments; ours every octet read through an enclosed stream; the peer the
// file read into memory and d2i_ASN1_OCTET_STRING.
// Goals: at least 1.0 for the walks and copies, 1.5 for the reassembly.

#include <openssl/asn1.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/asn1/stream.h"

namespace {

std::string make_nested(bool definite) {
    static const char kDefiniteGroup[] = "\x30\x08\xa0\x03\x04\x01\x41\x02\x01\x05";
    static const char kIndefiniteGroup[] = "\x30\x80\xa0\x80\x04\x01\x41\x00\x00\x02\x01\x05\x00\x00";
    const size_t group = definite ? 10 : 14, n = 25000 * group;
    std::string out;
    if (definite) {
        const char head[] = {'\x30', '\x83', static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        out.append(head, sizeof head);
    } else {
        out.append("\x30\x80", 2);
    }
    for (int i = 0; i < 25000; ++i) out.append(definite ? kDefiniteGroup : kIndefiniteGroup, group);
    if (!definite) out.append("\x00\x00", 2);
    return out;
}

std::string make_segmented() {
    std::string out("\x24\x80", 2);
    const size_t total = 16u << 20;
    for (size_t done = 0; done < total; done += 1000) {
        const size_t n = std::min<size_t>(1000, total - done);
        out += "\x04\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
        for (size_t i = 0; i < n; ++i) out += static_cast<char>((done + i) * 7);
    }
    return out + std::string("\x00\x00", 2);
}

// The input written to a file once; its name.
std::string file_of(const char *name, const std::string &octets) {
    const std::string path = std::string("/tmp/asn1_walk_bench_") + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(octets.data(), 1, octets.size(), f);
    fclose(f);
    return path;
}

const std::string kDefinite = file_of("definite", make_nested(true));
const std::string kIndefinite = file_of("indefinite", make_nested(false));
const std::string kSegmented = file_of("segmented", make_segmented());

// The input files go when the program ends.
struct RemoveInputs {
    ~RemoveInputs() {
        for (const std::string *path : {&kDefinite, &kIndefinite, &kSegmented}) remove(path->c_str());
    }
} remove_inputs;

std::vector<unsigned char> read_whole(const std::string &path) {
    std::vector<unsigned char> data;
    FILE *f = fopen(path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    data.resize(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    fclose(f);
    return data;
}

bool bind_file(stream_type *s, const std::string &path) {
    new_stream(s);
    vstring name;
    name.length = static_cast<int32_t>(path.size());
    memcpy(name.body, path.c_str(), path.size() + 1);
    return stream_input_file(s, &name) == 9;
}

void copy_into(void *context, bigvstring *chunk, boolean) { put_gobble(static_cast<stream_type *>(context), chunk); }

void ours_walk(benchmark::State &state, const std::string &path, bool copy) {
    static stream_type in, out;
    for (auto _ : state) {
        if (!bind_file(&in, path)) state.SkipWithError("cannot open the input");
        boolean ok;
        if (copy) {
            new_stream(&out);
            stream_output_null(&out);
            ok = get_gobble(&in, 16, 0, 0, &out, copy_into);
            dispose_stream(&out, TRUE);
        } else {
            ok = get_gobble(&in, 16, 0, 0, nullptr, gobble_dummy_output);
        }
        if (!ok) state.SkipWithError("walk failed");
        dispose_stream(&in, FALSE);
    }
}

// OpenSSL's walk of one element at p (end of data at end); false on a
// decoding error.
bool openssl_element(const unsigned char **p, long avail) {
    const unsigned char *start = *p;
    long len = 0;
    int tag = 0, cls = 0;
    const int r = ASN1_get_object(p, &len, &tag, &cls, avail);
    if (r & 0x80) return false;
    if (!(r & V_ASN1_CONSTRUCTED)) {
        *p += len;
        return true;
    }
    if (r == 0x21) {  // indefinite: elements up to the end-of-contents
        for (;;) {
            if (*p + 2 <= start + avail && (*p)[0] == 0 && (*p)[1] == 0) {
                *p += 2;
                return true;
            }
            if (!openssl_element(p, avail - (*p - start))) return false;
        }
    }
    const unsigned char *end = *p + len;
    while (*p < end)
        if (!openssl_element(p, end - *p)) return false;
    return true;
}

void openssl_walk(benchmark::State &state, const std::string &path, bool copy) {
    std::vector<unsigned char> out;
    for (auto _ : state) {
        const std::vector<unsigned char> data = read_whole(path);
        const unsigned char *p = data.data();
        if (!openssl_element(&p, static_cast<long>(data.size()))) state.SkipWithError("walk failed");
        if (copy) {
            out.resize(data.size());
            memcpy(out.data(), data.data(), static_cast<size_t>(p - data.data()));
            benchmark::DoNotOptimize(out.data());
        }
    }
}

void walk_definite_vorl(benchmark::State &s) { ours_walk(s, kDefinite, false); }
void walk_definite_openssl(benchmark::State &s) { openssl_walk(s, kDefinite, false); }
void walk_indefinite_vorl(benchmark::State &s) { ours_walk(s, kIndefinite, false); }
void walk_indefinite_openssl(benchmark::State &s) { openssl_walk(s, kIndefinite, false); }
void copy_definite_vorl(benchmark::State &s) { ours_walk(s, kDefinite, true); }
void copy_definite_openssl(benchmark::State &s) { openssl_walk(s, kDefinite, true); }
void copy_indefinite_vorl(benchmark::State &s) { ours_walk(s, kIndefinite, true); }
void copy_indefinite_openssl(benchmark::State &s) { openssl_walk(s, kIndefinite, true); }

void reassemble_vorl(benchmark::State &state) {
    static stream_type src, inner;
    for (auto _ : state) {
        if (!bind_file(&src, kSegmented)) state.SkipWithError("cannot open the input");
        new_stream(&inner);
        size_t total = 0;
        if (!stream_input_stream(&src, &inner, 4, -2)) state.SkipWithError("binding failed");
        while (inner.buffer_position < inner.buffer->length || get_stream(&inner, 1)) {
            total += static_cast<size_t>(inner.buffer->length - inner.buffer_position);
            benchmark::DoNotOptimize(inner.buffer->body[inner.buffer_position]);
            inner.buffer_position = inner.buffer->length;
        }
        if (!dispose_stream(&inner, TRUE) || total != 16u << 20) state.SkipWithError("reassembly failed");
        dispose_stream(&src, FALSE);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}

void reassemble_openssl(benchmark::State &state) {
    for (auto _ : state) {
        const std::vector<unsigned char> data = read_whole(kSegmented);
        const unsigned char *p = data.data();
        ASN1_OCTET_STRING *s = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(data.size()));
        if (s == nullptr || ASN1_STRING_length(s) != 16 << 20) state.SkipWithError("reassembly failed");
        ASN1_OCTET_STRING_free(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}

}  // namespace

BENCHMARK(walk_definite_vorl)->Name("walk_definite/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_definite_openssl)->Name("walk_definite/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_indefinite_vorl)->Name("walk_indefinite/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_indefinite_openssl)->Name("walk_indefinite/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_definite_vorl)->Name("copy_definite/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_definite_openssl)->Name("copy_definite/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_indefinite_vorl)->Name("copy_indefinite/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_indefinite_openssl)->Name("copy_indefinite/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(reassemble_vorl)->Name("reassemble/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(reassemble_openssl)->Name("reassemble/openssl")->Unit(benchmark::kMillisecond);
