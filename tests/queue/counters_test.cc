// counters_test.cc - the shared channel counters section and the
// association section: creation and layout (read back by offset through
// tests/peers/counters_reader.py and ipcs), the red-black tree against a
// model of the top-down insertion, the walks and the pattern query,
// clearing, locks left taken and counting from several processes.
//
// The cases take the lock file the base's shared-memory cases take and
// keep their key files in the same directory: segment keys come from the
// low bits of key files' inodes, so sections of cases running side by
// side could share keys.  Every case removes its sections.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "queue/counters_kit.h"
#include "queue/counters_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/queue/counters.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/queue_cache.h"

namespace {

using vorl::test::Installation;
using vorl::test::run_command;

// Key files sit apart from the lock file but under the same build directory. The two paths below
// must match what installation() writes into the tailor options, since the module finds its
// sections there and segment_id() and the reader go to the files directly.
std::string key_dir() { return std::string(VORL_BINARY_DIR) + "/share_keys"; }
std::string channel_key() { return key_dir() + "/counters_log_info"; }
std::string assoc_key() { return key_dir() + "/counters_assoc_info"; }

// Built on the first call and kept until the process ends, so the cases of CountersTest share one
// tailor file and one queue directory. The result of mkdir is ignored because the directory
// usually exists from an earlier run.
const Installation &installation() {
    static const Installation *inst = [] {
        mkdir(key_dir().c_str(), 0700);
        auto *made = new Installation;
        made->set_tailor("VORL_LOG_INFO_KEY", channel_key());
        made->set_tailor("VORL_ASSOC_INFO_KEY", assoc_key());
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, made->tailor_file().c_str());
        return made;
    }();
    return *inst;
}

// A 32-character blank-padded channel name.
std::string padded(const std::string &name) {
    // Longer names are cut and shorter ones filled, so the result is 32 characters in either case:
    // "l" becomes one letter and 31 blanks.
    std::string n = name.substr(0, 32);
    n.resize(32, ' ');
    return n;
}

// Two lower-case digits per byte, as the reader prints names. The loop variable is unsigned so
// that a byte such as 0xe9 gives "e9" and not a negative index into digits.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Gives -1 both when the key file does not exist, as ftok then fails, and when no segment has the
// key. Size 0 and no flags make shmget a pure lookup that cannot create a segment.
int segment_id(const std::string &key_file) {
    key_t key = ftok(key_file.c_str(), 7);
    return key == static_cast<key_t>(-1) ? -1 : shmget(key, 0, 0);
}

// The reader's "key value" lines.
std::map<std::string, std::string> read_sections() { return counterskit::reader_fields(channel_key(), assoc_key()); }

// The lock file of the base's shared-memory cases, taken for the case:
// the descriptor (closing it releases the lock).
int serial_lock() {
    const std::string lock = std::string(VORL_BINARY_DIR) + "/share_tests.lock";
    // O_CLOEXEC keeps programs started during the case, such as the reader and ipcs, from holding
    // on to the descriptor. An flock belongs to the open file, so a copy left open elsewhere would
    // keep the lock after this process closes its own.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) flock(fd, LOCK_EX);
    return fd;
}

// Runs each case alone on freshly removed sections and leaves none behind. The helpers pass
// blank-padded names to the module, whose calls work on the globals log_channel_data and
// log_association_data.
class CountersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lock comes first: the removal below would otherwise take the segments away from a
        // case running in another process. installation() precedes the removal so that the module
        // looks up its keys in the test's tailor file.
        serial_ = serial_lock();
        installation();
        remove_sections();
    }
    void TearDown() override {
        // The sections go while the lock is still held; closing the descriptor lets the next case
        // in.
        remove_sections();
        if (serial_ >= 0) close(serial_);
    }

    static void remove_sections() {
        int32_t stat1;
        log_delete_sections(&stat1);
        // After the module's own deletion this sweeps up whatever still answers to the keys, such
        // as the foreign 100-byte segment of one case. The lookup is repeated until it yields -1,
        // and a removal that fails ends the loop, which would otherwise find the same segment
        // forever.
        for (const std::string &k : {channel_key(), assoc_key()})
            for (int id; (id = segment_id(k)) >= 0;)
                if (shmctl(id, IPC_RMID, nullptr) != 0) break;
        // With the globals cleared the next log_init starts like a process that has attached
        // nothing.
        log_channel_data = nullptr;
        log_association_data = nullptr;
        log_channel_data_bytes = 0;
    }

    // maxc goes to log_init unchanged, so make(0) gives the default of 256 nodes, while make(10)
    // gives ten.
    void make(int32_t maxc) {
        int32_t err = -1;
        ASSERT_TRUE(log_init(TRUE, maxc, &err)) << err;
        ASSERT_NE(log_channel_data, nullptr);
        ASSERT_NE(log_association_data, nullptr);
    }

    // Returns the channel's node index. The first channel gets 2, because 0 is the null link and 1
    // the head of the tree; 0 means that nothing was found or could be inserted. With create false
    // an unknown name is not added.
    static int32_t insert(const std::string &name, bool create = true) {
        return log_channel_data_insert(padded(name).c_str(), create ? TRUE : FALSE);
    }

    // The channels in the output walk's order.
    static std::vector<std::string> output_walk(int32_t end_state = 0) {
        std::vector<std::string> names;
        // State 0 starts a walk, and the call advances it by itself. The name comes back as 32
        // characters without a closing NUL, hence the explicit length when it is stored.
        int32_t state = 0;
        char name[32];
        log_channel_cstats c;
        log_channel_astats a;
        while (log_channel_data_output(&state, name, &c, &a, 0)) names.emplace_back(name, 32);
        // The state left by the call that returns false tells how the walk ended: 0 after the last
        // channel, -2 when no section is attached, and -1, checked in the lock case, when the lock
        // could not be had.
        EXPECT_EQ(state, end_state);
        return names;
    }

    // Returns the matching names in the list's order, cut at the first blank. The optional ok
    // separates a query that failed from one that matched nothing, as both give an empty vector.
    static std::vector<std::string> query(const std::string &pattern, bool *ok = nullptr) {
        log_channel_list *list = nullptr;
        const boolean done = log_return_channel_stats(padded(pattern).c_str(), &list);
        if (ok != nullptr) *ok = done;
        std::vector<std::string> names;
        while (list != nullptr) {
            std::string n(list->name, 32);
            names.push_back(n.substr(0, n.find(' ')));
            // The caller owns the list and frees it node by node, so the link has to be read
            // before its node is freed.
            log_channel_list *next = list->next;
            free(list);
            list = next;
        }
        return names;
    }

    int serial_ = -1;
};

