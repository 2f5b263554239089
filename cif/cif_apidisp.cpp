// The display of what a command-line user receives through an API channel
// of the command server, and the field line that the API verbs print their
// results with.  Every line goes through write_string, so in the command
// server it reaches the requester of the current request: the caller makes
// the receive call's request current first.
#include "cif/cif_apichan.h"

#include "cif/cif_out.h"
#include "runtime/utl.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns a received message and its msgsb into labelled output lines. cifapi_print_message drives
// the work: it prints the channel name, the msgsb members that go with the message type, and then
// the body as a status and reason, two key bounds, two names or a dump. Names come from two
// tables, indexed by message type and by event number less 96, so their order must follow those
// numbers. The helpers build text in fixed local buffers that cut what does not fit, and nothing
// is kept between calls.
constexpr uint32_t cifdisp__first_zeb_event = 96;
constexpr uint32_t cifdisp__last_zeb_event = 113;
// Bytes shown of a datum before the rest is only counted.
constexpr size_t cifdisp__listed = 20;

// Indexed directly by msgtype, so a name inserted or moved here renames the types after it. The
// count below also decides which types cifapi_print_message goes on to decode.
const char *const cifdisp__msgtypes[] = {
    "zeb_mt_msg1",        "zeb_mt_msgn",      "zeb_mt_msg1_uncertain", "zeb_mt_reply",     "zeb_mt_prepare",
    "zeb_mt_zeb_event",   "zeb_mt_user_event", "zeb_mt_accepted",      "zeb_mt_rejected",  "zeb_mt_opened",
    "zeb_mt_closed",      "zeb_mt_request_info", "zeb_mt_set_info",    "zeb_mt_rettosend", "zeb_mt_tid",
    "zeb_mt_credit",      "zeb_mt_dtx_completed", "zeb_mt_prepared",
};
constexpr uint32_t cifdisp__msgtype_count = sizeof cifdisp__msgtypes / sizeof cifdisp__msgtypes[0];

// Entry 0 is event 96 and entry 17 is event 113; event 102, for example, picks entry 6,
// ZEB_EVTNUM_KEYRANGEGAIN. The first and last constants must change together with this table,
// because the range check in cifapi_zeb_event_name rests on them.
const char *const cifdisp__zeb_events[] = {
    "ZEB_EVTNUM_FACREADY",      "ZEB_EVTNUM_FACDEAD",       "ZEB_EVTNUM_FEZEBGAIN",    "ZEB_EVTNUM_FEZEBLOSS",
    "ZEB_EVTNUM_ZEBBEGAIN",     "ZEB_EVTNUM_ZEBBELOSS",     "ZEB_EVTNUM_KEYRANGEGAIN", "ZEB_EVTNUM_KEYRANGELOSS",
    "ZEB_EVTNUM_BEZEBGAIN",     "ZEB_EVTNUM_BEZEBLOSS",     "ZEB_EVTNUM_ZEBFEGAIN",    "ZEB_EVTNUM_ZEBFELOSS",
    "ZEB_EVTNUM_SRPRIMARY",     "ZEB_EVTNUM_SRSTANDBY",     "ZEB_EVTNUM_SRSECONDARY",  "ZEB_EVTNUM_SRSHADOWLOST",
    "ZEB_EVTNUM_SRSHADOWGAIN",  "ZEB_EVTNUM_SRRECOVERCMPL",
};

// Compares with plain ASCII numbers, so the answer does not depend on the locale; the callers show
// any other byte as a dot.
bool cifdisp__printable(uint8_t b)
{
    return b >= 0x20 && b < 0x7f;
}

// Little-endian unsigned value of n (at most 8) bytes.
uint64_t cifdisp__uvalue(const uint8_t *p, size_t n)
{
    // Starts from the highest byte: for 34 12 with n = 2, v becomes 0x12 and then 0x1234. No bytes
    // give 0.
    uint64_t v = 0;
    for (size_t i = n; i > 0; i--)
        v = (v << 8) | p[i - 1];
    return v;
}

