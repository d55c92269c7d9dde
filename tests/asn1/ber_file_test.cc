// Streams bound to files: whole 512-octet blocks at block offsets (strace's
// record of a writing child), what disposal does to the file, the values
// of the input bindings, a file cut short by a killed writer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "asn1/ber_kit.h"
#include "support/traced_child.h"
#include "vorl/os/environment.h"

namespace vorl::test {
namespace {

// The sizes of the writes to path in an strace log, and whether the file
// was synchronised.
std::vector<long> writes_to(const std::string &log, const std::string &path, bool *synced) {
    std::vector<long> sizes;
    std::istringstream lines(read_file(log));
    *synced = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("<" + path + ">") == std::string::npos) continue;
        if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) *synced = true;
        const size_t eq = line.rfind(") = ");
        if (line.find("write(") != std::string::npos && eq != std::string::npos)
            sizes.push_back(std::stol(line.substr(eq + 4)));
    }
    return sizes;
}

// The same writing steps on any stream: octets written singly and flushes
// at points a seed picks.
void write_steps(stream_type *s, unsigned seed) {
    std::mt19937 rng(seed);
    for (int step = 0; step < 40; ++step) {
        const int n = static_cast<int>(rng() % 20000);
        for (int i = 0; i < n; ++i) put_octet(s, static_cast<uint8_t>(rng()));
        if (rng() % 3 == 0) put_stream(s, FALSE);
    }
}

TEST(BerFile, WritesAreWholeBlocksAtBlockOffsetsButTheLast) {
    const std::string strace = find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace is not installed");
    TempDir dir;
    struct Run {
        std::function<void(stream_type *)> steps;
        std::vector<long> expected;  // empty: only the block rule is checked
    } runs[] = {
        {[](stream_type *s) {
             for (int i = 0; i < 600; ++i) put_octet(s, 1);
             put_stream(s, FALSE);
             for (int i = 0; i < 400; ++i) put_octet(s, 2);
             put_stream(s, FALSE);
         },
         {512, 488}},
        {[](stream_type *s) { write_steps(s, 7); }, {}},
    };
    for (const Run &run : runs) {
        const std::string path = dir.file("out.ber"), log = dir.file("strace.log");
        std::filesystem::remove(path);
        std::filesystem::remove(log);
        int status = 0;
        ASSERT_TRUE(run_traced(strace, "trace=write,fsync,fdatasync", log,
                               [&] {
                                   os_environment.mm_fsync = TRUE;
                                   Stream s;
                                   vstring name = vs(path);
                                   if (stream_output_file(s.get(), &name) != 9) return 1;
                                   run.steps(s.get());
                                   dispose_stream(s.get(), TRUE);
                                   return 0;
                               },
                               &status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        bool synced = false;
        const std::vector<long> sizes = writes_to(log, path, &synced);
        ASSERT_FALSE(sizes.empty()) << read_file(log);
        long total = 0;
        for (size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i] % 512, 0) << i;
            total += sizes[i];
        }
        total += sizes.back();
        EXPECT_EQ(static_cast<long>(std::filesystem::file_size(path)), total);
        EXPECT_TRUE(synced) << "closed through the file layer, synchronised as configured";
        if (!run.expected.empty()) {
            EXPECT_EQ(sizes, run.expected);
        } else {
            Stream mem;
            stream_output_buffer(mem.get());
            write_steps(mem.get(), 7);
            EXPECT_TRUE(written(mem.get()) == read_file(path)) << "the file holds the octets written";
        }
    }
}

TEST(BerFile, DisposalKeepsOrDeletesAsTheOutcomeSays) {
    TempDir dir;
    vstring out_name = vs(dir.file("out.ber"));
    dir.write("out.ber", std::string(5000, 'o'));  // an older, longer file of the name
    {
        Stream s;
        ASSERT_EQ(stream_output_file(s.get(), &out_name), 9);
        put_octet(s.get(), 0x05);
        put_octet(s.get(), 0x00);
        dispose_stream(s.get(), TRUE);
    }
    EXPECT_EQ(to_hex(read_file(str(out_name))), "05 00");
    {
        Stream s;
        ASSERT_EQ(stream_output_file(s.get(), &out_name), 9);
        put_octet(s.get(), 1);
        dispose_stream(s.get(), FALSE);
    }
    EXPECT_FALSE(std::filesystem::exists(str(out_name)));

    vstring in_name = vs(dir.write("in.ber", hex("05 00")));
    for (boolean ok : {FALSE, TRUE}) {
        Stream s;
        ASSERT_EQ(stream_input_file(s.get(), &in_name), 9);
        uint8_t c = 0;
        EXPECT_TRUE(get_char(s.get(), &c));
        dispose_stream(s.get(), ok);
        EXPECT_EQ(std::filesystem::exists(str(in_name)), !ok) << "a consumed input is deleted";
    }

    vstring nowhere = vs(dir.file("no/such/dir/x.ber"));
    Stream s;
    EXPECT_EQ(stream_output_file(s.get(), &nowhere), 169);
    EXPECT_EQ(s->io_type, stream_undefined);
}

TEST(BerFile, MissingEmptyAndLockedInputsAreRefused) {
    TempDir dir;
    vstring missing = vs(dir.file("missing.ber")), empty = vs(dir.write("empty.ber", ""));
    Stream a, b;
    EXPECT_EQ(stream_input_file(a.get(), &missing), 138);
    EXPECT_EQ(stream_input_file(b.get(), &empty), 138);
    EXPECT_FALSE(std::filesystem::exists(str(empty)));
    EXPECT_EQ(a->io_type, stream_undefined);

    vstring locked = vs(dir.write("locked.ber", hex("05 00")));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(done[1]);
        Stream s;
        char byte = stream_input_file(s.get(), &locked) == 9 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        (void)read(done[0], &byte, 1);
        _exit(0);
    }
    close(done[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    Stream c;
    EXPECT_EQ(stream_input_file(c.get(), &locked), 170);
    EXPECT_EQ(c->io_type, stream_undefined);
    close(done[1]);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(BerFile, ARefillBeyondTheEndKeepsWhatItReadAndAKilledWritersFileFailsCleanly) {
    TempDir dir;
    vstring name = vs(dir.write("short.ber", std::string(100, 'x')));
    Stream s;
    ASSERT_EQ(stream_input_file(s.get(), &name), 9);
    EXPECT_FALSE(get_stream(s.get(), 200));
    EXPECT_EQ(x400_reply.rp_val, 139);
    EXPECT_EQ(reply_text(), "stream exhausted reading file");
    EXPECT_EQ(s->buffer->length, 100);

    vstring cut = vs(dir.file("cut.ber"));
    const pid_t writer = fork();
    if (writer == 0) {
        Stream out;
        if (stream_output_file(out.get(), &cut) != 9) _exit(1);
        const int32_t id = put_constructor_begin(out.get(), 16);
        put_tag(out.get(), 0, 0, 4);
        put_length(out.get(), 300000);
        for (int i = 0; i < 200000; ++i) put_octet(out.get(), 'z');
        (void)id;
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(std::filesystem::file_size(str(cut)) % 512, 0u);
    Stream in;
    ASSERT_EQ(stream_input_file(in.get(), &cut), 9);
    EXPECT_FALSE(get_gobble(in.get(), 16, 0, 0, nullptr, gobble_dummy_output));
    EXPECT_EQ(x400_reply.rp_val, 139);
    EXPECT_EQ(reply_text(), "stream exhausted reading file");
    EXPECT_EQ(in->stack_index, 0);
}

}  // namespace
}  // namespace vorl::test