// ---- creation and layout ----

TEST_F(CountersTest, MissingSectionsStayHarmlessWithoutCreate) {
    int32_t err = 0;
    // Without the create flag log_init only attaches, so with no segments present it fails with
    // ENOENT and leaves both globals null. The calls after it must cope with those null pointers.
    EXPECT_FALSE(log_init(FALSE, 0, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(log_channel_data, nullptr);
    EXPECT_EQ(log_association_data, nullptr);
    EXPECT_EQ(insert("tcp_local"), 0);
    EXPECT_TRUE(output_walk(-2).empty());
    bool ok = true;
    EXPECT_TRUE(query("*", &ok).empty());
    EXPECT_FALSE(ok);
    // Clearing when nothing is attached counts as success. 3 asks for both parts, which the
    // clearing case requests separately as 1 and 2.
    EXPECT_TRUE(log_data_clear(3));
}

TEST_F(CountersTest, SizesAndHeaderAsEveryProcessReadsThem) {
    // Zero, a negative number and one above 256 all end up as 256 nodes; 10 lies within the range
    // and is used as given.
    struct Case {
        int32_t maxc, n;
    } cases[] = {{0, 256}, {-5, 256}, {300, 256}, {10, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxc);
        make(c.maxc);
        // A header of 40 bytes and then 292 for each node. There are n + 1 nodes because the
        // indices run from 0 to n: 40 + 292 * 11 = 3252 bytes for n = 10, and 75084 for n = 256.
        const long bytes = 40 + 292L * (c.n + 1);
        auto f = read_sections();
        EXPECT_EQ(f["bytes"], std::to_string(bytes));
        EXPECT_EQ(f["version"], hex("6.0-0     "));
        EXPECT_EQ(f["zeros"], "1");
        EXPECT_EQ(f["max"], std::to_string(c.n));
        // The free list starts at 2, as node 0 is the null link and node 1 the tree's head.
        EXPECT_EQ(f["free"], "2");
        EXPECT_EQ(f["lock"], "0");
        std::string chain;
        // For n = 10 this builds "2,3,4,5,6,7,8,9,10". The list is chained through the l links, so
        // the last node's l must be 0 to end it.
        for (int i = 2; i <= c.n; ++i) chain += (i > 2 ? "," : "") + std::to_string(i);
        EXPECT_EQ(f["free_list"], chain);
        EXPECT_EQ(f["node." + std::to_string(c.n) + ".l"], "0");
        // The three values are joined as text, so "000" means no left link, no right link and
        // black. The insertion depends on node 0 being black, because it reads the colour of
        // absent children there.
        EXPECT_EQ(f["node.0.l"] + f["node.0.r"] + f["node.0.red"], "000");
        // 32 NUL bytes are 64 hex zeros. That name sorts before any channel name, so the whole
        // tree hangs from the head's right link.
        EXPECT_EQ(f["node.1.name"], std::string(64, '0'));
        EXPECT_EQ(f["assoc.bytes"], "176144");
        EXPECT_EQ(f["assoc.version"], hex("6.0-0     "));
        EXPECT_EQ(f["assoc.lock"], "0");
        // ipcs reports the size the kernel holds for the segment, a check that does not depend on
        // the reader's own arithmetic.
        const std::string ipcs = run_command("ipcs -m -i " + std::to_string(segment_id(channel_key())));
        EXPECT_NE(ipcs.find("bytes=" + std::to_string(bytes)), std::string::npos) << ipcs;
        const std::string ipcs_assoc = run_command("ipcs -m -i " + std::to_string(segment_id(assoc_key())));
        EXPECT_NE(ipcs_assoc.find("bytes=176144"), std::string::npos) << ipcs_assoc;
        remove_sections();
    }
}

TEST_F(CountersTest, AnExistingSectionIsAttachedNotReplaced) {
    make(10);
    insert("tcp_local");
    const int id = segment_id(channel_key());
    // Dropping the pointers makes this process look like a second one that has yet to attach. The
    // 50 asked for next has no effect: the segment id, the limit of 10 and the channel in node 2
    // all stay.
    log_channel_data = nullptr;
    log_association_data = nullptr;
    int32_t err = 0;
    ASSERT_TRUE(log_init(TRUE, 50, &err));
    EXPECT_EQ(segment_id(channel_key()), id);
    EXPECT_EQ(log_channel_data->misc.max, 10);
    EXPECT_EQ(insert("tcp_local", false), 2);
}

TEST_F(CountersTest, ASegmentTooSmallForItsLayoutIsNotAttached) {
    // A foreign segment of the key, smaller than the sentinel and the head.
    int fd = open(channel_key().c_str(), O_WRONLY | O_CREAT, 0600);
    // The file is opened only to make sure it exists, since ftok needs an existing file to derive
    // a key.
    close(fd);
    const int id = shmget(ftok(channel_key().c_str(), 7), 100, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    int32_t err = 0;
    EXPECT_FALSE(log_init(TRUE, 0, &err));
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(log_channel_data, nullptr);
    // The refused segment is left in place and not deleted or replaced, even though creation was
    // asked for.
    EXPECT_EQ(segment_id(channel_key()), id);
}

// Writes a different number into each counter through the structures and has the reader fetch them
// by offset, so two swapped or shifted members would show up under the wrong name.
TEST_F(CountersTest, EveryCounterLiesAtItsOffset) {
    make(10);
    const int32_t x = insert("tcp_local");
    ASSERT_EQ(x, 2);
    log_channel_node &node = log_channel_data->tree[x];
    log_channel_cstats &c = node.info.cstats;
    log_channel_astats &a = node.astats;
    std::vector<std::pair<std::string, int32_t *>> fields = {
        {"receivedmessages", &c.receivedmessages}, {"submittedmessages", &c.submittedmessages},
        {"storedmessages", &c.storedmessages}, {"deliveredmessages", &c.deliveredmessages},
        {"rejectedmessages", &c.rejectedmessages}, {"failedmessages", &c.failedmessages},
        {"attemptedmessages", &c.attemptedmessages}, {"receivedvolume", &c.receivedvolume},
        {"submittedvolume", &c.submittedvolume}, {"storedvolume", &c.storedvolume},
        {"deliveredvolume", &c.deliveredvolume}, {"rejectedvolume", &c.rejectedvolume},
        {"failedvolume", &c.failedvolume}, {"attemptedvolume", &c.attemptedvolume},
        {"receivedrecipients", &c.receivedrecipients}, {"submittedrecipients", &c.submittedrecipients},
        {"storedrecipients", &c.storedrecipients}, {"deliveredrecipients", &c.deliveredrecipients},
        {"rejectedrecipients", &c.rejectedrecipients}, {"failedrecipients", &c.failedrecipients},
        {"attemptedrecipients", &c.attemptedrecipients}, {"deliveredfirstmessages", &c.deliveredfirstmessages},
        {"deliveredqueuecount", &c.deliveredqueuecount}, {"deliveredqueuetime", &c.deliveredqueuetime},
        {"deliveredfirstqueuecount", &c.deliveredfirstqueuecount},
        {"deliveredfirstqueuetime", &c.deliveredfirstqueuetime}, {"jobmessages", &c.jobmessages},
        {"jobcount", &c.jobcount}, {"accuminboundassocs", &a.accuminboundassocs},
        {"currentinboundassocs", &a.currentinboundassocs}, {"rejectedinboundassocs", &a.rejectedinboundassocs},
        {"failedinboundassocs", &a.failedinboundassocs}, {"accumoutboundassocs", &a.accumoutboundassocs},
        {"currentoutboundassocs", &a.currentoutboundassocs},
        {"rejectedoutboundassocs", &a.rejectedoutboundassocs}, {"failedoutboundassocs", &a.failedoutboundassocs}};
    const std::pair<const char *, int32_t *> bins[] = {
        {"deliveredvolumebins", c.deliveredvolumebins}, {"deliveredfirstqueuecountbins", c.deliveredfirstqueuecountbins},
        {"deliveredfirstqueuetimebins", c.deliveredfirstqueuetimebins},
        {"deliveredqueuecountbins", c.deliveredqueuecountbins}, {"deliveredqueuetimebins", c.deliveredqueuetimebins}};
    // Adds entries such as "deliveredvolumebins[0]", five for each of the five arrays. With the 36
    // single counters that makes 61 values, or 244 bytes; together with the 32-byte name they fill
    // 276 of the node's 292 bytes.
    for (auto &[name, bin] : bins)
        for (int k = 0; k < 5; ++k) fields.emplace_back(std::string(name) + "[" + std::to_string(k) + "]", bin + k);
    // The values run from 1000 to 1060. Being distinct, each identifies its own field; the first
    // bin, at index 36, holds 1036.
    for (size_t i = 0; i < fields.size(); ++i) *fields[i].second = 1000 + static_cast<int32_t>(i);
    auto f = read_sections();
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(f["node.2." + fields[i].first], std::to_string(1000 + i)) << fields[i].first;
    EXPECT_EQ(f["node.2.name"], hex(padded("tcp_local")));
    // The only channel is the root and therefore black, and the free list has moved on to node 3.
    EXPECT_EQ(f["root"], "2");
    EXPECT_EQ(f["node.2.red"], "0");
    EXPECT_EQ(f["free"], "3");
}

TEST_F(CountersTest, TheLastNodeIsNeverGivenOut) {
    for (int32_t n : {10, 256}) {
        SCOPED_TRACE(n);
        make(n);
        std::set<int32_t> nodes;
        // Inserts n - 1 names, as many as there are nodes from 2 to n. For n = 10 these are ch1 to
        // ch9 in nodes 2 to 10, so the highest index is handed out as well.
        for (int i = 1; i < n; ++i) nodes.insert(insert("ch" + std::to_string(i)));
        EXPECT_EQ(nodes.size(), static_cast<size_t>(n - 1));
        EXPECT_EQ(*nodes.begin(), 2);
        EXPECT_EQ(*nodes.rbegin(), n);
        // With the free list empty a new name gets 0, while the lookup on the next line still
        // finds a name already in the tree.
        EXPECT_EQ(insert("one_too_many"), 0);
        EXPECT_EQ(insert("ch1", false), *nodes.begin() == 2 ? 2 : -1);
        EXPECT_EQ(log_channel_data->misc.free, 0);
        EXPECT_EQ(output_walk().size(), static_cast<size_t>(n - 1));
        remove_sections();
    }
}

// ---- the tree ----

// The top-down red-black insertion as the section does it, on nodes of
// its own numbered the same way (2, 3, ... from the free list).
class TreeModel {
  public:
    // Links are indices into nodes_, and 0 stands for no child. Node 0 has to stay black with zero
    // links, as the insertion reads it for missing children.
    struct Node {
        int l = 0, r = 0, red = 0;
        std::string name;
    };
    // Starts with the null node and the head, so the first channel pushed becomes node 2. The
    // head's name compares as an empty string, which sends each non-empty name to its right:
    // nodes_[1].r is the root.
    TreeModel() : nodes_(2) { nodes_[1].name = std::string(32, '\0'); }

    // Goes down once, with p, g and gg trailing as parent, grandparent and great-grandparent of x.
    // Nodes with two red children are split on the way down, so adding the leaf needs no second
    // pass upwards. Returns the index of the new or existing node.
    int insert(const std::string &v) {
        v_ = v;
        int x = 1, p = 1, g = 1, gg = 1;
        while (x != 0) {
            gg = g;
            g = p;
            p = x;
            const int c = cmp(x);
            // A repeated name returns its node, but the splits made on the way to it remain. The
            // section has to show the same recolouring even when nothing was added.
            if (c == 0) return x;
            x = c < 0 ? nodes_[x].l : nodes_[x].r;
            // When x has become 0 both lookups land on node 0, which is black, so running off the
            // tree does not trigger a split.
            if (nodes_[nodes_[x].l].red && nodes_[nodes_[x].r].red) split(x, gg, g, p);
        }
        nodes_.push_back(Node{0, 0, 0, v});
        x = static_cast<int>(nodes_.size()) - 1;
        (less(p) ? nodes_[p].l : nodes_[p].r) = x;
        // split() takes x by reference and may move it to the top of a rotated subtree, so the new
        // index is saved first.
        const int made = x;
        // The new leaf goes through the same step as a split: it turns red, and if its parent is
        // red too, the rotations put that right.
        split(x, gg, g, p);
        return made;
    }
    const std::vector<Node> &nodes() const { return nodes_; }

  private:
    // Compares at most 32 bytes, as unsigned values, and stops at a NUL. v_ must hold the name
    // being inserted before cmp(), less(), rotate() or split() is called.
    int cmp(int i) const { return strncmp(v_.c_str(), nodes_[i].name.c_str(), 32); }
    bool less(int i) const { return cmp(i) < 0; }
    // Lifts the grandchild of y over the child, on the side where v_ would be searched for, and
    // returns that grandchild, which now hangs below y. The sides come from comparisons with v_,
    // so only the search path can be rotated.
    int rotate(int y) {
        int &link = less(y) ? nodes_[y].l : nodes_[y].r;
        const int c = link;
        int gc;
        if (less(c)) {
            gc = nodes_[c].l;
            nodes_[c].l = nodes_[gc].r;
            nodes_[gc].r = c;
        } else {
            gc = nodes_[c].r;
            nodes_[c].r = nodes_[gc].l;
            nodes_[gc].l = c;
        }
        (less(y) ? nodes_[y].l : nodes_[y].r) = gc;
        return gc;
    }
    // Passes the red colour from the two children up to x, then repairs two reds in a row.
    // Ascending names show it: with 2 as root and 3 as its red right child, adding 4 finds its
    // parent 3 red, colours 2 red and rotates below the head; 3 becomes the black top over 2 and
    // 4.
    void split(int &x, int gg, int g, int p) {
        nodes_[x].red = 1;
        nodes_[nodes_[x].l].red = 0;
        nodes_[nodes_[x].r].red = 0;
        if (nodes_[p].red) {
            nodes_[g].red = 1;
            // When the path bends between g and p, a first rotation below g straightens it, so
            // that the rotation below gg leaves a balanced subtree.
            if (less(g) != less(p)) rotate(g);
            x = rotate(gg);
            nodes_[x].red = 0;
        }
        // The root may have been coloured red above and is set back to black here. This raises the
        // black height of all paths alike, so the balance holds.
        nodes_[nodes_[1].r].red = 0;
    }
    std::vector<Node> nodes_;
    std::string v_;
};

TEST_F(CountersTest, TreeMatchesTheTopDownModelAndReadsAsRedBlack) {
    // A fixed seed gives the same names in each run, so a failing round can be repeated.
    std::mt19937 random(4049);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        make(0);
        TreeModel model;
        // Round 0 fills the section: 255 ascending names take nodes 2 to 256. The later rounds
        // draw 20 to 219 names, so they cannot run out of nodes.
        const int count = round == 0 ? 255 : 20 + static_cast<int>(random() % 200);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            // Ascending runs, descending runs and random names, repeats included.
            std::string name = round == 0 ? "ch" + std::to_string(1000 + i)
                               : random() % 4 == 0 && !names.empty() ? names[random() % names.size()]
                                                                     : "c" + std::to_string(random() % 500);
            names.push_back(name);
            const int expected = model.insert(padded(name));
            // Comparing the node number after each insertion stops the case at the first name
            // where the section and the model part ways.
            ASSERT_EQ(insert(name), expected) << name;
        }
        const auto &m = model.nodes();
        auto f = read_sections();
        // Starts at 1 to include the head, whose right link is the root.
        for (size_t i = 1; i < m.size(); ++i) {
            const std::string at = "node." + std::to_string(i) + ".";
            ASSERT_EQ(f[at + "l"], std::to_string(m[i].l)) << i;
            ASSERT_EQ(f[at + "r"], std::to_string(m[i].r)) << i;
            ASSERT_EQ(f[at + "red"], std::to_string(m[i].red)) << i;
        }
        EXPECT_EQ(f["red_black"], "1");
        // The set drops repeats and sorts. Sorting the hex text gives the same order as sorting
        // the bytes, since each byte has two digits and '0' to '9' come before 'a' to 'f'.
        std::set<std::string> distinct;
        for (auto &n : names) distinct.insert(hex(padded(n)));
        std::string in_order;
        for (auto &n : distinct) in_order += (in_order.empty() ? "" : ",") + n;
        EXPECT_EQ(f["in_order"], in_order);
        remove_sections();
    }
}

TEST_F(CountersTest, OutputWalkIsPreOrderAndStartsAnewEachTime) {
    make(20);
    // This order of insertion leaves d as the root without a rotation, so the pre-order walk is d,
    // b, a, c, f, e, g.
    for (const char *n : {"d", "b", "f", "a", "c", "e", "g"}) insert(n);
    // The tree's shape decides the order: d over b and f.
    std::vector<std::string> preorder;
    std::vector<int32_t> stack{log_channel_data->tree[1].r};
    while (!stack.empty()) {
        int32_t x = stack.back();
        stack.pop_back();
        if (x == 0) continue;
        preorder.emplace_back(log_channel_data->tree[x].info.name, 32);
        // The right child is pushed first so that the left one is popped first.
        stack.push_back(log_channel_data->tree[x].r);
        stack.push_back(log_channel_data->tree[x].l);
    }
    ASSERT_EQ(preorder.size(), 7u);
    EXPECT_EQ(preorder[0], padded("d"));
    EXPECT_EQ(output_walk(), preorder);
    EXPECT_EQ(output_walk(), preorder);

    // A walk broken off, a false start and a negative state.
    int32_t state = 0;
    char name[32];
    log_channel_cstats c;
    log_channel_astats a;
    // A value in one node shows below that the walk delivers the counters of the channel it names.
    log_channel_data->tree[insert("f", false)].info.cstats.deliveredmessages = 7;
    ASSERT_TRUE(log_channel_data_output(&state, name, &c, &a, 0));
    ASSERT_TRUE(log_channel_data_output(&state, name, &c, &a, 0));
    // After two channels the state is 2. It is not a node index, since the second channel, b, sits
    // in node 3.
    EXPECT_EQ(state, 2);
    // A negative state is refused and set back to 0, so the loop below begins at the root again,
    // whatever the broken-off walk had reached.
    state = -3;
    EXPECT_FALSE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(state, 0);
    std::vector<std::string> again;
    while (log_channel_data_output(&state, name, &c, &a, 0)) {
        again.emplace_back(name, 32);
        if (again.back() == padded("f")) {
            EXPECT_EQ(c.deliveredmessages, 7);
        }
    }
    EXPECT_EQ(again, preorder);
}

TEST_F(CountersTest, QueryMatchesPatternsInAscendingOrder) {
    make(30);
    for (const char *n : {"tcp_local", "tcp_ab", "l", "tcp_a", "tcp_", "Tcp_b", "bitbucket", "tcp_aB"}) insert(n);
    // Patterns ignore case, '*' stands for any run of characters, and '%' for exactly one: "tcp_%"
    // takes "tcp_a" and "Tcp_b" but not "tcp_". The pattern ends at its first blank, so "tcp_ab
    // trailing" asks for "tcp_ab". Results follow byte order, which puts "tcp_aB" before "tcp_ab".
    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"*", {"Tcp_b", "bitbucket", "l", "tcp_", "tcp_a", "tcp_aB", "tcp_ab", "tcp_local"}},
        {"tcp_%", {"Tcp_b", "tcp_a"}},
        {"TCP*", {"Tcp_b", "tcp_", "tcp_a", "tcp_aB", "tcp_ab", "tcp_local"}},
        {"*l", {"l", "tcp_local"}},
        {"%", {"l"}},
        {"tcp_a%", {"tcp_aB", "tcp_ab"}},
        {"*c*l*", {"tcp_local"}},
        {"t*_*b", {"Tcp_b", "tcp_aB", "tcp_ab"}},
        {"nothing*", {}},
        {"tcp_ab trailing", {"tcp_aB", "tcp_ab"}},
    };
    for (const Case &c : cases) {
        bool ok = false;
        EXPECT_EQ(query(c.pattern, &ok), c.names) << c.pattern;
        // A pattern that matches nothing is still a successful query; it differs from a failed one
        // only in this result.
        EXPECT_TRUE(ok);
    }
}

