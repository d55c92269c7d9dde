// ch_oid_table.cc - the object-identifier label tree: reading
// "VORL_TABLE:oids.dat" into oid_table, and finding an arc in it.
//
// Interface (ch_internal.h): ch_read_oids, run by ch_init; ch_oid_insert
// and ch_oid_child for the text forms of oid.h.
//
// The file is optional.  One arc per line: its level is 1 plus the number
// of leading blanks and tabs, then the arc number, then an optional label
// (the rest of the line).  A line is a child of the last line one level
// up; "#" or "!" in the first column makes a comment.
//
// The arcs below one parent form a red-black tree of their own, headed by
// a node of value 0 whose right subtree holds them; every arc is stored as
// its number plus 1 (96 bits), so it sorts above the head.  Node 0 is the
// shared nil node; its n heads the top-level arcs.  Insertion is the
// top-down form that splits 4-nodes on the way down, so no walk back up is
// needed.
//
// Diagnostics (reply 201, followed by " -- line #N of OID table file"):
// "Improper nesting" (a line more than one level deeper than the one
// before, or deeper than the 64-level stack), "Invalid digit value" (no
// number, or the largest 96-bit number, which cannot be stored plus 1),
// "Multiple labels given for the same OID digit", "Insufficient space in
// OID table", "chars array storage exhausted".  An existing file that
// cannot be opened: reply 170 "cannot open OID table file" with the two
// system values.
#include <cstdio>
#include <string_view>

// util/charset.h comes first: inside vorl::charset the type is ::charset.
#include "util/charset.h"
#include "charset/ch_internal.h"
#include "vorl/multi.h"
#include "vorl/os/files.h"
#include "vorl/os/textfile.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

constexpr int32_t kDigits = 3;
constexpr int32_t kLevels = 64;
constexpr int32_t kLineCapacity = 251;
constexpr std::string_view kTypeName = "OID table";

// A fresh node (no children, black, no label) or 0 when the table is full.
int32_t new_node(ch_master_record *m, const uint32_t *val) {
    if (m->oid_table_use >= m->oid_table_size) return 0;
    const int32_t k = m->oid_table_use++;
    m->oid_table[k] = ch_oid_node{};
    multi_assign(m->oid_table[k].val, val, kDigits);
    return k;
}

// The walk of one insertion: the value and the last four nodes.
struct walk {
    ch_master_record *m;
    const uint32_t *v;
    int32_t head, x, p, g, gg;

    ch_oid_node &at(int32_t k) const { return m->oid_table[k]; }
    bool left(int32_t k) const { return multi_cmp(v, at(k).val, kDigits) < 0; }
    int32_t child(int32_t k) const { return left(k) ? at(k).l : at(k).r; }
    void set_child(int32_t k, int32_t c) { (left(k) ? at(k).l : at(k).r) = c; }

    // Rotates the child of y on v's side with its own child on v's side;
    // returns the node that takes the child's place.
    int32_t rotate(int32_t y) {
        const int32_t c = child(y);
        int32_t gc;
        if (left(c)) {
            gc = at(c).l;
            at(c).l = at(gc).r;
            at(gc).r = c;
        } else {
            gc = at(c).r;
            at(c).r = at(gc).l;
            at(gc).l = c;
        }
        set_child(y, gc);
        return gc;
    }

    // Turns x into a red node with black children, rebalancing when its
    // parent is red too.
    void split() {
        at(x).red = TRUE;
        if (at(x).l != 0) at(at(x).l).red = FALSE;
        if (at(x).r != 0) at(at(x).r).red = FALSE;
        if (at(p).red) {
            at(g).red = TRUE;
            if (left(g) != left(p)) p = rotate(g);
            x = rotate(gg);
            at(x).red = FALSE;
        }
        if (at(head).r != 0) at(at(head).r).red = FALSE;
    }
};

}  // namespace