// The same bytes as a signed value of their width.
int64_t cifdisp__svalue(const uint8_t *p, size_t n)
{
    uint64_t v = cifdisp__uvalue(p, n);
    // Copies the sign bit into the unused upper bytes: one byte FF has bit 7 set and becomes -1. A
    // width of 8 needs no extension and must stay out, as a shift by 64 bits is undefined; 0 would
    // make the shift count wrap.
    if (n < 8 && n > 0 && (v & (1ull << (n * 8 - 1))) != 0)
        v |= ~0ull << (n * 8);
    return (int64_t)v;
}

// Appends to a line buffer, never past its end.
void cifdisp__append(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void cifdisp__append(char *buf, size_t size, const char *fmt, ...)
{
    // The end is found with strlen, so the buffer must already hold a terminated string. When only
    // the terminator's place is left the call does nothing, and a longer text is cut by vsnprintf.
    size_t used = std::strlen(buf);
    if (used + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    (void)std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
}

void cifdisp__field_number(const char *note, const char *label, long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", value);
    cifapi_print_field(note, label, text);
}

// A status text with its first letter lowered, unless the second letter is
// upper case too (an acronym keeps its form).
void cifdisp__status_text(int32_t status, char *out, size_t size)
{
    // A status without a text prints as an empty value. An empty text also fails the letter test
    // below, so nothing is changed in it.
    const char *text = zeb_error_text((zeb_status_t)status);
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
    if (out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = (char)(out[0] - 'A' + 'a');
}

// One bound of a key range of n bytes, by the receive call's field type.
void cifdisp__bound(const char *label, const uint8_t *p, size_t n, uint32_t field_type)
{
    // Has to start as an empty string, since some branches below only append to it.
    char text[256] = "";
    if (field_type == cif_string_type) {
        (void)cifapi_printable(p, n, text, sizeof text);
    } else if (n == 1 || n == 2 || n == 4) {
        // Only the signed type prints decimal; the unspecified type shares the hexadecimal form
        // with the unsigned one. The width is two digits a byte, so the 2-byte value 5 shows as
        // 0x0005.
        if (field_type == cif_signed_type)
            std::snprintf(text, sizeof text, "%" PRId64, cifdisp__svalue(p, n));
        else
            std::snprintf(text, sizeof text, "0x%0*" PRIx64, (int)(2 * n), cifdisp__uvalue(p, n));
    } else if (n == 8) {
        if (field_type == cif_signed_type) {
            for (size_t i = 0; i < 8; i++)
                cifdisp__append(text, sizeof text, "%04d ", (int)(int8_t)p[i]);
        } else {
            // The upper half is in the last four bytes of the little-endian value, so p + 4 is
            // printed first.
            std::snprintf(text, sizeof text, "0x%08" PRIx32 "%08" PRIx32, (uint32_t)cifdisp__uvalue(p + 4, 4),
                          (uint32_t)cifdisp__uvalue(p, 4));
        }
    } else {
        // Other widths are listed byte by byte in memory order. Twenty signed bytes take at most
        // 100 characters, which leaves room in text for the count of the rest. A width of 0 prints
        // an empty bound.
        size_t shown = n < cifdisp__listed ? n : cifdisp__listed;
        for (size_t i = 0; i < shown; i++) {
            if (field_type == cif_signed_type)
                cifdisp__append(text, sizeof text, "%04d ", (int)(int8_t)p[i]);
            else
                cifdisp__append(text, sizeof text, "%02x", p[i]);
        }
        if (n > cifdisp__listed)
            cifdisp__append(text, sizeof text, " [%u bytes unlisted]", (unsigned)(n - cifdisp__listed));
    }
    cifapi_print_field(nullptr, label, text);
}

// The data as a dump of 16 bytes a line: hexadecimal and text, or, for the
// numeric field types, the value of a 1, 2, 4 or 8-byte tail.
void cifdisp__dump(const uint8_t *p, size_t n, uint32_t field_type)
{
    const bool numeric = field_type == cif_unsigned_type || field_type == cif_signed_type;
    write_string(1, numeric ? "   offset  value\n" : "   offset  bytes                                           text\n");
    for (size_t off = 0; off < n; off += 16) {
        char line[160];
        std::snprintf(line, sizeof line, "   %06lX ", (unsigned long)off);
        const size_t left = n - off;
        if (numeric) {
            cifdisp__append(line, sizeof line, " ");
            // Only a remainder of exactly one of these sizes prints a number: 4 bytes of data give
            // one line with their value, while 3 bytes give a line with the offset alone.
            if (left == 1 || left == 2 || left == 4 || left == 8) {
                if (field_type == cif_signed_type)
                    cifdisp__append(line, sizeof line, "%" PRId64, cifdisp__svalue(p + off, left));
                else
                    cifdisp__append(line, sizeof line, "%" PRIu64, cifdisp__uvalue(p + off, left));
            }
        } else {
            // A short last line is padded with three blanks for each missing byte, so that its
            // text column stays under the one above.
            for (size_t i = 0; i < 16; i++) {
                if (i < left)
                    cifdisp__append(line, sizeof line, " %02X", p[off + i]);
                else
                    cifdisp__append(line, sizeof line, "   ");
            }
            cifdisp__append(line, sizeof line, "  ");
            size_t used = std::strlen(line);
            for (size_t i = 0; i < 16 && used + 1 < sizeof line; i++)
                line[used++] = i < left ? (cifdisp__printable(p[off + i]) ? (char)p[off + i] : '.') : ' ';
            line[used] = '\0';
        }
        cifdisp__append(line, sizeof line, "\n");
        write_string(1, line);
    }
}

// A zero-terminated string that starts at *pos within n bytes; *pos moves
// past its terminator (or to n).
void cifdisp__take_string(const uint8_t *p, size_t n, size_t *pos, char *out, size_t size)
{
    // Output and input positions move separately: a string too long for out is cut, but the scan
    // still runs to its terminator, so the next call starts at the right byte. From "ab", 0, "cd"
    // the first call leaves *pos at 3 and the second at 5, the end.
    size_t o = 0;
    size_t i = *pos;
    while (i < n && p[i] != 0) {
        if (o + 1 < size)
            out[o++] = cifdisp__printable(p[i]) ? (char)p[i] : '.';
        i++;
    }
    out[o] = '\0';
    *pos = i < n ? i + 1 : n;
}

} // namespace

const char *cifapi_msgtype_name(uint32_t msgtype)
{
    // The type is unsigned, so one comparison covers every value outside the table; the caller
    // prints the number when it gets nullptr.
    return msgtype < cifdisp__msgtype_count ? cifdisp__msgtypes[msgtype] : nullptr;
}

const char *cifapi_zeb_event_name(uint32_t evtnum)
{
    if (evtnum < cifdisp__first_zeb_event || evtnum > cifdisp__last_zeb_event)
        return nullptr;
    return cifdisp__zeb_events[evtnum - cifdisp__first_zeb_event];
}

void cifapi_print_field(const char *note, const char *label, const char *value)
{
    // Stays empty without a note, so the line then ends right after the value. Otherwise the note
    // follows the value after a tab, in parentheses.
    char notepart[CIFOUTP_MESSAGE_SIZE] = "";
    if (note != nullptr && note[0] != '\0')
        std::snprintf(notepart, sizeof notepart, "\t(%s)", note);
    char line[CIFOUTP_FORMATTED_SIZE];
    std::snprintf(line, sizeof line, " %-14s %s%s\n", label != nullptr ? label : "", value != nullptr ? value : "",
                  notepart);
    write_string(1, line);
}

char *cifapi_printable(const void *data, size_t n, char *out, size_t size)
{
    // With no room even for a terminator, out is left untouched and must not be read as a string.
    if (size == 0)
        return out;
    const auto *p = static_cast<const uint8_t *>(data);
    // At most 20 bytes are shown: 25 bytes give 20 characters and " [5 bytes unlisted]", the
    // latter cut if out is too small.
    size_t shown = n < cifdisp__listed ? n : cifdisp__listed;
    size_t o = 0;
    for (size_t i = 0; i < shown && o + 1 < size; i++)
        out[o++] = cifdisp__printable(p[i]) ? (char)p[i] : '.';
    out[o] = '\0';
    if (n > cifdisp__listed)
        cifdisp__append(out, size, " [%lu bytes unlisted]", (unsigned long)(n - cifdisp__listed));
    return out;
}

void cifapi_print_message(const char *channel_name, uint32_t field_type, const void *data, const zeb_msgsb_t *msgsb)
{
    const uint32_t type = msgsb->msgtype;
    // Without data the body counts as empty, although msglen is still printed as the msgsb reports
    // it.
    const size_t len = data != nullptr ? msgsb->msglen : 0;
    const auto *p = static_cast<const uint8_t *>(data);
    cifapi_print_field(nullptr, "channel name:", channel_name != nullptr ? channel_name : "");
    cifapi_print_field(nullptr, "msgsb", "");
    const char *type_name = cifapi_msgtype_name(type);
    if (type_name != nullptr)
        cifapi_print_field(nullptr, "  msgtype:", type_name);
    else
        cifdisp__field_number(nullptr, "  msgtype:", (long)type);
    cifdisp__field_number(nullptr, "  msglen:", (long)msgsb->msglen);
    // The layout behind an unknown type is not known, so neither its other msgsb members nor its
    // body is shown.
    if (type >= cifdisp__msgtype_count)
        return;

    switch (type) {
    case zeb_mt_msg1:
    case zeb_mt_msgn:
    case zeb_mt_msg1_uncertain:
    case zeb_mt_reply:
    case zeb_mt_prepare:
    case zeb_mt_accepted:
    case zeb_mt_rejected:
    case zeb_mt_rettosend:
    case zeb_mt_prepared: {
        // One buffer serves both members, so the handle must be printed before utl_format_tid
        // overwrites it.
        char text[UTL_TID_TEXT_SIZE];
        std::snprintf(text, sizeof text, "%#lx", (unsigned long)msgsb->usrhdl);
        cifapi_print_field(nullptr, "  usrhdl:", text);
        cifapi_print_field(nullptr, "  tid:", utl_format_tid(&msgsb->tid, text));
        break;
    }
    case zeb_mt_zeb_event: {
        // The number is the value and the name its note, so an event outside the table still shows
        // its number.
        const char *name = cifapi_zeb_event_name(msgsb->evtnum);
        cifdisp__field_number(name != nullptr ? name : "Unrecognised zeb event number", "  evtnum:",
                              (long)msgsb->evtnum);
        break;
    }
    case zeb_mt_user_event:
        cifdisp__field_number(nullptr, "  evtnum:", (long)msgsb->evtnum);
        break;
    default:
        break;
    }
    if (len == 0)
        return;

    switch (type) {
    case zeb_mt_accepted:
    case zeb_mt_rejected:
    case zeb_mt_opened:
    case zeb_mt_closed:
    case zeb_mt_prepared: {
        // A short message reads as zeros past its end.
        uint32_t words[2] = {0, 0};
        // Copied instead of read through a cast pointer, because the data need not be aligned. A
        // 4-byte message fills the status and leaves the reason 0.
        std::memcpy(words, p, len < sizeof words ? len : sizeof words);
        cifapi_print_field(nullptr, "message", "");
        char text[CIFOUTP_MESSAGE_SIZE];
        cifdisp__status_text((int32_t)words[0], text, sizeof text);
        cifapi_print_field(nullptr, "  status:", text);
        std::snprintf(text, sizeof text, "0x%0*x", 8, (unsigned)words[1]);
        cifapi_print_field(nullptr, "  reason:", text);
        return;
    }
    case zeb_mt_zeb_event: {
        const uint32_t ev = msgsb->evtnum;
        if (ev == 102 || ev == 103) {
            cifapi_print_field(nullptr, "message", "");
            // The two bounds lie one after the other with equal widths: 8 bytes hold a 4-byte low
            // bound and then a 4-byte high bound.
            const size_t half = len / 2;
            cifdisp__bound("  ks_lo_bound:", p, half, field_type);
            cifdisp__bound("  ks_hi_bound:", p + half, half, field_type);
            return;
        }
        if ((ev >= 96 && ev <= 101) || (ev >= 104 && ev <= 107)) {
            cifapi_print_field(nullptr, "message", "");
            char text[256];
            // Shared by both calls, so the second string starts where the first one ended; if the
            // data ends there, the link is shown empty.
            size_t pos = 0;
            cifdisp__take_string(p, len, &pos, text, sizeof text);
            cifapi_print_field(nullptr, "  facility: ", text);
            cifdisp__take_string(p, len, &pos, text, sizeof text);
            cifapi_print_field(nullptr, "      link: ", text);
            return;
        }
        break;
    }
    default:
        break;
    }
    // Reached by the types not decoded above and by the events from 108 on, whose bodies are shown
    // as they are.
    cifapi_print_field(nullptr, "message", "");
    cifdisp__dump(p, len, field_type);
}