TEST_F(CountersTest, MatchTakesBoundedTimeOnHostilePatterns) {
    const std::string name(32, 'a');
    // The final b can't be met by a name made only of a, so a matcher that retried each way of
    // sharing the letters among the stars would take exponentially long. No time is measured here;
    // such a matcher would show as a case that does not finish.
    const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
    EXPECT_FALSE(match_wild_(name.data(), 32, pattern.data(), 32));
    const std::string all = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a";
    EXPECT_TRUE(match_wild_(name.data(), 32, all.data(), static_cast<int32_t>(all.size())));
    // Stars match an empty name however many there are, whereas '%' needs one character to stand
    // for.
    EXPECT_TRUE(match_wild_("", 0, "***", 3));
    EXPECT_FALSE(match_wild_("", 0, "%", 1));
}

TEST_F(CountersTest, MatchAgreesWithFnmatch) {
    std::mt19937 random(49);
    // The letters include none that fnmatch treats specially except '*', so once '%' is turned
    // into '?' both matchers should read the pattern alike. Names and patterns are 0 to 8
    // characters long, which covers empty ones as well.
    const char pattern_letters[] = "ab*%";
    for (int i = 0; i < 20000; ++i) {
        std::string name, pattern;
        for (int k = random() % 9; k > 0; --k) name += "ab"[random() % 2];
        for (int k = random() % 9; k > 0; --k) pattern += pattern_letters[random() % 4];
        std::string glob = pattern;
        std::replace(glob.begin(), glob.end(), '%', '?');
        const bool expected = fnmatch(glob.c_str(), name.c_str(), 0) == 0;
        ASSERT_EQ(match_wild_(name.data(), static_cast<int32_t>(name.size()), pattern.data(),
                              static_cast<int32_t>(pattern.size())),
                  expected)
            << pattern << " against " << name;
    }
}

