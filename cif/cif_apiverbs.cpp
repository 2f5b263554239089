/* The API verbs run for the command-line user: every call of the
   application interface as a command (ZEB_OPEN_CHANNEL ... ZEB_START_TX),
   CALL, which completes a routine name and runs the line as that verb, the
   XA verbs, and PAUSE.  The API verbs run in the user's command server,
   which owns the channels and the calls that cannot finish at once
   (cif_apichan.cpp); every check is made here, before the API is called, so
   that a bad command changes nothing.  (Owner: cif_apiverbs.cpp; see
   cif/README.md, "The API verbs".) */
#include "cif/cif_apiverbs.h"

#include "api/api_lib.h"
#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_apichan.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "cif/cif_tables.h"
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_proc.h"
#include "knl/knl_tio.h"
#include "ncf/ncf.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/utl.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Carries a typed command from its parsed qualifiers to an API call and back to a status. Nearly
// all the cifverb_ routines hand a worker to cifapi__verb, which runs it through perform_in; the
// worker resolves the channel, reads its qualifiers, builds messages or key segments, calls the
// API and signals the result. The number readers report failure only through the request's latest
// status, so that status is shared state and is cleared before many conversions. A call that has
// to wait leaves copies of its arguments in a held record. CALL completes a name from this table
// and parses the line again.
const char *const cifapi_routine_names[19] = {
    "ZEB_ACCEPT_TX",     "ZEB_BROADCAST_EVENT", "ZEB_CLOSE_CHANNEL",    "ZEB_ERROR_TEXT",
    "ZEB_EXT_BROADCAST_EVENT", "ZEB_GET_TID",   "ZEB_GET_USER_CONTEXT", "ZEB_OPEN_CHANNEL",
    "ZEB_PREPARE_TX",    "ZEB_RECEIVE_MESSAGE", "ZEB_REJECT_TX",        "ZEB_REPLY_TO_CLIENT",
    "ZEB_REQUEST_INFO",  "ZEB_SEND_TO_SERVER",  "ZEB_SET_INFO",         "ZEB_SET_USER_CONTEXT",
    "ZEB_SET_USER_HANDLE", "ZEB_SET_WAKEUP",    "ZEB_START_TX",
};

