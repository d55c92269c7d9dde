/* gmime_parts.c - the part tree of messages as GMime 3 reads them: one of the
 * two outside readers against which the MIME walk is tested (the other is
 * tests/peers/python_parts.py).
 *
 *     gmime_parts FILE...
 *
 * For each FILE it prints "# FILE" and then one line per MIME part, in the
 * form and by the byte rules written out in tests/peers/mime_oracles.h:
 *
 *     DEPTH INDEX TYPE PARAMS HASH
 *
 * The file is read whole into a memory stream and parsed as a message with
 * GMime's default parser options.  GMime keeps the streams it parses from,
 * so a leaf's data wrapper is a window onto the input: its bytes are the
 * part's content exactly as it stands, still transfer-encoded, without the
 * line end that belongs to the next boundary (the rule's content C).  A
 * multipart (signed and encrypted included) and a message part are
 * containers; every other object, message/partial included, is a leaf.
 * A quoted-printable leaf is decoded by GMime's own decoder.  The digest is
 * GLib's SHA-256 (GLib comes with GMime; nothing else is linked).  A file
 * that cannot be read or parsed prints "error TEXT".
 *
 * Exit status 0, or 2 for a usage error. */
#include <gmime/gmime.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A type or parameter text as UTF-8 with bytes outside "!" to "~", and "%", ";" and
 * "=", written %XX. */
static void append_escaped(GString *out, const char *text) {
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        if (*p > 0x20 && *p < 0x7f && *p != '%' && *p != ';' && *p != '=')
            g_string_append_c(out, (char)*p);
        else
            g_string_append_printf(out, "%%%02X", *p);
    }
}

static int compare_strings(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

/* "name=value;..." sorted, names lower-cased, or "-". */
static char *params_of(GMimeContentType *ct) {
    GMimeParamList *list = ct ? g_mime_content_type_get_parameters(ct) : NULL;
    int n = list ? g_mime_param_list_length(list) : 0;
    if (n <= 0) return g_strdup("-");
    char **items = g_new0(char *, n + 1);
    for (int i = 0; i < n; ++i) {
        GMimeParam *param = g_mime_param_list_get_parameter_at(list, i);
        const char *value = g_mime_param_get_value(param);
        char *name = g_ascii_strdown(g_mime_param_get_name(param), -1);
        GString *item = g_string_new(NULL);
        append_escaped(item, name);
        g_string_append_c(item, '=');
        append_escaped(item, value ? value : "");
        items[i] = g_string_free(item, FALSE);
        g_free(name);
    }
    qsort(items, (size_t)n, sizeof *items, compare_strings);
    char *joined = g_strjoinv(";", items);
    g_strfreev(items);
    return joined;
}

/* The undecoded content of a leaf. */
static GByteArray *raw_content(GMimePart *part) {
    GByteArray *bytes = g_byte_array_new();
    GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
    GMimeStream *stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : NULL;
    if (!stream) return bytes;
    g_mime_stream_reset(stream);
    char buf[65536];
    for (ssize_t n; (n = g_mime_stream_read(stream, buf, sizeof buf)) > 0;)
        g_byte_array_append(bytes, (guint8 *)buf, (guint)n);
    return bytes;
}

/* The content with CR LF as LF and a final LF unless empty; frees raw. */
static GByteArray *normalised(GByteArray *raw) {
    GByteArray *text = g_byte_array_sized_new(raw->len + 1);
    for (guint i = 0; i < raw->len; ++i) {
        if (raw->data[i] == '\r' && i + 1 < raw->len && raw->data[i + 1] == '\n') continue;
        g_byte_array_append(text, raw->data + i, 1);
    }
    g_byte_array_free(raw, TRUE);
    if (text->len && text->data[text->len - 1] != '\n') g_byte_array_append(text, (const guint8 *)"\n", 1);
    return text;
}

/* GMime's quoted-printable decoding of text; frees text. */
static GByteArray *qp_decoded(GByteArray *text) {
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    GByteArray *decoded = g_byte_array_new();
    g_byte_array_set_size(decoded, (guint)g_mime_encoding_outlen(&state, text->len) + 16);
    size_t n = g_mime_encoding_step(&state, (const char *)text->data, text->len, (char *)decoded->data);
    n += g_mime_encoding_flush(&state, NULL, 0, (char *)decoded->data + n);
    g_byte_array_set_size(decoded, (guint)n);
    g_byte_array_free(text, TRUE);
    return decoded;
}

/* The rule's text T of a leaf. */
static GByteArray *leaf_text(GMimePart *part) {
    GByteArray *text = normalised(raw_content(part));
    if (g_mime_part_get_content_encoding(part) != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) return text;
    return qp_decoded(text);
}

/* "DEPTH INDEX TYPE PARAMS " of the object. */
static void print_head(GMimeObject *object, int depth, const char *index) {
    GMimeContentType *ct = g_mime_object_get_content_type(object);
    const char *type = ct ? g_mime_content_type_get_media_type(ct) : NULL;
    const char *subtype = ct ? g_mime_content_type_get_media_subtype(ct) : NULL;
    char *lower_type = g_ascii_strdown(type ? type : "", -1);
    char *lower_subtype = g_ascii_strdown(subtype ? subtype : "", -1);
    char *params = params_of(ct);
    GString *kind = g_string_new(NULL);
    append_escaped(kind, lower_type);
    g_string_append_c(kind, '/');
    append_escaped(kind, lower_subtype);
    printf("%d %s %s %s ", depth, index, kind->str, params);
    g_string_free(kind, TRUE);
    g_free(lower_type);
    g_free(lower_subtype);
    g_free(params);
}

static void print_object(GMimeObject *object, int depth, const char *index) {
    print_head(object, depth, index);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        printf("-\n");
        int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) {
            char *child = g_strdup_printf("%s.%d", index, i + 1);
            print_object(g_mime_multipart_get_part(multipart, i), depth + 1, child);
            g_free(child);
        }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject *body = message ? g_mime_message_get_mime_part(message) : NULL;
        printf("-\n");
        if (body) {
            char *child = g_strdup_printf("%s.1", index);
            print_object(body, depth + 1, child);
            g_free(child);
        }
    } else if (GMIME_IS_PART(object)) {
        GByteArray *text = leaf_text(GMIME_PART(object));
        char *digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, text->data, text->len);
        printf("%s\n", digest);
        g_free(digest);
        g_byte_array_free(text, TRUE);
    } else {
        printf("?\n");
    }
}

static void print_file(const char *name) {
    printf("# %s\n", name);
    gchar *data = NULL;
    gsize length = 0;
    GError *error = NULL;
    if (!g_file_get_contents(name, &data, &length, &error)) {
        printf("error %s\n", error->message);
        g_error_free(error);
        return;
    }
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(data, length);
    g_free(data);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
    GMimeObject *body = message ? g_mime_message_get_mime_part(message) : NULL;
    if (body)
        print_object(body, 0, "1");
    else
        printf("error %s\n", message ? "message without a body part" : "not parsed as a message");
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: gmime_parts FILE...\n");
        return 2;
    }
    g_mime_init();
    for (int i = 1; i < argc; ++i) print_file(argv[i]);
    fflush(stdout);
    g_mime_shutdown();
    return 0;
}