TEST_F(CountersTest, NamesCompareAsByteStringsUpToANul) {
    make(20);
    // A NUL ends the comparison: what follows it does not tell names apart.
    const int32_t cut = log_channel_data_insert((std::string("a\0zzz", 5) + std::string(27, 'z')).c_str(), TRUE);
    // The explicit length of 5 keeps the NUL inside the std::string, and the filling brings it to
    // 32 bytes. Only "a" is compared, so the second call finds the first one's node.
    EXPECT_EQ(log_channel_data_insert((std::string("a\0yyy", 5) + std::string(27, 'y')).c_str(), TRUE), cut);
    const int32_t a = insert("a");
    EXPECT_NE(a, cut);
    // Bytes above 0x7f sort after ASCII, capitals before small letters,
    // and "a" followed by a NUL before "a" followed by blanks.
    insert("\xe9t\xe9");
    insert("Z");
    std::vector<std::string> walk;
    log_channel_list *list = nullptr;
    // Calls the module directly because query() cuts names at the first blank and would return the
    // same text for "a" with a NUL and "a" with blanks.
    ASSERT_TRUE(log_return_channel_stats(padded("*").c_str(), &list));
    for (log_channel_list *l = list; l != nullptr;) {
        walk.emplace_back(l->name, strnlen(l->name, 32));
        log_channel_list *next = l->next;
        free(l);
        l = next;
    }
    EXPECT_EQ(walk, (std::vector<std::string>{padded("Z"), "a", padded("a"), padded("\xe9t\xe9")}));
    // A leading NUL finds the head, which no walk reports.
    const std::string nul(32, '\0');
    // The name equals the head's, so the search ends at node 1 without going down the tree.
    // Callers must therefore treat an index below 2 as no channel, as stored() does.
    EXPECT_EQ(log_channel_data_insert(nul.c_str(), TRUE), 1);
    EXPECT_EQ(log_channel_data_insert("", FALSE), 1);
    EXPECT_EQ(output_walk().size(), 4u);
    EXPECT_EQ(query("*").size(), 4u);
}

