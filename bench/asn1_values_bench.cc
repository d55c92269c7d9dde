// asn1_values_bench.cc - decoding and encoding records of BER values.
//
// A record: SEQUENCE { INTEGER, ENUMERATED, BOOLEAN, an OBJECT IDENTIFIER
// of 7 arcs, a PrintableString of 20, a UTCTime, a BIT STRING of 10 }.
// The input, N records one after another, is written by OpenSSL's i2d of
// the record's template (asn1t.h) into a file.
// decode: ours, the file bound to a stream and each record read value by
// value; OpenSSL, the file read into memory and d2i of the template for
// each record (freed again); libtasn1, the file read into memory and
// asn1_der_decoding of each record into an element of the definitions
// file's type (the values are left in its tree, not read out).
// encode: ours, each record written with the value writers to a null
// output stream; OpenSSL, i2d of each record into one memory buffer.
// Goals: decoding at least 2.0 against OpenSSL and 3.0 against libtasn1,
// encoding at least 1.5 against i2d; each linear in records (10^4, 10^5).
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/asn1/values.h"

extern "C" {
// The pointer members are owned by the record: BENCH_RECORD_new allocates them and
// BENCH_RECORD_free releases them. Members are reached through the template below, so their order
// here does not set the order on the wire.
typedef struct bench_record_st {
    ASN1_INTEGER *number;
    ASN1_ENUMERATED *kind;
    // A plain int held in place, unlike the other members, so it is assigned directly and needs no
    // setter or free.
    ASN1_BOOLEAN flag;
    ASN1_OBJECT *type;
    ASN1_PRINTABLESTRING *name;
    ASN1_UTCTIME *time;
    ASN1_BIT_STRING *bits;
} BENCH_RECORD;

// The order of these lines is the order of the encoded elements. ours_record, BM_encode_ours and
// kDefinitions repeat the same sequence by hand, so a change here has to be made in all of them.
ASN1_SEQUENCE(BENCH_RECORD) = {
    ASN1_SIMPLE(BENCH_RECORD, number, ASN1_INTEGER),
    ASN1_SIMPLE(BENCH_RECORD, kind, ASN1_ENUMERATED),
    ASN1_SIMPLE(BENCH_RECORD, flag, ASN1_BOOLEAN),
    ASN1_SIMPLE(BENCH_RECORD, type, ASN1_OBJECT),
    ASN1_SIMPLE(BENCH_RECORD, name, ASN1_PRINTABLESTRING),
    ASN1_SIMPLE(BENCH_RECORD, time, ASN1_UTCTIME),
    ASN1_SIMPLE(BENCH_RECORD, bits, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(BENCH_RECORD)

DECLARE_ASN1_FUNCTIONS(BENCH_RECORD)
IMPLEMENT_ASN1_FUNCTIONS(BENCH_RECORD)
}

// After OpenSSL's templates: libtasn1 defines ASN1_TYPE as a name of its own.
#include <libtasn1.h>

namespace {

// The first two arcs share one octet (1 * 40 + 2 = 42), 840 takes two octets and 113549 three, so
// the encoded contents are 1 + 2 + 3 + 1 + 1 + 1 = 9 octets.
const char kOid[] = "1.2.840.113549.1.9.16";  // 7 arcs
// The enumeration names the values 0 to 6, exactly those that i % 7 produces in the records.
const char kDefinitions[] =
    "Bench DEFINITIONS IMPLICIT TAGS ::= BEGIN\n"
    "Record ::= SEQUENCE { number INTEGER, kind ENUMERATED { k0(0), k1(1), k2(2), k3(3), k4(4), k5(5), k6(6) },\n"
    "  flag BOOLEAN, type OBJECT IDENTIFIER,\n"
    "  name PrintableString, time UTCTime, bits BIT STRING }\n"
    "END\n";

// "Record name " is 12 characters and the padded number 8, so the length stays 20 for every i from
// 0 to 99999999. BM_encode_ours copies a fixed 20 and relies on this.
std::string name_of(int i) {
    char text[32];
    snprintf(text, sizeof text, "Record name %08d", i);  // 20 characters
    return text;
}

// One record's values for OpenSSL.
BENCH_RECORD *openssl_record(int i, ASN1_OBJECT *type) {
    BENCH_RECORD *r = BENCH_RECORD_new();
    // Record 0 holds -400000, record 50 holds -4050 and record 51 is the first positive one with
    // 3869. The largest, for i = 99999, is 791492081 and still fits 32 bits, so the integers take
    // two to four octets.
    ASN1_INTEGER_set(r->number, i * 7919 - 400000);
    ASN1_ENUMERATED_set(r->kind, i % 7);
    r->flag = i % 2 ? 0xFF : 0;
    // The placeholder object from BENCH_RECORD_new is replaced by a duplicate, so freeing the
    // record leaves the caller's type usable for the next one.
    ASN1_OBJECT_free(r->type);
    r->type = OBJ_dup(type);
    const std::string name = name_of(i);
    ASN1_STRING_set(r->name, name.data(), static_cast<int>(name.size()));
    ASN1_UTCTIME_set_string(r->time, "990601120030Z");
    const unsigned char bits[2] = {static_cast<unsigned char>(i), 0xC0};
    // The setter copies the two octets, so the local array may go. The low three flag bits then
    // carry the unused count, and ASN1_STRING_FLAG_BITS_LEFT makes i2d use that count instead of
    // working it out from trailing zero bits.
    ASN1_BIT_STRING_set(r->bits, const_cast<unsigned char *>(bits), 2);
    // 10 bits: 6 unused
    r->bits->flags = (r->bits->flags & ~0x07) | ASN1_STRING_FLAG_BITS_LEFT | 6;
    return r;
}

struct Input {
    std::string path;
    std::vector<unsigned char> octets;
    // Needed by the libtasn1 decoder, which must be told where each record ends; the other
    // decoders find the ends themselves, and ours uses just the number of entries.
    std::vector<size_t> starts;  // each record's offset
};

Input make_input(int records) {
    Input in;
    ASN1_OBJECT *type = OBJ_txt2obj(kOid, 1);
    for (int i = 0; i < records; ++i) {
        BENCH_RECORD *r = openssl_record(i, type);
        // With a null pointer i2d allocates the buffer and leaves der at its start, so der can be
        // both copied from and freed.
        unsigned char *der = nullptr;
        const int n = i2d_BENCH_RECORD(r, &der);
        // Taken before the octets are appended, so it is the offset of this record and not of the
        // next.
        in.starts.push_back(in.octets.size());
        in.octets.insert(in.octets.end(), der, der + n);
        OPENSSL_free(der);
        BENCH_RECORD_free(r);
    }
    ASN1_OBJECT_free(type);
    in.path = "/tmp/asn1_values_bench_" + std::to_string(records);
    FILE *f = fopen(in.path.c_str(), "wb");
    fwrite(in.octets.data(), 1, in.octets.size(), f);
    fclose(f);
    return in;
}

// The first call builds both inputs, whichever count is asked for, and later calls share them. Any
// count other than 10000 gets the large input, so the Args registered at the end have to agree
// with this choice.
const Input &input(int records) {
    static Input small = make_input(10000), large = make_input(100000);
    return records == 10000 ? small : large;
}

// Runs at program exit. The names are spelled out again here and must match those built in
// make_input and tasn1_definitions.
struct RemoveInputs {
    ~RemoveInputs() {
        remove("/tmp/asn1_values_bench_10000");
        remove("/tmp/asn1_values_bench_100000");
        remove("/tmp/asn1_values_bench.asn");
    }
} remove_inputs;

std::vector<unsigned char> read_whole(const std::string &path) {
    std::vector<unsigned char> data;
    FILE *f = fopen(path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    data.resize(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    // A short read gives an empty vector rather than partial data.
    if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    fclose(f);
    return data;
}

// One record read value by value; false on a failure.
bool ours_record(stream_type *s, int64_t *sum) {
    class_range c;
    form_range f;
    int32_t tag, length, number, kind;
    boolean flag;
    oid type;
    vstring name, bits;
    time_vector tv;
    // The SEQUENCE header is only consumed; its tag and length are not compared with anything. The
    // chain of tests stops at the first failure, before the sum uses values that were never read.
    if (!get_tag(s, &c, &f, &tag) || !get_length(s, &length)) return false;
    // The reads follow the template's order. 19, 23 and 3 are the universal tags of
    // PrintableString, UTCTime and BIT STRING.
    if (!get_integer(s, FALSE, &number) || !get_enumerated(s, FALSE, &kind) || !get_boolean(s, FALSE, &flag) ||
        !get_oid(s, FALSE, &type) || !get_vstring(s, 19, &name) || get_utc_time(s, 23, &tv) != 1 ||
        !get_bitstring(s, 3, &bits))
        return false;
    *sum += number + kind + flag + type.length + name.length + tv.second + bits.length;
    return true;
}

void BM_decode_ours(benchmark::State &state) {
    const Input &in = input(static_cast<int>(state.range(0)));
    stream_type s;
    for (auto _ : state) {
        new_stream(&s);
        vstring name;
        name.length = static_cast<int32_t>(in.path.size());
        // The extra octet copies the terminating null, which name.length leaves out.
        memcpy(name.body, in.path.c_str(), in.path.size() + 1);
        if (stream_input_file(&s, &name) != 9) state.SkipWithError("cannot open the input");
        int64_t sum = 0;
        for (size_t i = 0; i < in.starts.size(); ++i)
            if (!ours_record(&s, &sum)) {
                state.SkipWithError("decoding failed");
                // Leaves only the loop over the records, so the stream is still disposed of below.
                break;
            }
        // Keeps the compiler from dropping the sum, and with it the reads that feed it.
        benchmark::DoNotOptimize(sum);
        dispose_stream(&s, FALSE);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_decode_openssl(benchmark::State &state) {
    const Input &in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The file is read inside the timed loop because our decoder also pays for its file access
        // there.
        const std::vector<unsigned char> data = read_whole(in.path);
        const unsigned char *p = data.data(), *end = p + data.size();
        int64_t sum = 0;
        while (p < end) {
            // d2i moves p past the record it decoded, which is what advances the loop. On failure
            // p makes no progress, so the loop has to be left.
            BENCH_RECORD *r = d2i_BENCH_RECORD(nullptr, &p, end - p);
            if (r == nullptr) {
                state.SkipWithError("decoding failed");
                break;
            }
            sum += r->flag;
            BENCH_RECORD_free(r);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// libtasn1's parser takes a file, so the text is written out first. The static makes this happen
// once; a failed parse is remembered as null and the benchmark then skips itself.
asn1_node tasn1_definitions() {
    static asn1_node defs = [] {
        FILE *f = fopen("/tmp/asn1_values_bench.asn", "w");
        fputs(kDefinitions, f);
        fclose(f);
        asn1_node d = nullptr;
        char error[ASN1_MAX_ERROR_DESCRIPTION_SIZE];
        if (asn1_parser2tree("/tmp/asn1_values_bench.asn", &d, error) != ASN1_SUCCESS) {
            fprintf(stderr, "libtasn1: %s\n", error);
            // The cast gives both returns of the lambda the same type, without which its return
            // type could not be deduced.
            return static_cast<asn1_node>(nullptr);
        }
        return d;
    }();
    return defs;
}

void BM_decode_libtasn1(benchmark::State &state) {
    const Input &in = input(static_cast<int>(state.range(0)));
    asn1_node defs = tasn1_definitions();
    if (defs == nullptr) {
        state.SkipWithError("definitions not parsed");
        return;
    }
    for (auto _ : state) {
        const std::vector<unsigned char> data = read_whole(in.path);
        for (size_t i = 0; i < in.starts.size(); ++i) {
            // A record ends where the next one starts, and the last ends with the data. With 3
            // records, i = 2 has no starts[3] and takes data.size().
            const size_t next = i + 1 < in.starts.size() ? in.starts[i + 1] : data.size();
            asn1_node record = nullptr;
            char error[ASN1_MAX_ERROR_DESCRIPTION_SIZE];
            if (asn1_create_element(defs, "Bench.Record", &record) != ASN1_SUCCESS ||
                asn1_der_decoding(&record, data.data() + in.starts[i], static_cast<int>(next - in.starts[i]),
                                  error) != ASN1_SUCCESS) {
                state.SkipWithError(error);
                break;
            }
            asn1_delete_structure(&record);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_encode_ours(benchmark::State &state) {
    const int records = static_cast<int>(state.range(0));
    // Names, object identifier and time are prepared before timing starts, so the loop measures
    // the writers and the copying of values into vstrings.
    std::vector<std::string> names;
    for (int i = 0; i < records; ++i) names.push_back(name_of(i));
    vstring oid_text;
    oid_text.length = static_cast<int32_t>(strlen(kOid));
    memcpy(oid_text.body, kOid, sizeof kOid);
    oid type;
    x400_decode_oid(&oid_text, &type);
    time_vector tv{};
    // The same moment as "990601120030Z" in openssl_record, with the year in full; the minute
    // stays 0 from the initialization.
    tv.year = 1999, tv.month = 6, tv.day = 1, tv.hour = 12, tv.second = 30, tv.hundredths = 100;
    stream_type s;
    for (auto _ : state) {
        new_stream(&s);
        stream_output_null(&s);
        for (int i = 0; i < records; ++i) {
            // The returned id ties this SEQUENCE to its put_constructor_end; everything written
            // between the two calls is its contents.
            const int32_t id = put_constructor_begin(&s, 16);
            put_integer(&s, FALSE, i * 7919 - 400000);
            put_enumerated(&s, FALSE, i % 7);
            put_boolean(&s, FALSE, i % 2 ? TRUE : FALSE);
            put_oid(&s, FALSE, &type);
            vstring name;
            name.length = 20;
            memcpy(name.body, names[static_cast<size_t>(i)].data(), 20);
            put_vstring(&s, 19, &name);
            put_utc_time(&s, FALSE, &tv);
            vstring bits;
            // The length of a bit string counts bits: 10 of them occupy body[0] and the top two
            // bits of body[1].
            bits.length = 10;
            bits.body[0] = static_cast<char>(i);
            bits.body[1] = static_cast<char>(0xC0);
            put_bitstring(&s, FALSE, &bits);
            put_constructor_end(&s, id);
        }
        dispose_stream(&s, TRUE);
    }
    state.SetItemsProcessed(state.iterations() * records);
}

void BM_encode_openssl(benchmark::State &state) {
    const int records = static_cast<int>(state.range(0));
    ASN1_OBJECT *type = OBJ_txt2obj(kOid, 1);
    std::vector<BENCH_RECORD *> values;
    for (int i = 0; i < records; ++i) values.push_back(openssl_record(i, type));
    // A record needs at most 67 octets: a header of 2, then 6 + 3 + 3 + 11 + 22 + 15 + 5 for the
    // seven values. i2d does not check the room left, so a larger record needs a larger factor
    // than 80.
    std::vector<unsigned char> out(static_cast<size_t>(records) * 80);
    for (auto _ : state) {
        // Reset for each iteration; i2d advances p, which lays the records one after another in
        // the same buffer.
        unsigned char *p = out.data();
        for (BENCH_RECORD *r : values) i2d_BENCH_RECORD(r, &p);
        benchmark::DoNotOptimize(p);
    }
    for (BENCH_RECORD *r : values) BENCH_RECORD_free(r);
    ASN1_OBJECT_free(type);
    state.SetItemsProcessed(state.iterations() * records);
}

}  // namespace

// The two counts differ tenfold, so linear behaviour shows as about ten times the time at an equal
// rate of items per second.
BENCHMARK(BM_decode_ours)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_openssl)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libtasn1)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_ours)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_openssl)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
