// wadr_machine_internal.h - the expansion machine of one recipient: the
// frames of its parse levels and mailboxes, the driver that runs them, and
// what the intake's modules share beyond wadr_internal.h.
//
// A recipient's text is parsed into mailboxes (a parse frame, mm_wadr1);
// each mailbox is routed, looked up in the alias sources and expanded (a
// mailbox frame, mm_wadr2).  A mailbox that needs a nested parse (the
// members of an alias, a directory result, a forward target) pushes a parse
// frame and goes on at its next phase when that frame is popped.  The
// frames live on the heap, so the depth of an expansion is bounded by
// MAX_ALIAS_LEVELS and memory, never by the stack.
//
// The path rule: a mailbox frame that expands a found alias keeps a key
// (the sources allowed and its routed address without regard to case) in
// the machine's path set while its members run; a mailbox whose key is
// already on the path is not looked up again but processed as an ordinary
// address.  Once the lookup budget is spent the mailbox at hand fails and
// the machine unwinds: every frame is dropped and every list it was reading
// is closed.
#ifndef VORL_SRC_ENQUEUE_WADR_MACHINE_INTERNAL_H
#define VORL_SRC_ENQUEUE_WADR_MACHINE_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "enqueue/wadr_internal.h"
#include "enqueue/wadr_lists_internal.h"
#include "vorl/address/parse.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/recipient_tree.h"
#include "vorl/enqueue/recipients.h"

struct mm_channel;

namespace vorl::enqueue {

constexpr int kMaxVariants = 10;

// What a step of a frame left to the driver.
enum class step { again, pushed, done };

enum class frame_kind { parse, mailbox };

struct wadr_frame {
    explicit wadr_frame(frame_kind k) : kind(k) {}
    virtual ~wadr_frame() = default;
    wadr_frame(const wadr_frame &) = delete;
    wadr_frame &operator=(const wadr_frame &) = delete;
    const frame_kind kind;
};

// The arguments of one parse level (mm_wadr1): the characteristics it
// received, the text, and who vouches for it.
struct parse_args {
    mm_wadr_characteristics in{};
    vstring address{};
    bool local_fixup = false;
    bool via_alias = false;
    struct mm_channel *auth_channel = nullptr;
    int32_t auth_level = 0;
};

struct parse_frame : wadr_frame {
    parse_frame() : wadr_frame(frame_kind::parse) {}
    ~parse_frame() override;

    enum class phase { start, elements, finished } at = phase::start;
    parse_args args;
    wadr_parse_state parse{};
    bool digest = false;
    ap_address_list *list = nullptr;     // owned
    ap_address_list *element = nullptr;  // the element being routed
    ap_mailbox_list *member = nullptr;   // the next member of a group element
    bool element_open = false;           // the element's mailboxes are under way
    int32_t delivery_receipt = 0, read_receipt = 0;  // of the current element
    struct mm_channel *saved_orig_channel = nullptr;
    vstring saved_orig_address{};
};

struct mailbox_frame : wadr_frame {
    mailbox_frame() : wadr_frame(frame_kind::mailbox) {}
    ~mailbox_frame() override;
    void close();

    enum class phase { entry, members, directory, after_directory, headers, forward, after_forward, finish } at =
        phase::entry;
    ap_mailbox *mbox = nullptr;            // of the enclosing parse's list
    parse_frame *parent = nullptr;         // the enclosing parse (below on the stack)
    bool digest = false;
    mm_wadr_characteristics current{};
    wadr_mailbox m;
    vstring rendered{};                    // the mailbox as written (route, local part, domain)
    vstring header_address{};              // what stands for it in the header lists
    // the name variants (the machine's scratch: they serve the lookups of
    // one step only)
    vstring *variants = nullptr;
    int variant_count = 0, searched = 0, wildcard = -1;
    vstring subaddress{};
    // a found alias and where its members come from
    int source = 0;                        // the ALIAS_MAGIC digit that found it
    vstring matched{};
    int32_t status_bits = 0;
    int32_t alias_entry = 0, alias_last = 0, alias_index = 0, alias_using = 2, alias_lineptr = 1;
    std::unique_ptr<bigvstring> alias_line;
    vstring private_name{};
    bool from_file = false, in_place = false;
    bool name_table = false;
    int32_t name_index = 0;
    std::string path_key;                  // on the machine's path while the members run
    bool on_path = false;
    int32_t restore_bits = 0;              // mm_aliases_allowed bits to set again after the child
    bool renew_original = false;
    vstring saved_rules_channel{};
    bool restore_rules = false;
};

class wadr_machine {
  public:
    explicit wadr_machine(wadr_state *state) : state_(state), c_(state->context) {
        scratch_line_.length = 0;  // the rest of the 8 KiB is written before it is read
        scratch_line_.body[0] = '\0';
    }
    void run(std::unique_ptr<parse_frame> top);