// ---- clearing ----

TEST_F(CountersTest, ClearingKeepsNodesAndChoosesTheConnectionCounts) {
    make(20);
    const int32_t x = insert("tcp_local");
    const int32_t y = insert("l");
    for (int32_t i : {x, y}) {
        log_channel_node &n = log_channel_data->tree[i];
        n.info.cstats.receivedmessages = 5;
        n.info.cstats.deliveredqueuetimebins[4] = 6;
        // Eight different values, so that whichever survives a clearing can be told by its number.
        n.astats = {1, 2, 3, 4, 5, 6, 7, 8};
    }
    vstring key{};
    key.length = 3;
    memcpy(key.body, "abc", 3);
    // Puts one symbol into the association table, so that the comparison with an empty table below
    // would fail if clearing left it alone.
    int32_t first = LOG_ASSOCIATION_ENTRIES;
    ASSERT_EQ(sy_find(&key, log_association_data->name, LOG_ASSOCIATION_ENTRIES, sy_newsym, &first,
                      LOG_ASSOCIATION_ENTRIES),
              sy_success);
    EXPECT_TRUE(log_data_clear(1));
    for (int32_t i : {x, y}) {
        const log_channel_node &n = log_channel_data->tree[i];
        EXPECT_EQ(n.info.cstats.receivedmessages, 0);
        EXPECT_EQ(n.info.cstats.deliveredqueuetimebins[4], 0);
        // Clearing with 1 keeps just the second and sixth association values and zeroes the rest,
        // together with the message counters and bins.
        const log_channel_astats kept = {0, 2, 0, 0, 0, 6, 0, 0};
        EXPECT_EQ(memcmp(&n.astats, &kept, sizeof kept), 0);
    }
    // 2 clears the two kept values too and empties the association table, which is then compared
    // byte for byte with one set up by the same sy_initialize call.
    EXPECT_TRUE(log_data_clear(2));
    const log_channel_astats zero{};
    EXPECT_EQ(memcmp(&log_channel_data->tree[x].astats, &zero, sizeof zero), 0);
    sy_tableentry empty[LOG_ASSOCIATION_ENTRIES];
    sy_initialize(empty, LOG_ASSOCIATION_ENTRIES, 1);
    EXPECT_EQ(memcmp(empty, log_association_data->name, sizeof empty), 0);
    // Clearing resets counters but not the tree: the channel is found in its old node and the walk
    // still gives both.
    EXPECT_EQ(insert("tcp_local", false), x);
    EXPECT_EQ(output_walk().size(), 2u);
}