namespace {

// The name an operator's channel gets when none is typed.
constexpr const char *cifapi__default_channel = "ZEB$DEFAULT_CHANNEL";
// The formatID of the XID a typed XA join identifier becomes.
constexpr int32_t cifapi__join_format_id = 669;

// ---- reading the command -------------------------------------------------------------

bool cifapi__given(const char *label)
{
    // A label that merely has its default does not count as given, since CDU_STS_DEFAULTED is
    // another status; cifapi__message tests for that case itself.
    return cdu_present(label) == CDU_STS_PRESENT;
}

// True only for the explicit negative form of a qualifier. An absent label is neither given nor
// negated, which lets a verb keep three cases apart.
bool cifapi__negated(const char *label)
{
    return cdu_present(label) == CDU_STS_NEGATED;
}

// The label's first value ("" when absent or negated); the rest of a list is
// read past, so that the next reader of the label starts at its first value.
std::string cifapi__value(const char *label)
{
    // Starts empty, so a label present without a value reads as "" too. A caller that must tell
    // that from absence asks cifapi__given.
    char value[CDU_VALUE_SIZE] = "";
    zeb_status_t s = cdu_get_value(label, value);
    if (s == CDU_STS_ABSENT || s == CDU_STS_NEGATED)
        return std::string();
    char rest[CDU_VALUE_SIZE];
    while (cdu_get_value(label, rest) != CDU_STS_ABSENT) {
    }
    return std::string(value);
}

// Every value of a list label, in order (empty values kept).
std::vector<std::string> cifapi__values(const char *label)
{
    std::vector<std::string> out;
    char value[CDU_VALUE_SIZE];
    for (;;) {
        // Cleared on each turn, so that text from the previous value cannot be taken for this one.
        value[0] = '\0';
        zeb_status_t s = cdu_get_value(label, value);
        if (s == CDU_STS_ABSENT || s == CDU_STS_NEGATED)
            break;
        out.emplace_back(value);
    }
    return out;
}

// The cast to unsigned char matters: toupper is undefined for a negative char, which a byte above
// 0x7F can be.
std::string cifapi__upper(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The number getters return a plain number, so a bad value shows only in the latest status. Where
// an earlier step may have left an error there, the status is set to ZEB_STS_OK before the getter
// runs.
bool cifapi__failed(void)
{
    return cifcomserv_latest_error_failed() != 0;
}

// A signed 32-bit qualifier value (dflt when absent or empty); false when
// the value was bad (already reported).
bool cifapi__sgn32(const char *label, int32_t dflt, int32_t *out)
{
    // The getter receives an empty text for an absent qualifier and then answers dflt. *out is
    // written even on failure, so callers stop on false before using it.
    std::string text = cifapi__value(label);
    *out = cifcli_get_sgn32(nullptr, INT32_MIN, INT32_MAX, dflt, text.c_str(), 4);
    return !cifapi__failed();
}

// The unsigned counterpart of cifapi__sgn32, with limits of the caller's choice and the same rule:
// *out counts only when true is returned.
bool cifapi__uns32(const char *label, uint32_t minimum, uint32_t maximum, uint32_t dflt, uint32_t *out)
{
    std::string text = cifapi__value(label);
    *out = cifcli_get_uns32(nullptr, minimum, maximum, dflt, text.c_str(), 4);
    return !cifapi__failed();
}

// Channels are looked up and owned by this terminal number. Without a current request it is 0, the
// same owner that a global channel gets.
uint32_t cifapi__requester_term(void)
{
    const cif_cmd_req_t *req = cifcomserv_get_current_req();
    return req != nullptr ? req->header.term_id : 0;
}

// ---- numbers into bytes ----------------------------------------------------------------

void cifapi__store(uint64_t value, uint32_t n, uint8_t *out)
{
    // Keeps only the low n bytes: 0x1234 with n = 2 is stored as 34 12. n must not exceed 8, or
    // the shift would pass the width of the value.
    for (uint32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(value >> (8u * i));
}

// The text as a number of n bytes (1, 2, 4 or 8), signed or not, stored
// little-endian at out.  Out of the range of its size, or not a number: the
// getter's status is reported and false returned.
bool cifapi__number(const char *text, bool is_signed, uint32_t n, uint8_t *out)
{
    // Both kinds end up as one 64-bit pattern, of which cifapi__store takes the low n bytes. The
    // signed value -2 with n = 2 is widened to 64 bits and stored as FE FF.
    uint64_t bits = 0;
    if (is_signed) {
        if (n == 8) {
            bits = static_cast<uint64_t>(cifcli_get_sgn64(nullptr, INT64_MIN, INT64_MAX, 0, text, 8));
        } else {
            // Any n other than 1, 2 or 8 gets the 32-bit limits here, so callers must have passed
            // the size through cifapi__integer_size first.
            const int32_t lo = n == 1 ? INT8_MIN : n == 2 ? INT16_MIN : INT32_MIN;
            const int32_t hi = n == 1 ? INT8_MAX : n == 2 ? INT16_MAX : INT32_MAX;
            bits = static_cast<uint64_t>(static_cast<int64_t>(
                cifcli_get_sgn32(nullptr, lo, hi, 0, text, static_cast<int32_t>(n))));
        }
    } else {
        if (n == 8) {
            bits = cifcli_get_uns64(nullptr, 0, UINT64_MAX, 0, text, 8);
        } else {
            const uint32_t hi = n == 1 ? UINT8_MAX : n == 2 ? UINT16_MAX : UINT32_MAX;
            bits = cifcli_get_uns32(nullptr, 0, hi, 0, text, static_cast<int32_t>(n));
        }
    }
    // Tested before the store, so a bad number leaves out untouched. The test sees the request's
    // latest status, so an error left there earlier would look like a bad number; callers clear it
    // first.
    if (cifapi__failed())
        return false;
    cifapi__store(bits, n, out);
    return true;
}

// The sizes that cifapi__number can convert; 3 or 16, for example, is refused before a conversion
// is tried.
bool cifapi__integer_size(uint64_t n)
{
    return n == 1 || n == 2 || n == 4 || n == 8;
}

} // namespace

// ---- argument builders -------------------------------------------------------------------

uint32_t cifapi_field_type(const char *keyword)
{
    // The second letter alone tells the keywords apart: SIGNED has I, UNSIGNED has N and STRING
    // has T. A missing or one-letter keyword is taken as a string.
    if (keyword == nullptr || keyword[0] == '\0')
        return cif_string_type;
    const char second = static_cast<char>(std::toupper(static_cast<unsigned char>(keyword[1])));
    if (second == 'I')
        return cif_signed_type;
    if (second == 'N')
        return cif_unsigned_type;
    return cif_string_type;
}

zeb_status_t cifapi_build_message(const std::vector<cifapi_field_t> &fields, std::vector<uint8_t> *msg,
                                  std::string *format)
{
    // Fields are laid end to end without alignment, while format grows by one item for each. The
    // string AB and the signed number 7 with default lengths give 41 42 00 07 00 00 00 and
    // "%3C%SL". On an error the outputs may hold the fields built so far and must not be used.
    msg->clear();
    format->clear();
    uint64_t total = 0;
    for (const cifapi_field_t &f : fields) {
        const bool number = f.type == cif_signed_type || f.type == cif_unsigned_type;
        // Without a typed length a number takes 4 bytes and a string its characters plus a
        // terminator.
        uint64_t len = number ? 4u : f.text.size() + 1u;
        if (!f.length.empty()) {
            // Cleared so that the test below judges this length only. A length of 0 is refused by
            // the lower limit of 1.
            cif_set_latest_status(ZEB_STS_OK);
            len = cifcli_get_uns32(nullptr, 1, UINT32_MAX, 4, f.length.c_str(), 4);
            if (cifapi__failed())
                return cif_latest_status();
        }
        // The sum is kept in 64 bits and checked before the resize, so a huge length can neither
        // wrap the total nor cause a huge allocation.
        total += len;
        if (total > CIFAPI_MAX_MESSAGE) {
            (void)cif_signal(ZEB_STS_MSGTOOBIG, {CIFAPI_MAX_MESSAGE});
            return ZEB_STS_MSGTOOBIG;
        }
        const size_t at = msg->size();
        // The new bytes are zero, which supplies a string's terminator and padding. The resize may
        // move the buffer, so positions are kept as the offset at and not as pointers.
        msg->resize(at + len, 0);
        char item[32];
        if (number) {
            if (!cifapi__integer_size(len)) {
                (void)cif_signal(ZEB_STS_INVMSGSIZE);
                return ZEB_STS_INVMSGSIZE;
            }
            const bool is_signed = f.type == cif_signed_type;
            cif_set_latest_status(ZEB_STS_OK);
            if (!cifapi__number(f.text.c_str(), is_signed, static_cast<uint32_t>(len), msg->data() + at))
                return cif_latest_status();
            // The item names sign and size, so an unsigned 2-byte number becomes %UW and a signed
            // 8-byte one %SQ.
            const char size = len == 1 ? 'B' : len == 2 ? 'W' : len == 4 ? 'L' : 'Q';
            std::snprintf(item, sizeof item, "%%%c%c", is_signed ? 'S' : 'U', size);
        } else {
            // A string longer than its typed length is cut and then has no terminator: ABC with
            // length 2 is stored as 41 42 with the item %2C.
            const size_t n = f.text.size() < len ? f.text.size() : static_cast<size_t>(len);
            std::memcpy(msg->data() + at, f.text.data(), n);
            std::snprintf(item, sizeof item, "%%%luC", static_cast<unsigned long>(len));
        }
        *format += item;
    }
    return ZEB_STS_OK;
}

zeb_status_t cifapi_build_event_list(const std::vector<std::string> &values, std::vector<uint8_t> *list)
{
    // The list is a byte string closed by 255. 252 opens user events, 253 opens ZEB events, and
    // 254 stands for TO between the ends of a range; plain event numbers stop at 250 and so cannot
    // be mistaken for one of these codes.
    list->clear();
    // No values select both full ranges: user events 0 to 250 and ZEB events 96 to 113.
    if (values.empty()) {
        *list = {252, 0, 254, 250, 253, 96, 254, 113, 255};
        return ZEB_STS_OK;
    }
    // A keyword standing alone means its whole range. Followed by other values, the same word only
    // adds its marker, and the numbers after it do the selecting.
    if (values.size() == 1) {
        const std::string v = cifapi__upper(values[0]);
        if (v == "ZEB") {
            *list = {253, 96, 254, 113, 255};
            return ZEB_STS_OK;
        }
        if (v == "USER") {
            *list = {252, 0, 254, 250, 255};
            return ZEB_STS_OK;
        }
    }
    // Words and numbers are translated one by one in the order typed: USER, 5, TO, 9 becomes 252,
    // 5, 254, 9 and the closing 255. The order itself is not checked here.
    for (const std::string &value : values) {
        const std::string v = cifapi__upper(value);
        if (v == "USER") {
            list->push_back(252);
        } else if (v == "ZEB") {
            list->push_back(253);
        } else if (v == "TO") {
            list->push_back(254);
        } else {
            cif_set_latest_status(ZEB_STS_OK);
            uint32_t n = cifcli_get_uns32(nullptr, 0, 250, 0, v.c_str(), 1);
            if (cifapi__failed()) {
                // Emptied so that a list without its closing 255 does not reach a caller.
                list->clear();
                return cif_latest_status();
            }
            list->push_back(static_cast<uint8_t>(n));
        }
    }
    list->push_back(255);
    return ZEB_STS_OK;
}

namespace {

// Signals the status and returns it, so that a failing check can report and leave in one
// statement.
zeb_status_t cifapi__seg_error(zeb_status_t sts, std::initializer_list<cif_arg_t> args = {})
{
    (void)cif_signal(sts, args);
    return sts;
}

// Both bounds of a segment into one zero-filled block of 2 x length bytes.
zeb_status_t cifapi__seg_bounds(const char *qualifier, zeb_keyseg_t *seg, const std::string &low,
                                const std::string &high)
{
    // The segment's low pointer owns the block and high points into its middle, so one free of low
    // releases both. The extra byte keeps the allocation size above 0 when the length is 0.
    const uint32_t length = seg->length;
    if (seg->type != zeb_keyseg_string && !cifapi__integer_size(length))
        return cifapi__seg_error(ZEB_STS_BADINTLEN, {static_cast<int32_t>(length)});
    auto *block = static_cast<uint8_t *>(std::calloc(2u * static_cast<size_t>(length) + 1u, 1));
    if (block == nullptr) {
        (void)qualifier;
        return cifapi__seg_error(ZEB_STS_INSVIRMEM);
    }
    if (seg->type == zeb_keyseg_string) {
        // A shorter text is followed by the zeros from calloc, a longer one is cut to the length;
        // no terminator is guaranteed.
        std::memcpy(block, low.data(), low.size() < length ? low.size() : length);
        std::memcpy(block + length, high.data(), high.size() < length ? high.size() : length);
    } else {
        const bool is_signed = seg->type == zeb_keyseg_signed;
        cif_set_latest_status(ZEB_STS_OK);
        // The high bound is converted only if the low one was good, so the status returned belongs
        // to the first bad number. The block is freed before seg takes it over, which leaves
        // nothing for the caller to release.
        if (!cifapi__number(low.c_str(), is_signed, length, block) ||
            !cifapi__number(high.c_str(), is_signed, length, block + length)) {
            std::free(block);
            return cif_latest_status();
        }
    }
    seg->low = block;
    seg->high = block + length;
    return ZEB_STS_OK;
}

// Accepts a keyword shortened down to the prefix or written out further, so LE, LEN and LENGTH all
// match "LE". A word shorter than the prefix does not match. The word must already be upper case.
bool cifapi__starts(const std::string &word, const char *prefix)
{
    return word.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

zeb_status_t cifapi_key_segment(const char *qualifier, const std::vector<std::string> &values, int jstream,
                                zeb_keyseg_t *seg)
{
    // Starts from an unsigned 4-byte key, whose full range the two default bounds span. With
    // jstream set the offset is fixed at 2, and an Offset keyword is refused below.
    seg->type = zeb_keyseg_unsigned;
    seg->length = 4;
    seg->offset = jstream != 0 ? 2u : 0u;
    seg->low = nullptr;
    seg->high = nullptr;
    std::string low = "0";
    std::string high = "4294967295";
    size_t i = 0;
    // The values are pairs of keyword and value. TYPE, SIGNED, LENGTH, 2, LOW, -5, HIGH, 5 gives a
    // low bound of FB FF and a high bound of 05 00. Bounds stay text until the loop ends, because
    // their conversion needs the final type and length, so the pairs may come in any order.
    while (i < values.size()) {
        const std::string keyword = cifapi__upper(values[i++]);
        // Keeps the case as typed, which matters for string bounds. It is empty after the last
        // value, so a keyword without its value fails the emptiness test of its branch.
        const std::string next = i < values.size() ? values[i] : std::string();
        if (cifapi__starts(keyword, "T")) {
            ++i;
            const std::string v = cifapi__upper(next);
            if (v.empty())
                return cifapi__seg_error(ZEB_STS_KEYTYPEVAL, {qualifier});
            if (cifapi__starts(v, "SI")) {
                seg->type = zeb_keyseg_signed;
            } else if (cifapi__starts(v, "ST")) {
                seg->type = zeb_keyseg_string;
            } else if (cifapi__starts(v, "U")) {
                seg->type = zeb_keyseg_unsigned;
            } else if (v == "S") {
                // A single S could be SIGNED or STRING, so it gets its own error; a single L is
                // refused below for the same reason, LENGTH or LOW.
                return cifapi__seg_error(ZEB_STS_BADKEYLEN, {next.c_str(), qualifier});
            } else {
                return cifapi__seg_error(ZEB_STS_BADKEYTYPE, {next.c_str(), qualifier});
            }
        } else if (keyword == "L") {
            return cifapi__seg_error(ZEB_STS_BADKEYWORDL, {qualifier, keyword.c_str()});
        } else if (cifapi__starts(keyword, "LE") || cifapi__starts(keyword, "O")) {
            // Length and Offset share this branch, and the first letter picks the member to set.
            const bool is_offset = keyword[0] == 'O';
            if (is_offset && jstream != 0)
                return cifapi__seg_error(ZEB_STS_OFFSETNOTREQD);
            ++i;
            if (next.empty())
                return cifapi__seg_error(ZEB_STS_NOLENVAL, {is_offset ? "Offset" : "Length", qualifier});
            cif_set_latest_status(ZEB_STS_OK);
            uint32_t n = cifcli_get_uns32(nullptr, 0, CIFAPI_MAX_MESSAGE, 0, next.c_str(), 4);
            if (cifapi__failed())
                return cif_latest_status();
            (is_offset ? seg->offset : seg->length) = n;
        } else if (cifapi__starts(keyword, "LO") || cifapi__starts(keyword, "H")) {
            ++i;
            if (next.empty())
                return cifapi__seg_error(ZEB_STS_NOKEYBOUND, {qualifier});
            (keyword[0] == 'H' ? high : low) = next;
        } else {
            return cifapi__seg_error(ZEB_STS_BADKEYWORD, {qualifier, keyword.c_str()});
        }
    }
    // Only this last step allocates, so the error returns above have nothing to free.
    return cifapi__seg_bounds(qualifier, seg, low, high);
}

uint32_t cifapi_get_key_segments(zeb_keyseg_t *segs, int jstream)
{
    // Segments are packed without gaps: KEY1 and KEY3 fill entries 0 and 1. After an error the
    // count covers the finished segments only, so the caller can free exactly those; it learns of
    // the error from the latest status and not from the count.
    uint32_t count = 0;
    cif_set_latest_status(ZEB_STS_OK);
    for (uint32_t k = 1; k <= CIFAPI_MAX_KEY_SEGMENTS; ++k) {
        char label[8];
        std::snprintf(label, sizeof label, "KEY%u", static_cast<unsigned>(k));
        if (!cifapi__given(label))
            continue;
        std::vector<std::string> values = cifapi__values(label);
        zeb_status_t sts = cifapi_key_segment(label, values, jstream, &segs[count]);
        if (zeb_sts_failed(sts)) {
            // Every error is the request's latest, whatever the reader of
            // a number left there.
            cif_set_latest_status(sts);
            break;
        }
        ++count;
    }
    return count;
}

// Frees low alone, because high points into the same block. Use it only on segments built here: a
// partition segment's low points into a std::string. The pointers are cleared, so a second call
// does no harm.
void cifapi_free_key_segments(zeb_keyseg_t *segs, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        std::free(const_cast<void *>(segs[i].low));
        segs[i].low = nullptr;
        segs[i].high = nullptr;
    }
}

zeb_status_t cifapi_xa_join_xid(const char *text, zeb_xid_t *xid)
{
    // The whole structure is zeroed first, so unused identifier bytes are defined. On the error
    // return it stays zeroed.
    std::memset(xid, 0, sizeof *xid);
    // The length includes the terminator, which becomes part of the identifier. A text of 70
    // characters makes 71 bytes: 64 go to gtrid and 7 to bqual.
    const size_t l = std::strlen(text) + 1u;
    if (l > sizeof xid->data)
        return ZEB_STS_INVJOINTXID;
    xid->formatID = cifapi__join_format_id;
    std::memcpy(xid->data, text, l);
    if (l <= 64) {
        xid->gtrid_length = static_cast<uint32_t>(l);
        xid->bqual_length = 0;
    } else {
        xid->gtrid_length = 64;
        xid->bqual_length = static_cast<uint32_t>(l - 64u);
    }
    return ZEB_STS_OK;
}

uint32_t cifapi_complete_routine(const char *word, const char **name)
{
    *name = nullptr;
    // The word is tried as typed and then behind "ZEB_": ACC matches nothing at first, then finds
    // ZEB_ACCEPT_TX alone. SET finds four names and is ambiguous. *name holds the last match, so
    // it is usable only when the count is 1.
    const std::string upper = cifapi__upper(word);
    for (const char *prefix : {"", "ZEB_"}) {
        const std::string pattern = std::string(prefix) + upper + "*";
        uint32_t count = 0;
        for (const char *routine : cifapi_routine_names) {
            if (utl_str_match_wild(routine, pattern.c_str()) != 0) {
                ++count;
                *name = routine;
            }
        }
        // Stops at the first form that matches, so a word that already begins with ZEB_ is not
        // tried with a second prefix.
        if (count != 0)
            return count;
    }
    return 0;
}

// These are the X/Open XA return codes: 100 to 107 give the reason of a rollback and the negative
// ones are errors. Any other number yields a text too, so the result can be printed without a null
// check.
const char *cifapi_xa_code_name(int32_t code)
{
    switch (code) {
    case 0: return "XA_OK";
    case 3: return "XA_RDONLY";
    case 4: return "XA_RETRY";
    case 5: return "XA_HEURMIX";
    case 6: return "XA_HEURRB";
    case 7: return "XA_HEURCOM";
    case 8: return "XA_HEURHAZ";
    case 9: return "XA_NOMIGRATE";
    case 100: return "XA_RBROLLBACK";
    case 101: return "XA_RBCOMMFAIL";
    case 102: return "XA_RBDEADLOCK";
    case 103: return "XA_RBINTEGRITY";
    case 104: return "XA_RBOTHER";
    case 105: return "XA_RBPROTO";
    case 106: return "XA_RBTIMEOUT";
    case 107: return "XA_RBTRANSIENT";
    case -2: return "XAER_ASYNC";
    case -3: return "XAER_RMERR";
    case -4: return "XAER_NOTA";
    case -5: return "XAER_INVAL";
    case -6: return "XAER_PROTO";
    case -7: return "XAER_RMFAIL";
    case -8: return "XAER_DUPID";
    case -9: return "XAER_OUTSIDE";
    default: return "UNKNOWN";
    }
}

// An empty name means this node. Apart from the direct comparison with the own name, the name is
// resolved and the full ids compared, so another name for this node still counts as local. A name
// that cannot be resolved counts as remote.
int cif_remote_node(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    const char *own = cifutil_own_node_name();
    if (own != nullptr && strcasecmp(name, own) == 0)
        return 0;
    knl_net_full_id_t id{};
    if (!zeb_sts_ok(ncf_resolve_node_name(name, &id)))
        return 1;
    knl_net_full_id_t mine{};
    knl_net_get_my_full_id(&mine);
    return cifutil_same_node(&id, &mine) != 0 ? 0 : 1;
}

// ---- the workers ---------------------------------------------------------------------------

namespace {

// A channel as a verb names it.
struct cifapi_chan_t {
    // Stays 0 until a channel is resolved and is -1 for the XA pseudo channel, which has no
    // descriptor in dsc.
    int32_t id = 0;
    std::string name;  // upper case; "XA Channel" for the XA pseudo channel
    std::string typed; // as typed (a default recipient name)
    cif_channel_dsc_t *dsc = nullptr;
};

// The first visible descriptor whose name matches the pattern, or NULL.
cif_channel_dsc_t *cifapi__find_visible(const std::string &pattern)
{
    // A fresh cursor starts the search at the beginning, so repeated calls look for the same first
    // match.
    uint64_t cursor = 0;
    return cifapi_find_channel(pattern.c_str(), cifapi__requester_term(), 0, &cursor);
}

// Resolves the command's channel; false with ZEB_STS_INVCHANNEL reported
// (unless quiet) when no visible open channel matches.
bool cifapi__resolve(cifapi_chan_t *ch, bool quiet = false)
{
    // Tested before the name, so /XA_CHANNEL wins over a typed channel name and needs no lookup.
    if (cifapi__given("XA_CHANNEL")) {
        ch->id = -1;
        ch->name = "XA Channel";
        ch->typed = ch->name;
        return true;
    }
    ch->typed = cifapi__value("CHANNEL_NAME");
    if (ch->typed.empty())
        ch->typed = cifapi__default_channel;
    // The name is filled in before the lookup can fail, because cifapi_get_user_context prints it
    // even for an unknown channel.
    ch->name = cifapi__upper(ch->typed);
    ch->dsc = cifapi__find_visible(ch->name);
    // A descriptor exists before the API has put a channel id into it; until then its id is 0 and
    // it must not be used. dsc is cleared so that callers do not take it for an open channel.
    if (ch->dsc == nullptr || ch->dsc->channel_id == 0) {
        ch->dsc = nullptr;
        if (!quiet)
            (void)cif_signal(ZEB_STS_INVCHANNEL);
        return false;
    }
    ch->id = static_cast<int32_t>(ch->dsc->channel_id);
    return true;
}

// A new channel's name: not in use by a visible channel (also by wildcard),
// 1 to 31 letters, digits, "_" or "$".
bool cifapi__new_name_ok(const std::string &name)
{
    // The name is used as a pattern here and its characters are checked only afterwards. A* is
    // therefore reported as already open if a visible name matches it, and as a bad name
    // otherwise.
    if (cifapi__find_visible(name) != nullptr) {
        (void)cif_signal(ZEB_STS_CHAALROPE, {name.c_str()});
        return false;
    }
    bool ok = !name.empty() && name.size() <= CIF_CHANNEL_NAME_MAX;
    for (char c : name)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$');
    if (!ok)
        (void)cif_signal(ZEB_STS_INVCHANAM);
    return ok;
}

// The MESSAGE list with each value's /TYPE_OF_FIELD and /LENGTH_OF_FIELD.
std::vector<cifapi_field_t> cifapi__message_fields(void)
{
    std::vector<cifapi_field_t> fields;
    char value[CDU_VALUE_SIZE];
    for (;;) {
        value[0] = '\0';
        zeb_status_t s = cdu_get_value("MESSAGE", value);
        if (s == CDU_STS_ABSENT || s == CDU_STS_NEGATED)
            break;
        cifapi_field_t f;
        f.text = value;
        // Both qualifiers must be read before the next MESSAGE value is fetched, since they belong
        // to the value just taken. An absent type means string.
        std::string type = cifapi__value("TYPE_OF_FIELD");
        f.type = cifapi_field_type(type.empty() ? "STRING" : type.c_str());
        f.length = cifapi__value("LENGTH_OF_FIELD");
        fields.push_back(f);
    }
    return fields;
}

// A message and the format to pass with it (none, the typed one or the
// built one).
struct cifapi_message_t {
    // These members back the pointers handed to the API, so the object must live until the call
    // returns. An absent format is kept apart from an empty one by has_format.
    std::vector<uint8_t> bytes;
    std::string format;
    bool has_format = false;
};

bool cifapi__message(cifapi_message_t *m)
{
    std::string built;
    if (zeb_sts_failed(cifapi_build_message(cifapi__message_fields(), &m->bytes, &built)))
        return false;
    // Three cases: a typed format is passed as it is, a defaulted one is replaced by the format
    // built from the fields, and an absent or negated one, or a typed empty one, passes none.
    const zeb_status_t fmt = cdu_present("FORMAT");
    if (fmt == CDU_STS_PRESENT) {
        m->format = cifapi__value("FORMAT");
        m->has_format = !m->format.empty();
    } else if (fmt == CDU_STS_DEFAULTED) {
        m->format = built;
        m->has_format = true;
    }
    return true;
}

// Asks for at least one byte, so that a null result means lack of memory and not an empty message.
void *cifapi__copy(const void *data, size_t len)
{
    void *p = std::malloc(len != 0 ? len : 1);
    if (p != nullptr && len != 0)
        std::memcpy(p, data, len);
    return p;
}

// The terminator is copied too, so the result can be used as a C string.
char *cifapi__copy_text(const std::string &text)
{
    return static_cast<char *>(cifapi__copy(text.c_str(), text.size() + 1));
}

// Holds a message call that would have to wait: the call keeps copies of
// what it sends and is retried when the ACP next sends something.
void cifapi__hold_message(cif_routine_t routine, int32_t channel, uint32_t flags, const cifapi_message_t &m,
                          uint32_t evtnum, const std::string *recipient, int32_t timeout_ms)
{
    // No status is signalled here, since the call has not finished. Everything the record points
    // to must be a copy: the message and the recipient belong to the worker and end with it.
    cif_zeb_receiver_t *held = nullptr;
    if (zeb_sts_failed(cifapi_remember_waiter(&held, routine)))
        return;
    // The arguments are stored as the API call would get them, including the flags and the
    // explicit message length. A missing format or recipient is kept as nullptr.
    held->channel_id = static_cast<uint32_t>(channel);
    held->aflags = flags;
    held->msglen = static_cast<uint32_t>(m.bytes.size());
    held->pmsg = cifapi__copy(m.bytes.data(), m.bytes.size());
    held->msgfmt = m.has_format ? cifapi__copy_text(m.format) : nullptr;
    held->event_nr = evtnum;
    held->recipients = recipient != nullptr && !recipient->empty() ? cifapi__copy_text(*recipient) : nullptr;
    held->timoutms = timeout_ms;
}

// The pointer is valid only as long as m is unchanged; nullptr tells the API that there is no
// format.
const char *cifapi__fmt(const cifapi_message_t &m)
{
    return m.has_format ? m.format.c_str() : nullptr;
}

// The request of a verb that ends within its command is answered with the
// status as reported.
void cifapi__report(zeb_status_t sts)
{
    (void)cif_signal(sts);
}

// ---- ZEB_ACCEPT_TX, ZEB_REJECT_TX, ZEB_PREPARE_TX -------------------------------------

void cifapi_accept_tx(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // FORGET is 1 and INDEPENDENT is 2, so both together give 3. Flag values belong to each call:
    // for ZEB_REPLY_TO_CLIENT, INDEPENDENT is 4.
    uint32_t flags = (cifapi__given("FORGET") ? 1u : 0u) | (cifapi__given("INDEPENDENT") ? 2u : 0u);
    int32_t reason = 0;
    if (!cifapi__sgn32("REASON", 0, &reason))
        return;
    cifapi__report(zeb_accept_tx(ch.id, flags, reason));
}

void cifapi_reject_tx(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // For this call bit 1 means RETRY. As in the other workers, a bad reason ends the verb before
    // the API is called.
    uint32_t flags = cifapi__given("RETRY") ? 1u : 0u;
    int32_t reason = 0;
    if (!cifapi__sgn32("REASON", 0, &reason))
        return;
    cifapi__report(zeb_reject_tx(ch.id, flags, reason));
}

void cifapi_prepare_tx(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    int32_t reason = 0;
    if (!cifapi__sgn32("REASON", 0, &reason))
        return;
    // The data goes with its terminator, so abc is passed as 4 bytes; empty data is passed as
    // nullptr with length 0. The string must outlive the call, because p points into it.
    std::string data = cifapi__given("DATA") ? cifapi__value("DATA") : std::string();
    const void *p = data.empty() ? nullptr : data.c_str();
    const auto len = data.empty() ? 0u : static_cast<uint32_t>(data.size() + 1u);
    cifapi__report(zeb_prepare_tx(ch.id, 0, reason, p, len));
}

// ---- ZEB_START_TX ----------------------------------------------------------------------

void cifapi_start_tx(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // Tells the API what join points to: 0 for nothing, 1 for a ZEB identifier, 2 for an XID and 4
    // for a KLVN identifier. The first letter of the type decides, and anything but X or K is read
    // as ZEB.
    uint32_t kind = 0;
    uint8_t klvn[16] = {};
    zeb_tid_t zeb_tid{};
    zeb_xid_t xid{};
    const void *join = nullptr;
    if (cifapi__given("JOIN_TXID")) {
        const std::string text = cifapi__value("JOIN_TXID");
        std::string type = cifapi__upper(cifapi__value("TXID_TYPE"));
        if (type.empty())
            type = "ZEB";
        if (type[0] == 'X') {
            kind = 2;
            zeb_status_t sts = cifapi_xa_join_xid(text.c_str(), &xid);
            if (zeb_sts_failed(sts)) {
                cifapi__report(sts);
                return;
            }
            join = &xid;
        } else {
            const bool is_klvn = type[0] == 'K';
            kind = is_klvn ? 4u : 1u;
            // Seven words hold the longer of the two forms: 28 bytes for a ZEB identifier, 16
            // bytes in four words for a KLVN one.
            uint32_t words[7] = {};
            int32_t r = cifcli_get_hex_list(words, text.c_str(), is_klvn ? 16 : 28, is_klvn ? 4 : 7);
            // Only 1 means success. 0 is turned into the error for a bad join identifier, while
            // any other result is already a status and is reported as it is.
            if (r != 1) {
                cifapi__report(r == 0 ? ZEB_STS_INVJOINTXID : static_cast<zeb_status_t>(r));
                return;
            }
            if (is_klvn) {
                std::memcpy(klvn, words, sizeof klvn);
                join = klvn;
            } else {
                std::memcpy(zeb_tid.w, words, sizeof zeb_tid.w);
                join = &zeb_tid;
            }
        }
    }
    // -1 means that no time-out was typed; a typed one without a value becomes 0.
    int32_t timeout = -1;
    if (cifapi__given("TIME_OUT_MS") && !cifapi__sgn32("TIME_OUT_MS", 0, &timeout))
        return;
    // The call is not tried now but held with its arguments. All three identifier forms are
    // copied, which is harmless because unused ones are zero, and kind in aflags tells which one
    // counts. join is not kept, as it points at locals.
    if (cifapi__api_needs_acp_tids() != 0) {
        cif_zeb_receiver_t *held = nullptr;
        if (zeb_sts_failed(cifapi_remember_waiter(&held, cifapiarn_start_tx)))
            return;
        held->channel_id = static_cast<uint32_t>(ch.id);
        held->aflags = kind;
        held->timoutms = timeout;
        std::memcpy(held->klvn_tid, klvn, sizeof klvn);
        held->zeb_tid = zeb_tid;
        held->xa_tid = xid;
        return;
    }
    cifapi__report(zeb_start_tx(ch.id, kind, timeout, join));
}

// ---- the four message verbs -------------------------------------------------------------

void cifapi_send_to_server(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // ACCEPT, EXPENDABLE, READONLY and RETURN_TO_SENDER are bits 1, 2, 4 and 8; ACCEPT with
    // READONLY gives 5.
    uint32_t flags = (cifapi__given("ACCEPT") ? 1u : 0u) | (cifapi__given("EXPENDABLE") ? 2u : 0u) |
                     (cifapi__given("READONLY") ? 4u : 0u) | (cifapi__given("RETURN_TO_SENDER") ? 8u : 0u);
    cifapi_message_t m;
    if (!cifapi__message(&m))
        return;
    // Tested only after the message was built, so a bad field is reported at once and not when the
    // held call is retried.
    if (cifapi__api_needs_acp_tids() != 0) {
        cifapi__hold_message(cifapiarn_send_to_server, ch.id, flags, m, 0, nullptr, -1);
        return;
    }
    zeb_status_t sts = zeb_send_to_server(ch.id, flags, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()),
                                          cifapi__fmt(m));
    // Here a time-out does not end the verb: the call is held with the same arguments, and the
    // return must skip cifapi__report, which would answer the request too early.
    if (sts == ZEB_STS_TIMOUT) {
        cifapi__hold_message(cifapiarn_send_to_server, ch.id, flags, m, 0, nullptr, -1);
        return;
    }
    cifapi__report(sts);
}

void cifapi_reply_to_client(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // ACCEPT is 1 and INDEPENDENT is 4 in this call; bit 2 is not set from any qualifier.
    uint32_t flags = (cifapi__given("ACCEPT") ? 1u : 0u) | (cifapi__given("INDEPENDENT") ? 4u : 0u);
    cifapi_message_t m;
    if (!cifapi__message(&m))
        return;
    zeb_status_t sts = zeb_reply_to_client(ch.id, flags, m.bytes.data(), static_cast<uint32_t>(m.bytes.size()),
                                           cifapi__fmt(m));
    // A reply is held only when the API could not take it now; unlike a send to a server, there is
    // no test for ACP identifiers beforehand.
    if (sts == ZEB_STS_TIMOUT) {
        cifapi__hold_message(cifapiarn_reply_to_client, ch.id, flags, m, 0, nullptr, -1);
        return;
    }
    cifapi__report(sts);
}

// Serves both broadcast verbs; extended adds the time-out and selects the matching API call and
// the routine recorded in a held call.
void cifapi__broadcast(bool extended)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    int32_t evtnum = 0;
    // Read as a signed 32-bit number so that -1 or 251 reaches the range check below and gets the
    // event number error instead of a number reader's. 250 is also the highest user event that
    // cifapi_build_event_list accepts.
    if (!cifapi__sgn32("EVENT_NUMBER", 0, &evtnum))
        return;
    if (evtnum < 0 || evtnum > 250) {
        (void)cif_signal(ZEB_STS_INVEVTNUM);
        return;
    }
    // Only the extended verb reads the qualifier. The plain one keeps -1, which is also what its
    // held call records.
    int32_t timeout = -1;
    if (extended && !cifapi__sgn32("TIMEOUT", -1, &timeout))
        return;
    const std::string recipient = cifapi__value("RECIPIENT_SPEC");
    cifapi_message_t m;
    if (!cifapi__message(&m))
        return;
    // An empty recipient is passed as nullptr; cifapi__hold_message applies the same rule, so a
    // retry sends the same thing.
    const char *rcp = recipient.empty() ? nullptr : recipient.c_str();
    const auto len = static_cast<uint32_t>(m.bytes.size());
    zeb_status_t sts = extended ? zeb_ext_broadcast_event(ch.id, 0, m.bytes.data(), len,
                                                          static_cast<uint32_t>(evtnum), rcp, cifapi__fmt(m), timeout)
                                : zeb_broadcast_event(ch.id, 0, m.bytes.data(), len, static_cast<uint32_t>(evtnum),
                                                      rcp, cifapi__fmt(m));
    if (sts == ZEB_STS_TIMOUT) {
        cifapi__hold_message(extended ? cifapiarn_ext_broadcast_event : cifapiarn_broadcast_event, ch.id, 0, m,
                             static_cast<uint32_t>(evtnum), &recipient, timeout);
        return;
    }
    cifapi__report(sts);
}

void cifapi_broadcast_event(void)
{
    cifapi__broadcast(false);
}

void cifapi_ext_broadcast_event(void)
{
    cifapi__broadcast(true);
}

// ---- channel settings and queries --------------------------------------------------------

void cifapi_close_channel(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    zeb_status_t sts = zeb_close_channel(ch.id, cifapi__given("IMMEDIATE") ? 1u : 0u);
    // The descriptor goes whatever the close answered: a channel the API
    // no longer knows cannot be used again.
    cif_channel_dsc_t *dsc = cifapi_channel_by_id(static_cast<uint32_t>(ch.id));
    // The descriptor is looked up by id after the close and may be missing; the XA pseudo channel,
    // for one, is resolved without a descriptor.
    if (dsc != nullptr)
        cifapi__delete_channel(dsc);
    cifapi__report(sts);
}

void cifapi_get_tid(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // Zeroed first and printed only after a successful call; a failure shows just its status.
    zeb_tid_t tid{};
    zeb_status_t sts = zeb_get_tid(ch.id, 0, &tid);
    if (zeb_sts_ok(sts)) {
        char text[UTL_TID_TEXT_SIZE];
        cifapi_print_field(nullptr, "tid:", utl_format_tid(&tid, text));
    }
    cifapi__report(sts);
}

void cifapi_error_text(void)
{
    // Cleared because the failure test below looks at the latest status. No channel is needed for
    // this verb, and an empty STATUS is read as 1.
    cif_set_latest_status(ZEB_STS_OK);
    std::string text = cifapi__value("STATUS");
    int32_t status = cifcli_get_sgn32(nullptr, INT32_MIN, INT32_MAX, 1, text.c_str(), 4);
    if (cifapi__failed())
        return;
    cifapi_print_field(nullptr, "error text", zeb_error_text(status));
}

void cifapi_get_user_context(void)
{
    cifapi_chan_t ch;
    // An unknown channel is not an error here: the context of channel 0 is
    // asked for and shown.
    (void)cifapi__resolve(&ch, true);
    // ch.id is still 0 if the lookup failed, and no status comes back from this call, only the
    // pointer.
    void *ctx = zeb_get_user_context(ch.id);
    char value[32];
    const char *shown = value;
    // Three cases are told apart: no context, the address of the channel's own id in its
    // descriptor, which cifapi_open_channel passed to the API, and a typed number, printed in
    // decimal.
    if (ctx == nullptr)
        shown = "ZEB_NO_USER_CONTEXT";
    else if (ch.dsc != nullptr && ctx == static_cast<void *>(&ch.dsc->channel_id))
        shown = "default context";
    else
        std::snprintf(value, sizeof value, "%ld", static_cast<long>(reinterpret_cast<intptr_t>(ctx)));
    write_formatted("User context for channel %s: %s\n", ch.name.c_str(), shown);
    // Having no context is an answer and not an error, so the verb ends successfully in each case.
    cif_set_latest_status(ZEB_STS_OK);
}

void cifapi_set_user_context(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // The number is carried in the pointer itself and nothing is allocated. Widening through
    // intptr_t keeps the sign, so that cifapi_get_user_context can cast back and print -1 as -1.
    int32_t n = 0;
    if (!cifapi__sgn32("CONTEXT", 0, &n))
        return;
    cifapi__report(zeb_set_user_context(ch.id, reinterpret_cast<void *>(static_cast<intptr_t>(n))));
}

void cifapi_set_user_handle(void)
{
    cifapi_chan_t ch;
    if (!cifapi__resolve(&ch))
        return;
    // Read as signed but passed as 32 unsigned bits, so -1 becomes 0xffffffff.
    int32_t n = 0;
    if (!cifapi__sgn32("HANDLE", 0, &n))
        return;
    cifapi__report(zeb_set_user_handle(ch.id, static_cast<uint32_t>(n)));
}

// ---- ZEB_OPEN_CHANNEL --------------------------------------------------------------------

struct cifapi_open_flag_t {
    // One positive qualifier and the open flag it sets. Qualifiers that act through their negated
    // form are not in the table; cifapi_open_channel handles them one by one.
    const char *qualifier;
    uint32_t bit;
};

constexpr cifapi_open_flag_t cifapi__open_flags[] = {
    {"CLIENT", 0x1},          {"SERVER", 0x2},           {"ACCEPT_EXPLICIT", 0x4},  {"TR_CALL_OUT", 0x10},
    {"BE_CALL_OUT", 0x20},    {"SHADOW", 0x40},          {"PREPARE_EXPLICIT", 0x200}, {"FOREIGN_TM", 0x4000},
    {"RECEIVE_REPLIES", 0x8000}, {"PENDING_PREPARE", 0x20000}, {"EXPLICIT_START", 0x40000},
    {"STRICT_ORDERING", 0x80000},
};

// The single key of /TYPE_OF_KEY, /LENGTH_OF_KEY, /OFFSET_OF_KEY,
// /LOW_BOUND and /HIGH_BOUND.  false when reported.
bool cifapi__single_key(zeb_keyseg_t *seg, bool *given)
{
    *given = cifapi__given("TYPE_OF_KEY") || cifapi__given("LENGTH_OF_KEY") || cifapi__given("OFFSET_OF_KEY") ||
             cifapi__given("LOW_BOUND") || cifapi__given("HIGH_BOUND");
    const std::string type = cifapi__value("TYPE_OF_KEY");
    // The empty case is tested here because cifapi_field_type would make it a string, while a key
    // is unsigned by default.
    const uint32_t ft = type.empty() ? cif_unsigned_type : cifapi_field_type(type.c_str());
    seg->type = ft == cif_signed_type ? zeb_keyseg_signed : ft == cif_unsigned_type ? zeb_keyseg_unsigned
                                                                                    : zeb_keyseg_string;
    if (!cifapi__uns32("LENGTH_OF_KEY", 0, CIFAPI_MAX_MESSAGE, 4, &seg->length) ||
        !cifapi__uns32("OFFSET_OF_KEY", 0, CIFAPI_MAX_MESSAGE, 0, &seg->offset))
        return false;
    const uint32_t length = seg->length;
    // Remembered apart from the values, since an empty typed string bound and an absent one differ
    // for the high bound of a string key.
    const bool low_given = cifapi__given("LOW_BOUND");
    const bool high_given = cifapi__given("HIGH_BOUND");
    const std::string low = cifapi__value("LOW_BOUND");
    const std::string high = cifapi__value("HIGH_BOUND");
    if (seg->type == zeb_keyseg_string) {
        // Each bound has one byte more than the key, so both end in a zero whatever the length. An
        // absent high bound is filled with FF bytes, the highest value of every key byte.
        auto *block = static_cast<uint8_t *>(std::calloc(2u * (static_cast<size_t>(length) + 1u), 1));
        if (block == nullptr) {
            (void)cif_signal(ZEB_STS_INSVIRMEM);
            return false;
        }
        uint8_t *hi = block + length + 1u;
        std::memcpy(block, low.data(), low.size() < length ? low.size() : length);
        if (high_given)
            std::memcpy(hi, high.data(), high.size() < length ? high.size() : length);
        else
            std::memset(hi, 0xFF, length);
        seg->low = block;
        seg->high = hi;
        return true;
    }
    // Checked before the default bounds are worked out, because their shifts are defined only for
    // these lengths.
    if (!cifapi__integer_size(length)) {
        (void)cif_signal(ZEB_STS_INVKEYFMT);
        return false;
    }
    const bool is_signed = seg->type == zeb_keyseg_signed;
    std::string lo_text = low;
    std::string hi_text = high;
    // A missing bound becomes the limit of the type: a signed 2-byte key runs from -32768 to
    // 32767, an unsigned 1-byte key from 0 to 255. Length 8 is handled apart, as the shifts would
    // overflow there. The limits go through cifapi__number as text, just like typed bounds.
    if (!low_given || lo_text.empty())
        lo_text = is_signed ? std::to_string(length == 8 ? INT64_MIN : -(int64_t{1} << (8 * length - 1))) : "0";
    if (!high_given || hi_text.empty())
        hi_text = is_signed ? std::to_string(length == 8 ? INT64_MAX : (int64_t{1} << (8 * length - 1)) - 1)
                            : std::to_string(length == 8 ? UINT64_MAX : (uint64_t{1} << (8 * length)) - 1);
    auto *block = static_cast<uint8_t *>(std::calloc(2u * static_cast<size_t>(length), 1));
    if (block == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return false;
    }
    cif_set_latest_status(ZEB_STS_OK);
    if (!cifapi__number(lo_text.c_str(), is_signed, length, block) ||
        !cifapi__number(hi_text.c_str(), is_signed, length, block + length)) {
        // Freed before seg receives it, so after false the caller has nothing to release.
        std::free(block);
        return false;
    }
    // From here the caller owns the block through low and releases it with
    // cifapi_free_key_segments.
    seg->low = block;
    seg->high = block + length;
    return true;
}

void cifapi_open_channel(void)
{
    std::string typed = cifapi__value("CHANNEL_NAME");
    if (typed.empty())
        typed = cifapi__default_channel;
    const std::string name = cifapi__upper(typed);
    // Checked before anything is allocated or created, so a name in use leaves the existing
    // channel untouched.
    if (!cifapi__new_name_ok(name))
        return;
    // Recipient: none when negated, else /RECIPIENT_NAME, else the name as typed.
    std::string recipient;
    // Negated is kept apart from empty: a negated recipient is passed to the API as nullptr, while
    // an absent one falls back to the channel name in its typed case.
    const bool no_recipient = cifapi__negated("RECIPIENT_NAME");
    if (!no_recipient) {
        recipient = cifapi__value("RECIPIENT_NAME");
        if (recipient.empty())
            recipient = typed;
    }
    uint32_t flags = 0;
    for (const cifapi_open_flag_t &f : cifapi__open_flags)
        if (cifapi__given(f.qualifier))
            flags |= f.bit;
    // These three features are switched off by a flag, so it is the negated qualifier that sets
    // the bit.
    if (cifapi__negated("STANDBY"))
        flags |= 0x80;
    if (cifapi__negated("CONCURRENT"))
        flags |= 0x100;
    if (cifapi__negated("RECOVERY"))
        flags |= 0x100000;
    std::string facility = cifapi__upper(cifapi__value("FACILITY"));
    // A negated facility stays empty and is passed as an empty string; only an absent or empty one
    // gets the default name.
    if (facility.empty() && !cifapi__negated("FACILITY"))
        facility = "ZEB$DEFAULT_FACILITY";
    const std::string access = cifapi__value("ACCESS");
    const std::string partition = cifapi__value("PARTITION_NAME");

    std::vector<uint8_t> events;
    bool has_events = false;
    if (cifapi__given("EVENTS")) {
        std::vector<std::string> values;
        // Empty values are dropped, so a bare /EVENTS leaves no values and selects both full event
        // ranges.
        for (const std::string &v : cifapi__values("EVENTS"))
            if (!v.empty())
                values.push_back(v);
        if (zeb_sts_failed(cifapi_build_event_list(values, &events)))
            return;
        has_events = true;
    }

    zeb_keyseg_t segs[CIFAPI_MAX_KEY_SEGMENTS + 2] = {};
    uint32_t nsegs = cifapi_get_key_segments(segs, 0);
    // Counts the segments whose blocks must be freed. It is kept apart from the number passed to
    // the API, because some channels pass none of the segments that were built.
    uint32_t owned = nsegs;
    // The count cannot show an error, so the latest status is asked. The segments finished before
    // the bad one are released here.
    if (cifapi__failed()) {
        cifapi_free_key_segments(segs, owned);
        return;
    }
    bool any_key_qualifier = false;
    for (uint32_t k = 1; k <= CIFAPI_MAX_KEY_SEGMENTS && !any_key_qualifier; ++k) {
        char label[8];
        std::snprintf(label, sizeof label, "KEY%u", static_cast<unsigned>(k));
        any_key_qualifier = cifapi__given(label);
    }
    if (!any_key_qualifier) {
        bool given = false;
        zeb_keyseg_t single{};
        // Returning without a free is right here: no KEY qualifier was given, so segs is empty,
        // and cifapi__single_key releases its own block on failure.
        if (!cifapi__single_key(&single, &given))
            return;
        // The single key is used if any of its qualifiers was typed or if there is no partition.
        // With a partition alone, its default range is dropped, and the partition is then the only
        // segment.
        if (given || partition.empty()) {
            segs[0] = single;
            nsegs = owned = 1;
        } else {
            cifapi_free_key_segments(&single, 1);
        }
    }

    // What is passed: call-out and client channels take no key segments (a
    // client of a foreign transaction manager its one identifier segment).
    const zeb_keyseg_t *pass = segs;
    uint32_t npass = nsegs;
    zeb_keyseg_t foreign{};
    // Bit 0x1 is CLIENT, 0x10 TR_CALL_OUT and 0x20 BE_CALL_OUT. The built segments remain in segs
    // and are still freed through owned.
    if ((flags & (0x1u | 0x10u | 0x20u)) != 0) {
        npass = 0;
        pass = nullptr;
        if ((flags & 0x1u) != 0 && cifapi__given("FOREIGN_TM")) {
            uint32_t id = 0;
            if (!cifapi__uns32("FOREIGN_TM", 0, 65535, 0, &id)) {
                cifapi_free_key_segments(segs, owned);
                return;
            }
            // The identifier travels in the length member and no bounds are set, so this segment
            // has nothing to free.
            foreign.type = zeb_keyseg_foreign_tm_id;
            foreign.length = id;
            pass = &foreign;
            npass = 1;
        }
    }
    // Copies what is passed and adds the partition after it. The copies share their bounds with
    // segs, so only segs is freed; the partition's name belongs to the string partition, which
    // lives until the worker returns.
    zeb_keyseg_t with_partition[CIFAPI_MAX_KEY_SEGMENTS + 2] = {};
    if (!partition.empty()) {
        for (uint32_t i = 0; i < npass; ++i)
            with_partition[i] = pass[i];
        with_partition[npass].type = zeb_keyseg_partition;
        with_partition[npass].low = partition.c_str();
        with_partition[npass].high = nullptr;
        pass = with_partition;
        ++npass;
    }

    const cif_cmd_req_t *req = cifcomserv_get_current_req();
    // A request from another node always makes a global channel. Owner 0 is what marks it so;
    // otherwise the requester's terminal owns the channel.
    const bool global = cifapi__given("GLOBAL_NAME") || (req != nullptr && cif_remote_node(req->header.rq_node_name));
    const uint32_t owner = global ? 0u : cifapi__requester_term();
    // The descriptor must exist before the open, because the API writes the new channel id
    // straight into it.
    cif_channel_dsc_t *dsc = cifapi__create_channel(name.c_str(), no_recipient ? "" : recipient.c_str(), owner,
                                                    (flags & 0x2u) != 0 ? server_chnl : client_chnl);
    if (dsc == nullptr) {
        cifapi_free_key_segments(segs, owned);
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    zeb_status_t sts = zeb_open_channel(reinterpret_cast<zeb_channel_t *>(&dsc->channel_id), flags, facility.c_str(),
                                        no_recipient ? nullptr : recipient.c_str(),
                                        has_events ? events.data() : nullptr, access.c_str(), npass,
                                        npass != 0 ? pass : nullptr);
    // Done once the call has returned and before its status is tested, so both outcomes release
    // the bounds.
    cifapi_free_key_segments(segs, owned);
    if (zeb_sts_failed(sts)) {
        // Without this the failed channel's name would stay taken.
        cifapi__delete_channel(dsc);
        cifapi__report(sts);
        return;
    }
    // Reached only after a successful open; the status the user sees is then the one from asking
    // for the channel's flags.
    uint32_t got = 0;
    cifapi__report(api_get_channel_flags(&got, dsc->channel_id));
}

// ---- ZEB_REQUEST_INFO --------------------------------------------------------------------

void cifapi_request_info(void)
{
    std::string typed = cifapi__value("CHANNEL_NAME");
    if (typed.empty())
        typed = cifapi__default_channel;
    const std::string name = cifapi__upper(typed);
    // The request opens a channel of its own, so the name must be new, as for ZEB_OPEN_CHANNEL.
    if (!cifapi__new_name_ok(name))
        return;
    const std::string infcla = cifapi__value("INFCLA");
    const std::string selitm = cifapi__value("SELITM");
    const std::string selval = cifapi__value("SELVAL");
    // The list values are joined with commas into the one string the API takes: A and B become
    // "A,B".
    std::string items;
    for (const std::string &v : cifapi__values("GETITMS")) {
        if (!items.empty())
            items += ",";
        items += v;
    }
    const uint32_t owner = cifapi__given("GLOBAL_NAME") ? 0u : cifapi__requester_term();
    // Created first so that the API can store the channel id in it. It has no recipient and is
    // kept after success, so that the name can be used by later verbs; a failed request removes
    // it.
    cif_channel_dsc_t *dsc = cifapi__create_channel(name.c_str(), "", owner, client_chnl);
    if (dsc == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    zeb_status_t sts = zeb_request_info(reinterpret_cast<zeb_channel_t *>(&dsc->channel_id), 0, infcla.c_str(),
                                        selitm.c_str(), selval.c_str(), items.c_str());
    if (zeb_sts_failed(sts))
        cifapi__delete_channel(dsc);
    cifapi__report(sts);
}

// ---- ZEB_RECEIVE_MESSAGE -----------------------------------------------------------------

void cifapi_receive_message(void)
{
    // Without the qualifier the type stays unspecified, which the display treats differently from
    // a given one: a key bound, for example, then prints in hexadecimal.
    uint32_t type = cif_unspecified_type;
    if (cifapi__given("TYPE_OF_FIELD"))
        type = cifapi_field_type(cifapi__value("TYPE_OF_FIELD").c_str());
    std::vector<uint32_t> list;
    const uint32_t term = cifapi__requester_term();
    if (cifapi__given("XA_CHANNEL")) {
        list.push_back(static_cast<uint32_t>(-1));
    } else if (cifapi__given("CHANNEL_NAME")) {
        uint32_t names = 0;
        for (const std::string &value : cifapi__values("CHANNEL_NAME")) {
            // Limits the names typed and not the channels found, so a single "*" may still add
            // more channels than this.
            if (++names > CIFAPI_MAX_RECEIVE_CHANNELS) {
                (void)cif_signal(ZEB_STS_TOOMANCHA);
                return;
            }
            const std::string pattern = cifapi__upper(value.empty() ? cifapi__default_channel : value);
            // Started anew for each name, so the order of the names does not matter to the search.
            // A channel named twice is listed twice.
            uint64_t cursor = 0;
            bool matched = false;
            // "*" names every visible channel; any other name its first match.
            while (cif_channel_dsc_t *d = cifapi_find_channel(pattern.c_str(), term, 0, &cursor)) {
                // Descriptors without a channel id are passed over, and the search goes on to the
                // next match; a name that finds only those is reported as unknown.
                if (d->channel_id != 0) {
                    list.push_back(d->channel_id);
                    matched = true;
                    if (pattern != "*")
                        break;
                }
            }
            if (!matched) {
                (void)cif_signal(ZEB_STS_NOSUCHCHN, {pattern.c_str()});
                return;
            }
        }
    } else {
        // With no channel named, every visible open channel is listed. Finding none is no error
        // here, and the call goes on with an empty list.
        uint64_t cursor = 0;
        while (cif_channel_dsc_t *d = cifapi_find_channel("*", term, 0, &cursor))
            if (d->channel_id != 0)
                list.push_back(d->channel_id);
    }
    // -1 stands for no qualifier, and the negated form for the largest 32-bit number. A qualifier
    // without a value gives 0, so the call does not wait.
    int32_t timeout = -1;
    if (cifapi__negated("TIME_OUT_MS")) {
        timeout = INT32_MAX;
    } else if (cifapi__given("TIME_OUT_MS") && !cifapi__sgn32("TIME_OUT_MS", 0, &timeout)) {
        return;
    }
    // The call is recorded as held even if a message is already there, so one path completes both
    // cases.
    cif_zeb_receiver_t *held = nullptr;
    if (zeb_sts_failed(cifapi_remember_waiter(&held, cifapiarn_receive_message)))
        return;
    // The extra zero entry ends the list. Channels with id 0 were left out above, so a listed
    // channel cannot be taken for the end.
    auto *copy = static_cast<uint32_t *>(std::calloc(list.size() + 1u, sizeof(uint32_t)));
    if (copy == nullptr) {
        cifapi__trash_a_receiver(ZEB_STS_INSVIRMEM, held);
        return;
    }
    if (!list.empty())
        std::memcpy(copy, list.data(), list.size() * sizeof(uint32_t));
    held->channel_list_ptr = copy;
    held->timoutms = timeout;
    held->type = type;
    // Saved now because completing the call may release the record; after cifapi__satisfy_receive,
    // held must not be used, and the handle is looked up again.
    const uint32_t handle = held->handle;
    // The timer is started before the call can be completed, while held is certainly valid. 2500
    // starts a timer; 500 does not and is settled below.
    if (timeout != -1 && timeout >= 1000)
        cifapi__start_receive_timer(held);
    cifapi__satisfy_receive();
    // A message already queued completed the call; a time-out below one
    // second ends it now, as its timer would have.
    cif_zeb_receiver_t *still = cifapi_held_call_by_handle(handle);
    if (still != nullptr && timeout != -1 && timeout < 1000)
        cifapi__pseudo_timer_fire(still);
}

// ---- the XA verbs ----------------------------------------------------------------------

// The XID of /GTRID and /BQUAL; false (a plain line written, the command
// successful) when one is missing or too long.
bool cifapi__xa_xid(zeb_xid_t *xid)
{
    // Leaves formatID 0 and the unused identifier bytes zero.
    std::memset(xid, 0, sizeof *xid);
    const std::string gtrid = cifapi__value("GTRID");
    if (gtrid.empty()) {
        write_string(1, "Value required for GTRID\n");
        return false;
    }
    // Each part may take 64 bytes, and the checks come before the copies below, which have no
    // limit of their own.
    if (gtrid.size() > 64) {
        write_formatted("strlen( '%s') > MAXGTRIDSIZE (%u)\n", gtrid.c_str(), 64u);
        return false;
    }
    const std::string bqual = cifapi__value("BQUAL");
    if (bqual.empty()) {
        write_string(1, "Value required for BQUAL\n");
        return false;
    }
    if (bqual.size() > 64) {
        write_formatted("strlen( '%s') > MAXBQUALSIZE (%u)\n", bqual.c_str(), 64u);
        return false;
    }
    xid->gtrid_length = static_cast<uint32_t>(gtrid.size());
    xid->bqual_length = static_cast<uint32_t>(bqual.size());
    // The parts are joined without a separator or terminator, and the lengths alone divide them:
    // AB and C are stored as ABC with lengths 2 and 1. cifapi_xa_join_xid, in contrast, counts a
    // terminator.
    std::memcpy(xid->data, gtrid.data(), gtrid.size());
    std::memcpy(xid->data + gtrid.size(), bqual.data(), bqual.size());
    return true;
}

// The system's own XA switch comes with the XA layer; until then every
// entry answers that there is no resource manager to call.
void cifapi__no_resource_manager(void)
{
    // The verb's name is taken from the command itself, so one text serves all the XA verbs that
    // end here.
    char verb[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("$VERB", verb);
    write_formatted("%s: no resource manager (the XA layer is not available yet)\n", verb);
    (void)cif_signal(ZEB_STS_FUNCNOTSUP);
}

void cifapi_xa_with_xid(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    // The identifiers and the RMID are still checked, so a wrong value gets its own message before
    // the verb is refused.
    zeb_xid_t xid{};
    if (!cifapi__xa_xid(&xid))
        return;
    int32_t rmid = 0;
    if (cifapi__given("RMID") && !cifapi__sgn32("RMID", 0, &rmid))
        return;
    cifapi__no_resource_manager();
}

void cifapi_xa_open_close(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    int32_t rmid = 0;
    if (cifapi__given("RMID") && !cifapi__sgn32("RMID", 0, &rmid))
        return;
    cifapi__no_resource_manager();
}

void cifapi_xa_complete(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cifapi__no_resource_manager();
}

// Ends successfully without reading a qualifier or printing anything.
void cifapi_xa_nothing(void)
{
    cif_set_latest_status(ZEB_STS_OK);
}

// ---- PAUSE -----------------------------------------------------------------------------

void cifapi_pause(void)
{
    // Cleared so that the failure test below judges only the SECONDS value.
    cif_set_latest_status(ZEB_STS_OK);
    std::string text = cifapi__value("SECONDS");
    int32_t seconds = cifcli_get_sgn32(nullptr, INT32_MIN, INT32_MAX, 0, text.c_str(), 4);
    if (cifapi__failed())
        return;
    // A negative number of seconds does not wait (nor does 0); the longest
    // pause is what a 32-bit count of milliseconds holds.
    if (seconds <= 0)
        return;
    // 2147483 seconds; a longer pause is shortened to it. The product below is formed in 64 bits.
    const int32_t max_seconds = INT32_MAX / 1000;
    int64_t left_ms = (int64_t)(seconds > max_seconds ? max_seconds : seconds) * 1000;
    // In steps, so that Ctrl-C at the command-line program ends the pause.
    while (left_ms > 0 && knltio_get_interrupt() == 0) {
        // A pause notices an interrupt after at most about 100 ms; the last step takes what is
        // left, which keeps the total exact.
        const int32_t step = left_ms > 100 ? 100 : (int32_t)left_ms;
        knl_sleep_ms(step);
        left_ms -= step;
    }
}

// ---- the verb routines' one shape -----------------------------------------------------------

zeb_status_t cifapi__verb(cif_worker_t worker)
{
    // The API verbs change nothing of the node's configuration: never
    // written to the operator log.
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, worker, CIF_MODE_DIRECT, 1));
    // The status is read back from the request, where both the result of perform_in and what the
    // worker signalled are kept.
    return cif_latest_status();
}

// Handed to the parser as its error writer; it adds the line end and uses output 2, where results
// use output 1.
void cifapi__call_error(const char *message)
{
    write_string(2, message, "\n");
}

} // namespace

// ---- CALL ----------------------------------------------------------------------------------

void cifapi_call_api_routine(void)
{
    char line[CDU_VALUE_SIZE] = "";
    zeb_status_t got = cdu_get_value("COMMAND_LINE", line);
    if (got != CDU_STS_PRESENT && got != CDU_STS_DEFAULTED) {
        // A command that parsed always has its required line.
        char text[96];
        std::snprintf(text, sizeof text, "died_doing(%.31s) %s", "cifapi_call_api_routine", "COMMAND_LINE");
        KNL_BUGCHECK(text);
        return;
    }
    // The word ends at a blank, a tab or a slash, so qualifiers may follow without a space. From
    // open_ch/client the word is open_ch and the rest /client; the line that is run is
    // ZEB_OPEN_CHANNEL/client.
    size_t end = 0;
    while (line[end] != '\0' && line[end] != ' ' && line[end] != '\t' && line[end] != '/')
        ++end;
    const std::string word(line, end);
    const char *name = nullptr;
    const uint32_t count = cifapi_complete_routine(word.c_str(), &name);
    // An unknown word and an ambiguous one get different errors, and name is used only after both
    // tests. An empty word matches the whole table and so counts as ambiguous.
    if (count == 0) {
        (void)cif_signal(ZEB_STS_FATAL(ZEB_STS_UNRROUNAM));
        return;
    }
    if (count > 1) {
        (void)cif_signal(ZEB_STS_FATAL(ZEB_STS_AMBROUNAM));
        return;
    }
    // Both names are in the table, so they complete normally and are then refused as not supported
    // instead of as unknown.
    if (std::strcmp(name, "ZEB_SET_INFO") == 0 || std::strcmp(name, "ZEB_SET_WAKEUP") == 0) {
        (void)cif_signal(ZEB_STS_FUNCNOTSUP);
        return;
    }
    std::string run = std::string(name) + (line + end);
    // Cleared so that the test after the parse sees only what the completed verb left behind.
    cif_set_latest_status(ZEB_STS_OK);
    zeb_status_t sts = cdu_parse_with(cif_command_tables(), run.c_str(), cifapi__call_error);
    // A failure the verb has already recorded is kept; the parser's status is stored only if
    // nothing failed there, as with a line that never reached a verb.
    if (zeb_sts_failed(sts) && !cifapi__failed())
        cif_set_latest_status(sts);
}

// ---- verb routines ---------------------------------------------------------------------------

zeb_status_t cifverb_zeb_accept_tx(void)
{
    // The verb routines from here on differ only in the worker they name; qualifiers are read by
    // the worker and not here.
    return cifapi__verb(cifapi_accept_tx);
}
zeb_status_t cifverb_zeb_reject_tx(void)
{
    return cifapi__verb(cifapi_reject_tx);
}
zeb_status_t cifverb_zeb_prepare_tx(void)
{
    return cifapi__verb(cifapi_prepare_tx);
}
zeb_status_t cifverb_zeb_start_tx(void)
{
    return cifapi__verb(cifapi_start_tx);
}
zeb_status_t cifverb_zeb_send_to_server(void)
{
    return cifapi__verb(cifapi_send_to_server);
}
zeb_status_t cifverb_zeb_reply_to_client(void)
{
    return cifapi__verb(cifapi_reply_to_client);
}
zeb_status_t cifverb_zeb_broadcast_event(void)
{
    return cifapi__verb(cifapi_broadcast_event);
}
zeb_status_t cifverb_zeb_ext_broadcast_event(void)
{
    return cifapi__verb(cifapi_ext_broadcast_event);
}
zeb_status_t cifverb_zeb_close_channel(void)
{
    return cifapi__verb(cifapi_close_channel);
}
zeb_status_t cifverb_zeb_get_tid(void)
{
    return cifapi__verb(cifapi_get_tid);
}
zeb_status_t cifverb_zeb_error_text(void)
{
    return cifapi__verb(cifapi_error_text);
}
zeb_status_t cifverb_zeb_get_user_context(void)
{
    return cifapi__verb(cifapi_get_user_context);
}
zeb_status_t cifverb_zeb_set_user_context(void)
{
    return cifapi__verb(cifapi_set_user_context);
}
zeb_status_t cifverb_zeb_set_user_handle(void)
{
    return cifapi__verb(cifapi_set_user_handle);
}
zeb_status_t cifverb_zeb_open_channel(void)
{
    return cifapi__verb(cifapi_open_channel);
}
zeb_status_t cifverb_zeb_request_info(void)
{
    return cifapi__verb(cifapi_request_info);
}
zeb_status_t cifverb_zeb_receive_message(void)
{
    return cifapi__verb(cifapi_receive_message);
}

zeb_status_t cifverb_xa_open(void)
{
    // Opening and closing share a worker, because both check only the RMID.
    return cifapi__verb(cifapi_xa_open_close);
}
zeb_status_t cifverb_xa_close(void)
{
    return cifapi__verb(cifapi_xa_open_close);
}
zeb_status_t cifverb_xa_start(void)
{
    // The start, end, prepare, commit and rollback verbs share this worker, which needs GTRID and
    // BQUAL.
    return cifapi__verb(cifapi_xa_with_xid);
}
zeb_status_t cifverb_xa_end(void)
{
    return cifapi__verb(cifapi_xa_with_xid);
}
zeb_status_t cifverb_xa_prepare(void)
{
    return cifapi__verb(cifapi_xa_with_xid);
}
zeb_status_t cifverb_xa_commit(void)
{
    return cifapi__verb(cifapi_xa_with_xid);
}
zeb_status_t cifverb_xa_rollback(void)
{
    return cifapi__verb(cifapi_xa_with_xid);
}
zeb_status_t cifverb_xa_complete(void)
{
    return cifapi__verb(cifapi_xa_complete);
}
zeb_status_t cifverb_xa_forget(void)
{
    return cifapi__verb(cifapi_xa_nothing);
}
zeb_status_t cifverb_xa_recover(void)
{
    return cifapi__verb(cifapi_xa_nothing);
}

zeb_status_t cifverb_pause(void)
{
    // Unlike the API verbs, this runs at the client's place, so the wait does not hold up the
    // command server, and an interrupt there can end it.
    cif_set_latest_status(perform_in(CIF_PLACE_CLIENT, cifapi_pause, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}

// CALL: in the command-line program without /NODE the name is completed
// here and the completed verb's routine sends its worker to the command
// server; otherwise CALL itself runs in the command server.
zeb_status_t cifverb_call(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    if (cif_get_state() == env_role_cli && !cifapi__given("NODE")) {
        // Called directly because the completed verb calls perform_in itself. The worker returns
        // nothing, so its outcome is taken from the latest status.
        cifapi_call_api_routine();
        return cif_latest_status();
    }
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifapi_call_api_routine, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}