    wadr_state *state() const { return state_; }
    mm_context *context() const { return c_; }
    void push(std::unique_ptr<wadr_frame> f) { frames_.push_back(std::move(f)); }
    // A parse of text with the arguments of args (text replaces its address).
    void push_parse(const parse_args &args, const vstring &text);
    void push_mailbox(parse_frame &parent, ap_mailbox *mbox);

    bool on_path(const std::string &key) const { return path_.count(key) != 0; }
    void enter_path(mailbox_frame &f, std::string key);
    void leave_path(mailbox_frame &f);

    // The budget: spent once wadr_spend failed; the machine then unwinds.
    bool spent() const { return spent_; }
    void mark_spent() { spent_ = true; }

    // Scratch of one step: the name variants of a mailbox, and the line a
    // member reader is handed when its alias keeps none.
    vstring *variants() { return variants_; }
    bigvstring *scratch_line() { return &scratch_line_; }

  private:
    void pop();
    wadr_state *state_;
    mm_context *c_;
    std::vector<std::unique_ptr<wadr_frame>> frames_;
    std::unordered_map<std::string, int32_t> path_;
    bool spent_ = false;
    vstring variants_[kMaxVariants];
    bigvstring scratch_line_;
};

// The frames' steps (mm_wadr_parse.cc, mm_wadr_route.cc).
step mm_wadr1(wadr_machine &w, parse_frame &f);
step mm_wadr2(wadr_machine &w, mailbox_frame &f);

// Inline directory lookup and the forward step (mm_wadr_redirect.cc).
step wadr_directory(wadr_machine &w, mailbox_frame &f);
void wadr_directory_done(wadr_machine &w, mailbox_frame &f);
step wadr_forward(wadr_machine &w, mailbox_frame &f);
void wadr_forward_done(wadr_machine &w, mailbox_frame &f);

// The header lists (mm_wadr_header_lists.cc): the header form of the
// mailbox's header address, appended to every active list.
void wadr_header_lines(wadr_machine &w, mailbox_frame &f);

// The failure of the lookup budget: the mailbox fails with alias_temp and
// the machine unwinds.
void wadr_budget_spent(wadr_machine &w, mailbox_frame &f);

// True once a spend of the recipient's budget failed.
bool wadr_budget_over(const wadr_state *state);

// The lookup budget ran out at this mailbox: it fails (a deferral is still
// filed) and the frame ends; the machine then unwinds.
step wadr_give_up(wadr_machine &w, mailbox_frame &f);

// The mailbox's filing after the checks (step 12 of the routing).
void wadr_file(wadr_machine &w, mailbox_frame &f);

// The debug prefix of the expansion's lines: two blanks per alias level,
// at most 252 levels.
std::string alias_level_indent(int32_t level);
// A debug line at the context's level above `above`.
void wadr_debug(const mm_context *context, int32_t above, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Small text helpers.
std::string_view view(const vstring &v);
bool same_nocase(std::string_view a, std::string_view b);
bool contains_nocase(std::string_view text, std::string_view what);
void set_text(vstring *v, std::string_view text);
std::string lower(std::string_view text);
// The 40-character blank-padded type "rfc822".
void set_rfc822(shortalfa type);

// Test hooks: the lookups of the last mmc_wadr call, and the budget of the
// calls to come (0 or less: the build's).
int64_t wadr_last_lookups();
void wadr_set_lookup_budget(int64_t budget);
void wadr_note_lookups(int64_t lookups);

}  // namespace vorl::enqueue

#endif