// ---- locks ----

TEST_F(CountersTest, ALockHeldByALiveProcessMakesEveryOperationGiveUp) {
    make(20);
    insert("tcp_local");
    log_channel_data->misc.lock = 1;  // an unknown holder: never broken
    // The capture is in place before debugging is switched on, so the messages of the failing
    // calls below end up in its text.
    vorl::test::debug_capture trace;
    log_debug_control(TRUE);
    EXPECT_EQ(insert("tcp_local", false), 0);
    int32_t state = 0;
    char name[32];
    log_channel_cstats c;
    log_channel_astats a;
    EXPECT_FALSE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(state, -1);
    bool ok = true;
    EXPECT_TRUE(query("*", &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(log_data_clear(1));
    EXPECT_FALSE(log_data_clear(2));
    log_debug_control(FALSE);
    // A caller that gives up must leave the lock word as it was, or it would release a lock held
    // by someone else.
    EXPECT_EQ(log_channel_data->misc.lock, 1);
    char address[32];
    // The debug lines print the address of the lock word. The width pads it to at least eight
    // digits; a longer address is printed in full.
    snprintf(address, sizeof address, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&log_channel_data->misc.lock)));
    const std::string text = trace.text();
    for (const std::string line : {"Error getting lock %s in log_channel_data_insert\n",
                                   "Error getting lock %s in log_channel_data_output\n",
                                   "Error getting channel lock %s in log_return_channel_stats\n",
                                   "Error getting channel lock %s in log_data_clear\n",
                                   "Error getting channel association lock %s in log_data_clear\n"}) {
        // Puts the address where %s stands in the line, which gives the full text to look for.
        const std::string expected = line.substr(0, line.find("%s")) + address + line.substr(line.find("%s") + 2);
        EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
    }
    // The lock is not recursive: a process that already holds it is turned away like any other.
    log_channel_data->misc.lock = static_cast<int32_t>(getpid());  // held by this very process
    EXPECT_EQ(insert("tcp_local", false), 0);
    log_channel_data->misc.lock = 0;
    // With the channel lock free, a held association lock is enough to make this clearing fail, so
    // it needs both.
    log_association_data->lock = 1;
    EXPECT_FALSE(log_data_clear(2));
    log_association_data->lock = 0;
    EXPECT_EQ(insert("tcp_local", false), 2);
    EXPECT_EQ(log_channel_data->misc.lock, 0);
}

// The id of a process that has ended and been reaped.
int32_t dead_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Until it is reaped, an ended child still exists as a zombie and its id would look like that
    // of a living process.
    waitpid(child, nullptr, 0);
    return static_cast<int32_t>(child);
}

TEST_F(CountersTest, ALockLeftByADeadProcessIsTakenOver) {
    make(20);
    insert("tcp_local");
    // The insert first takes over the lock whose recorded process no longer exists, then adds "l"
    // in node 3 and releases the lock as usual.
    log_channel_data->misc.lock = dead_pid();
    EXPECT_EQ(insert("l"), 3);
    EXPECT_EQ(log_channel_data->misc.lock, 0);
    int32_t *node_lock = &log_channel_data->tree[2].lock;
    *node_lock = dead_pid();
    // A node's lock follows the same rules as the section's. log_lock_was_broken() tells that it
    // was taken from a dead holder, and the word then carries the id of the new one.
    EXPECT_TRUE(log_take_lock(node_lock, false));
    EXPECT_TRUE(log_lock_was_broken());
    EXPECT_EQ(*node_lock, static_cast<int32_t>(getpid()));
    log_release_lock(node_lock);
    EXPECT_EQ(*node_lock, 0);
}

