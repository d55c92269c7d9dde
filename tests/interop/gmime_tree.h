// gmime_tree.h - GMime as an independent reader of a message held in
// memory: the tree of its parts in document order, each with its depth,
// its index ("1", "1.2", ...), its type and subtype in lower case, and for
// a leaf its decoded content; a multipart carries its boundary.  An
// enclosed message is one node whose body is its only child.
#ifndef VORL_TESTS_INTEROP_GMIME_TREE_H
#define VORL_TESTS_INTEROP_GMIME_TREE_H

#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "mime/walk_kit.h"

namespace gmime_tree {

enum class kind { multipart, message, leaf, other };

struct node {
    int depth = 0;
    std::string index;
    std::string type;      // type/subtype, lower case
    enum kind kind = kind::other;
    std::string boundary;  // multipart
    std::string charset;   // leaf: its charset parameter, lower case
    std::string decoded;   // leaf: the decoded content
};

inline std::string lower(const char *s) { return walk_kit::lower(s ? s : ""); }

// A leaf's content as readers compare it: CR LF as LF and one final LF
// off (the line end before a boundary line belongs to the boundary).
inline std::string normal(const std::string &data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i)
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) out += data[i];
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline std::string decoded_content(GMimePart *part) {
    GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
    if (!wrapper) return "";
    GMimeStream *mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, mem);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    std::string out(reinterpret_cast<const char *>(bytes->data), bytes->len);
    g_object_unref(mem);
    return out;
}

inline void walk(GMimeObject *object, int depth, const std::string &index, std::vector<node> *out) {
    GMimeContentType *ct = g_mime_object_get_content_type(object);
    node n;
    n.depth = depth;
    n.index = index;
    n.type = lower(ct ? g_mime_content_type_get_media_type(ct) : "") + "/" +
             lower(ct ? g_mime_content_type_get_media_subtype(ct) : "");
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const char *b = g_mime_multipart_get_boundary(multipart);
        n.kind = kind::multipart;
        n.boundary = b ? b : "";
        out->push_back(n);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            walk(g_mime_multipart_get_part(multipart, i), depth + 1, index + "." + std::to_string(i + 1), out);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        n.kind = kind::message;
        out->push_back(n);
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
        if (body) walk(body, depth + 1, index + ".1", out);
    } else if (GMIME_IS_PART(object)) {
        n.kind = kind::leaf;
        n.charset = lower(ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr);
        n.decoded = decoded_content(GMIME_PART(object));
        out->push_back(n);
    } else {
        out->push_back(n);
    }
}

// The tree of the message; empty when GMime finds no message body.
inline std::vector<node> parse(const std::string &text) {
    static const bool started = (g_mime_init(), true);
    (void)started;
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    std::vector<node> out;
    GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (body) walk(body, 0, "1", &out);
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

}  // namespace gmime_tree

#endif