int32_t ch_oid_child(const ch_master_record *m, int32_t head, const uint32_t *v) {
    if (m == nullptr || m->oid_table == nullptr || head <= 0 || head >= m->oid_table_use) return 0;
    int32_t x = m->oid_table[head].r;
    // Each step goes one level down, so a damaged table cannot loop longer
    // than it has nodes.
    for (int32_t steps = 0; x > 0 && x < m->oid_table_use && steps < m->oid_table_use; ++steps) {
        const int c = multi_cmp(v, m->oid_table[x].val, kDigits);
        if (c == 0) return x;
        x = c < 0 ? m->oid_table[x].l : m->oid_table[x].r;
    }
    return 0;
}

int32_t ch_oid_insert(ch_master_record *m, int32_t parent, const uint32_t *v) {
    if (m->oid_table[parent].n == 0) {
        const uint32_t zero[kDigits] = {0, 0, 0};
        const int32_t h = new_node(m, zero);
        if (h == 0) return 0;
        m->oid_table[parent].n = h;
    }
    const int32_t head = m->oid_table[parent].n;
    walk w{m, v, head, head, head, head, head};
    while (w.x != 0) {
        w.gg = w.g;
        w.g = w.p;
        w.p = w.x;
        if (multi_cmp(v, w.at(w.x).val, kDigits) == 0) return w.x;
        w.x = w.child(w.x);
        if (w.at(w.at(w.x).l).red && w.at(w.at(w.x).r).red) w.split();
    }
    const int32_t k = new_node(m, v);
    if (k == 0) return 0;
    w.x = k;
    w.set_child(w.p, k);
    w.split();
    return k;
}

namespace {

bool fail(FILE *f, std::string_view text, int32_t line) {
    os_close_file(f);
    set_reply(RP_NO, text);
    append_position(line, kTypeName);
    return false;
}

// One line, trailing blanks removed and not empty, into the tree; an error
// text or null.
const char *read_line(ch_master_record *m, const vstring &text, int32_t stack[], int32_t *last_level) {
    int32_t pos = 1;
    while (pos <= text.length && (text.body[pos - 1] == ' ' || text.body[pos - 1] == '\t')) ++pos;
    const int32_t level = pos;
    if (level > *last_level + 1 || level >= kLevels) return "Improper nesting";
    static const ::charset blanks = charset_of(" \t");
    uint32_t v[kDigits] = {0, 0, 0};
    if (!multi_getnum(&text, &pos, v, kDigits, &blanks)) return "Invalid digit value";
    if (multi_adddigit(v, v, 1, kDigits) != 0) return "Invalid digit value";
    const int32_t node = ch_oid_insert(m, stack[level - 1], v);
    if (node == 0) return "Insufficient space in OID table";
    stack[level] = node;
    *last_level = level;
    while (pos <= text.length && (text.body[pos - 1] == ' ' || text.body[pos - 1] == '\t')) ++pos;
    if (pos > text.length) return nullptr;
    if (m->oid_table[node].name != 0) return "Multiple labels given for the same OID digit";
    const int32_t name = ch_new_vstring(std::string_view(text.body + pos - 1, size_t(text.length - pos + 1)));
    if (name < 0) return "chars array storage exhausted";
    m->oid_table[node].name = name;
    return nullptr;
}

}  // namespace

bool ch_read_oids(ch_master_record *m) {
    m->oid_table[0] = ch_oid_node{};
    m->oid_table_use = 1;
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    vstring name;
    initstrings(&name, "VORL_TABLE:oids.dat");
    const int32_t opened = os_open_file(&f, &name, read_only, 0, &e1, &e2);
    if (opened == 0) return true;
    if (opened != 1 || f == nullptr) {
        set_reply(RP_FOPN, "cannot open OID table file", e1, e2);
        return false;
    }
    int32_t stack[kLevels] = {0};
    int32_t last_level = 1;
    char buffer[kLineCapacity + 1];
    int32_t length = 0, err = 0, line = 0;
    while (os_read_text(f, sizeof buffer, &length, &err, buffer) == 0) {
        ++line;
        if (length > 0 && (buffer[0] == '#' || buffer[0] == '!')) continue;
        vstring text;
        initstring(&text, buffer, length);
        trim_blanks(&text);
        if (text.length == 0) continue;
        if (const char *error = read_line(m, text, stack, &last_level)) return fail(f, error, line);
    }
    os_close_file(f);
    return true;
}

}  // namespace vorl::charset