// A process killed with SIGKILL while it holds a lock: the section lock
// inside an insert, then a node's lock inside a count.  The next taker
// breaks each lock after its tries and counting goes on.
TEST_F(CountersTest, AProcessKilledInsideALockDoesNotStopTheCounting) {
    make(20);
    const int32_t x = insert("tcp_local");
    ASSERT_GE(x, 2);
    for (int32_t *word : {&log_channel_data->misc.lock, &log_channel_data->tree[x].lock}) {
        const pid_t child = fork();
        if (child == 0) {
            // The segment stays attached across fork, so the word the child writes is the one the
            // parent reads. SIGKILL can't be caught, so nothing in the child gets to release it;
            // _exit(1) is reached only if the lock was not obtained, and fails the check on the
            // signal.
            if (log_take_lock(word, false)) kill(getpid(), SIGKILL);  // dies holding it
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(*word, static_cast<int32_t>(child));
    }
    EXPECT_EQ(insert("l"), 3);  // breaks the section lock
    int32_t *node_lock = &log_channel_data->tree[x].lock;
    ASSERT_TRUE(log_take_lock(node_lock, false));  // breaks the node's lock
    log_channel_data->tree[x].info.cstats.receivedmessages += 1;
    log_release_lock(node_lock);
    EXPECT_EQ(log_channel_data->misc.lock, 0);
    EXPECT_EQ(*node_lock, 0);
    EXPECT_EQ(log_channel_data->tree[x].info.cstats.receivedmessages, 1);
    EXPECT_EQ(read_sections()["red_black"], "1");
}

TEST_F(CountersTest, ADamagedTreeFoundAfterABrokenLockStopsTheCounting) {
    make(20);
    insert("b");
    insert("a");
    // Node 2 is "b", the root's place, and 300 lies far beyond the 20 nodes. The dead holder set
    // next makes the following insert break the lock, the point at which the tree is checked.
    log_channel_data->tree[2].l = 300;  // out of range
    log_channel_data->misc.lock = dead_pid();
    EXPECT_EQ(insert("c"), 0);
    // After finding the damage the process lets go of the section, so later calls behave as if
    // none were attached.
    EXPECT_EQ(log_channel_data, nullptr);
}

TEST_F(CountersTest, DamagedLinksNeverLeaveTheSection) {
    make(10);
    for (const char *n : {"a", "b", "c", "d"}) insert(n);
    log_channel_node *tree = log_channel_data->tree;
    // The links now loop: node 2 points to itself on the left and node 3, the root after these
    // four names, to itself on the right. The results of the calls below are not checked; what
    // counts is that they return without a crash or an endless loop.
    tree[2].l = 2;  // a cycle
    tree[3].r = 3;
    tree[1].l = 4;
    log_channel_data->misc.free = 9999;
    insert("e");
    insert("zz");
    output_walk();
    query("*");
    log_data_clear(3);
    // The stored limit now claims far more nodes than the segment has room for. The last check
    // shows that the limit in use stays within the ten that fit.
    log_channel_data->misc.max = 1000000;  // larger than the segment
    insert("q");
    output_walk();
    EXPECT_LE(log_channel_node_limit(), 10);
}

// ---- several processes ----

TEST_F(CountersTest, ProcessesCountingTogetherLoseNothing) {
    make(0);
    constexpr int kProcesses = 6, kEvents = 3000, kChannels = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        if (child == 0) {
            int bad = 0;
            for (int e = 0; e < kEvents; ++e) {
                // Each process starts one channel further on, so they compete for the section lock
                // to create the channels as well as for the nodes' locks to count.
                const int32_t x = insert("ch" + std::to_string((e + p) % kChannels));
                // An index of 0 is a failed insert and 1 is the head, so neither may be counted
                // on. A miss goes into the exit status, since a failed expectation in a child
                // would not reach the parent's results.
                if (x < 2 || !log_take_lock(&log_channel_data->tree[x].lock, true)) {
                    ++bad;
                    continue;
                }
                // Reading, adding and storing are separate steps even though the store is atomic.
                // The node's lock is what keeps two processes from reading the same old value and
                // losing a count.
                std::atomic_ref<int32_t>(log_channel_data->tree[x].info.cstats.receivedmessages)
                    .store(log_channel_data->tree[x].info.cstats.receivedmessages + 1, std::memory_order_relaxed);
                log_release_lock(&log_channel_data->tree[x].lock);
            }
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t c : children) {
        int status = 0;
        waitpid(c, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int64_t total = 0;
    log_channel_list *list = nullptr;
    ASSERT_TRUE(log_return_channel_stats(padded("*").c_str(), &list));
    int channels = 0;
    for (log_channel_list *l = list; l != nullptr;) {
        total += l->stats.receivedmessages;
        ++channels;
        log_channel_list *next = l->next;
        free(l);
        l = next;
    }
    EXPECT_EQ(channels, kChannels);
    // 6 processes with 3000 events each must add up to 18000 over the 8 channels.
    EXPECT_EQ(total, static_cast<int64_t>(kProcesses) * kEvents);
    EXPECT_EQ(read_sections()["red_black"], "1");
}

}  // namespace

namespace {

// ---- recounting the stored messages ----

// The stored counters of a channel: messages, recipients, volume.
std::vector<int32_t> stored(const std::string &channel) {
    // Looks the channel up without creating it, so asking does not change the tree. An unknown
    // channel gives an empty vector, which is why the size is checked before an element is used.
    const int32_t x = log_channel_data_insert(padded(channel).c_str(), FALSE);
    if (x < 2) return {};
    const log_channel_cstats &c = log_channel_data->tree[x].info.cstats;
    return {c.storedmessages, c.storedrecipients, c.storedvolume};
}

class CountersRecountTest : public CountersTest {
  protected:
    // A message file of the channel's queue directory.
    void queue_file(const std::string &channel, const std::string &dir, int serial) {
        // dir is either empty or ends in a slash, as in "017/", because the file name is appended
        // to the path directly.
        const std::string path = installation().queue() + "/" + channel + "/" + dir;
        std::filesystem::create_directories(path);
        char name[32];
        snprintf(name, sizeof name, "ZZ0123456789%04d.00", serial);
        std::ofstream(path + name) << "x";
    }
};

TEST_F(CountersRecountTest, ScanOfTheQueueSetsTheStoredCounters) {
    make(20);
    // All three start with wrong stored values. "gone" and "l" have no message files, so the
    // recount has to bring them to 0 and not just leave them out.
    for (const char *n : {"tcp_local", "l", "gone"}) {
        log_channel_cstats &c = log_channel_data->tree[insert(n)].info.cstats;
        c.storedmessages = c.storedrecipients = c.storedvolume = 99;
        c.receivedmessages = 5;
    }
    for (int i = 0; i < 3; ++i) queue_file("tcp_local", "", i);
    // A file in a subdirectory counts for its channel too: three files above and this one make 4.
    // "fresh" has no node yet, so the recount must create it.
    queue_file("tcp_local", "017/", 3);
    queue_file("fresh", "", 4);
    queue_file("fresh", "", 5);
    const int32_t mode = os_environment.queue_cache_mode;
    os_environment.queue_cache_mode = 1;
    // FALSE has to come first: it leaves the 5 received messages alone, while TRUE clears all
    // counters before counting and so turns them into 0. The stored counters come out the same
    // both times.
    for (boolean recreate : {FALSE, TRUE}) {
        SCOPED_TRACE(recreate);
        EXPECT_EQ(log_reset_counters(recreate), 1);
        ASSERT_EQ(stored("tcp_local").size(), 3u);
        EXPECT_EQ(stored("tcp_local")[0], 4);
        EXPECT_EQ(stored("fresh")[0], 2);
        EXPECT_EQ(stored("l"), (std::vector<int32_t>{0, 0, 0}));
        EXPECT_EQ(stored("gone"), (std::vector<int32_t>{0, 0, 0}));
        EXPECT_EQ(log_channel_data->tree[insert("l", false)].info.cstats.receivedmessages, recreate ? 0 : 5);
        EXPECT_EQ(output_walk().size(), 4u);
        auto f = read_sections();
        EXPECT_EQ(f["red_black"], "1");
        EXPECT_EQ(f["in_order"], hex(padded("fresh")) + "," + hex(padded("gone")) + "," + hex(padded("l")) + "," +
                                     hex(padded("tcp_local")));
    }
    // A clearing that cannot be done ends the call before the scan.
    log_association_data->lock = 1;
    EXPECT_EQ(log_reset_counters(TRUE), -1);
    log_association_data->lock = 0;
    os_environment.queue_cache_mode = mode;
}

}  // namespace

#include "support/jbc_peer.h"
#include "vorl/fat.h"

namespace {

// The recount through the job controller's listing: an installation of
// its own (site-a's configuration names the channels asked about) and
// the job controller test peer.
class CountersJobControllerTest : public ::testing::Test {
  protected:
    // The tailor options are set before the configuration is started, and the peer is built on the
    // finished installation. Mode 2 makes the recount ask the job controller, where mode 1 reads
    // the queue directories.
    void SetUp() override {
        serial_ = serial_lock();
        mkdir(key_dir().c_str(), 0700);
        inst_.lay_site_a();
        inst_.set_tailor("VORL_LOG_INFO_KEY", channel_key());
        inst_.set_tailor("VORL_ASSOC_INFO_KEY", assoc_key());
        ASSERT_TRUE(vorl::test::start_configuration());
        peer_ = std::make_unique<vorl::test::JbcPeer>(inst_, std::vector<std::string>{"l", "tcp_local"});
        mode_ = os_environment.queue_cache_mode;
        os_environment.queue_cache_mode = 2;
    }
    void TearDown() override {
        os_environment.queue_cache_mode = mode_;
        // The peer is stopped here, ahead of the installation it was built from; the member order
        // would also destroy it first.
        peer_.reset();
        int32_t stat1;
        log_delete_sections(&stat1);
        log_channel_data = nullptr;
        log_association_data = nullptr;
        if (serial_ >= 0) close(serial_);
    }

    static void add(const std::string &channel, const std::string &name, int32_t recipients, int32_t bytes) {
        // 10 and 19 are the lengths of the literals before them. Only the channel, file name,
        // recipient count and size vary between calls.
        ASSERT_EQ(FAT_Add(channel.c_str(), static_cast<int32_t>(channel.size()), "mx.example", 10, -1, name.c_str(),
                          static_cast<int32_t>(name.size()), recipients, "someone@example.org", 19, 4, bytes, 0, 0,
                          nullptr),
                  178028571);  // the interface's normal status
    }

    Installation inst_;
    std::unique_ptr<vorl::test::JbcPeer> peer_;
    int32_t mode_ = 2;
    int serial_ = -1;
};

TEST_F(CountersJobControllerTest, ListingOfEveryConfiguredChannelSetsTheStoredCounters) {
    VORL_REQUIRE_PEER(peer_->started(), peer_->why());
    int32_t err = 0;
    ASSERT_TRUE(log_init(TRUE, 20, &err)) << err;
    for (const char *n : {"tcp_local", "l", "gone"}) {
        log_channel_cstats &c = log_channel_data->tree[log_channel_data_insert(padded(n).c_str(), TRUE)].info.cstats;
        c.storedmessages = c.storedrecipients = c.storedvolume = 99;
    }
    // Three messages with 2, 3 and 1 recipients and 10, 20 and 5 bytes: the recount must give 3
    // messages, 6 recipients and a volume of 35.
    add("tcp_local", "ZZ0123456789AB01.00", 2, 10);
    add("tcp_local", "ZZ0123456789AB02.00", 3, 20);
    add("tcp_local", "ZZ0123456789AB03.00", 1, 5);
    EXPECT_EQ(log_reset_counters(FALSE), 1);
    EXPECT_EQ(stored("tcp_local"), (std::vector<int32_t>{3, 6, 35}));
    EXPECT_EQ(stored("l"), (std::vector<int32_t>{0, 0, 0}));
    // "gone" has a node but is not among the peer's channels; its old 99s must still be reset.
    EXPECT_EQ(stored("gone"), (std::vector<int32_t>{0, 0, 0}));
    // Every configured channel was asked for, and the connection closed.
    size_t listings = 0;
    for (const std::string &line : peer_->received())
        if (line.rfind("M", 0) == 0) ++listings;
    // At least one listing request for each of "l" and "tcp_local", told by the leading "M" of the
    // lines the peer received.
    EXPECT_GE(listings, 2u);
    EXPECT_EQ(read_sections()["red_black"], "1");
}

}  // namespace
